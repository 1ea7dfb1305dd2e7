#include "FakeDesktopPortal.h"
#include "PlatformFakes.h"
#include "TestWait.h"

#include "Platform/Wayland/PortalShortcutRegistrar.h"

#include <gtest/gtest.h>

namespace {
constexpr quint32 kSpace = 49;
constexpr quint32 kV = 9;

struct Fixture {
    Fixture()
    {
        layout.keysyms = { { kSpace, QStringLiteral("space") }, { kV, QStringLiteral("v") } };
    }
    FakeDesktopPortal portal;
    FakeKeyboardLayout layout;
    FakeHotkeyRegistrar keys;
};
} // namespace

// The program's id is registered before the session is asked for (a frontend that needs it gives
// none otherwise); the three shortcuts are bound in one call by their names, each with the stored
// keys as its preferred trigger; Activated is the press, and a wait for the release ends at
// Deactivated.
TEST(PortalShortcutRegistrar, BindsTheNamedShortcutsWithTheStoredKeysAndTellsPressAndRelease)
{
    Fixture f;
    ASSERT_TRUE(f.portal.isRunning()) << "no private bus";
    FakeDesktopPortal::Script script;
    script.registryRequired = true;
    f.portal.setScript(script);
    PortalShortcutRegistrar registrar(f.keys, QStringLiteral("com.example.Brinvo"), f.portal.bus());
    ASSERT_TRUE(registrar.open(30000)) << f.portal.record().calls.join(", ").toStdString();
    EXPECT_EQ(f.portal.record().registered, QStringList { "com.example.Brinvo" });
    const QStringList calls = f.portal.record().calls;
    EXPECT_LT(calls.indexOf("org.freedesktop.host.portal.Registry.Register"),
        calls.indexOf("org.freedesktop.portal.GlobalShortcuts.CreateSession"));

    HotkeyModifiers ctrlAlt, ctrlAltShift, superShift;
    ctrlAlt.control = ctrlAlt.option = true;
    ctrlAltShift = ctrlAlt;
    ctrlAltShift.shift = true;
    superShift.command = superShift.shift = true;
    int voice = 0, paste = 0;
    auto voiceKey = registrar.registerNamedHotkey(QLatin1String(HotkeyName::voice), { kSpace }, ctrlAlt);
    auto pasteKey = registrar.registerNamedHotkey(QLatin1String(HotkeyName::voicePaste), { kSpace }, ctrlAltShift);
    auto historyKey = registrar.registerNamedHotkey(QLatin1String(HotkeyName::history), { kV }, superShift);
    ASSERT_TRUE(voiceKey && pasteKey && historyKey);
    voiceKey->setKeyDownHandler([&] { ++voice; });
    pasteKey->setKeyDownHandler([&] { ++paste; });
    ASSERT_TRUE(TestWait::until([&] { return f.portal.record().bound.size() == 3; }, 30000));
    const auto bound = f.portal.record().bound;
    EXPECT_EQ(bound[0].id, "voice");
    EXPECT_EQ(bound[0].preferredTrigger, "CTRL+ALT+space");
    EXPECT_EQ(bound[1].id, "stop-and-paste");
    EXPECT_EQ(bound[1].preferredTrigger, "CTRL+ALT+SHIFT+space");
    EXPECT_EQ(bound[2].preferredTrigger, "SHIFT+LOGO+v");
    EXPECT_FALSE(bound[2].description.isEmpty());
    EXPECT_EQ(f.portal.record().calls.count("org.freedesktop.portal.GlobalShortcuts.BindShortcuts"), 1);
    EXPECT_EQ(registrar.scope(), HotkeyScope::everywhere);

    f.portal.activate(QStringLiteral("stop-and-paste"));
    ASSERT_TRUE(TestWait::until([&] { return paste == 1; }, 30000));
    bool released = false;
    registrar.whenReleased(60000, [&] { released = true; });
    TestWait::spin(50);
    EXPECT_FALSE(released) << "released while the shortcut is held";
    f.portal.deactivate(QStringLiteral("stop-and-paste"));
    EXPECT_TRUE(TestWait::until([&] { return released; }, 30000));
    EXPECT_EQ(voice, 0);

    // Withdrawn shortcuts are bound no more; a press of one fires nothing.
    historyKey.reset();
    ASSERT_TRUE(TestWait::until([&] { return f.portal.record().bound.size() == 2; }, 30000));
    voiceKey.reset();
    f.portal.activate(QStringLiteral("voice"));
    f.portal.deactivate(QStringLiteral("voice"));
    TestWait::spin(100);
    EXPECT_EQ(voice, 0);
}

// A portal that advertises the interface but opens no session (no backend) is not used.
TEST(PortalShortcutRegistrar, APortalWithoutSessionsIsNotUsed)
{
    Fixture f;
    ASSERT_TRUE(f.portal.isRunning()) << "no private bus";
    FakeDesktopPortal::Script script;
    script.hasRegistry = false;
    script.registryRequired = true; // and so it refuses every session
    f.portal.setScript(script);
    PortalShortcutRegistrar registrar(f.keys, QStringLiteral("com.example.Brinvo"), f.portal.bus());
    EXPECT_FALSE(registrar.open(30000));
    EXPECT_FALSE(registrar.registerNamedHotkey(QLatin1String(HotkeyName::voice), { kSpace }, {}));
}
