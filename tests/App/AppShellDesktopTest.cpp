#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>

#include "Storage/DatabaseManager.h"
#include "TestWait.h"

namespace {

QString run(const QString& program, const QStringList& args) { return TestWait::output(program, args); }

QSet<QString> visibleWindows(const QString& windowClass)
{
    const QStringList ids = run(QStringLiteral("xdotool"),
        { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"), windowClass })
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return QSet<QString>(ids.begin(), ids.end());
}

// The program's window docked inside the tray host's panel, if any.
QString dockedIcon()
{
    const QStringList panels = run(QStringLiteral("xdotool"),
        { QStringLiteral("search"), QStringLiteral("--class"), QStringLiteral("trayer") })
                                   .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    static const QRegularExpression icon(QStringLiteral("(0x[0-9a-f]+) \"[^\"]*\": \\(\"brinvo\" \"Brinvo\"\\)"));
    for (const QString& panel : panels) {
        const auto match = icon.match(run(QStringLiteral("xwininfo"), { QStringLiteral("-tree"), QStringLiteral("-id"), panel }));
        if (match.hasMatch())
            return match.captured(1);
    }
    return {};
}

} // namespace

TEST(AppShellDesktop, TrayIconMenuQuitsAndLeavesTheMigratedDatabase)
{
    const QString program = qEnvironmentVariable("BRINVO_PROGRAM");
    ASSERT_FALSE(program.isEmpty()) << "BRINVO_PROGRAM is not set";

    QProcess tray;
    tray.start(QStringLiteral("trayer"),
        { QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
            QStringLiteral("--widthtype"), QStringLiteral("pixel"), QStringLiteral("--width"), QStringLiteral("120"),
            QStringLiteral("--height"), QStringLiteral("32"), QStringLiteral("--SetDockType"), QStringLiteral("true") });
    ASSERT_TRUE(tray.waitForStarted());
    ASSERT_TRUE(TestWait::until([] { return !visibleWindows(QStringLiteral("trayer")).isEmpty(); }, 10000));

    QProcess app;
    app.setProcessChannelMode(QProcess::MergedChannels);
    app.start(program, {});
    ASSERT_TRUE(app.waitForStarted());

    QString icon;
    ASSERT_TRUE(TestWait::until([&] { return !(icon = dockedIcon()).isEmpty(); }, 15000))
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
    const QString folder = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Veskel-Dev");
    const QString prodFolder = qEnvironmentVariable("XDG_DATA_HOME") + QStringLiteral("/Veskel");
    const QString dataFolder = QFile::exists(prodFolder + QStringLiteral("/tamblix.db")) ? prodFolder : folder;
    ASSERT_TRUE(QFile::exists(dataFolder + QStringLiteral("/tamblix.db"))) << output.toStdString();
    DatabaseManager manager(dataFolder);
    manager.setup();
    EXPECT_TRUE(manager.lastAppliedMigrations().isEmpty()) << manager.lastAppliedMigrations().join(' ').toStdString();
}
