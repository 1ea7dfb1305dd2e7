#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

// Names keys by the keyboard layout that is active now.
class KeyboardLayout {
public:
    virtual ~KeyboardLayout() = default;

    // The characters the key (a stored Carbon key code, mapped by physical position) types without
    // modifiers: none when no layout is available, an empty text when the key types nothing.
    virtual std::optional<QString> characters(quint32 carbonKeyCode) = 0;
    // The name of the key's first keysym ("Prior", "XF86AudioMute"); none without a layout or for a
    // key without a keysym.
    virtual std::optional<QString> keysymName(quint32 carbonKeyCode)
    {
        Q_UNUSED(carbonKeyCode);
        return std::nullopt;
    }

    static KeyboardLayout& shared();
    static void setShared(KeyboardLayout* layout); // nullptr restores the X11 layout
};
