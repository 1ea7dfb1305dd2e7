/*
 * Gives the style sheets that draw standard controls dark, plus helpers that apply them. Each
 * apply function sets the style sheet only on the control it is given, so neighbouring widgets
 * keep their own look. The scroll-bar sheet is applied to the bars themselves rather than to the
 * area.
 */
#include "UI/DarkControls.h"

#include <QAbstractScrollArea>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>

namespace DarkControls {

QString scrollBarStyleSheet()
{
    // With the add-line and sub-line parts at zero size there are no arrow buttons; the minimum
    // handle length is 24px, so a long list keeps a handle that can be grabbed.
    return QStringLiteral(
        "QScrollBar { background: transparent; border: none; margin: 0; }"
        "QScrollBar:vertical { width: 8px; } QScrollBar:horizontal { height: 8px; }"
        "QScrollBar::handle { background: rgba(255,255,255,0.22); border-radius: 3px; margin: 1px; }"
        "QScrollBar::handle:hover { background: rgba(255,255,255,0.32); }"
        "QScrollBar::handle:vertical { min-height: 24px; } QScrollBar::handle:horizontal { min-width: 24px; }"
        "QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; border: none; background: none; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }");
}

QString menuStyleSheet()
{
    return QStringLiteral(
        "QMenu { background: rgb(38,38,40); color: rgba(255,255,255,0.92); border: 1px solid rgba(255,255,255,0.16);"
        " padding: 4px 0; }"
        "QMenu::item { padding: 4px 18px; background: transparent; }"
        "QMenu::item:selected { background: rgb(10,132,255); color: white; }"
        "QMenu::item:disabled { color: rgba(255,255,255,0.35); }"
        "QMenu::separator { height: 1px; background: rgba(255,255,255,0.14); margin: 4px 8px; }");
}

QString buttonStyleSheet(bool primary)
{
    // The primary button is filled with the accent blue and presses darker; others get a
    // translucent white fill that brightens when pressed.
    const QString fill = primary ? QStringLiteral("rgb(10,132,255)") : QStringLiteral("rgba(255,255,255,0.12)");
    const QString pressed = primary ? QStringLiteral("rgb(8,110,214)") : QStringLiteral("rgba(255,255,255,0.2)");
    // %1 is the fill and %2 the pressed fill, both filled in by the single arg call.
    return QStringLiteral(
        "QPushButton { color: white; background: %1; border: 1px solid rgba(255,255,255,0.16); border-radius: 5px;"
        " padding: 3px 12px; }"
        "QPushButton:hover { border-color: rgba(255,255,255,0.3); }"
        "QPushButton:pressed { background: %2; }"
        "QPushButton:disabled { color: rgba(255,255,255,0.35); }")
        .arg(fill, pressed);
}

void applyScrollBars(QAbstractScrollArea& area)
{
    // Both orientations are styled; a missing bar is skipped.
    for (QScrollBar* bar : { area.verticalScrollBar(), area.horizontalScrollBar() })
        if (bar)
            bar->setStyleSheet(scrollBarStyleSheet());
}

void applyMenu(QMenu& menu)
{
    menu.setStyleSheet(menuStyleSheet());
}

void applyButton(QPushButton& button, bool primary)
{
    button.setStyleSheet(buttonStyleSheet(primary));
}

} // namespace DarkControls
