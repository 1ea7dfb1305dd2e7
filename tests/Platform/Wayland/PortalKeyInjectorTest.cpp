#include "FakeDesktopPortal.h"
#include "ManualClock.h"
#include "PlatformFakes.h"
#include "TestWait.h"

#include "Platform/Wayland/PortalKeyInjector.h"
#include "Utilities/KeyValueStore.h"

#include <gtest/gtest.h>

namespace {
using Key = FakeDesktopPortal::Key;
using Keystroke = KeyInjector::Keystroke;
const std::vector<Key> kCtrlV = { { 29, 1 }, { 47, 1 }, { 47, 0 }, { 29, 0 } };
const std::vector<Key> kCtrlShiftV = { { 29, 1 }, { 42, 1 }, { 47, 1 }, { 47, 0 }, { 42, 0 }, { 29, 0 } };
std::vector<Key> tail(const std::vector<Key>& keys, size_t from) { return std::vector<Key>(keys.begin() + from, keys.end()); }
} // namespace

// The first paste asks the desktop once and types when the user agreed; the session serves every
// later paste; the consent's restore token is kept with the settings for that desktop and offered
// by its next run, not by a run on another desktop.
TEST(PortalKeyInjector, OneConsentServesEveryPasteAndItsRestoreTokenIsKeptForTheNextRun)
{
    FakeDesktopPortal portal;
    ASSERT_TRUE(portal.isRunning()) << "no private bus";
    ASSERT_TRUE(PortalKeyInjector::available(portal.bus()));
    const auto settings = KeyValueStore::inMemory();
    const auto store = [&]() -> KeyValueStore& { return *settings; };
    {
        PortalKeyInjector injector(store, QStringLiteral("GNOME"), portal.bus());
        EXPECT_TRUE(injector.sendKeystroke(Keystroke::ctrlV));
        ASSERT_TRUE(TestWait::until([&] { return portal.record().keys.size() == 4; }, 30000)) << portal.record().calls.join(", ").toStdString();
        EXPECT_EQ(portal.record().keys, kCtrlV);
        EXPECT_TRUE(injector.sendKeystroke(Keystroke::ctrlShiftV));
        ASSERT_TRUE(TestWait::until([&] { return portal.record().keys.size() == 10; }, 30000));
        const auto record = portal.record();
        EXPECT_EQ(tail(record.keys, 4), kCtrlShiftV);
        EXPECT_EQ(record.remoteSessions, 1);
        EXPECT_EQ(record.starts, 1);
        ASSERT_EQ(record.selectOptions.size(), 1u);
        EXPECT_EQ(record.selectOptions[0].value("types").toUInt(), 1u) << "keyboard only";
        EXPECT_EQ(record.selectOptions[0].value("persist_mode").toUInt(), 2u);
        EXPECT_FALSE(record.selectOptions[0].contains("restore_token"));
        EXPECT_EQ(settings->string(PortalKeyInjector::restoreTokenKey(QStringLiteral("GNOME"))), QStringLiteral("restore-1"));
    }
    {
        PortalKeyInjector otherDesktop(store, QStringLiteral("KDE"), portal.bus());
        otherDesktop.sendKeystroke(Keystroke::ctrlV);
        ASSERT_TRUE(TestWait::until([&] { return portal.record().keys.size() == 14; }, 30000));
        EXPECT_FALSE(portal.record().selectOptions.back().contains("restore_token")) << "another desktop's token was offered";
    }
    // The token read back is offered only in the form the portal gives; each run keeps the newest.
    FakeDesktopPortal::Script script;
    script.restoreToken = QStringLiteral("restore-2");
    portal.setScript(script);
    PortalKeyInjector nextRun(store, QStringLiteral("GNOME"), portal.bus());
    nextRun.sendKeystroke(Keystroke::ctrlV);
    ASSERT_TRUE(TestWait::until([&] { return portal.record().keys.size() == 18; }, 30000));
    EXPECT_EQ(portal.record().selectOptions.back().value("restore_token").toString(), QStringLiteral("restore-1"));
    EXPECT_EQ(settings->string(PortalKeyInjector::restoreTokenKey(QStringLiteral("GNOME"))), QStringLiteral("restore-2"));
    settings->setString(PortalKeyInjector::restoreTokenKey(QStringLiteral("GNOME")), QStringLiteral("x\" -e 'rm -rf ~'"));
    PortalKeyInjector damaged(store, QStringLiteral("GNOME"), portal.bus());
    damaged.sendKeystroke(Keystroke::ctrlV);
    ASSERT_TRUE(TestWait::until([&] { return portal.record().keys.size() == 22; }, 30000));
    EXPECT_FALSE(portal.record().selectOptions.back().contains("restore_token"));
}

// A dialog the user cancels types nothing and is told in the program's words; the next paste asks
// again. A version 1 portal is asked for no persistence.
TEST(PortalKeyInjector, ACancelledConsentTypesNothingIsToldAndTheNextPasteAsksAgain)
{
    FakeDesktopPortal portal;
    ASSERT_TRUE(portal.isRunning()) << "no private bus";
    FakeDesktopPortal::Script script;
    script.remoteDesktopVersion = 1;
    script.startResponse = 1;
    portal.setScript(script);
    FakeNotifications notifications;
    const auto settings = KeyValueStore::inMemory();
    PortalKeyInjector injector([&]() -> KeyValueStore& { return *settings; }, QStringLiteral("GNOME"), portal.bus());
    injector.sendKeystroke(Keystroke::ctrlV);
    ASSERT_TRUE(TestWait::until([&] { return !notifications.posted.empty(); }, 30000));
    EXPECT_EQ(notifications.posted[0].title, QStringLiteral("Not pasted"));
    EXPECT_TRUE(notifications.posted[0].body.contains(QStringLiteral("not allowed to type"))) << notifications.posted[0].body.toStdString();
    EXPECT_TRUE(notifications.posted[0].body.contains(QStringLiteral("press Ctrl+V")));
    EXPECT_TRUE(portal.record().keys.empty());
    EXPECT_FALSE(portal.record().selectOptions[0].contains("persist_mode"));
    EXPECT_EQ(injector.state(), PortalKeyInjector::State::idle);

    script.startResponse = 0;
    portal.setScript(script);
    injector.sendKeystroke(Keystroke::ctrlV);
    ASSERT_TRUE(TestWait::until([&] { return portal.record().keys.size() == 4; }, 30000));
    EXPECT_EQ(portal.record().remoteSessions, 2);
    EXPECT_EQ(notifications.posted.size(), 1u);
    EXPECT_FALSE(settings->contains(PortalKeyInjector::restoreTokenKey(QStringLiteral("GNOME"))));
}

// The desktop ends the session, telling it or not (its portal restarted): the next paste opens a
// new session and is typed through it, untold; the consent is asked again, nothing is told.
TEST(PortalKeyInjector, ASessionTheDesktopEndedIsReplacedAndThePasteGoesThroughTheNewOne)
{
    FakeDesktopPortal portal;
    ASSERT_TRUE(portal.isRunning()) << "no private bus";
    FakeNotifications notifications;
    const auto settings = KeyValueStore::inMemory();
    PortalKeyInjector injector([&]() -> KeyValueStore& { return *settings; }, QStringLiteral("GNOME"), portal.bus());
    injector.sendKeystroke(Keystroke::ctrlV);
    ASSERT_TRUE(TestWait::until([&] { return portal.record().keys.size() == 4; }, 30000));

    portal.endRemoteSession(true);
    ASSERT_TRUE(TestWait::until([&] { return injector.state() == PortalKeyInjector::State::idle; }, 30000));
    injector.sendKeystroke(Keystroke::ctrlV);
    ASSERT_TRUE(TestWait::until([&] { return portal.record().keys.size() == 8; }, 30000));
    EXPECT_EQ(portal.record().remoteSessions, 2);

    portal.endRemoteSession(false);
    EXPECT_EQ(injector.state(), PortalKeyInjector::State::started);
    injector.sendKeystroke(Keystroke::ctrlShiftV);
    ASSERT_TRUE(TestWait::until([&] { return portal.record().keys.size() == 14; }, 30000))
        << portal.record().calls.join(", ").toStdString();
    const auto record = portal.record();
    EXPECT_EQ(tail(record.keys, 8), kCtrlShiftV);
    EXPECT_EQ(record.remoteSessions, 3);
    EXPECT_EQ(record.starts, 3);
    EXPECT_GE(record.refusedKeys, 1);
    EXPECT_TRUE(notifications.posted.empty()) << notifications.posted[0].body.toStdString();
}

// Where KWin tells the class of the native window in front, the keystroke goes by it: a terminal
// gets Ctrl+Shift+V whatever the paste asked, an editor Ctrl+V; an X11 window in front gets the
// keystroke asked for through XTest.
TEST(PortalKeyInjector, TheNativeWindowsClassChoosesTheKeystroke)
{
    FakeDesktopPortal portal;
    ASSERT_TRUE(portal.isRunning()) << "no private bus";
    const auto settings = KeyValueStore::inMemory();
    PortalKeyInjector injector([&]() -> KeyValueStore& { return *settings; }, QStringLiteral("KDE"), portal.bus());
    QString active = QStringLiteral("org.kde.konsole");
    bool x11InFront = false;
    FakeKeyInjector x11;
    injector.setNativeWindowClass([&] { return active; });
    injector.setX11Injector(&x11, [&] { return x11InFront; });

    injector.sendKeystroke(Keystroke::ctrlV);
    ASSERT_TRUE(TestWait::until([&] { return portal.record().keys.size() == 6; }, 30000));
    EXPECT_EQ(portal.record().keys, kCtrlShiftV);
    active = QStringLiteral("org.kde.kwrite");
    injector.sendKeystroke(Keystroke::ctrlShiftV);
    ASSERT_TRUE(TestWait::until([&] { return portal.record().keys.size() == 10; }, 30000));
    EXPECT_EQ(tail(portal.record().keys, 6), kCtrlV);

    x11InFront = true;
    active = QStringLiteral("xterm");
    injector.sendKeystroke(Keystroke::shiftInsert);
    EXPECT_EQ(x11.sent, std::vector<Keystroke> { Keystroke::shiftInsert });
    EXPECT_EQ(portal.record().keys.size(), 10u);
}

// A busy desktop answers each key late: every key of a chord goes only once the one before it
// was answered (a portal may take keys sent together in another order); chords asked for
// meanwhile follow in order.
TEST(PortalKeyInjector, EachKeyWaitsForTheDesktopsAnswerToTheOneBefore)
{
    FakeDesktopPortal portal;
    ASSERT_TRUE(portal.isRunning()) << "no private bus";
    FakeDesktopPortal::Script script;
    script.keyAnswerDelayMs = 200;
    portal.setScript(script);
    const auto settings = KeyValueStore::inMemory();
    PortalKeyInjector injector([&]() -> KeyValueStore& { return *settings; }, QStringLiteral("GNOME"), portal.bus());
    injector.sendKeystroke(Keystroke::ctrlV);
    ASSERT_TRUE(TestWait::until([&] { return portal.record().keys.size() == 1; }, 30000));
    injector.sendKeystroke(Keystroke::ctrlShiftV);
    ASSERT_TRUE(TestWait::until([&] { return portal.record().keys.size() == 10; }, 30000))
        << portal.record().calls.join(", ").toStdString();
    const auto record = portal.record();
    std::vector<Key> both = kCtrlV;
    both.insert(both.end(), kCtrlShiftV.begin(), kCtrlShiftV.end());
    EXPECT_EQ(record.keys, both);
    EXPECT_EQ(record.unansweredAtKey, std::vector<int>(10, 0));
}

// Where the desktop runs a command for the shortcut and tells no release, the keystroke waits for
// the keys the X server has down to be up and then for the keyboard to be quiet past the repeat
// delay: a held shortcut, whose command runs again at each repeat, pastes once, after the last.
TEST(PortalKeyInjector, WithoutAReleaseToldTheKeystrokeWaitsUntilTheKeyboardIsQuietPastTheRepeatDelay)
{
    ManualClock clock;
    FakeKeyInjector x11;
    const auto settings = KeyValueStore::inMemory();
    PortalKeyInjector injector([&]() -> KeyValueStore& { return *settings; }, QStringLiteral("GNOME"), QDBusConnection(QStringLiteral("none")), clock);
    injector.setX11Injector(&x11, [] { return false; });
    injector.setRepeatDelay([] { return 500; });
    const double quiet = (500 + PortalKeyInjector::quietMarginMs) / 1000.0;

    // No shortcut told: only the X server's keys.
    bool done = false;
    x11.keysHeld = true;
    injector.afterKeysReleased(10000, [&] { done = true; });
    EXPECT_FALSE(done);
    x11.release();
    EXPECT_TRUE(done);

    // Held: pressed, then repeating every 30 ms from half a second on, for 1.5 s.
    done = false;
    x11.keysHeld = true;
    injector.shortcutDelivered();
    injector.afterKeysReleased(10000, [&] { done = true; });
    clock.advance(0.2);
    x11.release(); // the modifiers the X server saw are up; the shortcut's key is not
    clock.advance(0.3);
    for (int repeat = 0; repeat < 33; ++repeat) {
        injector.shortcutDelivered();
        clock.advance(0.03);
        ASSERT_FALSE(done) << "sent while the shortcut repeats, at repeat " << repeat;
    }
    clock.advance(quiet - 0.03 - 0.01);
    EXPECT_FALSE(done);
    clock.advance(0.02);
    EXPECT_TRUE(done);

    // A shortcut that keeps repeating does not hold the keystroke past the time-out.
    done = false;
    injector.afterKeysReleased(1000, [&] { done = true; });
    for (int repeat = 0; repeat < 40 && !done; ++repeat) {
        injector.shortcutDelivered();
        clock.advance(0.03);
    }
    EXPECT_TRUE(done);
}
