#pragma once

#include "Platform/KeyInjector.h"

#include <functional>

// Keystrokes in a Wayland session whose compositor lets no client type into its native windows
// (weston: no virtual keyboard, no fake input, no remote-input portal): XTest reaches X11 windows
// only. In front of a native window no keystroke is sent and the call fails, so that the text is
// left on the clipboard and the user told to paste it.
class X11OnlyKeyInjector final : public KeyInjector {
public:
    // x11WindowInFront: whether an X11 window has the keyboard.
    X11OnlyKeyInjector(KeyInjector& x11, std::function<bool()> x11WindowInFront);

    bool sendKeystroke(Keystroke keystroke) override;
    void afterKeysReleased(int timeoutMs, std::function<void()> done) override;

private:
    KeyInjector& m_x11;
    std::function<bool()> m_x11WindowInFront;
};
