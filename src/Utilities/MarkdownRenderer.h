#pragma once

#include <QColor>
#include <QPalette>
#include <QString>

#include <vector>

class QTextDocument;

// Semantic look of a stretch of rendered Markdown; mapped to fonts and colours only when a
// QTextDocument is made, so the model can be checked without fonts.
struct MarkdownStyle {
    enum class Font { Regular, Bold, Italic, Monospaced };
    // Text: the colour the caller passed; SecondaryLabel, Label, Accent: the palette's.
    enum class Color { Text, SecondaryLabel, Label, Accent };
    enum class Background { None, InlineCode, CodeBlock };
    enum class Paragraph { None, Quote, CodeBlock };

    // False only for the plain line feed between blocks, which carries no look at all.
    bool attributed = true;
    Font font = Font::Regular;
    double size = 0;
    Color color = Color::Text;
    Background background = Background::None;
    Paragraph paragraph = Paragraph::None;
    QString link; // the target of a valid link, else empty
    bool underline = false;

    bool operator==(const MarkdownStyle&) const = default;
};

// One stretch of text with one look; positions count UTF-16 code units.
struct MarkdownRun {
    qsizetype start = 0;
    qsizetype length = 0;
    MarkdownStyle style;
};

// Rendered text: every line feed separates two blocks; runs cover the text without gaps, in order,
// and neighbouring runs differ in look.
struct MarkdownRendering {
    QString text;
    std::vector<MarkdownRun> runs;
};

// Line-based Markdown subset (fences, three heading levels, bullet and numbered items, quotes,
// paragraphs; inline code, bold, italic, links) to styled text. Stateless; any thread may render.
// Links are only marked, never opened; a link's destination is read as CommonMark reads one
// ("<...>", or parentheses that balance, a backslash escaping one).
class MarkdownRenderer {
public:
    static MarkdownRendering renderRuns(const QString& markdown, double fontSize);

    // The rendering as a document: one line is one block; quote indent and code-block line spacing
    // as block formats, everything else as character formats, links as anchor + href.
    static void fillDocument(QTextDocument* document, const MarkdownRendering& rendering,
        const QColor& textColor, const QPalette& palette = QPalette());
    static QTextDocument* render(const QString& markdown, double fontSize, const QColor& textColor,
        QObject* parent = nullptr);
    // The rendering's text for places that show no styles (notifications): heading and emphasis
    // marks gone, spaces in each line collapsed, one line feed between non-empty lines.
    static QString plainText(const QString& markdown);

    static constexpr double kQuoteIndent = 16;
    static constexpr double kInlineCodeBackgroundAlpha = 0.12;
    static constexpr double kCodeBlockBackgroundAlpha = 0.15;
};
