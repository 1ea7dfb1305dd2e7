#pragma once

#include "Platform/KeyboardLayout.h"

// Reads the key's first keysym from the server's current keyboard mapping on every call.
class X11KeyboardLayout final : public KeyboardLayout {
public:
    std::optional<QString> characters(quint32 carbonKeyCode) override;
    std::optional<QString> keysymName(quint32 carbonKeyCode) override;

    // The text a keysym types; empty for keys that type nothing (function keys, modifiers).
    static QString textForKeysym(quint32 keysym);
};
