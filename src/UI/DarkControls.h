#pragma once

#include <QString>

class QAbstractScrollArea;
class QMenu;
class QPushButton;

// Standard controls in the look of the program's dark windows (the recording panel and its
// popovers, the history panel): the platform style would draw them light. Thin scroll bars
// without arrow buttons, menus, push buttons.
namespace DarkControls {

QString scrollBarStyleSheet();
QString menuStyleSheet();
QString buttonStyleSheet(bool primary);

// Styles both scroll bars of the area, leaving the area's own style sheet as it is.
void applyScrollBars(QAbstractScrollArea& area);
void applyMenu(QMenu& menu);
// primary: the default action (Send), filled with the accent colour.
void applyButton(QPushButton& button, bool primary = false);

} // namespace DarkControls
