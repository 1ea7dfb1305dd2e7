#include "DesktopProbe.h"
#include "ScopedSettings.h"
#include "TestWait.h"

#include "Platform/HotkeyRegistrar.h"
#include "Services/ShortcutRegistrations.h"
#include "UI/Preferences/KeyRecorderView.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <map>

#include <xcb/xcb.h>

// Window managers that bind a modifier key by itself (a menu on the Super key) take the keyboard
// as soon as it is pressed: a shortcut with that modifier never reaches the program, though its own
// grab was granted. Such a shortcut is not registered, and is told as not active.

namespace {
using Binding = KeyRecorderView::Binding;

const std::pair<Binding, const char*> kBindings[] = {
    { Binding::voice, "voice" }, { Binding::voicePaste, "stop-and-paste" }, { Binding::history, "history" } };

// Every shortcut told as active acts when pressed.
void expectEveryActiveShortcutActs(ShortcutRegistrations& shortcuts, std::map<QString, int>& pressed)
{
    for (const auto& [binding, name] : kBindings) {
        if (!shortcuts.isLive(binding))
            continue;
        const QString keys = DesktopProbe::shortcutKeys(binding);
        const int before = pressed[name];
        DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("key"), keys });
        EXPECT_TRUE(TestWait::until([&] { return pressed[name] == before + 1; }, 10000))
            << keys.toStdString() << " is registered but did nothing";
        DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("Escape") }); // a menu it opened
    }
}
} // namespace

TEST(IcewmShortcutsDesktop, AClientHoldingTheSuperKeyByItselfLeavesSuperShortcutsUnregistered)
{
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    const quint8 superL = 133; // evdev keycode of Super_L
    xcb_grab_key(other, 1, root, XCB_MOD_MASK_ANY, superL, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr)); // round trip

    HotkeyRegistrar& registrar = HotkeyRegistrar::shared();
    const auto v = registrar.key(0x09);
    ASSERT_TRUE(v);
    EXPECT_FALSE(registrar.registerHotkey(*v, HotkeyModifiers { .command = true, .shift = true }));
    EXPECT_TRUE(registrar.registerHotkey(*v, HotkeyModifiers { .option = true, .control = true }));
    xcb_disconnect(other);
    EXPECT_TRUE(TestWait::until([&] { return registrar.registerHotkey(*v, HotkeyModifiers { .command = true, .shift = true }) != nullptr; }));
}

// Last: icewm replaces the test desktop's window manager for good. The shortcuts are registered
// under the window manager before it, where all three are free; icewm takes the Super key of
// Shift+Super+V by itself some time after it starts.
TEST(IcewmShortcutsDesktop, UnderIcewmsStockKeysEveryShortcutToldAsActiveActs)
{
    ScopedSettings scoped; // the default shortcuts
    ShortcutRegistrations shortcuts;
    std::map<QString, int> pressed;
    shortcuts.onVoice = [&] { ++pressed["voice"]; };
    shortcuts.onStopAndPaste = [&] { ++pressed["stop-and-paste"]; };
    shortcuts.onToggleHistory = [&] { ++pressed["history"]; };
    shortcuts.observeChanges();
    shortcuts.registerAll();
    ASSERT_TRUE(shortcuts.isLive(Binding::history)) << "Shift+Super+V is not free before icewm";

    QProcess icewm;
    icewm.setProcessChannelMode(QProcess::MergedChannels);
    icewm.start(QStringLiteral("icewm"), { QStringLiteral("--replace") });
    ASSERT_TRUE(icewm.waitForStarted());
    ASSERT_TRUE(TestWait::until([] {
        const QString check = DesktopProbe::run(QStringLiteral("xprop"), { "-root", "_NET_SUPPORTING_WM_CHECK" });
        const QString id = check.section(QLatin1Char('#'), 1).trimmed();
        return !id.isEmpty() && DesktopProbe::run(QStringLiteral("xprop"), { "-id", id, "_NET_WM_NAME" }).contains("IceWM");
    }, 30000)) << icewm.readAll().constData();
    EXPECT_TRUE(TestWait::until([&] { return !shortcuts.isLive(Binding::history); }, 60000))
        << "icewm takes the Super key of Shift+Super+V, yet the shortcut is told active";
    EXPECT_TRUE(shortcuts.isLive(Binding::voice));
    expectEveryActiveShortcutActs(shortcuts, pressed);

    icewm.terminate();
    icewm.waitForFinished(5000);
}
