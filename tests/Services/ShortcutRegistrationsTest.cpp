#include "PlatformFakes.h"
#include "ScopedSettings.h"

#include "Foundation/NotificationCenter.h"
#include "Services/ShortcutRegistrations.h"
#include "Utilities/Settings.h"

#include <gtest/gtest.h>

namespace {
// The modifiers of the default voice and stop-and-paste shortcuts (both on Space).
constexpr HotkeyModifiers kVoice { .option = true, .control = true };
constexpr HotkeyModifiers kVoicePaste { .option = true, .control = true, .shift = true };
constexpr HotkeyModifiers kCommandShift { .command = true, .shift = true };

struct Shortcuts {
    ScopedSettings settings;
    FakeHotkeyRegistrar registrar;
    ShortcutRegistrations shortcuts { registrar };
    std::vector<QString> pressed;

    Shortcuts()
    {
        shortcuts.onVoice = [this] { pressed.push_back(QStringLiteral("voice")); };
        shortcuts.onStopAndPaste = [this] { pressed.push_back(QStringLiteral("stop-and-paste")); };
        shortcuts.onToggleHistory = [this] { pressed.push_back(QStringLiteral("history")); };
    }
};
} // namespace

TEST(ShortcutRegistrations, DefaultsRegisterTheThreeShortcutsAndReachTheirHandlers)
{
    Shortcuts s;
    s.shortcuts.registerAll();
    EXPECT_EQ(s.registrar.live().size(), 3u);
    EXPECT_TRUE(s.registrar.press(49, kVoice));
    EXPECT_TRUE(s.registrar.press(49, kVoicePaste));
    EXPECT_TRUE(s.registrar.press(9, kCommandShift));
    EXPECT_EQ(s.pressed, (std::vector<QString> { "voice", "stop-and-paste", "history" }));
}

TEST(ShortcutRegistrations, ExtraModifierBitsAreIgnored)
{
    Shortcuts s;
    // Caps Lock (0x10000) and Function (0x800000) bits beside Command+Shift.
    Settings::shared().setHotkeyModifiers(0x120000 | 0x10000 | 0x800000);
    Settings::shared().setHotkeyKeyCode(9);
    s.shortcuts.registerHistoryHotkey();
    EXPECT_TRUE(s.registrar.isLive(9, kCommandShift));
    EXPECT_EQ(s.registrar.live().size(), 1u);
}

TEST(ShortcutRegistrations, ChangeNotificationReplacesTheOldCombinationWithoutRelaunch)
{
    Shortcuts s;
    s.shortcuts.registerAll();
    s.shortcuts.observeChanges();

    Settings::shared().setHotkeyKeyCode(11); // B
    Settings::shared().setHotkeyModifiers(0x40000);
    Settings::shared().setVoicePasteHotkeyKeyCode(1); // only stop-and-paste changes...
    const int before = s.registrar.registrations;
    NotificationCenter::shared().post(QString::fromLatin1(NotificationName::tamblixHotkeyDidChange));

    EXPECT_EQ(s.registrar.registrations - before, 3); // ...and all three are registered again
    EXPECT_FALSE(s.registrar.press(9, kCommandShift));
    EXPECT_TRUE(s.registrar.press(11, HotkeyModifiers { .control = true }));
    EXPECT_FALSE(s.registrar.press(49, kVoicePaste));
    EXPECT_TRUE(s.registrar.press(1, kVoicePaste));
    EXPECT_EQ(s.registrar.live().size(), 3u);
}

TEST(ShortcutRegistrations, UnknownVoiceKeyLeavesBothVoiceShortcutsAsTheyWere)
{
    {
        // At launch: neither voice shortcut.
        Shortcuts s;
        Settings::shared().setVoiceHotkeyKeyCode(0xFF);
        s.shortcuts.registerAll();
        EXPECT_FALSE(s.shortcuts.voiceHotKey);
        EXPECT_FALSE(s.shortcuts.voiceStopPasteHotKey);
        EXPECT_TRUE(s.registrar.isLive(9, kCommandShift));
    }
    {
        // Later: the previous stop-and-paste registration stays in force.
        Settings::shared().setVoiceHotkeyKeyCode(49);
        Shortcuts s;
        s.shortcuts.registerAll();
        Settings::shared().setVoiceHotkeyKeyCode(0xFF);
        Settings::shared().setVoicePasteHotkeyKeyCode(1);
        s.shortcuts.registerAll();
        EXPECT_FALSE(s.registrar.isLive(49, kVoice));
        EXPECT_TRUE(s.registrar.isLive(49, kVoicePaste));
        EXPECT_FALSE(s.registrar.isLive(1, kVoicePaste));
    }
}

TEST(ShortcutRegistrations, UnknownHistoryKeyAndRefusedGrabLeaveThatShortcutUnregistered)
{
    Shortcuts s;
    Settings::shared().setHotkeyKeyCode(0xFF);
    s.shortcuts.registerAll();
    EXPECT_FALSE(s.shortcuts.historyHotkeyManager.hotKey);

    Settings::shared().setHotkeyKeyCode(9);
    FakeNotifications notifications;
    HotkeyManager::resetHeldShortcutNotices();
    s.registrar.taken.insert({ 49, kVoice }); // another program holds the voice shortcut
    s.shortcuts.registerAll();
    EXPECT_FALSE(s.shortcuts.voiceHotKey);
    EXPECT_TRUE(s.shortcuts.voiceStopPasteHotKey); // a refused grab is not an unknown key
    EXPECT_TRUE(s.shortcuts.historyHotkeyManager.hotKey);

    // The user hears of it once per launch, in key caps, with the way to the Hotkey pane: a short
    // title (notification servers cut long ones) and the sentence in the body.
    ASSERT_EQ(notifications.posted.size(), 1u);
    EXPECT_EQ(notifications.posted[0].title, QStringLiteral("Shortcut not active"));
    EXPECT_EQ(notifications.posted[0].body,
        QStringLiteral("Ctrl+Alt+Space is used by another program. Choose another shortcut in Preferences."));
    EXPECT_EQ(notifications.posted[0].userInfo.value("action"), "hotkeyPreferences");
    s.shortcuts.registerAll(); // every hotkey change registers again
    EXPECT_EQ(notifications.posted.size(), 1u);
    EXPECT_TRUE(notifications.withdrawn.empty());

    using B = ShortcutKeys::Binding;
    EXPECT_FALSE(s.shortcuts.isLive(B::voice));
    EXPECT_TRUE(s.shortcuts.isLive(B::voicePaste));
    EXPECT_TRUE(s.shortcuts.isLive(B::history));

    // The user picks a free combination instead: the notice about the held one goes.
    Settings::shared().setVoiceHotkeyKeyCode(1);
    s.shortcuts.registerAll();
    EXPECT_TRUE(s.shortcuts.isLive(B::voice));
    EXPECT_EQ(notifications.withdrawn,
        std::vector<QString> { notifications.posted[0].userInfo.value(QString::fromLatin1(Notifications::tagKey)).toString() });
    s.shortcuts.unregisterAll();
    EXPECT_FALSE(s.shortcuts.isLive(B::history));
}

TEST(ShortcutRegistrations, RetryTakesWhatWasLetGoAndTouchesNothingWhenAllAreLive)
{
    Shortcuts s;
    FakeNotifications notifications;
    HotkeyManager::resetHeldShortcutNotices();
    s.registrar.taken = { { 49, kVoice }, { 9, kCommandShift } };
    s.shortcuts.registerVoiceHotkey();
    s.shortcuts.registerHistoryHotkey();
    using B = ShortcutKeys::Binding;
    ASSERT_FALSE(s.shortcuts.isLive(B::voice));
    ASSERT_TRUE(s.shortcuts.isLive(B::voicePaste));
    ASSERT_EQ(notifications.posted.size(), 2u);

    s.shortcuts.retryInactive(); // still held: nothing changes, nothing is told twice
    EXPECT_FALSE(s.shortcuts.isLive(B::voice));
    EXPECT_EQ(notifications.posted.size(), 2u);

    EXPECT_TRUE(notifications.withdrawn.empty());

    s.registrar.taken.clear();
    const int before = s.registrar.registrations;
    s.shortcuts.retryInactive();
    EXPECT_TRUE(s.shortcuts.isLive(B::voice));
    EXPECT_TRUE(s.shortcuts.isLive(B::history));
    // Once taken, the notices that said otherwise go, and only they.
    const QString tag = QString::fromLatin1(Notifications::tagKey);
    ASSERT_EQ(notifications.withdrawn,
        (std::vector<QString> { notifications.posted[0].userInfo.value(tag).toString(),
            notifications.posted[1].userInfo.value(tag).toString() }));
    EXPECT_NE(notifications.withdrawn[0], notifications.withdrawn[1]);
    EXPECT_EQ(s.shortcuts.failure(B::voice), HotkeyFailure::none);
    EXPECT_TRUE(s.registrar.press(49, kVoice));
    EXPECT_TRUE(s.registrar.press(9, kCommandShift));
    const int afterTaken = s.registrar.registrations;
    EXPECT_EQ(afterTaken - before, 3); // voice with its stop-and-paste, then history
    s.shortcuts.retryInactive(); // all live: no grab is touched
    EXPECT_EQ(s.registrar.registrations, afterTaken);
}

TEST(ShortcutRegistrations, HistoryPressUsesTheHandlerSetAtPressTimeAndTerminationDropsAll)
{
    ScopedSettings settings;
    FakeHotkeyRegistrar registrar;
    HotkeyManager manager(registrar);
    manager.registerPrimary();
    EXPECT_TRUE(registrar.press(9, kCommandShift)); // no handler yet: nothing happens
    int calls = 0;
    manager.keyDownHandler = [&] { ++calls; };
    registrar.press(9, kCommandShift);
    EXPECT_EQ(calls, 1);

    ShortcutRegistrations shortcuts(registrar);
    shortcuts.registerAll();
    shortcuts.unregisterAll();
    manager.unregister();
    EXPECT_TRUE(registrar.live().empty());
}

// A key the desktop holds itself runs the shortcut's command, whose press acts whether our own
// grab of the key was granted or refused (the desktop holding it refuses it), once.
TEST(ShortcutRegistrations, APressToldByTheShortcutCommandActsWithOrWithoutALiveGrab)
{
    Shortcuts s;
    s.registrar.taken = { { 9, kCommandShift } };
    s.shortcuts.registerAll();
    ASSERT_FALSE(s.shortcuts.isLive(ShortcutKeys::Binding::history));
    for (const char* name : { "history", "voice", "stop-and-paste" })
        EXPECT_TRUE(s.shortcuts.deliverPress(QLatin1String(name))) << name;
    EXPECT_EQ(s.pressed, (std::vector<QString> { "history", "voice", "stop-and-paste" }));
    EXPECT_FALSE(s.shortcuts.deliverPress(QStringLiteral("quit")));
}
