/*
 * Tests MarkdownRenderer's three outputs: runs of styled text, plain text and a QTextDocument.
 * describe turns each run into a compact "text|look" string and also checks that the runs cover
 * the text with no gaps, so each table case compares one joined string. The remaining tests check
 * the blocks of the built document, their block and character formats, link anchors, and that
 * characters the document would treat as block breaks stay inside their line.
 */
#include "Utilities/MarkdownRenderer.h"

#include <QFontDatabase>
#include <QTextBlock>
#include <memory>
#include <QTextDocument>

#include <gtest/gtest.h>

namespace {

// One run as "text|look": font letter and size, then colour, background, paragraph, link and
// underline when set; "\n|-" is the unattributed line feed.
QString describe(const MarkdownRendering& r, const MarkdownRun& run)
{
    using S = MarkdownStyle;
    // start and length index into the rendering's own text, not the Markdown input.
    const QString text = r.text.mid(run.start, run.length);
    const S& s = run.style;
    // Unattributed runs carry no style; in the cases only the line feeds between lines are such
    // runs.
    if (!s.attributed)
        return text + QStringLiteral("|-");
    // The font value indexes the letter string, so its order and count must match the enum's. The
    // size is the run's point size.
    QString d = QString(QLatin1Char("RBIM"[int(s.font)])) + QString::number(s.size);
    // Index 0 of each table is empty, so a default value adds nothing to the description.
    const char* colors[] = { "", " sec", " label", " accent" };
    d += QLatin1String(colors[int(s.color)]);
    const char* backgrounds[] = { "", " bg", " blockbg" };
    d += QLatin1String(backgrounds[int(s.background)]);
    const char* paragraphs[] = { "", " quote", " code" };
    d += QLatin1String(paragraphs[int(s.paragraph)]);
    if (!s.link.isEmpty())
        d += QStringLiteral(" ->") + s.link;
    if (s.underline)
        d += QStringLiteral(" _");
    return text + QLatin1Char('|') + d;
}

QStringList describe(const MarkdownRendering& r)
{
    QStringList out;
    // Each run must begin where the previous one ended and the last must end at the text's size.
    // EXPECT lets the remaining runs still be described when one check fails.
    qsizetype expectedStart = 0;
    for (const MarkdownRun& run : r.runs) {
        EXPECT_EQ(run.start, expectedStart) << "runs leave a gap";
        expectedStart = run.start + run.length;
        out << describe(r, run);
    }
    EXPECT_EQ(expectedStart, r.text.size());
    return out;
}

// Used as the link in the table cases and as the anchor href expected in the document test.
const QString kUrl = QStringLiteral("https://example.org/a");

} // namespace

TEST(MarkdownRenderer, RunTable)
{
    // The look shared by every link run at base size 13: accent colour, the destination, and
    // underline.
    const QString link = QStringLiteral(" accent ->https://example.org/a _");
    // With base size 13, "#" headings get 18, "##" get 16 and "###" get 14, so "####" and "#tag"
    // stay paragraphs. Code is monospace one point below its context: 12 in body text, 15 inside a
    // 16-point heading.
    struct Case {
        QString input;
        QStringList runs;
    } cases[] = {
        // Blocks and blank lines
        { "", {} },
        { "\n  \n\t\n", {} },
        { "a\nb", { "a|R13", "\n|-", "b|R13" } },
        { "\n\na\n\n\n\nb", { "a|R13", "\n|-", "b|R13" } },
        { "a\n\n", { "a|R13", "\n|-" } },
        { "  lead and trail  ", { "  lead and trail  |R13" } },
        // Fences: dropped whole, literal content, unclosed runs to the end, last-line fence is empty
        { "```py\n  **a** `b`\n```\nafter",
            { "  **a** `b`|M12 label blockbg code", "\n|-", "after|R13" } },
        { "x\n```\none\n\ntwo", { "x|R13", "\n|-", "one\n\ntwo|M12 label blockbg code" } },
        { "text\n```", { "text|R13", "\n|-" } },
        // Headings, items, quotes; what stays a paragraph
        { "  ## Head `c` *i*", { "Head |B16", "c|M15 bg", " |B16", "i|I16" } },
        { "# One\n### Three", { "One|B18", "\n|-", "Three|B14" } },
        { "#### four", { "#### four|R13" } },
        { "#tag", { "#tag|R13" } },
        { "   - nested\n* star\n\u2022 dot",
            { "  \u2022  nested|R13", "\n|-", "  \u2022  star|R13", "\n|-", "  \u2022  dot|R13" } },
        { "12.\tstep **b**", { "  12.\tstep |R13", "b|B13" } },
        { "3.14 is pi", { "3.14 is pi|R13" } },
        { "7.", { "7.|R13" } },
        { "1) first", { "1) first|R13" } },
        { "> q **b** *i* `c` [l](https://example.org/a)",
            { "q b i |R13 sec quote", "c|R13 sec bg quote", " |R13 sec quote",
                "l|R13 sec quote ->https://example.org/a _" } },
        // Inline spans
        { "in*side*word", { "in|R13", "side|I13", "word|R13" } },
        { "snake_case_name a__b__c", { "snake_case_name a|R13", "b|B13", "c|R13" } },
        { "***word***", { "word|I13" } },
        { "`a *b* c`", { "a |M12 bg", "b|I13 bg", " c|M12 bg" } },
        { "**`x`**", { "x|B13" } },
        { "**unclosed `tick [label]", { "**unclosed `tick [label]|R13" } },
        { "[**b** c](https://example.org/a)", { "b c|R13" + link } },
        { "![img](https://example.org/a)", { "!|R13", "img|R13" + link } },
        { "[a (b) c](https://example.org/a)", { "a (b) c|R13" + link } },
        { "[\U0001D11Ee\u0301](https://example.org/a)", { "\U0001D11Ee\u0301|R13" + link } },
        { "[x](not a url) [y](relative/path)", { "x y|R13" } },
        // Link destinations as CommonMark reads them: parentheses that balance, escaped ones, <...>
        { "[Foo](https://example.org/Foo_(bar)) after",
            { "Foo|R13 accent ->https://example.org/Foo_(bar) _", " after|R13" } },
        { "[a](https://example.org/a_(b_(c))) (x) [b](https://example.org/b)",
            { "a|R13 accent ->https://example.org/a_(b_(c)) _", " (x) |R13", "b|R13 accent ->https://example.org/b _" } },
        { "[a](https://example.org/a\\(b) [c](https://example.org/c\\))",
            { "a|R13 accent ->https://example.org/a(b _", " |R13", "c|R13 accent ->https://example.org/c) _" } },
        { "[a](<https://example.org/a b)>)", { "a|R13 accent ->https://example.org/a%20b) _" } },
        { "[a](https://example.org/(b) [c](<https://example.org/c) [d](<e<f>)",
            { "[a](https://example.org/(b) [c](<https://example.org/c) [d](<e<f>)|R13" } },
        // Carriage returns stay in their line; a lone surrogate becomes U+FFFD
        { "line\r\n# H\r\n\r", { "line\r|R13", "\n|-", "H\r|B18", "\n|-", "\r|R13" } },
        { QString(QChar(0xD800)) + "**b**", { "\uFFFD|R13", "b|B13" } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input.toStdString());
        // Runs are joined into one string so that a mismatch prints the whole expected and actual
        // lists side by side.
        EXPECT_EQ(describe(MarkdownRenderer::renderRuns(c.input, 13)).join(QStringLiteral(" ¦ ")).toStdString(),
            c.runs.join(QStringLiteral(" ¦ ")).toStdString());
    }
}

// Headings lose their marks, "-" and "*" items become "•" while "3." stays, fences drop but keep
// their content literal, runs of spaces collapse to one, and blank lines are removed.
TEST(MarkdownRenderer, PlainTextDropsTheMarksAndBlankLines)
{
    struct Case {
        QString input;
        QString plain;
    } cases[] = {
        { "## Summary\n\n**Decided** to ship on *Friday*.", "Summary\nDecided to ship on Friday." },
        { "# Meeting Notes\n- one `code`\n  * two\n3. three", "Meeting Notes\n\u2022 one code\n\u2022 two\n3. three" },
        { "> a [link](https://example.org/a)\n```\n**kept** in a fence\n```", "a link\n**kept** in a fence" },
        { "snake_case_name  and   spaces", "snake_case_name and spaces" },
        { " \n\t\n", "" },
    };
    for (const Case& c : cases)
        EXPECT_EQ(MarkdownRenderer::plainText(c.input), c.plain) << c.input.toStdString();
}

TEST(MarkdownRenderer, DocumentHasOneBlockPerLineWithBlockAndCharacterLooks)
{
    // Mixes "\r\n", "\n" and a trailing "\r". Fence lines make no block, leaving five: heading,
    // quote, two code lines and the link line.
    const QString md = QStringLiteral("# Notes\r\n> quoted\r\n```\nx = 1\ny\n```\nsee [site](https://example.org/a)\r");
    // The caller owns the returned document, deleted at the end of the test.
    QTextDocument* doc = MarkdownRenderer::render(md, 13, Qt::red);
    ASSERT_EQ(doc->blockCount(), 5);
    EXPECT_EQ(doc->toPlainText(), QStringLiteral("Notes\nquoted\nx = 1\ny\nsee site"));

    const QTextBlock heading = doc->findBlockByNumber(0);
    const QTextCharFormat headingFormat = heading.begin().fragment().charFormat();
    EXPECT_EQ(headingFormat.fontWeight(), QFont::Bold);
    EXPECT_DOUBLE_EQ(headingFormat.fontPointSize(), 18);
    // The colour passed to render is the text colour, seen here on the heading.
    EXPECT_EQ(headingFormat.foreground().color(), QColor(Qt::red));

    // Only the quote block is indented, by kQuoteIndent; the heading keeps a zero margin.
    EXPECT_DOUBLE_EQ(doc->findBlockByNumber(1).blockFormat().leftMargin(), MarkdownRenderer::kQuoteIndent);
    EXPECT_DOUBLE_EQ(doc->findBlockByNumber(0).blockFormat().leftMargin(), 0);

    for (int b : { 2, 3 }) {
        const QTextBlock code = doc->findBlockByNumber(b);
        // Both code lines use a fixed line-distance height, the system fixed font at 12 points,
        // and a background whose alpha is kCodeBlockBackgroundAlpha.
        EXPECT_EQ(code.blockFormat().lineHeightType(), int(QTextBlockFormat::LineDistanceHeight));
        const QTextCharFormat f = code.begin().fragment().charFormat();
        EXPECT_EQ(f.font().family(), QFontDatabase::systemFont(QFontDatabase::FixedFont).family());
        EXPECT_DOUBLE_EQ(f.fontPointSize(), 12);
        EXPECT_NEAR(f.background().color().alphaF(), MarkdownRenderer::kCodeBlockBackgroundAlpha, 0.01);
    }

    const QTextBlock last = doc->findBlockByNumber(4);
    bool sawLink = false;
    // Only the "site" fragment may be an anchor; sawLink proves it was found at all.
    for (auto it = last.begin(); !it.atEnd(); ++it) {
        const QTextFragment frag = it.fragment();
        if (frag.text() == QStringLiteral("site")) {
            sawLink = true;
            EXPECT_TRUE(frag.charFormat().isAnchor());
            EXPECT_EQ(frag.charFormat().anchorHref(), kUrl);
            EXPECT_TRUE(frag.charFormat().fontUnderline());
        } else {
            EXPECT_FALSE(frag.charFormat().isAnchor());
        }
    }
    EXPECT_TRUE(sawLink);
    delete doc;
}

// Characters on which the text document would start a new block stay inside their line, which
// keeps its look to the end.
TEST(MarkdownRenderer, EveryBreakingCharacterStaysInsideItsBlock)
{
    // Each pair is a character that would break the block and what the document is expected to
    // show in its place. "\r" and the paragraph separator become line separators, and U+FDD0 and
    // U+FDD1 become the replacement character.
    const std::pair<QChar, QChar> cases[] = {
        { QLatin1Char('\r'), QChar::LineSeparator },
        { QChar::ParagraphSeparator, QChar::LineSeparator },
        { QChar(0xFDD0), QChar::ReplacementCharacter },
        { QChar(0xFDD1), QChar::ReplacementCharacter },
    };
    for (const auto& [breaking, shown] : cases) {
        SCOPED_TRACE(QString::number(breaking.unicode(), 16).toStdString());
        std::unique_ptr<QTextDocument> doc(
            MarkdownRenderer::render(QStringLiteral("**bold**") + breaking + QStringLiteral("**still bold**\nnext"), 13, Qt::black));
        ASSERT_EQ(doc->blockCount(), 2);
        const QTextBlock first = doc->firstBlock();
        EXPECT_EQ(first.text(), QStringLiteral("bold") + shown + QStringLiteral("still bold"));
        int boldFragments = 0;
        // Every fragment holding "bold" must be bold, including "still bold" after the character,
        // showing the style carries on past it.
        for (auto it = first.begin(); !it.atEnd(); ++it)
            if (it.fragment().text().contains(QStringLiteral("bold"))) {
                EXPECT_EQ(it.fragment().charFormat().fontWeight(), QFont::Bold) << it.fragment().text().toStdString();
                ++boldFragments;
            }
        EXPECT_GE(boldFragments, 1);
        EXPECT_EQ(doc->lastBlock().text(), QStringLiteral("next"));
    }
}
