/*
 * Renders stored shortcuts as key-cap text. keycapParts puts the set modifier bits in a fixed
 * order, and keyName names the key from the position table, then from the current layout's
 * characters, then from its keysym name, and last as "key" plus the code. storedKeyCode and
 * storedModifiers read a binding's pair from Settings, and describe joins the parts with "+".
 */
#include "Services/ShortcutKeys.h"

#include "Platform/CarbonKeyMap.h"
#include "Platform/KeyboardLayout.h"
#include "Utilities/Settings.h"

#include <optional>

namespace {
// Keys named by their position, whatever the layout: the labels their key caps carry.
QString positionLabel(int keyCode)
{
    // An empty string means the code is not a position key; keyName then falls through to the
    // layout.
    switch (keyCode) {
    case 0x24: return QStringLiteral("Enter");
    case 0x30: return QStringLiteral("Tab");
    case 0x31: return QStringLiteral("Space");
    case 0x33: return QStringLiteral("Backspace");
    case 0x35: return QStringLiteral("Esc");
    case 0x7A: return QStringLiteral("F1");
    case 0x78: return QStringLiteral("F2");
    case 0x63: return QStringLiteral("F3");
    case 0x76: return QStringLiteral("F4");
    case 0x60: return QStringLiteral("F5");
    case 0x61: return QStringLiteral("F6");
    case 0x62: return QStringLiteral("F7");
    case 0x64: return QStringLiteral("F8");
    case 0x65: return QStringLiteral("F9");
    case 0x6D: return QStringLiteral("F10");
    case 0x67: return QStringLiteral("F11");
    case 0x6F: return QStringLiteral("F12");
    case 0x69: return QStringLiteral("F13"); // its keysym is XF86Tools on current layouts
    case 0x6B: return QStringLiteral("F14");
    case 0x71: return QStringLiteral("F15");
    case 0x6A: return QStringLiteral("F16");
    case 0x40: return QStringLiteral("F17");
    case 0x4F: return QStringLiteral("F18");
    case 0x50: return QStringLiteral("F19");
    case 0x5A: return QStringLiteral("F20");
    case 0x52: return QStringLiteral("Num 0");
    case 0x53: return QStringLiteral("Num 1");
    case 0x54: return QStringLiteral("Num 2");
    case 0x55: return QStringLiteral("Num 3");
    case 0x56: return QStringLiteral("Num 4");
    case 0x57: return QStringLiteral("Num 5");
    case 0x58: return QStringLiteral("Num 6");
    case 0x59: return QStringLiteral("Num 7");
    case 0x5B: return QStringLiteral("Num 8");
    case 0x5C: return QStringLiteral("Num 9");
    case 0x41: return QStringLiteral("Num .");
    case 0x43: return QStringLiteral("Num *");
    case 0x45: return QStringLiteral("Num +");
    case 0x4B: return QStringLiteral("Num /");
    case 0x4E: return QStringLiteral("Num -");
    case 0x51: return QStringLiteral("Num =");
    case 0x5F: return QStringLiteral("Num ,");
    case 0x4C: return QStringLiteral("Num Enter");
    case 0x47: return QStringLiteral("Num Lock");
    default: return QString();
    }
}

// A keysym's name as key caps print it: "Prior" is "Page Up", "XF86AudioMute" is "Mute".
QString readableKeysymName(const QString& name)
{
    // Exact replacements, checked first, for names that the generic rules below would render
    // badly: "Henkan_Mode" would otherwise become "Henkan Mode".
    static const QHash<QString, QString> names = {
        { QStringLiteral("Prior"), QStringLiteral("Page Up") },
        { QStringLiteral("Next"), QStringLiteral("Page Down") },
        { QStringLiteral("Scroll_Lock"), QStringLiteral("Scroll Lock") },
        { QStringLiteral("XF86AudioMute"), QStringLiteral("Mute") },
        { QStringLiteral("XF86AudioLowerVolume"), QStringLiteral("Volume Down") },
        { QStringLiteral("XF86AudioRaiseVolume"), QStringLiteral("Volume Up") },
        { QStringLiteral("Henkan_Mode"), QStringLiteral("Henkan") },
        { QStringLiteral("Hiragana_Katakana"), QStringLiteral("Kana") },
    };
    if (const auto it = names.constFind(name); it != names.constEnd())
        return *it;
    // Generic rules, applied in order: a "XF86" prefix is dropped, "KP_" becomes "Num ", and
    // underscores become spaces. So "XF86AudioPlay" gives "AudioPlay", "KP_Home" gives "Num Home"
    // and "Caps_Lock" gives "Caps Lock".
    QString readable = name;
    if (readable.startsWith(QLatin1String("XF86")))
        readable.remove(0, 4);
    if (readable.startsWith(QLatin1String("KP_")))
        readable.replace(0, 3, QStringLiteral("Num "));
    return readable.replace(QLatin1Char('_'), QLatin1Char(' '));
}
// A letter as its key cap prints it, one character for one: "ß" stays, where a string's upper
// case would make it "SS".
QString keyCapText(const QString& characters)
{
    QString text;
    // Each code point is upper-cased alone through the single-character mapping, so the output has
    // as many code points as the input: "é" gives "É".
    for (const char32_t c : characters.toUcs4()) {
        const char32_t upper = QChar::toUpper(c);
        text += QString::fromUcs4(&upper, 1);
    }
    return text;
}
} // namespace

QString ShortcutKeys::keyName(int keyCode)
{
    if (const QString label = positionLabel(keyCode); !label.isEmpty())
        return label;
    const QString fallback = QStringLiteral("key%1").arg(keyCode);
    // Codes outside 0..0xFFFF skip the layout, whose lookups take a quint32: keyName(-1) gives
    // "key-1" and keyName(70000) gives "key70000".
    if (keyCode < 0 || keyCode > 0xFFFF)
        return fallback;
    // Looked up on every call so that a layout change shows at the next rendering.
    KeyboardLayout& layout = KeyboardLayout::shared();
    // The characters the layout produces win over the keysym name, and an empty string counts the
    // same as a missing one.
    if (const std::optional<QString> characters = layout.characters(quint32(keyCode)); characters && !characters->isEmpty())
        return keyCapText(*characters);
    if (const std::optional<QString> name = layout.keysymName(quint32(keyCode)); name && !name->isEmpty())
        return readableKeysymName(*name);
    return fallback;
}

bool ShortcutKeys::isModifierKey(int key)
{
    // Caps, Num and Scroll Lock count as modifiers here as well.
    switch (key) {
    case Qt::Key_Shift:
    case Qt::Key_Control:
    case Qt::Key_Alt:
    case Qt::Key_AltGr:
    case Qt::Key_Meta:
    case Qt::Key_Super_L:
    case Qt::Key_Super_R:
    case Qt::Key_Hyper_L:
    case Qt::Key_Hyper_R:
    case Qt::Key_CapsLock:
    case Qt::Key_NumLock:
    case Qt::Key_ScrollLock:
        return true;
    default:
        return false;
    }
}

int ShortcutKeys::storedKeyCode(Binding binding)
{
    const Settings& settings = Settings::shared();
    // Every Binding value returns inside the switch; the 0 after it is reached only for a value
    // outside the enumeration.
    switch (binding) {
    case Binding::voice: return settings.voiceHotkeyKeyCode();
    case Binding::voicePaste: return settings.voicePasteHotkeyKeyCode();
    case Binding::history: return settings.hotkeyKeyCode();
    }
    return 0;
}

quint64 ShortcutKeys::storedModifiers(Binding binding)
{
    const Settings& settings = Settings::shared();
    // As in storedKeyCode, the trailing 0 is reached only for a value outside the enumeration.
    switch (binding) {
    case Binding::voice: return settings.voiceHotkeyModifiers();
    case Binding::voicePaste: return settings.voicePasteHotkeyModifiers();
    case Binding::history: return settings.hotkeyModifiers();
    }
    return 0;
}

QStringList ShortcutKeys::keycapParts(int keyCode, quint64 modifiers)
{
    // The order is fixed as Ctrl, Alt, Shift, Super whatever the bits, with the key name last, so
    // describe(0x31, shiftBit | controlBit) gives "Ctrl+Shift+Space".
    QStringList parts;
    if (modifiers & CarbonKeyMap::controlBit)
        parts << QStringLiteral("Ctrl");
    if (modifiers & CarbonKeyMap::optionBit)
        parts << QStringLiteral("Alt");
    if (modifiers & CarbonKeyMap::shiftBit)
        parts << QStringLiteral("Shift");
    if (modifiers & CarbonKeyMap::commandBit)
        parts << QStringLiteral("Super");
    // With no modifier bits set, the result is the key name alone.
    parts << keyName(keyCode);
    return parts;
}

QString ShortcutKeys::describe(int keyCode, quint64 modifiers)
{
    return keycapParts(keyCode, modifiers).join(QLatin1Char('+'));
}

