/*
 * Building blocks for the prompt windows. They cover a window whose design-size canvas sits in a
 * scroll area, a backdrop with a header, cards with a caption, badge and editor, and a card row
 * that switches between side by side and stacked. They also cover a status line with a spinner and
 * a label that elides its last line. The parts are used in order: makeBackdrop finds the canvas
 * makeWindow named, makePromptCard fills cards placed on the backdrop, and addCardRow lays out the
 * cards and watches the window's scroll area. Every label except the heading is plain text, so the
 * strings it is given never become markup.
 */
#include "UI/PromptWindowParts.h"

#include "UI/Onboarding/Kit/AuroraBackgroundView.h"
#include "UI/Onboarding/Kit/BusySpinner.h"
#include "UI/Onboarding/Kit/GlassCardView.h"
#include "UI/Onboarding/Kit/OnboardingStyle.h"
#include "UI/WindowPresentation.h"

#include <QBoxLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPalette>
#include <QPainter>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QScrollArea>
#include <QTextLayout>
#include <QTextCursor>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

namespace PromptWindowParts {

namespace S = OnboardingStyle;

namespace {

// The window's content at its design size, inside the scroll area that fits it to the screen.
constexpr const char* kCanvasName = "promptCanvas";

QPalette lightPalette()
{
    QPalette p;
    const QColor background(246, 243, 255);
    // Active and inactive groups get the same colours, so the window looks the same whether or not
    // it has focus.
    for (const auto group : { QPalette::Active, QPalette::Inactive }) {
        p.setColor(group, QPalette::Window, background);
        p.setColor(group, QPalette::WindowText, S::textPrimary());
        p.setColor(group, QPalette::Base, Qt::white);
        p.setColor(group, QPalette::AlternateBase, background);
        p.setColor(group, QPalette::Text, S::textPrimary());
        p.setColor(group, QPalette::Button, Qt::white);
        p.setColor(group, QPalette::ButtonText, S::textPrimary());
        p.setColor(group, QPalette::PlaceholderText, S::textTertiary());
        p.setColor(group, QPalette::Highlight, S::withAlpha(S::violetBrand(), 0.35));
        p.setColor(group, QPalette::HighlightedText, S::textPrimary());
        p.setColor(group, QPalette::ToolTipBase, Qt::white);
        p.setColor(group, QPalette::ToolTipText, S::textPrimary());
    }
    // Disabled text uses the tertiary colour, and disabled backgrounds stay the same as enabled
    // ones.
    p.setColor(QPalette::Disabled, QPalette::WindowText, S::textTertiary());
    p.setColor(QPalette::Disabled, QPalette::Text, S::textTertiary());
    p.setColor(QPalette::Disabled, QPalette::ButtonText, S::textTertiary());
    p.setColor(QPalette::Disabled, QPalette::Window, background);
    p.setColor(QPalette::Disabled, QPalette::Base, Qt::white);
    return p;
}

QLabel* styledLabel(const QString& text, const QFont& font, const QColor& color, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    S::setTextColor(label, color);
    return label;
}

// Wraps its text at its width and asks for as many lines as that takes, without a height-for-width
// (a vertical box would make that height rigid and squeeze its neighbours over each other instead).
// Given fewer lines, it draws the ones that fit and ends the last with an ellipsis.
class StatusLabel : public QLabel {
public:
    explicit StatusLabel(QWidget* parent)
        : QLabel(parent)
    {
        setTextFormat(Qt::PlainText);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }

    // The height is the sum of each line's height, rounded up, at the current width. For example,
    // three lines of 15.4 give 48. It is never less than one font line.
    QSize sizeHint() const override
    {
        int height = 0;
        // Before its first layout the label's width can be 0. layOut then wraps at 1 pixel, and
        // the resize below corrects the hint.
        const auto laidOut = layOut(width());
        for (const QTextLine& line : laidOut->lines)
            height += int(std::ceil(line.height()));
        return { fontMetrics().averageCharWidth() * 12, std::max(height, fontMetrics().height()) };
    }
    QSize minimumSizeHint() const override { return { fontMetrics().averageCharWidth() * 4, fontMetrics().height() }; }

protected:
    void resizeEvent(QResizeEvent* event) override
    {
        QLabel::resizeEvent(event);
        // Only width changes can alter the line count, so a change of height alone triggers no new
        // layout pass.
        if (event->size().width() != event->oldSize().width())
            updateGeometry(); // the lines the text needs follow the width
    }

    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.setFont(font());
        const auto laidOut = layOut(width());
        const QList<QTextLine>& lines = laidOut->lines;
        int fitting = 0;
        while (fitting < lines.size() && lines[fitting].rect().bottom() <= height() + 0.5)
            ++fitting;
        // At least one line is drawn, even when the label is shorter than a line.
        fitting = std::max(fitting, 1);
        const bool elided = lines.size() > fitting;
        for (int i = 0; i < std::min(int(lines.size()), fitting); ++i) {
            if (elided && i == fitting - 1) {
                // The last drawn line shows all the remaining text from its start, with whitespace
                // collapsed and elided to the width, so the ellipsis marks where the text was cut.
                const QString rest = text().mid(lines[i].textStart()).simplified();
                painter.drawText(QPointF(0, lines[i].y() + lines[i].ascent()),
                    fontMetrics().elidedText(rest, Qt::ElideRight, width()));
            } else {
                lines[i].draw(&painter, QPointF(0, 0));
            }
        }
        // The full text goes into the tooltip only when it is cut. Comparing first avoids setting
        // the tooltip on every paint.
        const QString tip = elided ? text() : QString();
        if (toolTip() != tip)
            setToolTip(tip);
    }

private:
    struct Lines {
        QTextLayout layout;
        QList<QTextLine> lines;
    };
    // The lines refer into their layout, so both are kept together on the heap and returned as
    // one.
    std::unique_ptr<Lines> layOut(int width) const
    {
        auto result = std::make_unique<Lines>();
        result->layout.setText(text());
        result->layout.setFont(font());
        QTextOption option;
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        result->layout.setTextOption(option);
        // Empty text gives no lines: sizeHint falls back to one font line, and paint draws
        // nothing.
        if (text().isEmpty())
            return result;
        qreal y = 0;
        result->layout.beginLayout();
        for (QTextLine line = result->layout.createLine(); line.isValid(); line = result->layout.createLine()) {
            // At least 1 pixel wide, so a zero width before the first layout still gives lines.
            line.setLineWidth(std::max(width, 1));
            line.setPosition(QPointF(0, y));
            y += line.height();
            result->lines.append(line);
        }
        result->layout.endLayout();
        return result;
    }
};

// Stands the row's cards one above the other while the window is narrower than it is made for
// them side by side (or than they need at their least widths), and puts them side by side again
// once it is that wide.
class CardRowWatcher : public QObject {
public:
    CardRowWatcher(QWidget* scroll, QBoxLayout* row, const QLayout* outer, const QList<QWidget*>& cards, int sideBySideWidth)
        : QObject(scroll)
        , m_scroll(scroll)
        , m_row(row)
        , m_outer(outer)
        , m_cards(cards)
        , m_sideBySideWidth(sideBySideWidth)
    {
    }

    void arrange()
    {
        const QMargins margins = m_outer->contentsMargins();
        // For example, margins of 44 and 44, spacing 16 and two cards with a minimum of 300 each
        // need 88 + 16 + 600 = 704. A sideBySideWidth of 760 then decides.
        int needed = margins.left() + margins.right() + m_row->spacing() * int(m_cards.size() - 1);
        for (const QWidget* card : m_cards)
            needed += card->minimumSizeHint().width();
        // The scroll area's width is measured, not the row's, because the canvas inside can be
        // wider than the visible area.
        const bool sideBySide = m_scroll->width() >= std::max(needed, m_sideBySideWidth);
        const auto direction = sideBySide ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom;
        // An unchanged direction returns early, so the minimum heights are rewritten only on a
        // switch.
        if (m_row->direction() == direction)
            return;
        m_row->setDirection(direction);
        // Stacked, a card that would give up its height (an editor) keeps what it asks for.
        for (QWidget* card : m_cards)
            card->setMinimumHeight(sideBySide ? 0 : card->sizeHint().height());
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The filter is installed on the scroll area, so each resize of the window's visible area
        // checks the arrangement again.
        if (event->type() == QEvent::Resize)
            arrange();
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget* m_scroll;
    QBoxLayout* m_row;
    const QLayout* m_outer;
    QList<QWidget*> m_cards;
    int m_sideBySideWidth;
};

} // namespace

QWidget* makeWindow(const QString& title, int width, int height)
{
    auto* window = new QWidget(nullptr,
        Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    window->setWindowTitle(title);
    window->setPalette(lightPalette());
    window->setAutoFillBackground(true);
    auto* canvas = new QWidget();
    canvas->setObjectName(QString::fromLatin1(kCanvasName));
    // The canvas is handed over at the window's design size.
    WindowPresentation::holdContent(window, canvas, QSize(width, height), false, QSize(0, 0));
    WindowPresentation::closeOnEscape(window);
    return window;
}

Backdrop makeBackdrop(QWidget* window, const QString& eyebrow, const QString& title, const QString& accent,
    const QString& subtitle)
{
    QWidget* canvas = window->findChild<QWidget*>(QString::fromLatin1(kCanvasName));
    // A window not made by makeWindow gets its backdrop directly.
    if (!canvas)
        canvas = window;
    auto* outer = new QVBoxLayout(canvas);
    outer->setContentsMargins(0, 0, 0, 0);
    Backdrop backdrop;
    backdrop.background = new AuroraBackgroundView(canvas);
    outer->addWidget(backdrop.background);

    backdrop.layout = new QVBoxLayout(backdrop.background);
    backdrop.layout->setContentsMargins(44, 34, 44, 26);
    backdrop.layout->setSpacing(18);
    auto* header = new QVBoxLayout();
    header->setSpacing(8);
    header->addWidget(sectionLabel(eyebrow, 10.5, backdrop.background));
    // The heading is the one label built as rich text, from the style kit's accent title.
    auto* heading = new QLabel(S::toHtml(S::accentTitle(title, accent, 28)), backdrop.background);
    heading->setTextFormat(Qt::RichText);
    header->addWidget(heading);
    auto* sub = styledLabel(subtitle, S::systemFont(13), S::textSecondary(), backdrop.background);
    sub->setWordWrap(true);
    header->addWidget(sub);
    backdrop.layout->addLayout(header);
    return backdrop;
}

PromptCard makePromptCard(const QString& caption, QWidget* parent)
{
    PromptCard c;
    c.card = new GlassCardView(parent);
    c.stack = new QVBoxLayout(c.card);
    c.stack->setContentsMargins(18, 18, 18, 16);
    c.stack->setSpacing(0);

    auto* header = new QHBoxLayout();
    header->addWidget(sectionLabel(caption, 10, c.card));
    header->addStretch(1);
    c.badge = styledLabel(QString(), S::monospacedFont(10, QFont::Bold), S::textTertiary(), c.card);
    header->addWidget(c.badge);
    c.stack->addLayout(header);
    c.stack->addSpacing(10);

    c.editor = makeTextEditor(c.card);
    // Stretch 1 gives the editor whatever height the card has left.
    c.stack->addWidget(c.editor, 1);
    c.stack->addSpacing(12);
    return c;
}

void addCardRow(QWidget* window, const Backdrop& backdrop, const QList<QWidget*>& cards, int spacing, int sideBySideWidth)
{
    auto* row = new QBoxLayout(QBoxLayout::LeftToRight);
    row->setSpacing(spacing);
    for (QWidget* card : cards)
        row->addWidget(card, 1);
    // Stretch 1 gives the card row the backdrop's leftover height below the header.
    backdrop.layout->addLayout(row, 1);
    // An empty name matches any object name, so this finds the window's first direct scroll area.
    // Without one, the row stays side by side.
    auto* scroll = window->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
    if (!scroll)
        return;
    // The watcher is a child of the scroll area, so it is deleted with it. arrange runs once at
    // once for the starting width.
    auto* watcher = new CardRowWatcher(scroll, row, backdrop.layout, cards, sideBySideWidth);
    scroll->installEventFilter(watcher);
    watcher->arrange();
}

QLabel* sectionLabel(const QString& text, double size, QWidget* parent)
{
    return styledLabel(text, S::monospacedFont(size, QFont::Bold), S::violetDeep(), parent);
}

QPlainTextEdit* makeTextEditor(QWidget* parent)
{
    auto* editor = new QPlainTextEdit(parent);
    editor->setUndoRedoEnabled(true);
    editor->setFont(S::systemFont(12.5));
    editor->setFrameShape(QFrame::NoFrame);
    editor->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    editor->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    editor->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab moves focus instead of inserting a tab character.
    editor->setTabChangesFocus(true);
    editor->document()->setDocumentMargin(9);
    // The focused editor's border turns into the kit's focus ring; the padding keeps the text still.
    editor->setStyleSheet(QStringLiteral(
        "QPlainTextEdit { background: rgba(255,255,255,0.7); border: 1px solid rgba(11,10,31,0.16); padding: 1px;"
        " border-radius: 10px; color: rgb(11,10,31); selection-background-color: rgba(124,92,255,0.35); }"
        "QPlainTextEdit:focus { border: 2px solid %1; padding: 0px; }")
                              .arg(S::focusRingCss()));
    editor->setCursorWidth(2);
    return editor;
}

void replaceText(QPlainTextEdit* editor, const QString& text)
{
    // Equal text makes no edit, so it leaves no undo step and does not move the cursor.
    if (editor->toPlainText() == text)
        return;
    QTextCursor cursor(editor->document());
    // Selecting all and inserting inside one edit block makes the whole replacement a single undo
    // step that keeps the earlier history.
    cursor.beginEditBlock();
    cursor.select(QTextCursor::Document);
    cursor.insertText(text);
    cursor.endEditBlock();
}

void clearText(QPlainTextEdit* editor)
{
    // Unlike replaceText, setPlainText also clears the editor's undo and redo history.
    editor->setPlainText(QString());
}

void StatusLine::set(const QString& text, const QColor& color, bool busy) const
{
    label->setText(text);
    S::setTextColor(label, color);
    if (busy)
        spinner->startAnimation();
    else
        spinner->stopAnimation();
    // The spinner shows and animates only while busy, and is hidden and stopped otherwise.
    spinner->setVisible(busy);
}

void StatusLine::clear() const
{
    set(QString(), S::textTertiary(), false);
}

StatusLine makeStatusLine(QWidget* parent)
{
    StatusLine line;
    line.row = new QWidget(parent);
    auto* layout = new QHBoxLayout(line.row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    line.spinner = new BusySpinner(line.row);
    line.spinner->setColor(S::violetDeep());
    // Hidden until set is called with busy true.
    line.spinner->hide();
    line.label = new StatusLabel(line.row);
    line.label->setFont(S::systemFont(11.5, QFont::Medium));
    S::setTextColor(line.label, S::textTertiary());
    // Top alignment keeps the spinner beside the first line when the label wraps.
    layout->addWidget(line.spinner, 0, Qt::AlignTop);
    layout->addWidget(line.label, 1);
    return line;
}

QColor textColor(const QLabel* label)
{
    // The colour is read back from the label's WindowText palette entry.
    return label->palette().color(QPalette::WindowText);
}

} // namespace PromptWindowParts
