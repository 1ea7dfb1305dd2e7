#pragma once

#include <QString>
#include <QStringList>

// The three global shortcuts' keys: where each is stored and how a key is written for the user.
namespace ShortcutKeys {

// The shortcut a key belongs to.
enum class Binding { voice, voicePaste, history };

// "Ctrl", "Alt", "Shift", "Super" for the stored Control, Option, Shift and Command bits that are
// set, in that order, then the key as its key cap labels it: by position for Enter, Tab, Space,
// Backspace, Esc, F1-F20 and the keypad ("Num +"), else the character it types in the current
// keyboard layout, else its keysym's name ("Page Up", "Insert"), else "key" and the code.
QStringList keycapParts(int keyCode, quint64 modifiers);
// The same parts joined with "+", e.g. "Ctrl+Alt+Space".
QString describe(int keyCode, quint64 modifiers);
// The key alone, as keycapParts() writes it.
QString keyName(int keyCode);
// A key that only modifies others (Shift, Ctrl, Alt, Super, the locks): never a shortcut's key.
bool isModifierKey(int qtKey);

// The stored key code and modifier bits of a binding (its defaults when absent).
int storedKeyCode(Binding binding);
quint64 storedModifiers(Binding binding);

} // namespace ShortcutKeys
