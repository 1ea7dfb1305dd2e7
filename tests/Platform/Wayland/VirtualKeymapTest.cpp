#include "Platform/Wayland/VirtualKeymap.h"

#include <gtest/gtest.h>

#include <xkbcommon/xkbcommon.h>

#include <memory>

namespace {
// A keymap as a compositor tells it, compiled from layout names.
QByteArray keymapText(const char* layout, const char* variant = "")
{
    std::unique_ptr<xkb_context, decltype(&xkb_context_unref)> context(xkb_context_new(XKB_CONTEXT_NO_FLAGS), &xkb_context_unref);
    const xkb_rule_names names = { "evdev", "pc105", layout, variant, "" };
    std::unique_ptr<xkb_keymap, decltype(&xkb_keymap_unref)> keymap(
        xkb_keymap_new_from_names(context.get(), &names, XKB_KEYMAP_COMPILE_NO_FLAGS), &xkb_keymap_unref);
    if (!keymap)
        return {};
    char* text = xkb_keymap_get_as_string(keymap.get(), XKB_KEYMAP_FORMAT_TEXT_V1);
    QByteArray result(text);
    free(text);
    return result;
}
constexpr quint32 kLeftCtrl = 29, kLeftShift = 42, kV = 47, kDot = 52;
} // namespace

// The user's keymap is uploaded as it is where it types Ctrl+V, in whichever of its layouts has
// the "v"; one without any (or none told, or one that does not compile) gives way to a US keymap.
TEST(VirtualKeymap, KeepsTheUsersLayoutWhereItHasAVElseUsesItsOwn)
{
    struct Case {
        const char* name;
        QByteArray told;
        bool userLayout;
        quint32 v;
        quint32 group;
    };
    const Case cases[] = {
        { "us", keymapText("us"), true, kV, 0 },
        // libxkbcommon writes no comments: a keymap read and written again would lose it.
        { "us, worded otherwise", keymapText("us").replace("xkb_keymap {", "xkb_keymap { // the seat's\n"), true, kV, 0 },
        { "dvorak: v where the US dot is", keymapText("us", "dvorak"), true, kDot, 0 },
        { "v in the second layout", keymapText("ru,us"), true, kV, 1 },
        { "no v at all", keymapText("ru"), false, kV, 0 },
        { "none told", QByteArray(), false, kV, 0 },
        { "not a keymap", QByteArrayLiteral("xkb_keymap { nonsense"), false, kV, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.told.isEmpty() && c.userLayout) << "xkeyboard-config is missing";
        const auto keymap = VirtualKeymap::forUserKeymap(c.told);
        ASSERT_TRUE(keymap);
        EXPECT_EQ(keymap->userLayout, c.userLayout);
        if (c.userLayout)
            EXPECT_EQ(keymap->text, c.told);
        EXPECT_EQ(keymap->v, c.v);
        EXPECT_EQ(keymap->group, c.group);
        EXPECT_EQ(keymap->control, kLeftCtrl);
        EXPECT_EQ(keymap->shift, kLeftShift);
        // What is uploaded compiles back to a keymap that types the same.
        const auto again = VirtualKeymap::forUserKeymap(keymap->text);
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->userLayout);
        EXPECT_EQ(again->v, keymap->v);
    }
}

// A chord is whole: its modifiers go down and are set before the key, and come up and are cleared
// after it.
TEST(VirtualKeymap, AChordPressesItsModifiersAroundTheKey)
{
    const auto keymap = VirtualKeymap::forUserKeymap(keymapText("us", "dvorak"));
    ASSERT_TRUE(keymap);
    using Step = VirtualKeymap::Step;
    using K = Step::Kind;
    const quint32 both = keymap->controlMask | keymap->shiftMask;
    EXPECT_NE(keymap->controlMask, keymap->shiftMask);
    EXPECT_EQ(keymap->chord(KeyInjector::Keystroke::ctrlShiftV),
        (std::vector<Step> { { K::key, kLeftCtrl, true }, { K::key, kLeftShift, true }, { K::modifiers, both },
            { K::key, kDot, true }, { K::key, kDot, false }, { K::key, kLeftShift, false }, { K::key, kLeftCtrl, false },
            { K::modifiers, 0 } }));
    EXPECT_EQ(keymap->chord(KeyInjector::Keystroke::ctrlV),
        (std::vector<Step> { { K::key, kLeftCtrl, true }, { K::modifiers, keymap->controlMask }, { K::key, kDot, true },
            { K::key, kDot, false }, { K::key, kLeftCtrl, false }, { K::modifiers, 0 } }));
}
