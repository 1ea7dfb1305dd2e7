/*
 * Runs the program beside a tray and starts a second copy, which must leave at once with exit code
 * 0 and "Brinvo is already running." while the first keeps running with one docked icon. The first
 * copy is then ended with SIGTERM and must exit normally with code 0. After that exit the
 * write-ahead log must be empty, and reopening the database must find every migration already
 * applied.
 */
#include <gtest/gtest.h>

#include <QFile>
#include <QFileInfo>
#include <QProcess>

#include "DesktopProbe.h"
#include "Storage/DatabaseManager.h"
#include "ProcessSignal.h"
#include "TestWait.h"

#include <csignal>

namespace {
// Size of the database's write-ahead log in the folder, or 0 when the file is absent, so a removed
// log and an emptied one both read as 0.
qint64 walSize(const QString& folder)
{
    const QFileInfo wal(folder + QStringLiteral("/tamblix.db-wal"));
    return wal.exists() ? wal.size() : 0;
}
} // namespace

TEST(AppLifecycleDesktop, SecondStartLeavesOneCopyAndSigtermQuitsWithAnEmptyWriteAheadLog)
{
    QProcess tray;
    ASSERT_TRUE(DesktopProbe::startTray(tray));
    QProcess first;
    ASSERT_TRUE(DesktopProbe::startProgram(first)) << "BRINVO_PROGRAM did not start";
    ASSERT_TRUE(TestWait::until([] { return DesktopProbe::dockedIcons().size() == 1; }, 15000))
        << "the tray icon never docked";

    // Autostart plus a manual start: the second copy leaves at once, untouched by the first.
    QProcess second;
    ASSERT_TRUE(DesktopProbe::startProgram(second));
    ASSERT_TRUE(second.waitForFinished(15000)) << "the second copy kept running";
    const QString secondOutput = QString::fromUtf8(second.readAll());
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(secondOutput.contains(QStringLiteral("Brinvo is already running."))) << secondOutput.toStdString();
    // Half a second gives any reaction of the first copy to the second start time to show before
    // its state and icon count are checked.
    TestWait::spin(500);
    EXPECT_EQ(first.state(), QProcess::Running);
    EXPECT_EQ(DesktopProbe::dockedIcons().size(), 1);

    // While it runs, the migrations sit in the write-ahead log.
    const QString folder = DesktopProbe::programDataFolder();
    EXPECT_GT(walSize(folder), 0);

    ASSERT_TRUE(ProcessSignal::send(first.processId(), SIGTERM));
    ASSERT_TRUE(first.waitForFinished(15000)) << "SIGTERM did not end the program";
    const QString output = QString::fromUtf8(first.readAll());
    EXPECT_EQ(first.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(first.exitCode(), 0) << output.toStdString();
    EXPECT_EQ(walSize(folder), 0) << output.toStdString();
    EXPECT_TRUE(TestWait::until([] { return DesktopProbe::dockedIcons().isEmpty(); }, 5000));

    // The file alone holds the migrated database.
    QFile::remove(folder + QStringLiteral("/tamblix.db-shm"));
    DatabaseManager reopened(folder);
    reopened.setup();
    // An empty list means the main file already held every migration, so none of them were left
    // only in the log when the program exited.
    EXPECT_TRUE(reopened.lastAppliedMigrations().isEmpty());

    tray.terminate();
    tray.waitForFinished(5000);
}
