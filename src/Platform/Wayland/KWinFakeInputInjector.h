#pragma once

#include "Platform/KeyInjector.h"

#include <QString>

class KGlobalAccelHotkeyRegistrar;
class KWinActiveWindow;
class WaylandClipboardConnection;

// Keystrokes through KWin's fake input device, which reach the focused window, Wayland or X11.
// KWin offers the device only to a program whose installed desktop entry asks for it. While an
// X11 window is in front the X11 injector sends the keystroke asked for; in front of a native
// Wayland window, whose program cannot be seen from X11, the keystroke goes by the class KWin
// tells: Ctrl+Shift+V for a terminal, else Ctrl+V. The keys go once the shortcut that led here
// is released.
class KWinFakeInputInjector final : public KeyInjector {
public:
    // shortcuts: the registrar whose release ends the wait; activeWindow: what KWin has active.
    // Either may be null.
    KWinFakeInputInjector(WaylandClipboardConnection& connection, KGlobalAccelHotkeyRegistrar* shortcuts,
        KWinActiveWindow* activeWindow, KeyInjector& x11);

    bool sendKeystroke(Keystroke keystroke) override;
    void afterKeysReleased(int timeoutMs, std::function<void()> done) override;

    // What pastes in a native Wayland window of that class (app id).
    static Keystroke waylandKeystroke(const QString& windowClass);

private:
    void send(Keystroke keystroke);

    WaylandClipboardConnection& m_connection;
    KGlobalAccelHotkeyRegistrar* m_shortcuts;
    KWinActiveWindow* m_activeWindow;
    KeyInjector& m_x11;
};
