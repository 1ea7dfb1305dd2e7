/*
 * Starts the program beside a tray, with AppDelegate debug logging turned on so that it prints a
 * line once each global shortcut grab is in place. The test waits for that line for the voice
 * shortcut, then presses it and expects the "Brinvo Recording" window to appear. It then clicks
 * the tray icon and picks the menu's last row, and expects a normal exit with code 0 and no
 * database setup failure. Reopening the data folder's tamblix.db must then apply no migrations.
 */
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
    // The program tells when each shortcut's grab is in place.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("AppDelegate.debug=true"));
    app.setProcessEnvironment(environment);
    ASSERT_TRUE(DesktopProbe::startProgram(app)) << "BRINVO_PROGRAM did not start";
    QByteArray output;

    QString icon;
    // The first docked icon's window id is kept for the later click; the wait repeats until one
    // has docked.
    ASSERT_TRUE(TestWait::until([&] {
        const QStringList icons = DesktopProbe::dockedIcons();
        icon = icons.value(0);
        return !icon.isEmpty();
    }, 15000))
        << "the tray icon never docked";

    // The default voice shortcut is registered: it opens the recording panel.
    const auto panelShown = [] {
        return !run(QStringLiteral("xdotool"),
            { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                QStringLiteral("^Brinvo Recording$") })
                    .trimmed()
                    .isEmpty();
    };
    EXPECT_FALSE(panelShown());
    // readAll drains what the process has printed so far, so output gathers every read for this
    // check and for the messages of later failures.
    ASSERT_TRUE(TestWait::until([&] {
        output += app.readAll();
        return output.contains("AppDelegate: " + DesktopProbe::shortcutRegisteredLine(KeyRecorderView::Binding::voice));
    }, 15000)) << "the voice shortcut was not registered: " << output.constData();
    // The press comes only after the registered line, since a key sent before the grab is in place
    // would not reach the program.
    ASSERT_TRUE(DesktopProbe::pressShortcut(KeyRecorderView::Binding::voice));
    EXPECT_TRUE(TestWait::until(panelShown, 10000)) << "the voice shortcut did not open the recording panel";

    // Windows seen before the click: the set difference after it finds only newly opened ones, so
    // the recording panel does not count as the menu.
    const QSet<QString> before = visibleWindows(QStringLiteral("brinvo"));
    // The click lands 8 pixels in from the icon window's corner, inside the icon.
    run(QStringLiteral("xdotool"),
        { QStringLiteral("mousemove"), QStringLiteral("--window"), icon, QStringLiteral("8"), QStringLiteral("8"),
            QStringLiteral("click"), QStringLiteral("1") });
    ASSERT_TRUE(TestWait::until([&] { return !(visibleWindows(QStringLiteral("brinvo")) - before).isEmpty(); }, 10000))
        << "no menu appeared after clicking the icon";

    // "Quit Brinvo" is the menu's last row: Up from the top wraps to it.
    run(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Return") });
    ASSERT_TRUE(app.waitForFinished(15000)) << "the program did not quit";
    output += app.readAll();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << output.constData();
    EXPECT_EQ(app.exitCode(), 0) << output.constData();
    EXPECT_FALSE(output.contains("Failed to set up database")) << output.constData();

    tray.terminate();
    tray.waitForFinished(5000);

    // The data folder holds the database, migrated: opening it again applies nothing.
    const QString dataFolder = DesktopProbe::programDataFolder();
    ASSERT_TRUE(QFile::exists(dataFolder + QStringLiteral("/tamblix.db"))) << output.constData();
    DatabaseManager manager(dataFolder);
    manager.setup();
    EXPECT_TRUE(manager.lastAppliedMigrations().isEmpty()) << manager.lastAppliedMigrations().join(' ').toStdString();
}
