/*
 * Strips the characters the header lists, checking each UTF-16 unit; it scans for the first unsafe
 * one and builds a copy only when one is found.
 */
#include "Utilities/TextSanitizing.h"

namespace {

bool isUnsafe(char16_t c)
{
    if (c < 0x20)
        return c != u'\t' && c != u'\n';
    if (c >= 0x7F && c <= 0x9F)
        return true;
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

} // namespace

QString removingUnsafeCharacters(const QString& text)
{
    const char16_t* begin = reinterpret_cast<const char16_t*>(text.constData());
    const char16_t* end = begin + text.size();
    const char16_t* first = begin;
    while (first != end && !isUnsafe(*first))
        ++first;
    if (first == end)
        return text;
    QString out;
    out.reserve(text.size() - 1);
    out.append(text.constData(), first - begin);
    // Starts one past first, which is already known to be unsafe; that dropped unit is why the
    // reserve is one smaller than the input.
    for (const char16_t* p = first + 1; p != end; ++p) {
        if (!isUnsafe(*p))
            out.append(QChar(*p));
    }
    return out;
}
