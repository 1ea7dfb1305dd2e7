#pragma once

#include <functional>

// Synthetic key events to the focused window.
class KeyInjector {
public:
    enum class Keystroke { ctrlV, ctrlShiftV, shiftInsert };

    virtual ~KeyInjector() = default;
    // Releases modifier keys that are still held down, then presses and releases the keystroke.
    // False when no events could be sent.
    virtual bool sendKeystroke(Keystroke keystroke) = 0;
    // Calls done on the main thread once none of the keys held down at the call is down any more,
    // or after timeoutMs. A keystroke sent while a shortcut's key is down goes to the shortcut's
    // grab, not to the focused window. This default knows no key state and calls done at once.
    virtual void afterKeysReleased(int timeoutMs, std::function<void()> done)
    {
        (void)timeoutMs;
        done();
    }
    // Tells that the desktop ran the command of one of the program's shortcuts (it tells no
    // release; a held shortcut runs it again at each repeat).
    virtual void shortcutDelivered() {}

    static KeyInjector& shared();
    static void setShared(KeyInjector* injector); // nullptr restores the XTest injector
};
