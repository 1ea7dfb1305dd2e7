#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "PasteTarget.h"
#include "SignedInDesktop.h"
#include "TestMicrophone.h"
#include "TestWait.h"
#include "Timecode.h"
#include "WaylandEditor.h"

#include "Services/PasteService.h"

#include <QJsonObject>
#include <QProcess>

#include <xcb/xcb.h>

#include <csignal>

#include <sys/types.h>

// Under weston with Xwayland (scripts/test-weston), whose window manager publishes no client list
// and gives the keyboard to the recording panel too.

namespace {

// Whether weston still runs and its X server still answers.
bool westonAlive()
{
    const pid_t weston = pid_t(qEnvironmentVariableIntValue("TEST_WESTON_PID"));
    if (weston <= 0 || ::kill(weston, 0) != 0)
        return false;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool answers = false;
    if (!xcb_connection_has_error(c)) {
        xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
        answers = reply != nullptr;
        std::free(reply);
    }
    xcb_disconnect(c);
    return answers;
}

qint64 activeWindowPid()
{
    return DesktopProbe::run(QStringLiteral("xdotool"), { "getactivewindow", "getwindowpid" }).trimmed().toLongLong();
}

// Sets the X server's input focus to follow the pointer, as it starts. weston's X window manager
// sets it to none while a native window has the keyboard, and the X server then takes no press
// of the program's X11 grabs: their presses stand in here for a shortcut the compositor would
// hand over, which weston has no way to do.
bool focusFollowsThePointer()
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool set = false;
    if (!xcb_connection_has_error(c)) {
        xcb_generic_error_t* error = xcb_request_check(c, xcb_set_input_focus_checked(c, XCB_INPUT_FOCUS_POINTER_ROOT,
                                                              XCB_INPUT_FOCUS_POINTER_ROOT, XCB_CURRENT_TIME));
        set = error == nullptr;
        std::free(error);
    }
    xcb_disconnect(c);
    return set;
}

} // namespace

// The real program: two memos ended with Stop & Paste while the panel has the keyboard, then the
// newest history entry pasted with Return three times, all into an X11 editor; the compositor
// outlives every one of these clipboard writes.
TEST(WestonPaste, MemosAndHistoryEntriesPasteIntoAnX11WindowAndWestonOutlivesTheClipboardWrites)
{
    ASSERT_TRUE(westonAlive()) << "weston is not running";
    ASSERT_TRUE(DesktopProgram::startKeyring()) << "no keyring";
    FakeBrinvoService fake;
    FakeRealtimeService realtime(fake);
    fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
    fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
    const DesktopProgram::VoiceShortcut shortcut = DesktopProgram::signIn(fake);
    ASSERT_FALSE(shortcut.keys.isEmpty()) << "the program could not be signed in";

    PasteTarget target;
    ASSERT_TRUE(target.printed("READY")) << target.readAll().constData();
    TestMicrophone microphone;
    QProcess app;
    QByteArray log;
    const auto output = [&] { return (log += app.readAll()).toStdString(); };
    ASSERT_TRUE(DesktopProgram::launch(app, log, fake, shortcut)) << output();
    ASSERT_TRUE(TestWait::until([&] {
        output();
        return log.contains(DesktopProbe::shortcutRegisteredLine(KeyRecorderView::Binding::voicePaste))
            && log.contains(DesktopProbe::shortcutRegisteredLine(KeyRecorderView::Binding::history));
    }, 20000)) << output();
    ASSERT_TRUE(PasteTarget::inFront()) << "the paste target is not in front";

    QString pasted;
    const auto expectPasted = [&](const QString& text) {
        pasted += text;
        return target.printed(("PASTED 0 " + pasted + " IN paste-target").toUtf8().constData());
    };
    const QString memos[] = { QStringLiteral("first memo."), QStringLiteral("second memo.") };
    for (int memo = 0; memo < 2; ++memo) {
        SCOPED_TRACE(memo);
        realtime.setCommitTranscript(memos[memo]);
        DesktopProgram::pressVoiceShortcut(shortcut);
        ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/v1/realtime/client_secrets") == memo + 1; }, 20000))
            << "no recording started\n" << output();
        ASSERT_TRUE(microphone.play(Timecode::blocks(0, 50))) << "the speech could not be played";
        ASSERT_TRUE(microphone.waitUntilPlayed(30000)) << "the speech was not played";
        ASSERT_TRUE(DesktopProbe::pressShortcut(KeyRecorderView::Binding::voicePaste));
        ASSERT_TRUE(expectPasted(memos[memo])) << target.readAll().constData() << "\n" << output();
        EXPECT_TRUE(westonAlive()) << "weston ended after memo " << memo;
    }

    // The history panel lists the newest memo first; Return pastes it once the panel has it.
    for (int entry = 0; entry < 3; ++entry) {
        SCOPED_TRACE(entry);
        ASSERT_TRUE(PasteTarget::inFront()) << "the paste target is not in front";
        ASSERT_TRUE(DesktopProbe::pressShortcut(KeyRecorderView::Binding::history));
        pasted += memos[1];
        const QByteArray expected = ("PASTED 0 " + pasted + " IN paste-target").toUtf8();
        ASSERT_TRUE(TestWait::until([&] {
            if (activeWindowPid() == app.processId())
                DesktopProbe::run(QStringLiteral("xdotool"), { "key", "Return" });
            return target.printed(expected.constData(), 3000);
        }, 60000)) << target.readAll().constData() << "\n" << output();
        EXPECT_TRUE(westonAlive()) << "weston ended after history paste " << entry;
    }

    ::kill(pid_t(app.processId()), SIGTERM);
    EXPECT_TRUE(app.waitForFinished(15000)) << output();
    EXPECT_TRUE(westonAlive()) << "weston ended as the program quit";
}

using WestonNativePaste = SignedInDesktop;

// A native Wayland editor in front, which weston lets no client type into: the memo ended with
// Stop & Paste is typed nowhere; a notification asks to press Ctrl+V, and Ctrl+V pressed in the
// editor pastes it.
TEST_F(WestonNativePaste, AMemoStaysOnTheClipboardAndANotificationAsksForCtrlV)
{
    ASSERT_TRUE(westonAlive()) << "weston is not running";
    fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
    fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
    shortcut = DesktopProgram::signIn(fake);

    WaylandEditor editor;
    ASSERT_TRUE(editor.awaitFocus()) << "the editor has no focus\n" << editor.readAll().constData();
    TestMicrophone microphone;
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(TestWait::until([&] {
        output();
        return log.contains(DesktopProbe::shortcutRegisteredLine(KeyRecorderView::Binding::voicePaste));
    }, 20000)) << output();

    const QString memo = QStringLiteral("for the clipboard, caf\u00e9.");
    const QString title = QString::fromUtf8(PasteService::notPastedTitle);
    ASSERT_TRUE(focusFollowsThePointer());
    ASSERT_TRUE(dictate(memo, microphone)) << "no memo was recorded\n" << output();
    ASSERT_TRUE(DesktopProbe::pressShortcut(KeyRecorderView::Binding::voicePaste));
    ASSERT_TRUE(TestWait::until([&] { return DesktopProgram::notificationsTitled(title) == 1; }, 30000))
        << "no notification asked to paste\n" << DesktopProgram::notificationHistory().toStdString() << "\n" << output();
    EXPECT_TRUE(DesktopProgram::notificationHistory().contains(QStringLiteral("press Ctrl+V")))
        << DesktopProgram::notificationHistory().toStdString();
    EXPECT_EQ(editor.text(), QString()) << "something was typed into the editor";

    ASSERT_TRUE(editor.awaitFocus()) << "the editor did not get the keyboard back";
    ASSERT_TRUE(DesktopProbe::xdotoolOn("TEST_WESTON_OUTPUT", { QStringLiteral("key"), QStringLiteral("ctrl+v") }));
    EXPECT_TRUE(editor.holds(memo)) << "the editor holds " << editor.text().toStdString() << "\n" << output();
}
