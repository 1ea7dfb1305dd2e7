#pragma once

#include <QImage>
#include <QString>

#include <optional>

// Pictures of single client windows.
class WindowCapture {
public:
    // What a window must still show to be the one that was picked (X ids are reused).
    struct Identity {
        qint32 pid = -1;  // _NET_WM_PID
        QString wmClass;  // WM_CLASS class part
    };

    virtual ~WindowCapture() = default;

    // The window's own pixels (never the screen area, which would show other windows), as RGB32;
    // parts covered by other windows are black without a compositor. A window partly off the
    // screen gives its part on the screen. Null when the window is gone, unmapped or wholly off
    // the screen, has neither a 24- nor a 32-bit visual, or does not match expected.
    virtual QImage capture(quint32 window, const std::optional<Identity>& expected = std::nullopt) = 0;

    // The X11 implementation over a private xcb connection (DISPLAY); replaceable for tests.
    static WindowCapture& shared();
    static void setShared(WindowCapture* capture); // nullptr restores the X11 one
};
