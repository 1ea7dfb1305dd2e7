/*
 * Backs the shared Pasteboard with Qt's clipboard unless setGeneral installed another. Writes
 * gather text, file paths and other MIME flavours since the last clearContents(), and each
 * publish() hands the clipboard a new QMimeData built from all of them, so later writes repeat the
 * earlier flavours. The change count rises at each clear and each publish that reaches a
 * clipboard.
 */
#include "Platform/QtPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

namespace {
Pasteboard* s_override = nullptr;
}

QString Pasteboard::mimeType(PasteboardType type)
{
    switch (type) {
    case PasteboardType::string: return QStringLiteral("text/plain");
    case PasteboardType::rtf: return QStringLiteral("text/rtf");
    case PasteboardType::png: return QStringLiteral("image/png");
    case PasteboardType::tiff: return QStringLiteral("image/tiff");
    case PasteboardType::pdf: return QStringLiteral("application/pdf");
    case PasteboardType::html: return QStringLiteral("text/html");
    case PasteboardType::fileNames: return QStringLiteral("text/uri-list");
    }
    // Only for a value no case lists: an empty type.
    return {};
}

Pasteboard& Pasteboard::general()
{
    // An installed override wins; the Qt clipboard is built on first use only when none is set.
    if (s_override)
        return *s_override;
    static QtPasteboard pasteboard;
    return pasteboard;
}

void Pasteboard::setGeneral(Pasteboard* pasteboard)
{
    s_override = pasteboard;
}

int QtPasteboard::clearContents()
{
    m_flavours.clear();
    m_text.clear();
    m_hasText = false;
    m_paths.clear();
    // Without a QGuiApplication only the gathered writes are dropped.
    if (auto* clipboard = qGuiApp ? QGuiApplication::clipboard() : nullptr)
        clipboard->clear();
    return ++m_changeCount;
}

bool QtPasteboard::publish()
{
    auto* clipboard = qGuiApp ? QGuiApplication::clipboard() : nullptr;
    if (!clipboard)
        return false;
    // QClipboard::setMimeData takes ownership of this object.
    auto* mime = new QMimeData;
    for (const auto& [type, bytes] : m_flavours)
        mime->setData(type, bytes);
    if (m_hasText)
        mime->setText(m_text);
    if (!m_paths.isEmpty()) {
        QList<QUrl> urls;
        for (const QString& path : m_paths)
            urls.append(QUrl::fromLocalFile(path));
        // Paths go out as file URLs, the text/uri-list flavour.
        mime->setUrls(urls);
    }
    clipboard->setMimeData(mime);
    ++m_changeCount;
    return true;
}

bool QtPasteboard::setString(const QString& text, PasteboardType type)
{
    if (type == PasteboardType::string) {
        m_text = text;
        m_hasText = true;
    } else {
        m_flavours.append({ mimeType(type), text.toUtf8() });
    }
    return publish();
}

bool QtPasteboard::setData(const std::optional<QByteArray>& data, PasteboardType type)
{
    if (!data)
        return false;
    if (type == PasteboardType::string)
        return setString(QString::fromUtf8(*data), type);
    m_flavours.append({ mimeType(type), *data });
    return publish();
}

bool QtPasteboard::setPropertyList(const QStringList& list, PasteboardType type)
{
    if (type != PasteboardType::fileNames)
        return setString(list.join(QLatin1Char('\n')), type);
    m_paths = list;
    return publish();
}

bool QtPasteboard::copyTextToSelection()
{
    auto* clipboard = qGuiApp ? QGuiApplication::clipboard() : nullptr;
    // Only the plain text reaches the selection, and only where the clipboard supports one.
    if (!clipboard || !m_hasText || !clipboard->supportsSelection())
        return false;
    clipboard->setText(m_text, QClipboard::Selection);
    return true;
}
