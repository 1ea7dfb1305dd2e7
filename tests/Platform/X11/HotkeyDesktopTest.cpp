/*
 * Runs against a live X server with the xdotool and setxkbmap tools, pressing real key
 * combinations and checking that each press runs its handler once. Most tests set the default
 * shortcuts through ScopedSettings and register them with ShortcutRegistrations. They then inject
 * keys with xdotool and poll with TestWait::until, since the X events reach the handlers only
 * through the Qt event loop. KeyEventCounter, installed as a native event filter, counts the raw
 * presses and releases of one keycode. This tells the auto-repeat tests how many repeats the
 * server sent and when the key is up again. The last two tests call the shared HotkeyRegistrar and
 * KeyRecorderView directly.
 */
#include "DesktopProbe.h"
#include "PasteTarget.h"
#include "ScopedSettings.h"
#include "TestWait.h"

#include "Platform/CarbonKeyMap.h"
#include "Platform/HotkeyRegistrar.h"
#include "Services/ShortcutRegistrations.h"
#include "UI/Preferences/KeyRecorderView.h"
#include "Utilities/Settings.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QLineEdit>
#include <QProcess>
#include <QTest>

#include <gtest/gtest.h>

#include <map>

#include <xcb/xcb.h>

namespace {
using Binding = KeyRecorderView::Binding;

// ASSERT inside a void helper returns only from the helper: a failing xdotool run marks the test
// failed, but the caller carries on.
void xdotool(const QStringList& args)
{
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), args), 0) << args.join(' ').toStdString();
}

// Counts the presses and releases of one key that reach this process's X connection, before any
// filter installed earlier sees them.
class KeyEventCounter final : public QAbstractNativeEventFilter {
public:
    explicit KeyEventCounter(quint8 keycode)
        : m_keycode(keycode)
    {
        // Installed on construction and removed on destruction, so counting covers exactly the
        // lifetime of the local counter in each test.
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    ~KeyEventCounter() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        // Only XCB events are looked at; any other native event type passes on untouched.
        if (eventType != "xcb_generic_event_t")
            return false;
        // response_type is read before the event is known to be a key event; detail is read only
        // once the type shows it is a press or release, where it holds the keycode.
        const auto* event = static_cast<xcb_key_press_event_t*>(message);
        // The high bit of response_type marks an event sent by another client through SendEvent;
        // clearing it counts such key events as well.
        const quint8 type = event->response_type & ~0x80;
        if ((type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) && event->detail == m_keycode)
            ++(type == XCB_KEY_PRESS ? presses : releases);
        // Always false, so every event goes on to Qt and the registrar as if the filter were
        // absent.
        return false;
    }

    // Changed only while events are processed, so they move only while a test waits or spins.
    int presses = 0;
    int releases = 0;

private:
    quint8 m_keycode;
};
} // namespace

// Presses each default shortcut with xdotool and expects the handlers in that order, then checks a
// press delivered by name, a press under Caps Lock, and re-registration after the history shortcut
// changes.
TEST(HotkeyDesktop, PressedShortcutsReachTheirHandlersAndReRegistrationMovesThem)
{
    ScopedSettings scoped; // the default shortcuts, free under the window manager's stock bindings
    ShortcutRegistrations shortcuts;
    std::vector<QString> pressed;
    shortcuts.onVoice = [&] { pressed.push_back("voice"); };
    shortcuts.onStopAndPaste = [&] { pressed.push_back("stop-and-paste"); };
    shortcuts.onToggleHistory = [&] { pressed.push_back("history"); };
    shortcuts.registerAll();
    // Each handle must exist, or the key presses below would have nothing to reach.
    ASSERT_TRUE(shortcuts.voiceHotKey && shortcuts.voiceStopPasteHotKey && shortcuts.historyHotkeyManager.hotKey);

    const QString voice = DesktopProbe::shortcutKeys(Binding::voice);
    const QString history = DesktopProbe::shortcutKeys(Binding::history);
    xdotool({ "key", voice });
    // Waiting after the first press keeps voice ahead of the next two in the vector.
    ASSERT_TRUE(TestWait::until([&] { return pressed.size() == 1; }));
    xdotool({ "key", DesktopProbe::shortcutKeys(Binding::voicePaste) });
    xdotool({ "key", history });
    ASSERT_TRUE(TestWait::until([&] { return pressed.size() == 3; }));
    EXPECT_EQ(pressed, (std::vector<QString> { "voice", "stop-and-paste", "history" }));

    // A key the desktop holds itself runs the shortcut's command, which delivers the press by name.
    EXPECT_TRUE(HotkeyRegistrar::shared().deliverPress(QStringLiteral("stop-and-paste")));
    // The check comes right after deliverPress with no waiting, so the handler has run by the time
    // it returns; the entry is popped to keep the count at three for the Caps Lock step.
    EXPECT_EQ(pressed.back(), "stop-and-paste");
    pressed.pop_back();

    // Caps Lock on: the combination still fires.
    xdotool({ "key", "Caps_Lock" });
    // Caps Lock is turned off again after the press so that later tests start without it; the wait
    // follows both toggles.
    xdotool({ "key", voice });
    xdotool({ "key", "Caps_Lock" });
    ASSERT_TRUE(TestWait::until([&] { return pressed.size() == 4; }));

    // New history shortcut Control-B: Super-Shift-V goes inert at once.
    Settings::shared().setHotkeyKeyCode(11);
    // 0x40000 is the Control bit of the stored modifiers, as the Ctrl+ prefix that describe gives
    // for it further down shows.
    Settings::shared().setHotkeyModifiers(0x40000);
    // registerAll runs again on the same object, replacing the earlier registrations.
    shortcuts.registerAll();
    xdotool({ "key", history });
    xdotool({ "key", "ctrl+b" });
    // Either press could bring the count to five; the 200 ms spin gives a late event time to add a
    // sixth, so exactly five ending in history means only Control-B fired.
    ASSERT_TRUE(TestWait::until([&] { return pressed.size() == 5; }));
    TestWait::spin(200);
    EXPECT_EQ(pressed.size(), 5u);
    EXPECT_EQ(pressed.back(), "history");
}

// A text field of ours keeps the focus while each shortcut is pressed six times; every press must
// reach its handler within 3 s, and no key may type into the field.
TEST(HotkeyDesktop, EveryPressActsWhileOurOwnWindowHasTheFocus)
{
    ScopedSettings scoped; // the default shortcuts
    ShortcutRegistrations shortcuts;
    std::map<QString, int> pressed;
    shortcuts.onVoice = [&] { ++pressed["voice"]; };
    shortcuts.onStopAndPaste = [&] { ++pressed["stop-and-paste"]; };
    shortcuts.onToggleHistory = [&] { ++pressed["history"]; };
    shortcuts.registerAll();

    QLineEdit window; // a window of ours that takes the keyboard, as the history panel does
    window.resize(300, 40);
    window.show();
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // activateWindow is asked again on every poll, since the window manager may not give the focus
    // on the first request.
    ASSERT_TRUE(TestWait::until([&] {
        window.activateWindow();
        return window.hasFocus() && window.isActiveWindow();
    }));

    const std::pair<Binding, const char*> shortcutsByKeys[] = {
        { Binding::voice, "voice" }, { Binding::voicePaste, "stop-and-paste" }, { Binding::history, "history" } };
    for (const auto& [binding, name] : shortcutsByKeys) {
        const QString keys = DesktopProbe::shortcutKeys(binding);
        // Each press is waited for before the next, so a press swallowed while our window is
        // active shows as a count one short.
        for (int press = 1; press <= 6; ++press) {
            xdotool({ "key", keys });
            ASSERT_TRUE(TestWait::until([&] { return pressed[name] == press; }, 3000))
                << keys.toStdString() << ": press " << press << " did nothing";
        }
    }
    EXPECT_EQ(window.text(), QString()) << "the shortcut's keys also reached the window";
}

// PrintTo makes gtest name a failing parameter by its shortcut instead of dumping its bytes.
struct HeldShortcutCase {
    Binding binding;
    const char* name;
    friend void PrintTo(const HeldShortcutCase& c, std::ostream* os) { *os << c.name; }
};

class HeldShortcut : public testing::TestWithParam<HeldShortcutCase> { };

// Under the server's auto-repeat a held key sends a release and a press again, 25 times a second.
TEST_P(HeldShortcut, HeldDownUnderAutoRepeatActsOnceAndThePressAfterItActsAgain)
{
    ScopedSettings scoped; // the default shortcuts
    // Without the server's auto-repeat, a held key would send a single press and the test would
    // prove nothing.
    ASSERT_TRUE(DesktopProbe::stockAutoRepeat()) << "the X server's auto-repeat could not be turned on";
    ShortcutRegistrations shortcuts;
    std::map<QString, int> pressed;
    shortcuts.onVoice = [&] { ++pressed["voice"]; };
    shortcuts.onStopAndPaste = [&] { ++pressed["stop-and-paste"]; };
    shortcuts.onToggleHistory = [&] { ++pressed["history"]; };
    shortcuts.registerAll();
    ASSERT_TRUE(shortcuts.isLive(GetParam().binding));

    // The binding's stored key code is turned into the server's keycode, which the counter matches
    // against the detail of raw events.
    const auto keycode = CarbonKeyMap::xKeycode(quint32(KeyRecorderView::storedKeyCode(GetParam().binding)));
    ASSERT_TRUE(keycode);
    const KeyEventCounter seen(*keycode);
    const QString keys = DesktopProbe::shortcutKeys(GetParam().binding);
    const QString name = QString::fromLatin1(GetParam().name);
    // Held about 2.5 s: the press and some 45 repeats.
    ASSERT_TRUE(DesktopProbe::holdKeys(keys, [&] { return seen.presses >= 45; }))
        << "the server did not repeat the held key: " << seen.presses << " presses";
    // Releases equal presses only once the key is up and every repeat has been handled, which
    // marks the end of the hold.
    ASSERT_TRUE(TestWait::until([&] { return seen.releases == seen.presses; }, 60000)) << "the key was not let go";
    // The whole hold, with its 45 or more presses, must act exactly once.
    EXPECT_EQ(pressed[name], 1) << keys.toStdString() << " held with " << seen.presses << " presses";

    // A fresh tap after the hold must act again; the wait compares against the press count taken
    // before it to know the tap has arrived.
    const int heldPresses = seen.presses;
    xdotool({ "key", keys });
    ASSERT_TRUE(TestWait::until([&] { return seen.presses > heldPresses && seen.releases == seen.presses; }, 60000));
    EXPECT_EQ(pressed[name], 2) << "the press after the held one";
    // pressed[name] has already inserted the tested name, so any second entry is another shortcut
    // that acted.
    EXPECT_EQ(pressed.size(), 1u) << "another shortcut acted";
}

// A hand that lets go of the modifiers before the key: the server goes on repeating the key alone,
// which no longer matches the grab. Those repeats reach neither a window of ours that has the
// focus (the history panel's search field) nor another client's.
TEST_P(HeldShortcut, HeldDownWithItsModifiersLetGoFirstItsRepeatsReachNoWindow)
{
    ScopedSettings scoped; // the default shortcuts
    ASSERT_TRUE(DesktopProbe::stockAutoRepeat()) << "the X server's auto-repeat could not be turned on";
    ShortcutRegistrations shortcuts;
    int pressed = 0;
    // One counter for all three shortcuts, so a repeat matching any of them would show as an extra
    // count.
    shortcuts.onVoice = shortcuts.onStopAndPaste = shortcuts.onToggleHistory = [&] { ++pressed; };
    shortcuts.registerAll();
    ASSERT_TRUE(shortcuts.isLive(GetParam().binding));
    const auto keycode = CarbonKeyMap::xKeycode(quint32(KeyRecorderView::storedKeyCode(GetParam().binding)));
    ASSERT_TRUE(keycode);
    // The keys are an xdotool chord such as ctrl+alt+space; the last part is the key and the rest
    // its modifiers, of which this test needs at least one.
    QStringList modifiers = DesktopProbe::shortcutKeys(GetParam().binding).split('+');
    const QString key = modifiers.takeLast();
    ASSERT_FALSE(modifiers.isEmpty());

    // The same hold runs first with our own field focused, then with another client's window
    // focused, each time with a fresh counter.
    for (const bool ours : { true, false }) {
        SCOPED_TRACE(ours ? "a window of ours has the focus" : "another client's window has the focus");
        std::optional<PasteTarget> target;
        QLineEdit field;
        if (ours) {
            field.resize(300, 40);
            field.show();
            ASSERT_TRUE(QTest::qWaitForWindowExposed(&field));
            ASSERT_TRUE(TestWait::until([&] {
                field.activateWindow();
                return field.hasFocus() && field.isActiveWindow();
            }));
        } else {
            target.emplace();
            // READY in the output of the separate paste target shows it is up; PASTED in its
            // output is what the check below treats as the repeats having reached it.
            ASSERT_TRUE(target->printed("READY")) << target->output.constData();
        }
        const int before = pressed;
        const KeyEventCounter seen(*keycode);
        // The key goes down with its modifiers and repeats 20 times. The modifiers are let go
        // while it goes on repeating alone for 20 more, and only then is the key released.
        xdotool({ "keydown", modifiers.join('+') + '+' + key });
        const bool repeated = TestWait::until([&] { return seen.presses >= 20; });
        xdotool({ "keyup", modifiers.join('+') });
        const int whileHeld = seen.presses;
        const bool repeatedAlone = TestWait::until([&] { return seen.presses >= whileHeld + 20; });
        xdotool({ "keyup", key });
        EXPECT_TRUE(repeated && repeatedAlone) << "the server did not repeat the key: " << seen.presses << " presses";
        EXPECT_TRUE(TestWait::until([&] { return seen.releases == seen.presses; })) << "the key was not let go";
        TestWait::spin(200);
        // The first chord acts once; the 200 ms spin gives any action caused by the repeats time
        // to show.
        EXPECT_EQ(pressed, before + 1);
        if (ours)
            EXPECT_EQ(field.text(), QString()) << "the repeats reached our window";
        else
            EXPECT_FALSE(target->readAll().contains("PASTED")) << target->output.constData();
    }
}

// The generator gives each parameter a readable name that is also a valid test-name identifier.
INSTANTIATE_TEST_SUITE_P(HotkeyDesktop, HeldShortcut,
    testing::Values(HeldShortcutCase { Binding::voice, "voice" }, HeldShortcutCase { Binding::voicePaste, "stop-and-paste" },
        HeldShortcutCase { Binding::history, "history" }),
    [](const testing::TestParamInfo<HeldShortcutCase>& info) {
        return std::string(info.param.binding == Binding::voice ? "Voice"
                : info.param.binding == Binding::voicePaste      ? "StopAndPaste"
                                                                 : "History");
    });

TEST(HotkeyDesktop, CombinationHeldByAnotherClientIsNotRegistered)
{
    // A second X connection plays the other client; its grabs on the root window hold
    // Control+Alt+K before the registrar tries.
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other));
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    // Control+Alt+K (evdev keycode 45), all four lock variants.
    for (int lock : { 0, int(XCB_MOD_MASK_LOCK), int(XCB_MOD_MASK_2), int(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2) })
        xcb_grab_key(other, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | lock, 45, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    // Waiting for a reply makes sure the server has handled the grab requests sent before it, so
    // they are in force when the registrar asks.
    free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr)); // round trip

    HotkeyRegistrar& registrar = HotkeyRegistrar::shared();
    // key looks up the server's key for a stored code and gives nothing when no key has it, as for
    // 0x34 below.
    const auto key = registrar.key(0x28); // K
    ASSERT_TRUE(key);
    // Control+Alt+K is refused because the other connection holds it, while Control with command
    // on the same key is free and accepted.
    EXPECT_FALSE(registrar.registerHotkey(*key, HotkeyModifiers { .option = true, .control = true }));
    EXPECT_TRUE(registrar.registerHotkey(*key, HotkeyModifiers { .command = true, .control = true }));
    EXPECT_FALSE(registrar.key(0x34)); // no key has that code
    xcb_disconnect(other);
}

// Sets the server layout with setxkbmap and checks that describe names typing keys by what they
// type in the current layout, and other keys by fixed labels.
TEST(HotkeyDesktop, KeyCapsNameKeysByPositionInTheServerLayout)
{
    // Carbon codes of the ANSI letter and digit keys, in the order of the US characters below.
    const quint32 codes[] = { 0x00, 0x0B, 0x08, 0x02, 0x0E, 0x03, 0x05, 0x04, 0x22, 0x26, 0x28, 0x25, 0x2E, 0x2D,
        0x1F, 0x23, 0x0C, 0x0F, 0x01, 0x11, 0x20, 0x09, 0x0D, 0x07, 0x10, 0x06, 0x1D, 0x12, 0x13, 0x14, 0x15, 0x17,
        0x16, 0x1A, 0x1C, 0x19, 0x1B, 0x18, 0x21, 0x1E, 0x29, 0x27, 0x2B, 0x2F, 0x2C, 0x2A, 0x32 };
    // The i-th code must type the i-th character under the US layout; the size check below keeps
    // the two lists in step.
    const QString us = QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-=[];',./\\`");
    ASSERT_EQ(std::size(codes), size_t(us.size()));
    ASSERT_EQ(QProcess::execute(QStringLiteral("setxkbmap"), { "us" }), 0);
    QString rendered;
    for (quint32 code : codes)
        rendered += KeyRecorderView::describe(int(code), 0);
    EXPECT_EQ(rendered, us);
    // Keys that type nothing are named as their key caps label them.
    const std::pair<int, const char*> named[] = { { 0x60, "F5" }, { 0x69, "F13" }, { 0x45, "Num +" }, { 0x53, "Num 1" },
        { 0x74, "Page Up" }, { 0x79, "Page Down" }, { 0x72, "Insert" }, { 0x75, "Delete" }, { 0x7B, "Left" },
        { 0x4A, "Mute" } };
    for (const auto& [code, name] : named)
        EXPECT_EQ(KeyRecorderView::describe(code, 0x40000), QStringLiteral("Ctrl+") + QString::fromLatin1(name)) << name;

    ASSERT_EQ(QProcess::execute(QStringLiteral("setxkbmap"), { "de" }), 0);
    // The poll allows time for the layout change to reach the process. The German layout swaps Y
    // and Z: code 6, which types Z under US, now types Y, and 0x10 types Z, while 0x29, the US
    // semicolon key, types Ö.
    EXPECT_TRUE(TestWait::until([] { return KeyRecorderView::describe(6, 0) == QStringLiteral("Y"); }));
    EXPECT_EQ(KeyRecorderView::describe(0x10, 0), QStringLiteral("Z"));
    EXPECT_EQ(KeyRecorderView::describe(0x29, 0), QStringLiteral("Ö"));
    // Puts the US layout back for later tests; its result is not checked.
    QProcess::execute(QStringLiteral("setxkbmap"), { "us" });
}
