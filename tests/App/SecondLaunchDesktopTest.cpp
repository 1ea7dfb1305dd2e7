#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "TestWait.h"
#include "UI/StatusMenu/StatusItemManager.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QFile>
#include <QProcess>

// The real program on a desktop without a tray host (the test desktop runs none): its tray icon
// shows nowhere, so a second start is the way in.

using DesktopProbe::preferencesWindow;

TEST(SecondLaunchDesktop, WithoutATrayASecondStartOpensPreferencesInTheRunningCopyAndTheUserIsToldOnce)
{
    {
        auto suite = KeyValueStore::openSuite(BuildVariant::settingsSuiteName(QStringLiteral(BRINVO_APP_ID)));
        ASSERT_TRUE(suite);
        Settings(suite, std::make_shared<MemorySecretStore>()).setOnboardingState(Settings::OnboardingState::completed);
    }
    QProcess first;
    ASSERT_TRUE(DesktopProbe::startProgram(first)) << "BRINVO_PROGRAM did not start";
    auto output = [&, logged = QString()]() mutable { return logged += QString::fromUtf8(first.readAll()); };

    ASSERT_TRUE(TestWait::until([] {
        return QFile::exists(DesktopProbe::programDataFolder() + QStringLiteral("/brinvo.socket"));
    }, 30000)) << output().toStdString();
    // No tray host came up: the user is told how to reach the program.
    ASSERT_TRUE(TestWait::until([] { return DesktopProgram::notificationsTitled(StatusItemManager::noTrayTitle) > 0; }, 30000))
        << output().toStdString();
    EXPECT_EQ(preferencesWindow(first.processId()), 0u);

    for (int start = 0; start < 2; ++start) {
        QProcess second;
        ASSERT_TRUE(DesktopProbe::startProgram(second));
        ASSERT_TRUE(second.waitForFinished(15000)) << "the second copy kept running";
        const QString secondOutput = QString::fromUtf8(second.readAll());
        EXPECT_EQ(second.exitCode(), 0) << secondOutput.toStdString();
        EXPECT_TRUE(secondOutput.contains(QStringLiteral("Its Preferences window is open."))) << secondOutput.toStdString();
        quint32 window = 0;
        ASSERT_TRUE(TestWait::until([&] { return (window = preferencesWindow(first.processId())) != 0; }, 10000))
            << "start " << start << ": no Preferences window in the running copy\n" << output().toStdString();
        // Closed, it comes back with the next start.
        DesktopProbe::closeWindow(window);
        ASSERT_TRUE(TestWait::until([&] { return preferencesWindow(first.processId()) == 0; }, 10000));
    }
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(DesktopProgram::notificationsTitled(StatusItemManager::noTrayTitle), 1) << "told more than once";

    first.terminate();
    EXPECT_TRUE(first.waitForFinished(15000));
}
