#pragma once

#include <QString>

class QAbstractScrollArea;
class QFrame;
class QMenu;
class QPushButton;

// Standard controls in the look of the program's dark windows (the recording panel and its
// popovers, the history panel): the platform style would draw them light. Thin scroll bars
// without arrow buttons, menus, push buttons, separator lines.
namespace DarkControls {

QString scrollBarStyleSheet();
QString menuStyleSheet();
QString buttonStyleSheet(bool primary);

// Styles both scroll bars of the area, leaving the area's own style sheet as it is.
void applyScrollBars(QAbstractScrollArea& area);
void applyMenu(QMenu& menu);
// primary: the default action (Send), filled with the accent colour.
void applyButton(QPushButton& button, bool primary = false);
// A one-pixel horizontal line, dim on the dark window.
void applySeparator(QFrame& line);

} // namespace DarkControls
