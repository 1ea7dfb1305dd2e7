#pragma once

#include <QRect>

#include <optional>

// Where windows are and which part of the screen the window manager keeps for itself, as the X
// server has it, in root coordinates (device pixels). Nothing without X.
namespace X11ScreenArea {

// The window's own area (without the window manager's frame); none when the server does not know it.
std::optional<QRect> windowRect(quint32 window);
// The area of the window in front (_NET_ACTIVE_WINDOW); none when no window is active, or the
// one named is not shown.
std::optional<QRect> activeWindowRect();
// Whether the window manager publishes the work area (_NET_WORKAREA); i3 does not.
bool hasWorkArea();
// The part of area (a monitor) that the mapped windows' struts leave free (_NET_WM_STRUT_PARTIAL,
// else _NET_WM_STRUT: docks and bars).
QRect lessStruts(const QRect& area);

} // namespace X11ScreenArea
