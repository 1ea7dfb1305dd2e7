#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "ProcessSignal.h"
#include "TestWait.h"
#include "Services/Veskel/VeskelAccount.h"
#include "UI/StatusMenu/StatusItemManager.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QProcessEnvironment>

#include <csignal>

// The real program on a desktop without a keyring or a tray, and the notices it leaves on the
// notification server (dunst, whose notices never time out here): each is withdrawn by the program
// once what it says no longer holds, and at the quit. A withdrawn notice is one in the server's
// history, as nothing else closes one.

TEST(AccountNoticesDesktopTest, NoticesGoWhenTheyNoLongerHoldAndAtTheQuit)
{
    ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")));
    FakeBrinvoService fake;
    fake.setDefault("GET", "/api/device/me", FakeAnswer::json(200, { { "email", "ada@example.com" } }));
    {
        auto suite = KeyValueStore::openSuite(BuildVariant::settingsSuiteName(QStringLiteral(BRINVO_APP_ID)));
        ASSERT_TRUE(suite);
        Settings settings(suite, std::make_shared<MemorySecretStore>());
        settings.setVeskelServerURLString(fake.rootURL().toString());
        settings.setOnboardingState(Settings::OnboardingState::pending);
        suite->flush();
    }
    const auto closed = [](const QString& title) { return DesktopProbe::closedNotifications(title); };

    QProcess app;
    QByteArray log;
    const auto output = [&] { return (log += app.readAll()).toStdString(); };
    // The wizard shows its sign-in screen, faded in after the first time: keys pressed during a
    // fade reach none of its controls.
    const auto signInShown = [&](int times) {
        output();
        return log.count("Onboarding: showing step 0\n") >= times
            && (times == 1 || log.count("Onboarding: step 0 settled\n") >= times - 1);
    };
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BROWSER"), QStringLiteral("true")); // the sign-in page opens nowhere
    app.setProcessEnvironment(env);
    ASSERT_TRUE(DesktopProbe::startProgram(app));
    // No tray: said once, a few seconds after the start.
    ASSERT_TRUE(TestWait::until([] { return DesktopProbe::displayedNotifications() == 1; }, 30000)) << output();

    // Signed in for this run only, then the service refuses the sign-in: the program is signed out.
    fake.enqueue("GET", "/api/device/me", FakeAnswer::error(401, QStringLiteral("invalid device token")));
    ASSERT_TRUE(TestWait::until([&] { return signInShown(1); }, 30000)) << output();
    ASSERT_TRUE(DesktopProgram::signInFromTheWizard(fake, QStringLiteral("tok-first"))) << output();
    EXPECT_TRUE(TestWait::until([&] { return closed(VeskelAccount::sessionOnlyTitle) == 1; }, 30000))
        << "\"Signed in until you quit\" stayed after the sign-out\n" << output();
    EXPECT_TRUE(TestWait::until([] { return DesktopProbe::displayedNotifications() == 2; }, 30000))
        << "the sign-out was not told\n" << output();
    EXPECT_EQ(closed(VeskelAccount::rejectedTitle), 0);

    // Signed in again: "Signed out" goes, "Signed in until you quit" is said again.
    ASSERT_TRUE(TestWait::until([&] { return signInShown(2); }, 30000)) << "the wizard did not ask to sign in again\n" << output();
    ASSERT_TRUE(DesktopProgram::signInFromTheWizard(fake, QStringLiteral("tok-second"))) << output();
    EXPECT_TRUE(TestWait::until([&] { return closed(VeskelAccount::rejectedTitle) == 1; }, 30000))
        << "\"Signed out of Brinvo\" stayed after signing in again\n" << output();
    EXPECT_TRUE(TestWait::until([] { return DesktopProbe::displayedNotifications() == 2; }, 30000)) << output();
    EXPECT_EQ(closed(VeskelAccount::sessionOnlyTitle), 1);
    EXPECT_EQ(closed(StatusItemManager::noTrayTitle), 0);

    // The quit takes what held only while the program ran.
    ProcessSignal::send(app.processId(), SIGTERM);
    ASSERT_TRUE(app.waitForFinished(30000)) << output();
    EXPECT_EQ(DesktopProbe::displayedNotifications(), 0);
    EXPECT_EQ(closed(VeskelAccount::sessionOnlyTitle), 2) << "\"Signed in until you quit\" outlived the program";
    EXPECT_EQ(closed(StatusItemManager::noTrayTitle), 1) << "\"Brinvo has no tray icon\" outlived the program";
    EXPECT_EQ(closed(VeskelAccount::rejectedTitle), 1);
}
