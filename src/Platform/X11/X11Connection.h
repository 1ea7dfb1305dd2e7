#pragma once

#include <QString>
#include <QtGlobal>

#include <initializer_list>
#include <optional>

struct xcb_connection_t;

// Qt's own X connection, when the application runs on the xcb platform.
namespace X11Connection {

xcb_connection_t* connection(); // nullptr without X
quint32 rootWindow();
quint32 atom(const char* name);
// A window property read whole; none when absent.
std::optional<QByteArray> property(quint32 window, quint32 property, quint32 type);
std::optional<quint32> windowProperty(quint32 window, const char* name); // WINDOW or CARDINAL
QString wmClass(quint32 window); // class part
// Whether a compositing manager owns _NET_WM_CM_S0 (the default screen); false without X.
bool hasCompositingManager();
// Asks for the window on every desktop (_NET_WM_DESKTOP 0xFFFFFFFF); read by the window manager at map.
void setOnAllDesktops(quint32 window);
// A panel that shows wherever the user is: sticky (_NET_WM_STATE_STICKY: xfwm4 takes
// _NET_WM_DESKTOP 0xFFFFFFFF for its last desktop) and on every desktop (0xFFFFFFFF: openbox reads
// no sticky state at map), with the further _NET_WM_STATE_* states named. Set before every map:
// the window manager drops _NET_WM_STATE when the window is withdrawn; Qt merges its own states
// into these.
void setPanelDesktopHints(quint32 window, std::initializer_list<const char*> states = {});
// Whether the X server has the left pointer button down now; none without X.
std::optional<bool> leftButtonHeld();
// Asks the window manager to end a move it began for the window on _NET_WM_MOVERESIZE
// (_NET_WM_MOVERESIZE_CANCEL), as when the button went up before the move took the pointer.
void cancelMoveResize(quint32 window);

} // namespace X11Connection
