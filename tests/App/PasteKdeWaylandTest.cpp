#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "KdeSession.h"
#include "PasteTarget.h"
#include "ProcessSignal.h"
#include "TestMicrophone.h"
#include "TestWait.h"
#include "Timecode.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <csignal>

// In the nested KDE Plasma Wayland session (scripts/test-kde-wayland): the real program, installed
// with its desktop entry, pastes into a native Wayland editor what it was told, and into an X11
// window too. Shortcuts are pressed on the real keyboard.

namespace {

qint64 activeWindowPid()
{
    return DesktopProbe::run(QStringLiteral("xdotool"), { "getactivewindow", "getwindowpid" }).trimmed().toLongLong();
}

struct Memo {
    const char* name;
    QString text;
    const char* holdSeconds; // how long the Stop & Paste keys are held; none: pressed
};

} // namespace

// Memos started and ended with the shortcuts while the Wayland editor has the keyboard land in it
// exact, also with the Stop & Paste keys held half a second and long past the repeat delay; a
// history entry chosen with the history shortcut and Return lands the same way; an X11 window in
// front gets its paste as before.
TEST(KdeWaylandPaste, MemosAndAHistoryEntryLandExactInAWaylandEditorAndAnX11Window)
{
    ASSERT_TRUE(KdeSession::provideDesktopEntry()) << "the desktop entry could not be written";
    QProcess keyring;
    ASSERT_TRUE(DesktopProbe::startKeyring(keyring)) << keyring.readAll().constData();
    FakeBrinvoService fake;
    FakeRealtimeService realtime(fake);
    fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
    fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
    const DesktopProgram::VoiceShortcut shortcut = DesktopProgram::signIn(fake);
    ASSERT_FALSE(shortcut.keys.isEmpty()) << "the program could not be signed in";
    const QString stopKeys = DesktopProbe::shortcutKeys(KeyRecorderView::Binding::voicePaste);
    const QString historyKeys = DesktopProbe::shortcutKeys(KeyRecorderView::Binding::history);

    KdeSession::WaylandEditor editor;
    ASSERT_TRUE(editor.awaitFocus()) << "the Wayland editor has no focus\n" << editor.readAll().constData();
    TestMicrophone microphone;
    QProcess app;
    QByteArray log;
    const auto output = [&] { return (log += app.readAll()).toStdString(); };
    ASSERT_TRUE(DesktopProgram::launch(app, log, fake, shortcut)) << output();
    ASSERT_TRUE(TestWait::until([&] {
        output();
        return log.contains(DesktopProbe::shortcutRegisteredLine(KeyRecorderView::Binding::voicePaste))
            && log.contains(DesktopProbe::shortcutRegisteredLine(KeyRecorderView::Binding::history));
    }, 30000)) << output();
    ASSERT_TRUE(log.contains("keystrokes: KWin's fake input")) << "KWin offered no fake input\n" << output();

    const Memo memos[] = {
        { "plain", QStringLiteral("first memo."), nullptr },
        { "accented", QStringLiteral("Gr\u00fc\u00dfe, na\u00efve caf\u00e9 \u2013 42"), nullptr },
        { "emoji", QStringLiteral("done \U0001F389\U0001F44D"), nullptr },
        { "several lines, held half a second", QStringLiteral("line one\nline two"), "0.5" },
        // Long past the keyboard's repeat delay: the repeats of the held keys reach no window.
        { "held a second and a half", QStringLiteral("held long."), "1.5" },
    };
    QString pasted;
    const int count = int(std::size(memos));
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(memos[i].name);
        realtime.setCommitTranscript(memos[i].text);
        ASSERT_TRUE(KdeSession::pressKeys(shortcut.keys));
        ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/v1/realtime/client_secrets") == i + 1; }, 30000))
            << "no recording started\n" << output();
        ASSERT_TRUE(microphone.play(Timecode::blocks(0, 50))) << "the speech could not be played";
        ASSERT_TRUE(microphone.waitUntilPlayed(30000)) << "the speech was not played";
        if (!memos[i].holdSeconds) {
            ASSERT_TRUE(KdeSession::pressKeys(stopKeys));
        } else {
            // Timed by xdotool itself, so that a slow machine does not hold the keys longer: the
            // keystroke waits for the keys to come up.
            ASSERT_TRUE(KdeSession::outerXdotool({ QStringLiteral("keydown"), stopKeys, QStringLiteral("sleep"),
                QString::fromLatin1(memos[i].holdSeconds), QStringLiteral("keyup"), stopKeys }));
        }
        pasted += memos[i].text;
        ASSERT_TRUE(editor.holds(pasted)) << "the editor holds " << editor.text().toStdString() << "\n" << output();
        EXPECT_TRUE(editor.focused()) << "the editor lost the keyboard";
    }

    // The history panel lists the newest memo first; Return pastes it once the panel has the keyboard.
    ASSERT_TRUE(KdeSession::pressKeys(historyKeys));
    pasted += memos[count - 1].text;
    ASSERT_TRUE(TestWait::until([&] {
        if (activeWindowPid() == app.processId())
            KdeSession::pressKeys(QStringLiteral("Return"));
        return editor.text() == pasted || TestWait::until([&] { return editor.text() == pasted; }, 3000);
    }, 60000)) << "the editor holds " << editor.text().toStdString() << "\n" << output();
    EXPECT_TRUE(editor.awaitFocus()) << "the editor did not get the keyboard back";

    // A Wayland terminal in front: the same entry lands in what it runs (which reads raw bytes;
    // the terminal sends a line break as a carriage return).
    const QString received = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/received");
    QProcess terminal;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("RAW_CAPTURE_FILE"), received);
    terminal.setProcessEnvironment(environment);
    terminal.start(QStringLiteral("weston-terminal"),
        { QStringLiteral("--shell=" BRINVO_SOURCE_DIR "/tests/Platform/helpers/raw-capture-shell") });
    ASSERT_TRUE(TestWait::until([&] { return editor.lostFocus() && QFile::exists(received); }, 30000))
        << "the terminal did not take the focus";
    ASSERT_TRUE(KdeSession::pressKeys(historyKeys));
    const auto terminalHolds = [&] {
        QFile file(received);
        return file.open(QIODevice::ReadOnly) && QString::fromUtf8(file.readAll()).replace(QLatin1Char('\r'), QLatin1Char('\n')) == memos[count - 1].text;
    };
    ASSERT_TRUE(TestWait::until([&] {
        if (activeWindowPid() == app.processId())
            KdeSession::pressKeys(QStringLiteral("Return"));
        return terminalHolds() || TestWait::until(terminalHolds, 3000);
    }, 60000)) << "the terminal got something else\n" << output();
    terminal.kill();
    terminal.waitForFinished();

    // An X11 window in front: the memo pasted there as in an X session.
    PasteTarget x11;
    ASSERT_TRUE(x11.printed("READY")) << x11.readAll().constData();
    ASSERT_TRUE(PasteTarget::inFront()) << "the X11 window did not take the focus";
    realtime.setCommitTranscript(QStringLiteral("into X11 caf\u00e9"));
    ASSERT_TRUE(KdeSession::pressKeys(shortcut.keys));
    ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/v1/realtime/client_secrets") == count + 1; }, 30000))
        << "no recording started\n" << output();
    ASSERT_TRUE(microphone.play(Timecode::blocks(0, 50))) << "the speech could not be played";
    ASSERT_TRUE(microphone.waitUntilPlayed(30000)) << "the speech was not played";
    ASSERT_TRUE(KdeSession::pressKeys(stopKeys));
    EXPECT_TRUE(x11.printed(QStringLiteral("PASTED 0 into X11 caf\u00e9 IN paste-target").toUtf8().constData()))
        << x11.readAll().constData() << "\n" << output();
    EXPECT_EQ(editor.text(), pasted) << "the Wayland editor got the X11 window's paste";

    ProcessSignal::send(app.processId(), SIGTERM);
    EXPECT_TRUE(app.waitForFinished(15000)) << output();
    keyring.terminate();
    keyring.waitForFinished(5000);
}
