#pragma once

// Synthetic key events to the focused window.
class KeyInjector {
public:
    enum class Keystroke { ctrlV, ctrlShiftV, shiftInsert };

    virtual ~KeyInjector() = default;
    // Releases modifier keys that are still held down, then presses and releases the keystroke.
    // False when no events could be sent.
    virtual bool sendKeystroke(Keystroke keystroke) = 0;

    static KeyInjector& shared();
    static void setShared(KeyInjector* injector); // nullptr restores the XTest injector
};
