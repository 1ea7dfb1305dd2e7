#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "ProcessSignal.h"
#include "TestKeyring.h"
#include "TestWait.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/KeychainSecretStore.h"
#include "Services/Veskel/VeskelAccount.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QElapsedTimer>
#include <QProcess>
#include <QScopeGuard>

#include <csignal>

// The real program against a real Secret Service (gnome-keyring on the test desktop's bus) that
// answers late: the program starts while the keyring is stopped, as at a login start with the
// keyring still unlocking.

namespace {

const QString kToken = QStringLiteral("tok-desktop");

// The settings the program reads, opened afresh from its file.
std::unique_ptr<Settings> programSettings()
{
    auto suite = KeyValueStore::openSuite(BuildVariant::settingsSuiteName(QStringLiteral(BRINVO_APP_ID)));
    return suite ? std::make_unique<Settings>(suite, std::make_shared<MemorySecretStore>()) : nullptr;
}

class AppKeyringDesktopTest : public ::testing::Test {
protected:
    // One daemon for every case: the keyring client keeps its session with the daemon it met first.
    static void SetUpTestSuite()
    {
        keyring = new QProcess();
        DesktopProbe::startKeyring(*keyring); // each case checks that it runs and has registered
        prompter = new QProcess();
        TestKeyring::startPrompter(*prompter); // checked by the cases that need it
    }
    static void TearDownTestSuite()
    {
        TestKeyring::stopPrompter(*prompter);
        delete prompter;
        prompter = nullptr;
        ProcessSignal::send(keyring->processId(), SIGCONT);
        keyring->terminate();
        keyring->waitForFinished(5000);
        delete keyring;
        keyring = nullptr;
    }
    void SetUp() override
    {
        ASSERT_EQ(keyring->state(), QProcess::Running);
        ASSERT_TRUE(TestWait::until([] {
            return QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
        }, 10000)) << keyring->readAll().toStdString();
        KeychainSecretStore store(QString::fromLatin1(Settings::keychainService));
        ASSERT_TRUE(store.set(kToken, QString::fromLatin1(Settings::deviceTokenKey)).ok());
        fake.setDefault("GET", "/api/device/me", FakeAnswer::json(200, { { "email", "ada@example.com" } }));
        fake.setDefault("GET", "/api/device/profile", FakeAnswer::json(200, {}));
    }
    void TearDown() override
    {
        resumeKeyring();
        quit();
        if (TestKeyring::isLocked())
            TestKeyring::unlock();
        KeychainSecretStore(QString::fromLatin1(Settings::keychainService)).removeValue(QString::fromLatin1(Settings::deviceTokenKey));
    }

    void stopKeyring()
    {
        ASSERT_TRUE(ProcessSignal::send(keyring->processId(), SIGSTOP));
        ASSERT_TRUE(TestWait::until([] { return ProcessSignal::isStopped(keyring->processId()); }, 10000));
    }
    void resumeKeyring() { ProcessSignal::send(keyring->processId(), SIGCONT); }
    void quit()
    {
        if (app.state() != QProcess::NotRunning) {
            app.terminate();
            app.waitForFinished(15000);
        }
    }

    bool signedInWithTheStoredToken()
    {
        for (const FakeRequest& r : fake.requests("GET", "/api/device/me"))
            if (r.header("Authorization") == "Bearer " + kToken.toUtf8())
                return true;
        return false;
    }
    QString output() { return logged += QString::fromUtf8(app.readAll()); }
    // The program's settings: the fake service, and the wizard due, come as far as permissions.
    bool wizardDueOnPermissions()
    {
        auto settings = programSettings();
        if (!settings)
            return false;
        settings->setVeskelServerURLString(fake.rootURL().toString());
        settings->setOnboardingState(Settings::OnboardingState::pending);
        settings->setOnboardingInterviewInterested(true);
        settings->setOnboardingResumeStepRawValue(11); // permissions
        return true;
    }

    static inline QProcess* keyring = nullptr;
    static inline QProcess* prompter = nullptr;
    QProcess app;
    FakeBrinvoService fake;
    QString logged;
};

bool wizardShown()
{
    return !DesktopProbe::run(QStringLiteral("xdotool"),
        { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral("^Welcome to Brinvo$") })
                .trimmed()
                .isEmpty();
}

} // namespace

TEST_F(AppKeyringDesktopTest, TheWizardKeepsItsStepUntilALateKeyringAnswers)
{
    ASSERT_TRUE(wizardDueOnPermissions());
    stopKeyring();
    ASSERT_TRUE(DesktopProbe::startProgram(app)) << "BRINVO_PROGRAM did not start";
    ASSERT_TRUE(TestWait::until(wizardShown, 20000)) << output().toStdString();
    // Shown while the keyring is silent: the remembered step is still there.
    EXPECT_EQ(programSettings()->onboardingResumeStepRawValue(), 11);
    EXPECT_FALSE(signedInWithTheStoredToken());

    resumeKeyring();
    ASSERT_TRUE(TestWait::until([&] { return signedInWithTheStoredToken(); }, 20000)) << output().toStdString();
    EXPECT_EQ(programSettings()->onboardingResumeStepRawValue(), 11) << output().toStdString();
}

TEST_F(AppKeyringDesktopTest, AReadTheKeyringLeavesUnansweredSignsInOnceItAnswers)
{
    {
        auto settings = programSettings();
        ASSERT_TRUE(settings);
        settings->setVeskelServerURLString(fake.rootURL().toString());
        settings->setOnboardingState(Settings::OnboardingState::completed);
    }
    stopKeyring();
    ASSERT_TRUE(DesktopProbe::startProgram(app)) << "BRINVO_PROGRAM did not start";
    // The read gives up after its time-out; the program says it waits for the keyring.
    ASSERT_TRUE(TestWait::until([&] { return output().contains(QStringLiteral("Failed to read keychain item")); }, 30000))
        << logged.toStdString();
    EXPECT_EQ(DesktopProbe::closedNotifications(QStringLiteral("Waiting for the keyring")), 0); // nobody took it away
    EXPECT_FALSE(signedInWithTheStoredToken());

    // The unlock ends: the program signs in without a restart, and takes the notice away (which
    // never times out here).
    resumeKeyring();
    EXPECT_TRUE(TestWait::until([&] { return signedInWithTheStoredToken(); }, 20000)) << output().toStdString();
    EXPECT_TRUE(TestWait::until([] { return DesktopProbe::closedNotifications(QStringLiteral("Waiting for the keyring")) == 1; },
        10000)) << "the wait was still said after the sign-in\n" << output().toStdString();
}

// The keyring is locked at launch and its unlock prompt stays open past the read's time-out (15 s
// here, 10 s the time-out); then the user answers it. Unlocked: signed in with the stored sign-in
// and the waiting notice gone. Cancelled: told "Keyring not unlocked" in the place of the waiting
// notice, the wizard's step kept, not signed in, and no second prompt.
TEST_F(AppKeyringDesktopTest, AnUnlockPromptAnsweredAfterTheTimeOutEndsInOneAnswer)
{
    ASSERT_EQ(prompter->state(), QProcess::Running) << prompter->readAll().toStdString();
    for (const bool unlock : { true, false }) {
        SCOPED_TRACE(unlock ? "unlocked" : "cancelled");
        ASSERT_TRUE(wizardDueOnPermissions());
        DesktopProbe::run(QStringLiteral("dunstctl"), { QStringLiteral("close-all") }); // earlier ones to the history
        const int waitsBefore = DesktopProbe::closedNotifications(VeskelAccount::keyringWaitTitle);
        const int lockedBefore = DesktopProbe::closedNotifications(VeskelAccount::keyringLockedTitle);
        fake.clearRequests();
        logged.clear();
        ASSERT_TRUE(TestKeyring::lock());
        ASSERT_TRUE(DesktopProbe::startProgram(app)) << "BRINVO_PROGRAM did not start";
        ASSERT_TRUE(TestWait::until([] { return !TestKeyring::shownPrompts().isEmpty(); }, 30000)) << output().toStdString();
        QElapsedTimer open;
        open.start();
        const QString prompt = TestKeyring::shownPrompts().first();
        // The read gives up on its time-out while the prompt stays open, and the program says so.
        ASSERT_TRUE(TestWait::until([&] { return output().contains(QStringLiteral("Failed to read keychain item")); }, 30000))
            << logged.toStdString();
        ASSERT_TRUE(TestWait::until([&] { return open.elapsed() >= 15000; }, 30000));
        EXPECT_EQ(TestKeyring::shownPrompts(), QStringList { prompt });
        EXPECT_FALSE(signedInWithTheStoredToken());
        const int displayedWhileWaiting = DesktopProbe::displayedNotifications();

        ASSERT_TRUE(TestKeyring::answer(prompt, unlock)) << "the prompt did not take the answer";
        if (unlock) {
            EXPECT_TRUE(TestWait::until([&] { return signedInWithTheStoredToken(); }, 20000)) << output().toStdString();
            EXPECT_TRUE(TestWait::until(
                [&] { return DesktopProbe::closedNotifications(VeskelAccount::keyringWaitTitle) == waitsBefore + 1; }, 10000))
                << "the wait was still said after the sign-in\n" << output().toStdString();
        } else {
            ASSERT_TRUE(TestWait::until([&] { return output().contains(QStringLiteral("the keyring stayed locked")); }, 20000))
                << logged.toStdString();
            TestWait::spin(1000); // a second read would open its prompt now
            EXPECT_TRUE(TestKeyring::shownPrompts().isEmpty()) << "a second prompt opened";
            EXPECT_FALSE(signedInWithTheStoredToken());
            // The waiting notice has become the one that tells it, in its place.
            EXPECT_EQ(DesktopProbe::displayedNotifications(), displayedWhileWaiting);
            EXPECT_EQ(DesktopProgram::notificationsTitled(VeskelAccount::keyringLockedTitle), lockedBefore + 1)
                << DesktopProgram::notificationHistory().toStdString();
            EXPECT_EQ(DesktopProbe::closedNotifications(VeskelAccount::keyringWaitTitle), waitsBefore) << "still said to wait";
        }
        EXPECT_EQ(programSettings()->onboardingResumeStepRawValue(), 11) << output().toStdString();
        quit();
        if (TestKeyring::isLocked())
            ASSERT_TRUE(TestKeyring::unlock());
    }
}
