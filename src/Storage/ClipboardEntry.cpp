/*
 * Converts each content type to its stored text name and back; the reverse lookup reuses toString,
 * so the two directions always agree.
 */
#include "Storage/ClipboardEntry.h"

QString toString(ClipboardContentType type)
{
    switch (type) {
    case ClipboardContentType::text: return QStringLiteral("text");
    case ClipboardContentType::image: return QStringLiteral("image");
    case ClipboardContentType::rtf: return QStringLiteral("rtf");
    case ClipboardContentType::html: return QStringLiteral("html");
    case ClipboardContentType::pdf: return QStringLiteral("pdf");
    case ClipboardContentType::file: return QStringLiteral("file");
    }
    // Reached only for a value outside the six enumerators, such as one cast from an integer; it
    // is stored as "text".
    return QStringLiteral("text");
}

std::optional<ClipboardContentType> clipboardContentTypeFromString(const QString& text)
{
    // The comparison is exact and case-sensitive, so "Text" or an unknown name falls through to
    // nullopt.
    for (auto t : { ClipboardContentType::text, ClipboardContentType::image, ClipboardContentType::rtf,
             ClipboardContentType::html, ClipboardContentType::pdf, ClipboardContentType::file })
        if (toString(t) == text)
            return t;
    return std::nullopt;
}
