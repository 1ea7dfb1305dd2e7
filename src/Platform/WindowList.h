#pragma once

#include <QList>
#include <QString>

#include <optional>

// The desktop's top-level client windows, as the window manager lists them.
class WindowList {
public:
    struct Window {
        quint32 id = 0;
        qint32 pid = -1;       // _NET_WM_PID, -1 when unset
        QString executable;    // base name of /proc/<pid>/exe, empty when unreadable
        QString wmInstance;    // WM_CLASS instance part
        QString wmClass;       // WM_CLASS class part
        QString title;         // _NET_WM_NAME (UTF-8), else WM_NAME
    };

    virtual ~WindowList() = default;

    // Stacking order, bottom first; nothing when there is no X server or no EWMH window manager.
    virtual std::optional<QList<Window>> clientWindows() = 0;

    // The X11 implementation over its own xcb connection (DISPLAY); replaceable for tests.
    static WindowList& shared();
    static void setShared(WindowList* list); // nullptr restores the X11 one
};
