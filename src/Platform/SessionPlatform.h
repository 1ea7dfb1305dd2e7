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

    // What the user can do so that the paste needs no asking, in plain words (KDE without the
    // installed menu entry, which KWin's keyboard input is offered by); empty when nothing.
    static QString pasteAdvice();
    static void setPasteAdvice(const QString& advice);

    static constexpr const char* kdeWithoutEntryAdvice =
        "KDE asks whether Brinvo may control the keyboard (\u201cRemote control requested\u201d) before it "
        "pastes into another program's window, because this copy of Brinvo runs without its installed menu "
        "entry. To paste without being asked, install Brinvo (make install) and start it from the "
        "application menu.";

    // The keyboard's repeat delay in milliseconds: GNOME's setting where its schema is installed,
    // else the X server's default.
    static int keyRepeatDelayMs();
};
