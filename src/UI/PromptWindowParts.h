#pragma once

#include <QColor>
#include <QList>
#include <QString>

class AuroraBackgroundView;
class BusySpinner;
class GlassCardView;
class QLabel;
class QPlainTextEdit;
class QVBoxLayout;
class QWidget;

// The pieces the interview-prompt and meeting-notes-prompt windows share: the fixed light window,
// its header, caption labels, the plain-text editor and the status line.
namespace PromptWindowParts {

// A top-level window of a fixed size with a title bar and a close button only, painted in a fixed
// light palette whatever the desktop theme. On a smaller screen its content narrows with it down
// to what its layout needs, and scrolls only below that.
QWidget* makeWindow(const QString& title, int width, int height);
// The aurora background filling window, with the eyebrow, accent title and wrapping subtitle at
// its top; the window's cards go into layout below them.
struct Backdrop {
    AuroraBackgroundView* background = nullptr;
    QVBoxLayout* layout = nullptr;
};
Backdrop makeBackdrop(QWidget* window, const QString& eyebrow, const QString& title, const QString& accent,
    const QString& subtitle);
// A glass card holding a caption with a status badge across from it and the prompt editor below;
// the owner adds its footer to stack.
struct PromptCard {
    GlassCardView* card = nullptr;
    QVBoxLayout* stack = nullptr;
    QLabel* badge = nullptr;
    QPlainTextEdit* editor = nullptr;
};
PromptCard makePromptCard(const QString& caption, QWidget* parent);
// Puts cards side by side, in equal shares, into a row added to the backdrop's layout while the
// window is at least sideBySideWidth wide (and has room for them at their least widths); in a
// narrower window they stand one above the other, each at least as tall as it asks to be, so that
// the window scrolls down, never sideways.
void addCardRow(QWidget* window, const Backdrop& backdrop, const QList<QWidget*>& cards, int spacing, int sideBySideWidth);
// A caption in the monospaced bold font and violetDeep.
QLabel* sectionLabel(const QString& text, double size = 10, QWidget* parent = nullptr);
// A plain-text editor with undo in a rounded translucent frame.
QPlainTextEdit* makeTextEditor(QWidget* parent = nullptr);
// Replaces the editor's whole text as one undoable edit, so Ctrl+Z brings back what it held.
void replaceText(QPlainTextEdit* editor, const QString& text);
// Empties the editor and forgets its undo history.
void clearText(QPlainTextEdit* editor);

// The status line under an editor: a small spinner beside a wrapping plain-text label. The label
// asks for the lines its text needs and takes what the window can give, down to one line; a text
// longer than that ends in an ellipsis and shows whole in the label's tool tip.
struct StatusLine {
    QWidget* row = nullptr;
    QLabel* label = nullptr;
    BusySpinner* spinner = nullptr;

    void set(const QString& text, const QColor& color, bool busy = false) const;
    void clear() const;
};
StatusLine makeStatusLine(QWidget* parent);

// A label's text colour.
QColor textColor(const QLabel* label);

} // namespace PromptWindowParts
