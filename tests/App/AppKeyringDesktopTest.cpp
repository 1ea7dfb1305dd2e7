#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "FakeBrinvoService.h"
#include "ProcessSignal.h"
#include "TestWait.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/KeychainSecretStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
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
    }
    static void TearDownTestSuite()
    {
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
        if (app.state() != QProcess::NotRunning) {
            app.terminate();
            app.waitForFinished(15000);
        }
        KeychainSecretStore(QString::fromLatin1(Settings::keychainService)).removeValue(QString::fromLatin1(Settings::deviceTokenKey));
    }

    void stopKeyring()
    {
        ASSERT_TRUE(ProcessSignal::send(keyring->processId(), SIGSTOP));
        ASSERT_TRUE(TestWait::until([] { return ProcessSignal::isStopped(keyring->processId()); }, 10000));
    }
    void resumeKeyring() { ProcessSignal::send(keyring->processId(), SIGCONT); }

    bool signedInWithTheStoredToken()
    {
        for (const FakeRequest& r : fake.requests("GET", "/api/device/me"))
            if (r.header("Authorization") == "Bearer " + kToken.toUtf8())
                return true;
        return false;
    }
    QString output() { return logged += QString::fromUtf8(app.readAll()); }

    static inline QProcess* keyring = nullptr;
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
    {
        auto settings = programSettings();
        ASSERT_TRUE(settings);
        settings->setVeskelServerURLString(fake.rootURL().toString());
        settings->setOnboardingState(Settings::OnboardingState::pending);
        settings->setOnboardingInterviewInterested(true);
        settings->setOnboardingResumeStepRawValue(11); // permissions
    }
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
