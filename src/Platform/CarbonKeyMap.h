#pragma once

#include <QtGlobal>

#include <optional>

// Stored shortcut keys are Carbon virtual key codes; on X they are the key at the same physical
// position (evdev keycode + 8).
namespace CarbonKeyMap {

std::optional<quint8> xKeycode(quint32 carbonKeyCode);
// The inverse: the stored key code of the key at an X keycode's position; none for keys without one
// (modifiers among them).
std::optional<quint32> carbonKeyCode(quint32 xKeycode);

// Modifier bits of the stored modifier integer.
inline constexpr quint64 commandBit = 0x100000;
inline constexpr quint64 optionBit = 0x80000;
inline constexpr quint64 controlBit = 0x40000;
inline constexpr quint64 shiftBit = 0x20000;
inline constexpr quint64 allModifierBits = commandBit | optionBit | controlBit | shiftBit;

} // namespace CarbonKeyMap
