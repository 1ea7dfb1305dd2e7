#pragma once

#include <QString>

class QAbstractScrollArea;
class QCheckBox;
class QMenu;
class QPushButton;

// Standard controls in the look of the program's dark windows (the recording panel and its
// popovers, the history panel): the platform style would draw them light. Thin scroll bars
// without arrow buttons, menus, push buttons, check boxes.
namespace DarkControls {

QString scrollBarStyleSheet();
QString menuStyleSheet();
QString buttonStyleSheet(bool primary);
QString checkBoxStyleSheet();

// Styles both scroll bars of the area, leaving the area's own style sheet as it is.
void applyScrollBars(QAbstractScrollArea& area);
void applyMenu(QMenu& menu);
// primary: the default action (Send), filled with the accent colour.
void applyButton(QPushButton& button, bool primary = false);
// A dark box with a light edge; ticked, filled with the accent colour under a white mark.
// Keeps the box's own style sheet rules.
void applyCheckBox(QCheckBox& box);

} // namespace DarkControls
