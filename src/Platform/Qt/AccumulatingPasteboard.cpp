/*
 * Gathers clipboard writes between clears: text replaces the last text, paths replace the last
 * paths, other flavours are appended, and each write then calls publish() with the whole set.
 */
#include "Platform/Qt/AccumulatingPasteboard.h"

void AccumulatingPasteboard::forgetWrites()
{
    m_flavours.clear();
    m_text.clear();
    m_hasText = false;
    m_paths.clear();
}

bool AccumulatingPasteboard::setString(const QString& text, PasteboardType type)
{
    if (type == PasteboardType::string) {
        m_text = text;
        m_hasText = true;
    } else {
        m_flavours.append({ mimeType(type), text.toUtf8() });
    }
    return publish();
}

bool AccumulatingPasteboard::setData(const std::optional<QByteArray>& data, PasteboardType type)
{
    // An absent payload writes nothing and does not publish.
    if (!data)
        return false;
    if (type == PasteboardType::string)
        return setString(QString::fromUtf8(*data), type);
    m_flavours.append({ mimeType(type), *data });
    return publish();
}

bool AccumulatingPasteboard::setPropertyList(const QStringList& list, PasteboardType type)
{
    // Any other type takes the list as text, one entry per line.
    if (type != PasteboardType::fileNames)
        return setString(list.join(QLatin1Char('\n')), type);
    m_paths = list;
    return publish();
}
