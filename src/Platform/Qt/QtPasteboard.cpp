#include "Platform/Qt/QtPasteboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QTimer>
#include <QUrl>

#include <utility>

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
    return {};
}

Pasteboard& Pasteboard::general()
{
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
    forgetWrites();
    m_offer.clear();
    // Emptied only when nothing is written in its place before the event loop turns: the write
    // that follows replaces the offer in one change of owner. An owner gone at once (none, then
    // us again) has weston's clipboard bridge read from a source it already dropped, and it crashes.
    if (qGuiApp && !m_clearPending) {
        m_clearPending = true;
        QTimer::singleShot(0, &m_context, [this] {
            if (!std::exchange(m_clearPending, false))
                return;
            if (auto* clipboard = QGuiApplication::clipboard())
                clipboard->clear();
        });
    }
    return ++m_changeCount;
}

bool QtPasteboard::publish()
{
    auto* clipboard = qGuiApp ? QGuiApplication::clipboard() : nullptr;
    if (!clipboard)
        return false;
    m_clearPending = false;
    // Every flavour written since the clear goes into the one offer the clipboard holds: a
    // requestor reads the formats when it asks, after this write.
    QMimeData* mime = m_offer;
    const bool offered = mime && clipboard->mimeData() == mime && clipboard->ownsClipboard();
    if (!offered)
        mime = new QMimeData;
    for (const auto& [type, bytes] : m_flavours)
        mime->setData(type, bytes);
    if (m_hasText)
        mime->setText(m_text);
    if (!m_paths.isEmpty()) {
        QList<QUrl> urls;
        for (const QString& path : m_paths)
            urls.append(QUrl::fromLocalFile(path));
        mime->setUrls(urls);
    }
    if (!offered) {
        clipboard->setMimeData(mime);
        m_offer = mime;
    }
    ++m_changeCount;
    return true;
}

bool QtPasteboard::copyTextToSelection()
{
    auto* clipboard = qGuiApp ? QGuiApplication::clipboard() : nullptr;
    if (!clipboard || !m_hasText || !clipboard->supportsSelection())
        return false;
    clipboard->setText(m_text, QClipboard::Selection);
    return true;
}
