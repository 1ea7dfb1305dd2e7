/*
 * Drives the portal-backed shortcut registrar against a fake desktop portal on a private bus. A
 * fake keyboard layout names the key codes, and a fake hotkey registrar serves as the fallback.
 * Each test opens a registrar, which must succeed before any named hotkey is registered. It then
 * registers hotkeys and has the fake send Activated or Deactivated, or answer the bind as
 * scripted. The assertions read the fake's record of calls, bound and held shortcuts, sessions and
 * requests. They usually do so after TestWait::until has run the event loop, since the registrar's
 * bus traffic arrives asynchronously.
 */
#include "FakeDesktopPortal.h"
#include "PlatformFakes.h"
#include "TestWait.h"

#include "Foundation/NotificationCenter.h"
#include "Platform/Wayland/PortalShortcutRegistrar.h"

#include <gtest/gtest.h>

namespace {
// Key codes that the fixture's layout maps to the keysym names space and v; the last part of a
// trigger such as CTRL+ALT+space comes from that table, not from the raw number.
constexpr quint32 kSpace = 49;
constexpr quint32 kV = 9;

// Each test builds its own fixture, so every test starts with a fresh portal whose record is empty
// and a fresh fallback registrar whose registration count is zero.
struct Fixture {
    Fixture()
    {
        // Only these two codes have names here, which covers every key the tests below register.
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
    // Without a private session bus the fake portal cannot run and nothing after this can work, so
    // the assertion stops the test here.
    ASSERT_TRUE(f.portal.isRunning()) << "no private bus";
    FakeDesktopPortal::Script script;
    // This makes the fake refuse sessions to a caller that has not registered, so open succeeding
    // shows Register came first; the index comparison below checks the same from the call log.
    script.registryRequired = true;
    f.portal.setScript(script);
    PortalShortcutRegistrar registrar(f.keys, QStringLiteral("com.example.Brinvo"), f.portal.bus());
    // On failure the message lists every call the fake saw, showing where the exchange stopped.
    ASSERT_TRUE(registrar.open(30000)) << f.portal.record().calls.join(", ").toStdString();
    EXPECT_EQ(f.portal.record().registered, QStringList { "com.example.Brinvo" });
    const QStringList calls = f.portal.record().calls;
    EXPECT_LT(calls.indexOf("org.freedesktop.host.portal.Registry.Register"),
        calls.indexOf("org.freedesktop.portal.GlobalShortcuts.CreateSession"));

    // The expected triggers below show option written as ALT and command as LOGO, with SHIFT
    // placed before LOGO, e.g. command+shift on v gives SHIFT+LOGO+v.
    HotkeyModifiers ctrlAlt, ctrlAltShift, superShift;
    ctrlAlt.control = ctrlAlt.option = true;
    ctrlAltShift = ctrlAlt;
    ctrlAltShift.shift = true;
    superShift.command = superShift.shift = true;
    int voice = 0, paste = 0;
    // Each call returns a handle that keeps its shortcut registered while it lives; resetting the
    // handle further down withdraws it.
    auto voiceKey = registrar.registerNamedHotkey(QLatin1String(HotkeyName::voice), { kSpace }, ctrlAlt);
    auto pasteKey = registrar.registerNamedHotkey(QLatin1String(HotkeyName::voicePaste), { kSpace }, ctrlAltShift);
    auto historyKey = registrar.registerNamedHotkey(QLatin1String(HotkeyName::history), { kV }, superShift);
    ASSERT_TRUE(voiceKey && pasteKey && historyKey);
    voiceKey->setKeyDownHandler([&] { ++voice; });
    pasteKey->setKeyDownHandler([&] { ++paste; });
    // The three shortcuts are bound asynchronously and together, in a single BindShortcuts call,
    // so the test waits for all three entries before reading them.
    ASSERT_TRUE(TestWait::until([&] { return f.portal.record().bound.size() == 3; }, 30000));
    const auto bound = f.portal.record().bound;
    // The entries come in registration order, with voice first and stop-and-paste second.
    EXPECT_EQ(bound[0].id, "voice");
    EXPECT_EQ(bound[0].preferredTrigger, "CTRL+ALT+space");
    EXPECT_EQ(bound[1].id, "stop-and-paste");
    EXPECT_EQ(bound[1].preferredTrigger, "CTRL+ALT+SHIFT+space");
    EXPECT_EQ(bound[2].preferredTrigger, "SHIFT+LOGO+v");
    // The history entry is checked for its trigger and for carrying a description, not for its id.
    EXPECT_FALSE(bound[2].description.isEmpty());
    EXPECT_EQ(f.portal.record().calls.count("org.freedesktop.portal.GlobalShortcuts.BindShortcuts"), 1);
    EXPECT_EQ(registrar.scope(), HotkeyScope::everywhere);

    // Only the stop-and-paste handler may run; the voice count stays at zero, checked after the
    // release.
    f.portal.activate(QStringLiteral("stop-and-paste"));
    ASSERT_TRUE(TestWait::until([&] { return paste == 1; }, 30000));
    bool released = false;
    // whenReleased is asked while the shortcut is still held, so its callback must wait for
    // Deactivated; the 50 ms spin gives an early callback the chance to run before the check.
    registrar.whenReleased(60000, [&] { released = true; });
    TestWait::spin(50);
    EXPECT_FALSE(released) << "released while the shortcut is held";
    f.portal.deactivate(QStringLiteral("stop-and-paste"));
    EXPECT_TRUE(TestWait::until([&] { return released; }, 30000));
    EXPECT_EQ(voice, 0);

    // A withdrawn shortcut fires nothing, and is not bound again (a bind may ask the user).
    voiceKey.reset();
    // Signals for the withdrawn id find no handler; the stop-and-paste press after them acts as a
    // marker, because signals from one sender arrive in order and paste reaching 2 means the voice
    // signals were handled first.
    f.portal.activate(QStringLiteral("voice"));
    f.portal.deactivate(QStringLiteral("voice"));
    f.portal.activate(QStringLiteral("stop-and-paste"));
    ASSERT_TRUE(TestWait::until([&] { return paste == 2; }, 30000));
    EXPECT_EQ(voice, 0);
    EXPECT_EQ(f.portal.record().calls.count("org.freedesktop.portal.GlobalShortcuts.BindShortcuts"), 1);
}

// Every Activated is a press, whether the desktop sends Deactivated or not (GNOME 48 sends none);
// a desktop that sends none has no release to wait for.
TEST(PortalShortcutRegistrar, EveryActivatedIsAPressWithOrWithoutDeactivated)
{
    struct Case {
        const char* name;
        bool deactivated;
    };
    // Both cases run the same steps in a fresh fixture, the portal either following each Activated
    // with Deactivated or never sending one.
    for (const Case& c : { Case { "with Deactivated", true }, Case { "without Deactivated", false } }) {
        SCOPED_TRACE(c.name);
        Fixture f;
        ASSERT_TRUE(f.portal.isRunning()) << "no private bus";
        PortalShortcutRegistrar registrar(f.keys, QStringLiteral("com.example.Brinvo"), f.portal.bus());
        ASSERT_TRUE(registrar.open(30000));
        int voice = 0, history = 0;
        auto voiceKey = registrar.registerNamedHotkey(QLatin1String(HotkeyName::voice), { kSpace }, { .option = true });
        auto historyKey = registrar.registerNamedHotkey(QLatin1String(HotkeyName::history), { kV }, { .command = true });
        ASSERT_TRUE(voiceKey && historyKey);
        voiceKey->setKeyDownHandler([&] { ++voice; });
        historyKey->setKeyDownHandler([&] { ++history; });
        // Four rounds each activate both ids, and after round n both counters must equal n, so a
        // press lost for want of a Deactivated shows as a counter stuck at an earlier round.
        for (int press = 1; press <= 4; ++press) {
            for (const char* id : { "voice", "history" }) {
                f.portal.activate(QLatin1String(id));
                if (c.deactivated)
                    f.portal.deactivate(QLatin1String(id));
            }
            ASSERT_TRUE(TestWait::until([&] { return voice == press && history == press; }, 30000))
                << "press " << press << ": voice " << voice << ", history " << history;
        }
        bool released = false;
        // The 600 000 ms limit is far beyond the 30 s wait, so released turning true means nothing
        // was left to wait for, not that the limit ran out.
        registrar.whenReleased(600000, [&] { released = true; });
        EXPECT_TRUE(TestWait::until([&] { return released; }, 30000));
    }
}

// Where the desktop is known to send no Deactivated, the first press has no release to wait for;
// a Deactivated that comes all the same is waited for from then on.
TEST(PortalShortcutRegistrar, WithoutAReleaseExpectedTheFirstPressIsNotWaitedFor)
{
    Fixture f;
    ASSERT_TRUE(f.portal.isRunning()) << "no private bus";
    PortalShortcutRegistrar registrar(f.keys, QStringLiteral("com.example.Brinvo"), f.portal.bus());
    // Called before open here, telling the registrar that no Deactivated is to be expected.
    registrar.setReleaseExpected(false);
    ASSERT_TRUE(registrar.open(30000));
    int voice = 0;
    auto voiceKey = registrar.registerNamedHotkey(QLatin1String(HotkeyName::voice), { kSpace }, { .control = true });
    ASSERT_TRUE(voiceKey);
    voiceKey->setKeyDownHandler([&] { ++voice; });
    // Presses once, waits for the handler, then asks for the release and returns released with no
    // event processing in between; true means whenReleased called back at once instead of waiting.
    const auto releasedAfterPress = [&](int press) {
        f.portal.activate(QStringLiteral("voice"));
        EXPECT_TRUE(TestWait::until([&] { return voice == press; }, 30000));
        bool released = false;
        registrar.whenReleased(600000, [&] { released = true; });
        return released;
    };
    // No Deactivated has been seen and none is expected, so the first press has nothing to wait
    // for.
    EXPECT_TRUE(releasedAfterPress(1));
    // This Deactivated arrives with nothing waiting; from here on the registrar has seen the
    // desktop send releases.
    f.portal.deactivate(QStringLiteral("voice"));
    f.portal.activate(QStringLiteral("voice"));
    ASSERT_TRUE(TestWait::until([&] { return voice == 2; }, 30000));
    f.portal.deactivate(QStringLiteral("voice"));
    // Press 3 gets no Deactivated before whenReleased is asked, so released is still false when
    // read.
    EXPECT_FALSE(releasedAfterPress(3)) << "a desktop that sent Deactivated is not waited for";
}

// The shortcuts are bound once a run, however often they register again, and not at all in a run
// whose desktop lists them as bound; the session is closed at quit.
TEST(PortalShortcutRegistrar, BindsOnceAndNotAgainWhereTheDesktopHoldsTheShortcuts)
{
    Fixture f;
    ASSERT_TRUE(f.portal.isRunning()) << "no private bus";
    const QString bindCall = QStringLiteral("org.freedesktop.portal.GlobalShortcuts.BindShortcuts");
    // All three names go on the same key with Control, since this test checks only how often they
    // are bound; the vector of handles keeps them registered until it is cleared.
    const auto registerThree = [&](PortalShortcutRegistrar& registrar) {
        std::vector<HotkeyRegistrationPtr> keys;
        for (const char* name : { HotkeyName::voice, HotkeyName::voicePaste, HotkeyName::history })
            keys.push_back(registrar.registerNamedHotkey(QLatin1String(name), { kSpace }, { .control = true }));
        return keys;
    };
    {
        PortalShortcutRegistrar first(f.keys, QStringLiteral("com.example.Brinvo"), f.portal.bus());
        ASSERT_TRUE(first.open(30000));
        auto keys = registerThree(first);
        // held lists the shortcuts the fake desktop holds for the session; three entries mean the
        // one bind has been answered.
        ASSERT_TRUE(TestWait::until([&] { return f.portal.record().held.size() == 3; }, 30000));
        // Three rounds of dropping every handle and registering again, each followed by a 20 ms
        // spin so that any bind they sent would reach the portal before the count below.
        for (int again = 0; again < 3; ++again) {
            keys.clear();
            keys = registerThree(first);
            TestWait::spin(20);
        }
        EXPECT_EQ(f.portal.record().calls.count(bindCall), 1);
        // While the bind stands, the description shown to the user names the desktop's service as
        // the holder of the keys.
        EXPECT_TRUE(first.mechanismDescription().startsWith(QLatin1String("Held by the desktop's global shortcuts service")));
        const QString session = f.portal.record().shortcutSession;
        // close ends the session, and the fake records exactly that one session as closed.
        first.close();
        EXPECT_EQ(f.portal.record().closedSessions, QStringList { session });
    }
    // A second registrar on the same fake portal, whose held list still has the three shortcuts;
    // activating voice reaches the handler while the bind count stays at one.
    PortalShortcutRegistrar second(f.keys, QStringLiteral("com.example.Brinvo"), f.portal.bus());
    ASSERT_TRUE(second.open(30000));
    int voice = 0;
    auto keys = registerThree(second);
    keys[0]->setKeyDownHandler([&] { ++voice; });
    f.portal.activate(QStringLiteral("voice"));
    ASSERT_TRUE(TestWait::until([&] { return voice == 1; }, 30000));
    EXPECT_EQ(f.portal.record().calls.count(bindCall), 1) << "bound again in a run whose desktop held them";
}

// A bind the desktop refuses (the user cancelled its dialog, or it failed) is told as such, the
// refusal is handed on, and the shortcuts go to the fallback.
TEST(PortalShortcutRegistrar, ARefusedBindHandsTheShortcutsToTheFallback)
{
    // Each refusal code is paired with the fragment of wording the description must contain for
    // it.
    for (const auto& [code, told] : { std::pair(2u, "did not take the shortcuts (code 2)"), std::pair(1u, "You did not let") }) {
        SCOPED_TRACE(code);
        Fixture f;
        ASSERT_TRUE(f.portal.isRunning()) << "no private bus";
        FakeDesktopPortal::Script script;
        script.bindResponse = code;
        f.portal.setScript(script);
        // The fallback's own description is set so the test can check the registrar's description
        // ends with it after the refusal.
        f.keys.mechanism = QStringLiteral("Work only while an X11 window is in front.");
        PortalShortcutRegistrar registrar(f.keys, QStringLiteral("com.example.Brinvo"), f.portal.bus());
        ASSERT_TRUE(registrar.open(30000));
        std::vector<uint> refused;
        registrar.setBindRefusedHandler([&](uint c) { refused.push_back(c); });
        int reregistrations = 0;
        // owner scopes the observer to this iteration; the counter tracks how often the change
        // notification is posted so the shortcuts are registered again on the fallback.
        QObject owner;
        NotificationCenter::shared().addObserver(QString::fromLatin1(NotificationName::tamblixHotkeyDidChange), &owner,
            [&](const QVariantMap&) { ++reregistrations; });
        auto voiceKey = registrar.registerNamedHotkey(QLatin1String(HotkeyName::voice), { kSpace }, { .control = true });
        ASSERT_TRUE(voiceKey);
        // bindFailed turns true once the portal's answer has been handled; the checks after it
        // rely on the notification and the refusal handler having run by then.
        ASSERT_TRUE(TestWait::until([&] { return registrar.bindFailed(); }, 30000));
        EXPECT_GE(reregistrations, 1) << "the shortcuts are not registered again";
        EXPECT_EQ(refused, std::vector<uint> { code });
        const QString text = registrar.mechanismDescription();
        EXPECT_FALSE(text.contains(QLatin1String("Held by the desktop"))) << text.toStdString();
        EXPECT_TRUE(text.contains(QLatin1String(told))) << text.toStdString();
        EXPECT_TRUE(text.endsWith(f.keys.mechanism)) << text.toStdString();

        // After the refusal a new registration goes straight to the fallback: its count rises by
        // exactly one, the key with Control is live there, and the portal sees no second bind.
        voiceKey.reset();
        const int before = f.keys.registrations;
        voiceKey = registrar.registerNamedHotkey(QLatin1String(HotkeyName::voice), { kSpace }, { .control = true });
        ASSERT_TRUE(voiceKey);
        EXPECT_EQ(f.keys.registrations, before + 1);
        EXPECT_TRUE(f.keys.isLive(kSpace, { .control = true }));
        EXPECT_EQ(f.portal.record().calls.count("org.freedesktop.portal.GlobalShortcuts.BindShortcuts"), 1);
    }
}

// A portal that advertises the interface but opens no session (no backend) is not used.
TEST(PortalShortcutRegistrar, APortalWithoutSessionsIsNotUsed)
{
    Fixture f;
    ASSERT_TRUE(f.portal.isRunning()) << "no private bus";
    FakeDesktopPortal::Script script;
    // The registry is absent yet required, so the fake can open no session and open must return
    // false.
    script.hasRegistry = false;
    script.registryRequired = true; // and so it refuses every session
    f.portal.setScript(script);
    PortalShortcutRegistrar registrar(f.keys, QStringLiteral("com.example.Brinvo"), f.portal.bus());
    EXPECT_FALSE(registrar.open(30000));
    // After open has failed, registerNamedHotkey gives an empty handle even for a key with no
    // modifiers.
    EXPECT_FALSE(registrar.registerNamedHotkey(QLatin1String(HotkeyName::voice), { kSpace }, {}));
}

// Quit while the desktop still asks the user to confirm the bind: the request (and so its dialog)
// is closed with the session.
TEST(PortalShortcutRegistrar, AtQuitABindStillAskedIsClosedWithTheSession)
{
    Fixture f;
    ASSERT_TRUE(f.portal.isRunning()) << "no private bus";
    FakeDesktopPortal::Script script;
    // The fake leaves the bind unanswered, keeping its request in pendingRequests.
    script.bindAnswered = false;
    f.portal.setScript(script);
    PortalShortcutRegistrar registrar(f.keys, QStringLiteral("com.example.Brinvo"), f.portal.bus());
    ASSERT_TRUE(registrar.open(30000));
    auto voiceKey = registrar.registerNamedHotkey(QLatin1String(HotkeyName::voice), { kSpace }, { .control = true });
    ASSERT_TRUE(TestWait::until([&] { return f.portal.record().pendingRequests.size() == 1; }, 30000));
    // While the request is unanswered, the description warns that the desktop may ask the user.
    EXPECT_TRUE(registrar.mechanismDescription().contains(QLatin1String("may ask you to confirm")));
    const QString session = f.portal.record().shortcutSession;
    registrar.close();
    // close must close every pending request as well as the session; the lists are compared in
    // order.
    EXPECT_EQ(f.portal.record().closedRequests, f.portal.record().pendingRequests);
    EXPECT_EQ(f.portal.record().closedSessions, QStringList { session });
}
