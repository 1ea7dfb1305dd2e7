#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "TestWait.h"
#include "Services/Veskel/VeskelAccount.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QProcess>
#include <QProcessEnvironment>

// The real program on a desktop without any keyring service, launched twice: a sign-in lasts only
// until the quit, but the wizard's progress outlives it.

namespace {

std::unique_ptr<Settings> programSettings()
{
    auto suite = KeyValueStore::openSuite(BuildVariant::settingsSuiteName(QStringLiteral(BRINVO_APP_ID)));
    return suite ? std::make_unique<Settings>(suite, std::make_shared<MemorySecretStore>()) : nullptr;
}

class NoKeyringRelaunchDesktopTest : public ::testing::Test {
protected:
    void TearDown() override { quit(); }

    void launch()
    {
        logged.clear();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("BROWSER"), QStringLiteral("true")); // the sign-in page opens nowhere
        app.setProcessEnvironment(env);
        ASSERT_TRUE(DesktopProbe::startProgram(app)) << "BRINVO_PROGRAM did not start";
    }
    void quit()
    {
        if (app.state() == QProcess::NotRunning)
            return;
        app.terminate();
        app.waitForFinished(15000);
    }
    QString output() { return logged += QString::fromUtf8(app.readAll()); }
    bool shows(int step) { return output().contains(QStringLiteral("Onboarding: showing step %1\n").arg(step)); }
    static bool wizardShown()
    {
        return !DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                                                 QStringLiteral("--name"), QStringLiteral("^Welcome to Brinvo$") })
                    .trimmed()
                    .isEmpty();
    }

    void signInFromTheWizard(const QString& token)
    {
        ASSERT_TRUE(DesktopProgram::signInFromTheWizard(fake, token)) << output().toStdString();
    }

    QProcess app;
    FakeBrinvoService fake;
    QString logged;
};

} // namespace

TEST_F(NoKeyringRelaunchDesktopTest, TheWizardGoesOnFromItsStepAfterARelaunchLostTheSignIn)
{
    ASSERT_FALSE(QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets")));
    fake.setDefault("GET", "/api/device/me", FakeAnswer::json(200, { { "email", "ada@example.com" } }));
    fake.setDefault("GET", "/api/device/profile", FakeAnswer::json(200, {}));
    {
        // The wizard had come as far as the permissions screen.
        auto settings = programSettings();
        ASSERT_TRUE(settings);
        settings->setVeskelServerURLString(fake.rootURL().toString());
        settings->setOnboardingState(Settings::OnboardingState::pending);
        settings->setOnboardingInterviewInterested(true);
        settings->setOnboardingResumeStepRawValue(11);
    }

    // First launch: signed in for this run only, and on to the permissions screen.
    launch();
    ASSERT_TRUE(TestWait::until(wizardShown, 30000)) << output().toStdString();
    EXPECT_TRUE(TestWait::until([&] { return shows(0); }, 10000)) << output().toStdString();
    signInFromTheWizard(QStringLiteral("tok-first"));
    EXPECT_TRUE(TestWait::until([&] { return shows(11); }, 20000)) << output().toStdString();
    EXPECT_EQ(DesktopProgram::notificationsTitled(VeskelAccount::sessionOnlyTitle), 1);
    quit();
    EXPECT_EQ(programSettings()->onboardingResumeStepRawValue(), 11);

    // Second launch: the sign-in is gone. Said once why; the step is kept, and signing in goes on to it.
    const int forgottenBefore = DesktopProgram::notificationsTitled(VeskelAccount::forgottenTitle);
    launch();
    ASSERT_TRUE(TestWait::until(wizardShown, 30000)) << output().toStdString();
    EXPECT_TRUE(TestWait::until([&] { return shows(0); }, 10000)) << output().toStdString();
    EXPECT_TRUE(TestWait::until([&] { return DesktopProbe::displayedNotifications() >= 1; }, 10000));
    EXPECT_EQ(DesktopProgram::notificationsTitled(VeskelAccount::forgottenTitle), forgottenBefore + 1)
        << DesktopProgram::notificationHistory().toStdString();
    EXPECT_EQ(programSettings()->onboardingResumeStepRawValue(), 11) << "the saved step was deleted";
    signInFromTheWizard(QStringLiteral("tok-second"));
    EXPECT_TRUE(TestWait::until([&] { return shows(11); }, 20000)) << output().toStdString();
    EXPECT_FALSE(output().contains(QStringLiteral("Onboarding: showing step 1\n"))) << "started again at the pitch";
    EXPECT_EQ(DesktopProgram::notificationsTitled(VeskelAccount::forgottenTitle), forgottenBefore + 1) << "said more than once";
}
