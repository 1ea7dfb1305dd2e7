/*
 * Builds the keymap a virtual keyboard uploads, along with the key codes and modifier masks of the
 * paste chords in it. forUserKeymap compiles the seat's keymap with xkbcommon and keeps it where
 * fromKeymap finds every key it needs there. Otherwise it compiles a US pc105 keymap and takes
 * xkbcommon's serialised text of it. chord then turns a keystroke into the ordered press, modifier
 * and release steps.
 */
#include "Platform/Wayland/VirtualKeymap.h"

#include <xkbcommon/xkbcommon.h>

#include <memory>

namespace {
constexpr quint32 kEvdevOffset = 8; // XKB key codes are Linux input codes + 8

using Context = std::unique_ptr<xkb_context, decltype(&xkb_context_unref)>;
using Keymap = std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)>;

// The lowest key whose first level in that layout types the keysym; 0 when none does.
xkb_keycode_t keyTyping(xkb_keymap* keymap, xkb_keysym_t keysym, xkb_layout_index_t layout)
{
    // Keys at or below 8 are skipped, as they have no Linux input code once the offset is taken
    // off. Only level 0, the unshifted symbol, counts.
    for (xkb_keycode_t key = xkb_keymap_min_keycode(keymap); key <= xkb_keymap_max_keycode(keymap); ++key) {
        if (key <= kEvdevOffset || layout >= xkb_keymap_num_layouts_for_key(keymap, key))
            continue;
        const xkb_keysym_t* syms = nullptr;
        const int count = xkb_keymap_key_get_syms_by_level(keymap, key, layout, 0, &syms);
        for (int i = 0; i < count; ++i)
            if (syms[i] == keysym)
                return key;
    }
    return 0;
}

// The user's keymap keeps the compositor's own text: serialising it again need not give the same
// bytes, and the compositor tells it back once our keyboard types.
std::optional<VirtualKeymap> fromKeymap(xkb_keymap* keymap, const QByteArray& userText)
{
    VirtualKeymap result;
    // Control, Shift and Insert are looked for in the first layout only; v is looked for in each
    // layout in turn.
    const xkb_keycode_t control = keyTyping(keymap, XKB_KEY_Control_L, 0);
    const xkb_keycode_t shift = keyTyping(keymap, XKB_KEY_Shift_L, 0);
    const xkb_keycode_t insert = keyTyping(keymap, XKB_KEY_Insert, 0);
    const xkb_mod_index_t controlIndex = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_CTRL);
    const xkb_mod_index_t shiftIndex = xkb_keymap_mod_get_index(keymap, XKB_MOD_NAME_SHIFT);
    xkb_keycode_t v = 0;
    // The loop stops at the first layout with a v, leaving group at that layout. For example, with
    // layouts ru,us the first layout has no level-0 v, so group becomes 1.
    for (xkb_layout_index_t layout = 0; !v && layout < xkb_keymap_num_layouts(keymap); ++layout) {
        v = keyTyping(keymap, XKB_KEY_v, layout);
        result.group = layout;
    }
    if (!control || !shift || !insert || !v || controlIndex == XKB_MOD_INVALID || shiftIndex == XKB_MOD_INVALID)
        return std::nullopt;
    // An empty userText means the US keymap, whose text comes from xkbcommon below.
    result.userLayout = !userText.isEmpty();
    if (result.userLayout) {
        result.text = userText;
    } else {
        char* text = xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1);
        if (!text)
            return std::nullopt;
        result.text = QByteArray(text);
        // xkb_keymap_get_as_string returns malloc'd memory, released with free after the copy.
        free(text);
    }
    // XKB key codes become Linux codes: in the US keymap v is XKB 55, so v is 47.
    result.control = control - kEvdevOffset;
    result.shift = shift - kEvdevOffset;
    result.v = v - kEvdevOffset;
    result.insert = insert - kEvdevOffset;
    // Masks are one bit per modifier index. With the usual indices, Shift 0 and Control 2,
    // shiftMask is 1 and controlMask is 4.
    result.controlMask = 1u << controlIndex;
    result.shiftMask = 1u << shiftIndex;
    return result;
}
} // namespace

std::optional<VirtualKeymap> VirtualKeymap::forUserKeymap(const QByteArray& userKeymap)
{
    Context context(xkb_context_new(XKB_CONTEXT_NO_FLAGS), &xkb_context_unref);
    if (!context)
        return std::nullopt;
    if (!userKeymap.isEmpty()) {
        Keymap user(xkb_keymap_new_from_buffer(context.get(), userKeymap.constData(), size_t(userKeymap.size()),
                        XKB_KEYMAP_FORMAT_TEXT_V1, XKB_KEYMAP_COMPILE_NO_FLAGS),
            &xkb_keymap_unref);
        // A user keymap that fails to compile, or lacks a needed key, falls through to the US
        // keymap.
        if (user)
            if (auto keymap = fromKeymap(user.get(), userKeymap))
                return keymap;
    }
    const xkb_rule_names us = { "evdev", "pc105", "us", "", "" };
    Keymap own(xkb_keymap_new_from_names(context.get(), &us, XKB_KEYMAP_COMPILE_NO_FLAGS), &xkb_keymap_unref);
    return own ? fromKeymap(own.get(), QByteArray()) : std::nullopt;
}

std::vector<VirtualKeymap::Step> VirtualKeymap::chord(KeyInjector::Keystroke keystroke) const
{
    std::vector<quint32> modifiers; // pressed in this order, released in reverse
    quint32 mask = 0;
    quint32 key = v;
    switch (keystroke) {
    case KeyInjector::Keystroke::ctrlV:
        modifiers = { control };
        mask = controlMask;
        break;
    case KeyInjector::Keystroke::ctrlShiftV:
        modifiers = { control, shift };
        mask = controlMask | shiftMask;
        break;
    case KeyInjector::Keystroke::shiftInsert:
        modifiers = { shift };
        mask = shiftMask;
        key = insert;
        break;
    }
    // For ctrlShiftV this gives eight steps: Control down, Shift down, modifiers 5 (4|1 with the
    // usual indices), v down, v up, Shift up, Control up, modifiers 0.
    std::vector<Step> steps;
    for (quint32 code : modifiers)
        steps.push_back({ Step::Kind::key, code, true });
    steps.push_back({ Step::Kind::modifiers, mask });
    steps.push_back({ Step::Kind::key, key, true });
    steps.push_back({ Step::Kind::key, key, false });
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
        steps.push_back({ Step::Kind::key, *it, false });
    steps.push_back({ Step::Kind::modifiers, 0 });
    return steps;
}
