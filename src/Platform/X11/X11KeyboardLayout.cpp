/*
 * Turns a key's stored code into what the current keyboard layout puts on it. The key's first
 * keysym, read fresh from the server each time, becomes either its typed text or its keysym name.
 * shared returns an override set by setShared, or else one lazily built instance.
 */
#include "Platform/X11/X11KeyboardLayout.h"

#include "Platform/CarbonKeyMap.h"
#include "Platform/X11/X11Connection.h"

#include <X11/Xlib.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

namespace {
KeyboardLayout* s_override = nullptr;
}

KeyboardLayout& KeyboardLayout::shared()
{
    if (s_override)
        return *s_override;
    static X11KeyboardLayout layout;
    return layout;
}

void KeyboardLayout::setShared(KeyboardLayout* layout)
{
    s_override = layout;
}

// Keysyms whose top byte is 0x01 carry a code point in their low 24 bits, as the mask takes them:
// 0x010020ac gives U+20AC. Keypad digits count up from 0xffb0, so 0xffb3 gives '3'. A result of 0
// means the keysym types no text.
QString X11KeyboardLayout::textForKeysym(quint32 keysym)
{
    char32_t ucs = 0;
    if ((keysym >= 0x20 && keysym <= 0x7e) || (keysym >= 0xa0 && keysym <= 0xff))
        ucs = keysym; // Latin-1 keysyms are their code points
    else if ((keysym & 0xff000000) == 0x01000000)
        ucs = keysym & 0x00ffffff;
    else if (keysym >= 0xffb0 && keysym <= 0xffb9)
        ucs = U'0' + (keysym - 0xffb0); // keypad digits
    else {
        switch (keysym) {
        case 0xffaa: ucs = U'*'; break;
        case 0xffab: ucs = U'+'; break;
        case 0xffac: ucs = U','; break;
        case 0xffad: ucs = U'-'; break;
        case 0xffae: ucs = U'.'; break;
        case 0xffaf: ucs = U'/'; break;
        case 0xffbd: ucs = U'='; break;
        default: break;
        }
    }
    if (!ucs)
        return {};
    return QString::fromUcs4(&ucs, 1);
}

namespace {
// The first keysym of the key at the stored code's position; 0 (NoSymbol) for a key without one,
// none without a display.
std::optional<quint32> firstKeysym(quint32 carbonKeyCode)
{
    auto* c = X11Connection::connection();
    if (!c)
        return std::nullopt;
    // A key without an X keycode counts as a key without a symbol, not as a missing display.
    const auto keycode = CarbonKeyMap::xKeycode(carbonKeyCode);
    if (!keycode)
        return 0u;
    xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c);
    if (!symbols)
        return std::nullopt;
    const xcb_keysym_t keysym = xcb_key_symbols_get_keysym(symbols, *keycode, 0);
    xcb_key_symbols_free(symbols);
    return keysym;
}
} // namespace

// An unmapped key gives an empty string rather than none; only a missing display or symbol table
// gives none.
std::optional<QString> X11KeyboardLayout::characters(quint32 carbonKeyCode)
{
    const std::optional<quint32> keysym = firstKeysym(carbonKeyCode);
    if (!keysym)
        return std::nullopt;
    return textForKeysym(*keysym);
}

std::optional<QString> X11KeyboardLayout::keysymName(quint32 carbonKeyCode)
{
    const std::optional<quint32> keysym = firstKeysym(carbonKeyCode);
    // NoSymbol gets no name, so it gives none, just as a missing display does.
    if (!keysym || *keysym == 0)
        return std::nullopt;
    const char* name = XKeysymToString(*keysym);
    if (!name)
        return std::nullopt;
    return QString::fromLatin1(name);
}
