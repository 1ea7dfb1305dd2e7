/*
 * Starts a tray host process, builds a StatusItemManager with an empty context and a recorder for
 * its commands, waits for its icon to dock, then clicks it with xdotool. It then checks that a
 * voice-activity change while the menu is open keeps the same QMenu up with the new rows, and that
 * the open menu still takes keyboard input that reaches the command recorder.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QMenu>
#include <QPointer>
#include <QProcess>
#include <QWindow>

#include "DesktopProbe.h"
#include "TestWait.h"
#include "UI/StatusMenu/StatusItemManager.h"

using DesktopProbe::run;

namespace {

// Joins the texts of all non-separator actions, so row checks ignore dividers.
QStringList titles(const QMenu& menu)
{
    QStringList out;
    for (const QAction* action : menu.actions())
        if (!action->isSeparator())
            out << action->text();
    return out;
}

} // namespace

TEST(StatusItemDesktop, AnOpenMenuStaysOpenAcrossAStateChangeAndTakesTheNewRows)
{
    QProcess tray;
    ASSERT_TRUE(DesktopProbe::startTray(tray));
    std::vector<StatusMenuCommand> commands;
    StatusItemManager manager([] { return StatusItemManager::Context {}; },
        [&](StatusMenuCommand command) { commands.push_back(command); });
    manager.setup();
    QString icon;
    // QStringList::value(0) gives an empty string while nothing has docked, so the poll keeps
    // going for up to 15 s.
    ASSERT_TRUE(TestWait::until([&] {
        icon = DesktopProbe::dockedIcons(QStringLiteral("StatusItemDesktopTest")).value(0);
        return !icon.isEmpty();
    }, 15000)) << "the tray icon never docked";

    run(QStringLiteral("xdotool"),
        { QStringLiteral("mousemove"), QStringLiteral("--window"), icon, QStringLiteral("8"), QStringLiteral("8"),
            QStringLiteral("click"), QStringLiteral("1") });
    // A QPointer turns null if the menu is deleted, so the later checks see a deleted menu instead
    // of a dangling pointer.
    const QPointer<QMenu> open = manager.menu();
    ASSERT_TRUE(TestWait::until([&] { return open && open->windowHandle() && open->windowHandle()->isExposed(); }, 10000))
        << "no menu appeared after clicking the icon";
    EXPECT_TRUE(titles(*open).contains(QStringLiteral("Start Voice Memo")));

    // A recording starts while the menu is open: the same menu stays up with the recording's rows.
    manager.updateVoiceActivity(StatusItemManager::VoiceActivity::recording, true);
    // Compares pointers: the state change must reuse this menu object, not build a new one.
    ASSERT_EQ(manager.menu(), open.data());
    EXPECT_TRUE(open->isVisible());
    const QStringList rows = titles(*open);
    EXPECT_TRUE(rows.contains(QStringLiteral("Stop Voice Recording"))) << rows.join(" | ").toStdString();
    EXPECT_FALSE(rows.contains(QStringLiteral("Start Voice Memo")));

    // It still holds the keyboard and answers it: Up from the top wraps to "Quit Brinvo".
    ASSERT_TRUE(TestWait::until(DesktopProbe::keyboardGrabbed, 10000)) << "the menu lost the keyboard";
    run(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("Up"), QStringLiteral("Return") });
    ASSERT_TRUE(TestWait::until([&] { return !commands.empty(); }, 10000)) << "no command came from the menu";
    EXPECT_EQ(commands, std::vector<StatusMenuCommand> { StatusMenuCommand::quit });
    // After the command the menu may be hidden or deleted; either one passes.
    EXPECT_TRUE(TestWait::until([&] { return !open || !open->isVisible(); }));

    // Stops the tray host so it does not outlive the test.
    tray.terminate();
    tray.waitForFinished(5000);
}
