#pragma once

#include "Platform/KeyInjector.h"
#include "Platform/Wayland/VirtualKeymap.h"

#include <QByteArray>

#include <functional>
#include <optional>

class ForeignToplevelWatch;
class WaylandClipboardConnection;
struct wl_keyboard;
struct zwp_virtual_keyboard_v1;

// Keystrokes through a wlroots compositor's virtual-keyboard protocol, which reach the focused
// native window. While an X11 window is in front the X11 injector sends the keystroke asked for;
// in front of a native window the keystroke goes by the app id the compositor tells for the
// activated toplevel: Ctrl+Shift+V for a terminal, else Ctrl+V (also where it tells none). The
// keyboard uploads the keymap the seat's keyboard has (see VirtualKeymap), again whenever that
// changes. Each chord goes whole, in the protocol's order, in one flush after one round trip
// that brings the compositor's news in.
class VirtualKeyboardInjector final : public KeyInjector {
public:
    // toplevels: what the compositor tells of its windows, may be null; x11WindowInFront: whether
    // an X11 window has the keyboard.
    VirtualKeyboardInjector(WaylandClipboardConnection& connection, ForeignToplevelWatch* toplevels, KeyInjector& x11,
        std::function<bool()> x11WindowInFront);
    ~VirtualKeyboardInjector() override;
    VirtualKeyboardInjector(const VirtualKeyboardInjector&) = delete;
    VirtualKeyboardInjector& operator=(const VirtualKeyboardInjector&) = delete;

    bool sendKeystroke(Keystroke keystroke) override;
    // The keys the X server sees: a shortcut the compositor runs a command for cannot be watched.
    void afterKeysReleased(int timeoutMs, std::function<void()> done) override;

private:
    static void keymapTold(void* data, wl_keyboard* keyboard, quint32 format, int fd, quint32 size);
    // Makes the keyboard and uploads the keymap where the seat's changed; false when it cannot.
    bool prepareKeyboard();

    WaylandClipboardConnection& m_connection;
    ForeignToplevelWatch* m_toplevels;
    KeyInjector& m_x11;
    std::function<bool()> m_x11WindowInFront;
    wl_keyboard* m_seatKeyboard = nullptr;
    QByteArray m_seatKeymap; // as the compositor told it last
    zwp_virtual_keyboard_v1* m_keyboard = nullptr;
    std::optional<VirtualKeymap> m_keymap; // uploaded
    QByteArray m_keymapMadeFrom; // the seat's keymap m_keymap was made from
};
