#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

class QScreen;
class QWidget;

// Which screen the floating windows (the recording panel, the AI window, the history panel) open
// on, and which part of it they may cover.
namespace ScreenPlacement {

// The screen of the window in front (the one holding its centre, else the one it overlaps most),
// else the one under the pointer, else the primary screen; none without a screen.
QScreen* openingScreen();
// The part of the screen the window manager leaves free for windows: Qt's available geometry,
// and where the window manager publishes no work area (i3), the screen less the docks' struts.
QRect freeArea(const QScreen* screen);
// The free area of the screen a window opens on; none without a screen.
QRect openingArea();
// A rectangle on the screen in device pixels, as the X server has it (Qt keeps a screen's origin
// and divides its size by the scale); unchanged without a screen.
QRect toNative(const QScreen* screen, const QRect& logical);
// A popover of this size centred above the anchor (its max-Y edge), below it when the screen
// has no room above.
QPoint popoverOrigin(const QWidget* anchor, QSize size);

} // namespace ScreenPlacement
