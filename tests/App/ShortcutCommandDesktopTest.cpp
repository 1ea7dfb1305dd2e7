#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "Platform/DeliveredShortcutPresses.h"
#include "TestWait.h"
#include "UI/Preferences/KeyRecorderView.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QFile>
#include <QProcess>

#include <xcb/xcb.h>

// The real program in an X session whose window manager holds the history key itself and runs the
// shortcut command for it (as a window manager's key binding does): the command shows the panel,
// though the program's own grab of the key was refused.

namespace {
// Runs `brinvo --shortcut name`; its exit code, -1 when it did not end within a minute.
int shortcutCommand(const char* name, QString* output = nullptr)
{
    QProcess command;
    command.setProcessChannelMode(QProcess::MergedChannels);
    command.start(qEnvironmentVariable("BRINVO_PROGRAM"), { QStringLiteral("--shortcut"), QLatin1String(name) });
    if (!command.waitForFinished(60000))
        return -1;
    if (output)
        *output = QString::fromUtf8(command.readAll());
    return command.exitStatus() == QProcess::NormalExit ? command.exitCode() : -1;
}

bool historyPanelShown(qint64 pid)
{
    return !DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"),
                                                           QStringLiteral("--pid"), QString::number(pid), QStringLiteral("--name"),
                                                           QStringLiteral("^Transcript History$") })
                .trimmed()
                .isEmpty();
}
} // namespace

TEST(ShortcutCommandDesktop, TheCommandForAKeyTheWindowManagerHoldsTogglesTheHistoryPanel)
{
    {
        auto suite = KeyValueStore::openSuite(BuildVariant::settingsSuiteName(QStringLiteral(BRINVO_APP_ID)));
        ASSERT_TRUE(suite);
        Settings(suite, std::make_shared<MemorySecretStore>()).setOnboardingState(Settings::OnboardingState::completed);
    }
    // The window manager's binding of Shift+Super+V.
    xcb_connection_t* windowManager = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(windowManager));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(windowManager)).data->root;
    const quint8 v = 55; // evdev keycode of V
    xcb_grab_key(windowManager, 1, root, XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4, v, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    free(xcb_get_input_focus_reply(windowManager, xcb_get_input_focus(windowManager), nullptr)); // round trip

    EXPECT_EQ(shortcutCommand("history"), 1) << "a press told with no copy running";

    QProcess app;
    ASSERT_TRUE(DesktopProbe::startProgram(app)) << "BRINVO_PROGRAM did not start";
    QByteArray log;
    const auto output = [&] { return log += app.readAll(); };
    ASSERT_TRUE(TestWait::until([&] {
        return output().contains(DesktopProbe::shortcutRegisteredLine(KeyRecorderView::Binding::voice))
            && QFile::exists(DesktopProbe::programDataFolder() + QStringLiteral("/brinvo.socket"));
    }, 60000)) << log.constData();
    EXPECT_FALSE(output().contains(DesktopProbe::shortcutRegisteredLine(KeyRecorderView::Binding::history)))
        << "the program's own grab of a key the window manager holds was granted";

    QString told;
    EXPECT_EQ(shortcutCommand("history", &told), 0) << told.toStdString();
    EXPECT_TRUE(TestWait::until([&] { return historyPanelShown(app.processId()); }, 30000)) << output().constData();
    // A new press, not a repeat of the first: a held key repeats its command within the repeat
    // delay, and such repeats are one press.
    TestWait::spin(DeliveredShortcutPresses::defaultRepeatDelayMs + DeliveredShortcutPresses::marginMs + 500);
    EXPECT_EQ(shortcutCommand("history"), 0);
    EXPECT_TRUE(TestWait::until([&] { return !historyPanelShown(app.processId()); }, 30000)) << "the second press did not hide it";
    EXPECT_EQ(shortcutCommand("quit", &told), 2) << told.toStdString();

    xcb_disconnect(windowManager);
    app.terminate();
    EXPECT_TRUE(app.waitForFinished(15000));
}
