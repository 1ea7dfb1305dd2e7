#include "PlatformFakes.h"

#include "UI/Preferences/KeyRecorderView.h"

#include <gtest/gtest.h>

TEST(KeyRecorderView, KeycapTable)
{
    FakeKeyboardLayout layout;
    layout.keys = { { 9, "v" }, { 6, "z" }, { 0x12, "1" } };
    struct Case {
        int keyCode;
        quint64 modifiers;
        QStringList parts;
    } cases[] = {
        { 9, 0x120000, { "Shift", "Super", "V" } },
        { 49, 0x1E0000, { "Ctrl", "Alt", "Shift", "Super", "Space" } },
        { 6, 0, { "Z" } },
        { 36, 0x80000 | 0x10000, { "Alt", "Enter" } }, // Caps Lock bit ignored
        { 48, 0x40000, { "Ctrl", "Tab" } },
        { 51, 0x100000, { "Super", "Backspace" } },
        { 53, 0, { "Esc" } },
        { 0x12, 0x20000, { "Shift", "1" } },
        { 96, 0x100000, { "Super", "key96" } },  // types nothing
        { 70000, 0, { "key70000" } },          // outside 16 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeyRecorderView::keycapParts(c.keyCode, c.modifiers), c.parts) << c.keyCode;
    EXPECT_EQ(KeyRecorderView::describe(49, 0xA0000), QStringLiteral("Alt+Shift+Space"));
    EXPECT_EQ(KeyRecorderView::describe(9, 0x120000), QStringLiteral("Shift+Super+V"));
    EXPECT_EQ(KeyRecorderView::describe(49, 0x80000), QStringLiteral("Alt+Space"));
    EXPECT_EQ(KeyRecorderView::describe(53, 0), QStringLiteral("Esc"));
}

TEST(KeyRecorderView, FollowsTheLayoutAtEachRenderingAndFallsBackWithoutOne)
{
    FakeKeyboardLayout layout;
    layout.keys = { { 6, "z" } };
    EXPECT_EQ(KeyRecorderView::describe(6, 0), QStringLiteral("Z"));
    layout.keys = { { 6, "y" } }; // switched to a German layout
    EXPECT_EQ(KeyRecorderView::describe(6, 0), QStringLiteral("Y"));
    layout.available = false;
    EXPECT_EQ(KeyRecorderView::describe(6, 0x100000), QStringLiteral("Super+key6"));
    EXPECT_EQ(KeyRecorderView::describe(49, 0), QStringLiteral("Space")); // fixed names need no layout
}
