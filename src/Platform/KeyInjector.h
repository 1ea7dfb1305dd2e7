#pragma once

#include <QtGlobal>

#include <functional>

// Synthetic key events to the focused window.
class KeyInjector {
public:
    enum class Keystroke { ctrlV, ctrlShiftV, shiftInsert };

    virtual ~KeyInjector() = default;
    // Releases modifier keys that are still held down, then presses and releases the keystroke.
    // False when no events could be sent.
    virtual bool sendKeystroke(Keystroke keystroke) = 0;
    // Calls done on the main thread once none of the keys held when called is down, or after
    // timeoutMs. The default calls it at once.
    virtual void afterKeysReleased(int timeoutMs, std::function<void()> done)
    {
        Q_UNUSED(timeoutMs);
        done();
    }

    static KeyInjector& shared();
    static void setShared(KeyInjector* injector); // nullptr restores the XTest injector
};
