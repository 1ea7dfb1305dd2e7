#pragma once

#include "Platform/KeyInjector.h"

#include <QByteArray>

#include <optional>
#include <vector>

// The keymap a virtual keyboard uploads and the keys of the paste chords in it. The user's own
// keymap is kept where it has Control, Shift, Insert and a "v" (in any of its layouts), so that
// the windows, which the compositor hands the keymap of the keyboard that typed last, keep the
// user's layout; else a US keymap of its own. Either way Ctrl+V is Ctrl+V.
struct VirtualKeymap {
    // One request to the virtual keyboard: a key (Linux input code) pressed or released, or the
    // modifier state set.
    struct Step {
        enum class Kind { key, modifiers };
        Kind kind;
        quint32 code = 0; // key: its code; modifiers: the depressed ones
        bool pressed = false; // key only
        friend bool operator==(const Step&, const Step&) = default;
    };

    QByteArray text; // the keymap in XKB's text form, without the terminating NUL
    bool userLayout = false; // whether text is the user's keymap
    quint32 control = 0, shift = 0, v = 0, insert = 0; // Linux input key codes
    quint32 controlMask = 0, shiftMask = 0;
    quint32 group = 0; // the layout in which v is typed

    // From the keymap the compositor has for the seat's keyboard (empty when it told none); none
    // when no keymap could be made.
    static std::optional<VirtualKeymap> forUserKeymap(const QByteArray& userKeymap);

    // The requests of one chord: the modifiers pressed and set, the key pressed and released, the
    // modifiers released and cleared.
    std::vector<Step> chord(KeyInjector::Keystroke keystroke) const;
};
