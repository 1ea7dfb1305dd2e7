#pragma once

#include <QString>
#include <QWidget>

class QFrame;
class QLabel;
class QScrollArea;

// The document view of a scrolling preference pane; content is laid out from its top edge down.
class FlippedPrefsContentView : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
};

// The common look of the preference panes: 20-point margins, bold section headers, small
// secondary explanations and separators between sections.
namespace PrefsPaneStyle {

inline constexpr int kMargin = 20;

// A scroll area filling pane (vertical scroll bar only when needed, no frame, no background) whose
// content view follows the pane's width.
FlippedPrefsContentView* installScrollingContent(QWidget* pane, QScrollArea** scrollArea = nullptr);
// What pane needs to show all it holds without scrolling (for a scrolling pane, what its content
// view needs): its size hint, and its height at a given width.
QSize neededSize(const QWidget* pane);
int neededHeight(const QWidget* pane, int width);
QLabel* makeSectionHeader(const QString& text, QWidget* parent);
QLabel* makeDescription(const QString& text, QWidget* parent);
QFrame* makeSeparator(QWidget* parent);
// A label in plain text (service and user texts never become markup).
QLabel* makePlainLabel(const QString& text, QWidget* parent);
// Secondary text: the desktop palette's text colour at 65 % opacity.
QColor secondaryTextColor(const QWidget* widget);

} // namespace PrefsPaneStyle
