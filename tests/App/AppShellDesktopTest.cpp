#include <gtest/gtest.h>

#include <QFile>
#include <QProcess>

#include "DesktopProbe.h"
#include "Storage/DatabaseManager.h"
#include "TestWait.h"

using DesktopProbe::run;
using DesktopProbe::visibleWindows;

TEST(AppShellDesktop, TrayIconMenuQuitsAndLeavesTheMigratedDatabase)
{
    QProcess tray;
    ASSERT_TRUE(DesktopProbe::startTray(tray));
    QProcess app;
    ASSERT_TRUE(DesktopProbe::startProgram(app)) << "BRINVO_PROGRAM did not start";

    QString icon;
    ASSERT_TRUE(TestWait::until([&] {
        const QStringList icons = DesktopProbe::dockedIcons();
        icon = icons.value(0);
        return !icon.isEmpty();
    }, 15000))
        << "the tray icon never docked";

    // The voice shortcut (Option-Space, i.e. Alt+Space) is registered: it opens the recording panel.
    const auto panelShown = [] {
        return !run(QStringLiteral("xdotool"),
            { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                QStringLiteral("^Brinvo Recording$") })
                    .trimmed()
                    .isEmpty();
    };
    EXPECT_FALSE(panelShown());
    run(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("alt+space") });
    EXPECT_TRUE(TestWait::until(panelShown, 10000)) << "the voice shortcut did not open the recording panel";

    const QSet<QString> before = visibleWindows(QStringLiteral("brinvo"));
    run(QStringLiteral("xdotool"),
        { QStringLiteral("mousemove"), QStringLiteral("--window"), icon, QStringLiteral("8"), QStringLiteral("8"),
            QStringLiteral("click"), QStringLiteral("1") });
    ASSERT_TRUE(TestWait::until([&] { return !(visibleWindows(QStringLiteral("brinvo")) - before).isEmpty(); }, 10000))
        << "no menu appeared after clicking the icon";

    // "Quit Brinvo" is the menu's last row: Up from the top wraps to it.
    run(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Return") });
    ASSERT_TRUE(app.waitForFinished(15000)) << "the program did not quit";
    const QString output = QString::fromUtf8(app.readAll());
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(app.exitCode(), 0) << output.toStdString();
    EXPECT_FALSE(output.contains(QStringLiteral("Failed to set up database"))) << output.toStdString();

    tray.terminate();
    tray.waitForFinished(5000);

    // The data folder holds the database, migrated: opening it again applies nothing.
    const QString dataFolder = DesktopProbe::programDataFolder();
    ASSERT_TRUE(QFile::exists(dataFolder + QStringLiteral("/tamblix.db"))) << output.toStdString();
    DatabaseManager manager(dataFolder);
    manager.setup();
    EXPECT_TRUE(manager.lastAppliedMigrations().isEmpty()) << manager.lastAppliedMigrations().join(' ').toStdString();
}
