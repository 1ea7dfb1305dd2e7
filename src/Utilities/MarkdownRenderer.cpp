#include "Utilities/MarkdownRenderer.h"

#include <QFontDatabase>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextBoundaryFinder>
#include <QTextCursor>
#include <QTextDocument>
#include <QUrl>

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <unordered_map>

namespace {

using Style = MarkdownStyle;

struct StyleHash {
    size_t operator()(const Style& s) const noexcept
    {
        size_t h = qHash(s.link);
        const auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
        mix(std::hash<double>()(s.size));
        mix(size_t(s.font) | size_t(s.color) << 4 | size_t(s.background) << 8 | size_t(s.paragraph) << 12
            | size_t(s.underline) << 16 | size_t(s.attributed) << 17);
        return h;
    }
};

// The distinct looks of one rendering, each stored once and found by hash: notes with thousands
// of distinct links must not search a list per character.
class LookTable {
public:
    int intern(const Style& s)
    {
        const auto [it, added] = m_index.try_emplace(s, int(m_styles.size()));
        if (added)
            m_styles.push_back(s);
        return it->second;
    }
    const Style& operator[](size_t i) const { return m_styles[i]; }

private:
    std::vector<Style> m_styles;
    std::unordered_map<Style, int, StyleHash> m_index;
};

// A line's styled text while the inline pass works on it: the text and, per UTF-16 unit, an index
// into the table of looks.
struct Line {
    QString text;
    std::vector<int> look;
    LookTable* looks = nullptr;

    Line(LookTable& table, const QString& t, const Style& s)
        : text(t)
        , looks(&table)
    {
        look.assign(size_t(t.size()), intern(s));
    }

    int intern(const Style& s) { return looks->intern(s); }
};

enum class Span { InlineCode, Bold, Italic, Link };

struct InlinePattern {
    QRegularExpression regex;
    Span span;
    QChar marker; // a line without it cannot match
};

// Compiled once: recompiling per line made long notes many times slower. (*ANY) keeps "." off every
// Unicode line terminator, carriage return included.
const std::array<InlinePattern, 5>& inlinePatterns()
{
    static const std::array<InlinePattern, 5> patterns = [] {
        const auto opts = QRegularExpression::UseUnicodePropertiesOption;
        std::array<InlinePattern, 5> p = { {
            { QRegularExpression(QStringLiteral("`([^`]+)`"), opts), Span::InlineCode, QLatin1Char('`') },
            { QRegularExpression(QStringLiteral("(*ANY)\\*\\*(.+?)\\*\\*"), opts), Span::Bold, QLatin1Char('*') },
            { QRegularExpression(QStringLiteral("(*ANY)__(.+?)__"), opts), Span::Bold, QLatin1Char('_') },
            { QRegularExpression(QStringLiteral("(?<!\\*)\\*([^*]+)\\*(?!\\*)"), opts), Span::Italic, QLatin1Char('*') },
            // Found by findLinks: a destination's parentheses must balance.
            { QRegularExpression(), Span::Link, QLatin1Char('[') },
        } };
        for (auto& entry : p)
            if (entry.span != Span::Link)
                entry.regex.optimize();
        return p;
    }();
    return patterns;
}

const QRegularExpression& numberedItemPattern()
{
    static const QRegularExpression re = [] {
        QRegularExpression r(QStringLiteral("^\\d+\\.\\s"), QRegularExpression::UseUnicodePropertiesOption);
        r.optimize();
        return r;
    }();
    return re;
}

bool validLinkTarget(const QString& target, QString* normalized)
{
    const QUrl url(target, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return false;
    *normalized = url.toString(QUrl::FullyEncoded);
    return true;
}

// One span found in a line: [start, end) with its inner text and, for a link, its target as written.
struct SpanMatch {
    qsizetype start = 0;
    qsizetype end = 0;
    QString inner;
    QString target;
};

bool isAsciiPunctuation(QChar c)
{
    return c.unicode() < 128 && std::ispunct(c.unicode());
}

// A link destination without its backslash escapes (a backslash before ASCII punctuation).
QString unescaped(QStringView destination)
{
    QString out;
    out.reserve(destination.size());
    for (qsizetype i = 0; i < destination.size(); ++i) {
        if (destination[i] == QLatin1Char('\\') && i + 1 < destination.size() && isAsciiPunctuation(destination[i + 1]))
            ++i;
        out.append(destination[i]);
    }
    return out;
}

// For each "(" of the text, the ")" that closes it, or -1; escaped parentheses count for nothing.
// One pass, so that a line of many links costs no more than its length.
std::vector<qsizetype> closingParentheses(const QString& text)
{
    std::vector<qsizetype> closing(size_t(text.size()), -1);
    std::vector<qsizetype> open;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text[i];
        if (c == QLatin1Char('\\') && i + 1 < text.size() && isAsciiPunctuation(text[i + 1])) {
            ++i;
        } else if (c == QLatin1Char('(')) {
            open.push_back(i);
        } else if (c == QLatin1Char(')') && !open.empty()) {
            closing[size_t(open.back())] = i;
            open.pop_back();
        }
    }
    return closing;
}

// Where the destination that starts at `from` (just past "](") ends, past its ")", and its target:
// "<...>" up to the first unescaped ">" (no unescaped "<" inside) and then ")", or else up to the
// ")" that balances the opening one. Nothing when the line ends first.
std::optional<std::pair<qsizetype, QString>> linkDestination(const QString& text, qsizetype from,
    std::vector<qsizetype>& closing)
{
    if (from < text.size() && text[from] == QLatin1Char('<')) {
        for (qsizetype i = from + 1; i < text.size(); ++i) {
            const QChar c = text[i];
            if (c == QLatin1Char('\\') && i + 1 < text.size() && isAsciiPunctuation(text[i + 1]))
                ++i;
            else if (c == QLatin1Char('<'))
                return std::nullopt;
            else if (c == QLatin1Char('>')) {
                if (i + 1 >= text.size() || text[i + 1] != QLatin1Char(')'))
                    return std::nullopt;
                // The angle form is the one that may hold spaces.
                QString target = unescaped(QStringView(text).mid(from + 1, i - from - 1));
                target.replace(QLatin1Char(' '), QLatin1String("%20"));
                return std::pair { i + 2, target };
            }
        }
        return std::nullopt;
    }
    if (closing.empty())
        closing = closingParentheses(text);
    const qsizetype close = closing[size_t(from - 1)];
    if (close <= from)
        return std::nullopt;
    return std::pair { close + 1, unescaped(QStringView(text).mid(from, close - from)) };
}

// The links [label](destination) of a line, left to right. The label holds no "]"; the
// destination is read as CommonMark reads one, so that a target may hold parentheses.
std::vector<SpanMatch> findLinks(const QString& text)
{
    std::vector<SpanMatch> found;
    std::vector<qsizetype> closing;
    qsizetype from = 0;
    for (;;) {
        const qsizetype open = text.indexOf(QLatin1Char('['), from);
        if (open < 0)
            break;
        const qsizetype close = text.indexOf(QLatin1Char(']'), open + 1);
        if (close < 0)
            break;
        // Every "[" before this "]" has it as its label's end: none of them starts a link unless the first does.
        from = close + 1;
        if (close == open + 1 || from >= text.size() || text[from] != QLatin1Char('('))
            continue;
        if (const auto destination = linkDestination(text, from + 1, closing)) {
            found.push_back({ open, destination->first, text.mid(open + 1, close - open - 1), destination->second });
            from = destination->first;
        }
    }
    return found;
}

std::vector<SpanMatch> findSpans(const InlinePattern& pattern, const QString& text)
{
    if (pattern.span == Span::Link)
        return findLinks(text);
    std::vector<SpanMatch> found;
    for (auto it = pattern.regex.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        found.push_back({ m.capturedStart(0), m.capturedEnd(0), m.captured(1), {} });
    }
    return found;
}

// Applies one span pattern. Matches are found once over the current text; replacing them from the
// last to the first (as rebuilding left to right does) never moves a range still to come. The
// inner text takes the look of the opening marker plus the span's own look.
void applyPattern(Line& line, const InlinePattern& pattern, double size)
{
    if (!line.text.contains(pattern.marker))
        return;
    const std::vector<SpanMatch> matches = findSpans(pattern, line.text);
    if (matches.empty())
        return;
    QString text;
    std::vector<int> look;
    text.reserve(line.text.size());
    look.reserve(line.look.size());
    qsizetype copied = 0;
    for (const SpanMatch& m : matches) {
        const qsizetype start = m.start;
        text.append(QStringView(line.text).mid(copied, start - copied));
        look.insert(look.end(), line.look.begin() + copied, line.look.begin() + start);

        const QString& inner = m.inner;
        Style s = (*line.looks)[size_t(line.look[size_t(start)])];
        switch (pattern.span) {
        case Span::InlineCode:
            s.font = Style::Font::Monospaced;
            s.size = size - 1;
            s.background = Style::Background::InlineCode;
            break;
        case Span::Bold:
            s.font = Style::Font::Bold;
            s.size = size;
            break;
        case Span::Italic:
            s.font = Style::Font::Italic;
            s.size = size;
            break;
        case Span::Link: {
            QString target;
            if (validLinkTarget(m.target, &target)) {
                s.link = target;
                s.color = Style::Color::Accent;
                s.underline = true;
            }
            break;
        }
        }
        text.append(inner);
        look.insert(look.end(), size_t(inner.size()), line.intern(s));
        copied = m.end;
    }
    text.append(QStringView(line.text).mid(copied));
    look.insert(look.end(), line.look.begin() + copied, line.look.end());
    line.text = std::move(text);
    line.look = std::move(look);
}

void applyInlineSpans(Line& line, double size)
{
    for (const InlinePattern& p : inlinePatterns())
        applyPattern(line, p, size);
}

class Builder {
public:
    explicit Builder(double fontSize)
        : m_fontSize(fontSize)
    {
    }

    Style baseAttrs(Style::Color color = Style::Color::Text) const
    {
        Style s;
        s.size = m_fontSize;
        s.color = color;
        return s;
    }

    void append(const QString& text, const Style& style)
    {
        if (text.isEmpty())
            return;
        if (!m_out.runs.empty() && m_out.runs.back().style == style) {
            m_out.runs.back().length += text.size();
        } else {
            m_out.runs.push_back({ m_out.text.size(), text.size(), style });
        }
        m_out.text.append(text);
    }

    void append(const Line& line)
    {
        qsizetype i = 0;
        const qsizetype n = line.text.size();
        while (i < n) {
            qsizetype j = i + 1;
            while (j < n && line.look[size_t(j)] == line.look[size_t(i)])
                ++j;
            append(line.text.mid(i, j - i), (*line.looks)[size_t(line.look[size_t(i)])]);
            i = j;
        }
    }

    void newline()
    {
        Style plain;
        plain.attributed = false;
        append(QStringLiteral("\n"), plain);
    }

    Line inlineFormatted(const QString& text, Style::Color color = Style::Color::Text)
    {
        Line line(m_looks, text, baseAttrs(color));
        applyInlineSpans(line, m_fontSize);
        return line;
    }

    void headerLine(const QString& text, int level)
    {
        const double size = m_fontSize + (level == 1 ? 5 : level == 2 ? 3 : 1);
        Style s = baseAttrs();
        s.font = Style::Font::Bold;
        s.size = size;
        Line line(m_looks, text, s);
        applyInlineSpans(line, size);
        append(line);
    }

    void codeBlock(const QString& text)
    {
        Style s = baseAttrs(Style::Color::Label);
        s.font = Style::Font::Monospaced;
        s.size = m_fontSize - 1;
        s.background = Style::Background::CodeBlock;
        s.paragraph = Style::Paragraph::CodeBlock;
        append(text, s);
    }

    void quote(const QString& text)
    {
        Line line = inlineFormatted(text, Style::Color::SecondaryLabel);
        // The quote look replaces every font and colour of the inline pass; backgrounds and links stay.
        std::unordered_map<int, int> quoted;
        for (int& idx : line.look) {
            auto [it, added] = quoted.try_emplace(idx, 0);
            if (added) {
                Style s = m_looks[size_t(idx)];
                s.font = Style::Font::Regular;
                s.size = m_fontSize;
                s.color = Style::Color::SecondaryLabel;
                s.paragraph = Style::Paragraph::Quote;
                it->second = line.intern(s);
            }
            idx = it->second;
        }
        append(line);
    }

    MarkdownRendering take() { return std::move(m_out); }

private:
    double m_fontSize;
    LookTable m_looks;
    MarkdownRendering m_out;
};

bool isTrimmable(QChar c)
{
    return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space;
}

QString trimmed(const QString& line)
{
    qsizetype b = 0, e = line.size();
    while (b < e && isTrimmable(line.at(b)))
        ++b;
    while (e > b && isTrimmable(line.at(e - 1)))
        --e;
    return (b == 0 && e == line.size()) ? line : line.mid(b, e - b);
}

// Whether text begins with prefix as whole user-perceived characters: a prefix ending inside a
// grapheme cluster (a space carrying a combining mark) does not count.
bool beginsWith(const QString& text, QStringView prefix)
{
    if (!text.startsWith(prefix))
        return false;
    if (text.size() == prefix.size())
        return true;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    finder.setPosition(prefix.size());
    return finder.isAtBoundary();
}

// Lone surrogates become U+FFFD, as any Unicode string type would hold them, so that the matcher
// sees valid UTF-16.
QString withoutLoneSurrogates(const QString& text)
{
    QString out;
    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        bool lone = false;
        if (c.isHighSurrogate())
            lone = !(i + 1 < n && text.at(i + 1).isLowSurrogate());
        else if (c.isLowSurrogate())
            lone = !(i > 0 && text.at(i - 1).isHighSurrogate());
        if (lone && out.isNull())
            out = text;
        if (lone)
            out[i] = QChar::ReplacementCharacter;
    }
    return out.isNull() ? text : out;
}

QFont fontFor(const Style& s)
{
    QFont f = s.font == Style::Font::Monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont)
                                                : QGuiApplication::font();
    if (s.size > 0)
        f.setPointSizeF(s.size);
    f.setWeight(s.font == Style::Font::Bold ? QFont::Bold : QFont::Normal);
    f.setItalic(s.font == Style::Font::Italic);
    return f;
}

QColor colorFor(const Style& s, const QColor& textColor, const QPalette& palette)
{
    switch (s.color) {
    case Style::Color::Text:
        return textColor;
    case Style::Color::Label:
        return palette.color(QPalette::WindowText);
    case Style::Color::SecondaryLabel: {
        QColor c = palette.color(QPalette::WindowText);
        c.setAlphaF(0.55f);
        return c;
    }
    case Style::Color::Accent:
        return palette.color(QPalette::Highlight);
    }
    return textColor;
}

QTextCharFormat charFormatFor(const Style& s, const QColor& textColor, const QPalette& palette)
{
    QTextCharFormat f;
    if (!s.attributed)
        return f;
    f.setFont(fontFor(s), QTextCharFormat::FontPropertiesAll);
    f.setForeground(colorFor(s, textColor, palette));
    if (s.background != Style::Background::None) {
        QColor bg(0, 0, 0);
        bg.setAlphaF(float(s.background == Style::Background::InlineCode ? MarkdownRenderer::kInlineCodeBackgroundAlpha
                                                                        : MarkdownRenderer::kCodeBlockBackgroundAlpha));
        f.setBackground(bg);
    }
    if (!s.link.isEmpty()) {
        f.setAnchor(true);
        f.setAnchorHref(s.link);
    }
    if (s.underline)
        f.setFontUnderline(true);
    return f;
}

QTextBlockFormat blockFormatFor(Style::Paragraph paragraph)
{
    QTextBlockFormat f;
    if (paragraph == Style::Paragraph::Quote) {
        f.setLeftMargin(MarkdownRenderer::kQuoteIndent);
        f.setTextIndent(0);
    } else if (paragraph == Style::Paragraph::CodeBlock) {
        f.setLineHeight(1, QTextBlockFormat::LineDistanceHeight);
    }
    return f;
}

} // namespace

MarkdownRendering MarkdownRenderer::renderRuns(const QString& markdown, double fontSize)
{
    Builder out(fontSize);
    const QString input = withoutLoneSurrogates(markdown);
    const QStringList lines = input.split(QLatin1Char('\n'));
    static const QString kFence = QStringLiteral("```");
    bool pending = false;

    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines.at(i);
        const QString t = trimmed(line);

        if (beginsWith(t, kFence)) {
            if (pending)
                out.newline();
            QStringList code;
            qsizetype j = i + 1;
            while (j < lines.size() && !beginsWith(trimmed(lines.at(j)), kFence))
                code << lines.at(j++);
            out.codeBlock(code.join(QLatin1Char('\n')));
            i = j; // the closing fence, or past the end
            pending = true;
            continue;
        }
        if (t.isEmpty()) {
            if (pending)
                out.newline();
            pending = false;
            continue;
        }
        if (pending)
            out.newline();
        pending = true;

        if (beginsWith(t, u"### ")) {
            out.headerLine(t.mid(4), 3);
        } else if (beginsWith(t, u"## ")) {
            out.headerLine(t.mid(3), 2);
        } else if (beginsWith(t, u"# ")) {
            out.headerLine(t.mid(2), 1);
        } else if (beginsWith(t, u"- ") || beginsWith(t, u"* ") || beginsWith(t, u"\u2022 ")) {
            out.append(QStringLiteral("  \u2022  "), out.baseAttrs());
            out.append(out.inlineFormatted(t.mid(2)));
        } else if (const auto m = numberedItemPattern().match(t); m.hasMatch()) {
            out.append(QStringLiteral("  ") + m.captured(0), out.baseAttrs());
            out.append(out.inlineFormatted(t.mid(m.capturedEnd(0))));
        } else if (beginsWith(t, u"> ")) {
            out.quote(t.mid(2));
        } else {
            out.append(out.inlineFormatted(line));
        }
    }
    return out.take();
}

void MarkdownRenderer::fillDocument(QTextDocument* document, const MarkdownRendering& rendering,
    const QColor& textColor, const QPalette& palette)
{
    document->clear();
    QTextCursor cursor(document);
    cursor.beginEditBlock();
    bool blockStyled = false;
    auto styleBlock = [&](const Style& s) {
        if (blockStyled || !s.attributed)
            return;
        cursor.setBlockFormat(blockFormatFor(s.paragraph));
        blockStyled = true;
    };
    for (const MarkdownRun& run : rendering.runs) {
        const QTextCharFormat format = charFormatFor(run.style, textColor, palette);
        const QStringView text = QStringView(rendering.text).mid(run.start, run.length);
        qsizetype from = 0;
        while (from <= text.size()) {
            const qsizetype nl = text.indexOf(QLatin1Char('\n'), from);
            const qsizetype end = nl < 0 ? text.size() : nl;
            QString piece = text.mid(from, end - from).toString();
            // A block holds one line: the text system would also split at CR, U+2029 and its frame
            // markers U+FDD0 and U+FDD1. A CR that ends a line goes; the other separators become
            // line breaks inside the block, the frame markers (not characters) U+FFFD.
            const qsizetype absEnd = run.start + end;
            if (piece.endsWith(QLatin1Char('\r'))
                && (absEnd == rendering.text.size() || rendering.text.at(absEnd) == QLatin1Char('\n')))
                piece.chop(1);
            for (QChar& c : piece) {
                if (c == QLatin1Char('\r') || c == QChar::ParagraphSeparator)
                    c = QChar::LineSeparator;
                else if (c == QChar(0xFDD0) || c == QChar(0xFDD1))
                    c = QChar::ReplacementCharacter;
            }
            if (!piece.isEmpty()) {
                styleBlock(run.style);
                cursor.insertText(piece, format);
            }
            if (nl < 0)
                break;
            styleBlock(run.style);
            cursor.insertBlock(QTextBlockFormat(), run.style.attributed ? format : QTextCharFormat());
            blockStyled = false;
            from = nl + 1;
        }
    }
    cursor.endEditBlock();
}

QTextDocument* MarkdownRenderer::render(const QString& markdown, double fontSize, const QColor& textColor,
    QObject* parent)
{
    auto* document = new QTextDocument(parent);
    fillDocument(document, renderRuns(markdown, fontSize), textColor);
    return document;
}

QString MarkdownRenderer::plainText(const QString& markdown)
{
    QStringList lines;
    for (const QString& line : renderRuns(markdown, 13).text.split(QLatin1Char('\n'))) {
        const QString simple = line.simplified();
        if (!simple.isEmpty())
            lines << simple;
    }
    return lines.join(QLatin1Char('\n'));
}
