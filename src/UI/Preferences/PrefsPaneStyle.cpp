/*
 * Helpers that give the preference panes a shared structure and look: a frameless scroll area
 * around a content view, label and separator factories, and queries for the size a pane needs.
 * installScrollingContent gives its scroll area a fixed object name. neededSize and neededHeight
 * use that name to find the area and measure the content inside it instead of the area itself.
 */
#include "UI/Preferences/PrefsPaneStyle.h"

#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace PrefsPaneStyle {

namespace {
// The name of the scroll area a scrolling pane fills itself with.
constexpr const char* kPaneScrollName = "prefsPaneScroll";

// The widget whose size a pane needs: its content view when it scrolls.
const QWidget* shownContent(const QWidget* pane)
{
    // Only the pane's own direct child counts, not a scroll area nested deeper in its controls.
    // The pane itself is measured when there is no named area, or the area holds no widget yet.
    const auto* scroll = pane->findChild<QScrollArea*>(QString::fromLatin1(kPaneScrollName), Qt::FindDirectChildrenOnly);
    return scroll && scroll->widget() ? scroll->widget() : pane;
}
} // namespace

FlippedPrefsContentView* installScrollingContent(QWidget* pane, QScrollArea** scrollArea)
{
    // This becomes the pane's layout, so the pane must not already have one.
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(pane);
    scroll->setObjectName(QString::fromLatin1(kPaneScrollName));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The content follows the viewport's width, so the pane scrolls only vertically.
    scroll->setWidgetResizable(true);
    // Tab goes to the controls inside, never to the area round them; it scrolls to the one it reaches.
    scroll->setFocusPolicy(Qt::NoFocus);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new FlippedPrefsContentView();
    content->setAutoFillBackground(false);
    scroll->setWidget(content);
    layout->addWidget(scroll);
    // The caller may pass null when it does not need the area.
    if (scrollArea)
        *scrollArea = scroll;
    return content;
}

QSize neededSize(const QWidget* pane)
{
    return shownContent(pane)->sizeHint();
}

int neededHeight(const QWidget* pane, int width)
{
    const QWidget* content = shownContent(pane);
    // Content without height-for-width gives its plain size hint, whatever the width.
    return content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
}

QLabel* makePlainLabel(const QString& text, QWidget* parent)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* makeSectionHeader(const QString& text, QWidget* parent)
{
    QLabel* label = makePlainLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

QColor secondaryTextColor(const QWidget* widget)
{
    QColor color = widget->palette().color(QPalette::Active, QPalette::WindowText);
    // The colour is read from the widget's active palette, so it follows the desktop's light or
    // dark text.
    color.setAlphaF(0.65f);
    return color;
}

QLabel* makeDescription(const QString& text, QWidget* parent)
{
    QLabel* label = makePlainLabel(text, parent);
    label->setWordWrap(true);
    QFont font = label->font();
    // For example, a 13-point base font becomes 11 points.
    font.setPointSizeF(font.pointSizeF() * 11.0 / 13.0);
    label->setFont(font);
    QPalette palette = label->palette();
    // The colour comes from the label itself, whose palette follows its parent's.
    palette.setColor(QPalette::WindowText, secondaryTextColor(label));
    label->setPalette(palette);
    return label;
}

QFrame* makeSeparator(QWidget* parent)
{
    auto* line = new QFrame(parent);
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

} // namespace PrefsPaneStyle
