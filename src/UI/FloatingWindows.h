#pragma once

#include <Qt>

class QWidget;

// What the program's floating windows (the recording and history panels, the AI window) are to
// the window manager: tool windows, except under one that places and draws those wrongly
// (weston's, under Xwayland: it puts them at its frame's own offset in the top left corner and
// shows them only once something else repaints there), where they are normal windows. That
// window manager also keeps a window where it was first mapped and takes no later move: there a
// floating window is mapped anew wherever it is asked to go.
namespace FloatingWindows {

// Qt::Tool, or Qt::Window under a window manager that mishandles tool windows.
Qt::WindowType kind();
// Whether the window manager keeps a window where it was mapped (weston's).
bool placedOnlyWhenMapped();
// Before showing a hidden window where its geometry now says: under such a window manager its
// native window goes, so that the next one is made at that place.
void prepareToShow(QWidget* window);
// Asks the window manager to give a window being shown the keyboard. Weston's takes no such
// request: it gives the keyboard to a window when it maps it. There nothing is asked, since Qt
// would otherwise mark the window active at once, ahead of the window manager, and a focus change
// still settling would then take that away again, as if the keyboard had gone elsewhere.
void activate(QWidget* window);
// After moving or resizing a shown window: under such a window manager it is mapped again at its
// geometry; elsewhere nothing happens.
void keepWhereAsked(QWidget* window);
// From now on, each time the window is shown, where the X server has it once it is first exposed
// is compared with where it was asked to go: a window manager that places a floating window by
// its frame's offsets as it maps it (i3) has it moved back there, once per showing.
void checkMappedPlace(QWidget* window);

} // namespace FloatingWindows
