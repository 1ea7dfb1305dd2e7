#include "AccountServiceFixture.h"

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "ScriptedSecretStore.h"
#include "Services/Veskel/VeskelAccount.h"

#include <QJsonObject>

// The keyring notices on the test desktop's notification server (dunst).

namespace {

class KeyringNoticeDesktopTest : public AccountServiceTest { };

} // namespace

// A new sign-in whose save waits for the keyring (its first-creation or unlock window is open):
// the wait is said, as a quit now would lose the sign-in, and the notice goes once the save is in.
TEST_F(KeyringNoticeDesktopTest, ASaveThatWaitsForTheKeyringIsSaidUntilItIsIn)
{
    auto secrets = std::make_shared<ScriptedSecretStore>();
    ScopedSettings scoped(secrets);
    scoped.settings.setVeskelServerURLString(fake.rootURL().toString());
    VeskelAccount account(clock, [](const QUrl&) { return true; });
    fake.setDefault("GET", "/api/device/me", FakeAnswer::json(200, { { "email", "ada@example.com" } }));
    fake.enqueue("POST", "/api/device/start",
        FakeAnswer::json(200, { { "deviceCode", "c" }, { "verificationUrl", fake.rootURL().toString() + "/device" } }));
    fake.enqueue("POST", "/api/device/poll", FakeAnswer::json(200, { { "status", "approved" }, { "token", "tok-wait" } }));
    const int before = DesktopProbe::displayedNotifications();

    secrets->stopAnswering();
    account.signIn();
    ASSERT_TRUE(TestWait::until([&] { return account.state().kind == VeskelAccount::SignInState::Kind::waitingForApproval; }));
    clock.advance(3);
    ASSERT_TRUE(TestWait::until([&] { return account.isSignedIn(); }));
    EXPECT_TRUE(scoped.settings.isDeviceTokenSavePending());
    ASSERT_TRUE(TestWait::until([&] { return DesktopProbe::displayedNotifications() == before + 1; }, 10000))
        << "the wait for the keyring was not said";
    EXPECT_EQ(DesktopProbe::closedNotifications(VeskelAccount::keyringWaitTitle), 0);

    secrets->answerAgain(); // the keyring is created (or unlocked): the save goes in
    ASSERT_TRUE(TestWait::until([&] { return secrets->peek(Settings::deviceTokenKey).has_value(); }));
    EXPECT_TRUE(TestWait::until([] { return DesktopProbe::closedNotifications(VeskelAccount::keyringWaitTitle) == 1; }, 10000))
        << "the notice stayed after the save";
    EXPECT_EQ(DesktopProbe::displayedNotifications(), before);
    EXPECT_FALSE(scoped.settings.isDeviceTokenSavePending());
}

// The stored sign-in behind a keyring that stays locked (its unlock prompt cancelled, before the
// read's time-out or after it): "Keyring not unlocked" is on screen, in the place of the waiting
// notice where there was one, and not signed in; a locked keyring is never taken for no sign-in.
TEST_F(KeyringNoticeDesktopTest, AKeyringLeftLockedIsSaidInTheWaitingNoticesPlace)
{
    for (const bool afterTheTimeOut : { false, true }) {
        SCOPED_TRACE(afterTheTimeOut ? "cancelled after the time-out" : "cancelled before it");
        auto secrets = std::make_shared<ScriptedSecretStore>();
        secrets->put(Settings::deviceTokenKey, "tok-locked");
        ScopedSettings scoped(secrets);
        scoped.settings.setVeskelServerURLString(fake.rootURL().toString());
        DesktopProbe::run(QStringLiteral("dunstctl"), { QStringLiteral("close-all") }); // earlier ones to the history
        const int waits = DesktopProbe::closedNotifications(VeskelAccount::keyringWaitTitle);
        const int lockedOnes = DesktopProbe::closedNotifications(VeskelAccount::keyringLockedTitle);
        int loaded = 0;
        // As at launch: the read is under way before the account looks at the sign-in.
        secrets->holdReads();
        afterTheTimeOut ? secrets->stopAnswering() : secrets->stayLocked(true);
        scoped.settings.loadVeskelDeviceToken();
        VeskelAccount account(clock, [](const QUrl&) { return true; });
        account.loadStoredSignIn([&] { ++loaded; });
        secrets->releaseReads();
        if (afterTheTimeOut) {
            ASSERT_TRUE(TestWait::until([] { return DesktopProbe::displayedNotifications() == 1; }, 10000)) << "the wait was not said";
            secrets->stayLocked(true);
            secrets->answerAgain();
        }
        ASSERT_TRUE(TestWait::until([&] { return scoped.settings.deviceTokenState() == Settings::DeviceTokenState::keyringLocked; }));
        EXPECT_TRUE(TestWait::until([] { return DesktopProbe::displayedNotifications() == 1; }, 10000));
        TestWait::spin(200); // the notice's two steps
        EXPECT_EQ(DesktopProbe::displayedNotifications(), 1);
        EXPECT_EQ(DesktopProgram::notificationsTitled(VeskelAccount::keyringLockedTitle), lockedOnes + 1)
            << DesktopProgram::notificationHistory().toStdString();
        EXPECT_EQ(DesktopProbe::closedNotifications(VeskelAccount::keyringWaitTitle), waits) << "still said to wait";
        EXPECT_FALSE(account.isSignedIn());
        EXPECT_EQ(loaded, 0);
        EXPECT_EQ(secrets->reads.load(), 1);
    }
}
