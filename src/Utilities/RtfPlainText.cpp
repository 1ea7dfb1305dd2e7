#include "Utilities/RtfPlainText.h"

#include <QStringDecoder>

#include <vector>

namespace {
// Consulted only for the first control word of a group, where RTF puts a destination name.
bool isSkippedDestination(const QByteArray& word)
{
    static const char* const kDestinations[] = { "fonttbl", "colortbl", "stylesheet", "info", "pict", "header",
        "footer", "headerl", "headerr", "footerl", "footerr", "footnote", "object", "themedata", "colorschememapping",
        "latentstyles", "datastore", "listtable", "listoverridetable", "rsidtbl", "generator", "xmlnstbl", "filetbl",
        "revtbl", "fldinst" };
    for (const char* d : kDestinations)
        if (word == d)
            return true;
    return false;
}
} // namespace

std::optional<QString> plainTextFromRTF(const QByteArray& rtf)
{
    // Leading whitespace before the header is allowed; any other start means the input is not RTF.
    if (!rtf.trimmed().startsWith("{\\rtf"))
        return std::nullopt;

    struct Group {
        bool skip = false;
        int unicodeSkip = 1;
    };
    // The bottom entry lies outside the document's outer group; a balanced document ends with only
    // this entry left.
    std::vector<Group> stack { Group {} };
    QString out;
    QByteArray pendingBytes; // \'hh bytes, decoded together as Windows-1252
    auto flushBytes = [&] {
        if (pendingBytes.isEmpty())
            return;
        QStringDecoder decoder("windows-1252");
        const QString text = decoder.isValid() ? decoder.decode(pendingBytes) : QString::fromLatin1(pendingBytes);
        if (!stack.back().skip)
            out += text;
        pendingBytes.clear();
    };
    int skipChars = 0; // fallback characters after \uN
    bool firstInGroup = false;

    const qsizetype n = rtf.size();
    for (qsizetype i = 0; i < n; ++i) {
        const char c = rtf[i];
        if (c == '{') {
            flushBytes();
            stack.push_back(stack.back());
            firstInGroup = true;
            skipChars = 0;
            continue;
        }
        if (c == '}') {
            flushBytes();
            if (stack.size() <= 1)
                return std::nullopt;
            stack.pop_back();
            firstInGroup = false;
            skipChars = 0;
            continue;
        }
        const bool wasFirst = firstInGroup;
        firstInGroup = false;
        if (c == '\\') {
            if (i + 1 >= n)
                break;
            const char next = rtf[i + 1];
            if (next == '\'') {
                // Two hex digits must follow \'; with fewer left, the scan stops. i += 3 plus the
                // loop's ++i moves past all four characters. An invalid pair is dropped, and while
                // fallback characters are pending it counts as one of them.
                if (i + 3 >= n)
                    break;
                bool ok = false;
                const int byte = rtf.mid(i + 2, 2).toInt(&ok, 16);
                i += 3;
                if (skipChars > 0) {
                    --skipChars;
                    continue;
                }
                if (ok)
                    pendingBytes.append(char(byte));
                continue;
            }
            flushBytes();
            if (!std::isalpha(static_cast<unsigned char>(next))) {
                ++i;
                // \* marks the current group as skipped, whatever word follows.
                if (next == '*') {
                    stack.back().skip = true;
                } else if (next == '\\' || next == '{' || next == '}') {
                    if (skipChars > 0)
                        --skipChars;
                    else if (!stack.back().skip)
                        out += QLatin1Char(next);
                } else if (next == '~') {
                    if (!stack.back().skip)
                        out += QChar(0x00A0);
                } else if (next == '_') {
                    if (!stack.back().skip)
                        out += QChar(0x2011);
                } else if (next == '\n' || next == '\r') {
                    if (!stack.back().skip)
                        out += QLatin1Char('\n');
                }
                continue;
            }
            qsizetype j = i + 1;
            while (j < n && std::isalpha(static_cast<unsigned char>(rtf[j])))
                ++j;
            const QByteArray word = rtf.mid(i + 1, j - i - 1);
            qsizetype k = j;
            if (k < n && (rtf[k] == '-' || std::isdigit(static_cast<unsigned char>(rtf[k])))) {
                ++k;
                while (k < n && std::isdigit(static_cast<unsigned char>(rtf[k])))
                    ++k;
            }
            const QByteArray param = rtf.mid(j, k - j);
            if (k < n && rtf[k] == ' ')
                ++k;
            i = k - 1;

            Group& g = stack.back();
            if (wasFirst && isSkippedDestination(word)) {
                g.skip = true;
            } else if (word == "par" || word == "line" || word == "sect" || word == "page") {
                if (!g.skip)
                    out += QLatin1Char('\n');
            } else if (word == "tab") {
                if (!g.skip)
                    out += QLatin1Char('\t');
            } else if (word == "uc") {
                g.unicodeSkip = param.toInt();
            } else if (word == "u") {
                int code = param.toInt();
                if (code < 0)
                    code += 65536;
                if (!g.skip)
                    out += QChar(char16_t(code));
                skipChars = g.unicodeSkip;
            } else if (word == "emdash" || word == "endash") {
                if (!g.skip)
                    out += QChar(word == "emdash" ? 0x2014 : 0x2013);
            } else if (word == "bullet") {
                if (!g.skip)
                    out += QChar(0x2022);
            }
            continue;
        }
        // Raw line breaks in RTF are not text, and they do not use up fallback characters.
        if (c == '\r' || c == '\n')
            continue;
        if (skipChars > 0) {
            --skipChars;
            continue;
        }
        if (!pendingBytes.isEmpty())
            flushBytes();
        if (!stack.back().skip)
            out += QLatin1Char(c);
    }
    flushBytes();
    // Groups still open at the end make the input unbalanced.
    if (stack.size() != 1)
        return std::nullopt;
    return out;
}
