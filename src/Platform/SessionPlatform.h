#pragma once

#include <QString>

// Chooses, once at start, which implementation each platform interface gets in this session, and
// logs why. X sessions keep the X11 implementations; in a Wayland session each interface gets the
// first of the desktop's own services that answers, the X11 one being the fallback.
class SessionPlatform {
public:
    // Call once, early, on the main thread, after the application object exists.
    static void install();

    // XDG_SESSION_TYPE=wayland, or WAYLAND_DISPLAY set.
    static bool isWaylandSession();

    // The keyboard's repeat delay in milliseconds: GNOME's setting where its schema is installed,
    // else the X server's default.
    static int keyRepeatDelayMs();
};
