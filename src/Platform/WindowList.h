#pragma once

#include <QImage>
#include <QList>
#include <QRect>
#include <QString>

#include <optional>

// The desktop's top-level client windows, as the window manager lists them.
class WindowList {
public:
    // _NET_WM_WINDOW_TYPE: the first standard type named; other = any standard type but NORMAL and
    // DIALOG; unset when none is named.
    enum class Type { unset, normal, dialog, other };
    static constexpr quint32 allDesktops = 0xFFFFFFFF;

    struct Window {
        quint32 id = 0;
        qint32 pid = -1;       // _NET_WM_PID, -1 when unset
        QString executable;    // base name of /proc/<pid>/exe, empty when unreadable
        QString wmInstance;    // WM_CLASS instance part
        QString wmClass;       // WM_CLASS class part
        QString title;         // _NET_WM_NAME (UTF-8), else WM_NAME
        QRect frame;           // the client window in root coordinates
        Type type = Type::unset;
        bool viewable = false; // mapped, and every ancestor mapped
        bool hidden = false;   // _NET_WM_STATE_HIDDEN (minimized, shaded away)
        std::optional<quint32> desktop; // _NET_WM_DESKTOP; allDesktops for a sticky window
    };

    virtual ~WindowList() = default;

    // Stacking order, bottom first; nothing when there is no X server or no EWMH window manager.
    virtual std::optional<QList<Window>> clientWindows() = 0;
    // Stacking order, bottom first, also without a window manager (the root's mapped children
    // that are not override-redirect); nothing without an X server.
    virtual std::optional<QList<Window>> stackedWindows() { return clientWindows(); }
    // _NET_CURRENT_DESKTOP, none when the window manager sets none.
    virtual std::optional<quint32> currentDesktop() { return std::nullopt; }
    // The window's _NET_WM_ICON nearest to size pixels, null when it has none.
    virtual QImage icon(quint32 window, int size) { return {}; }

    // The X11 implementation over its own xcb connection (DISPLAY); replaceable for tests.
    static WindowList& shared();
    static void setShared(WindowList* list); // nullptr restores the X11 one
};
