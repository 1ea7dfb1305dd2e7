#include "UI/Preferences/PrefsPaneStyle.h"

#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

namespace PrefsPaneStyle {

FlippedPrefsContentView* installScrollingContent(QWidget* pane, QScrollArea** scrollArea)
{
    auto* layout = new QVBoxLayout(pane);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(pane);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll->setWidgetResizable(true);
    scroll->viewport()->setAutoFillBackground(false);
    auto* content = new FlippedPrefsContentView();
    content->setAutoFillBackground(false);
    scroll->setWidget(content);
    layout->addWidget(scroll);
    if (scrollArea)
        *scrollArea = scroll;
    return content;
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
    color.setAlphaF(0.65f);
    return color;
}

QLabel* makeDescription(const QString& text, QWidget* parent)
{
    QLabel* label = makePlainLabel(text, parent);
    label->setWordWrap(true);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 11.0 / 13.0);
    label->setFont(font);
    QPalette palette = label->palette();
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
