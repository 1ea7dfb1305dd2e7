#include <gtest/gtest.h>

#include "BusyLoops.h"
#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "KdeSession.h"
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

#include <functional>

#include <csignal>

// In the nested KDE Plasma Wayland session (scripts/test-kde-wayland), beside eight busy loops:
// the installed program pastes every kind of paste, in a row, into a native Wayland editor and a
// native Wayland terminal. Shortcuts are pressed on the real keyboard.

namespace {
using Binding = KeyRecorderView::Binding;

// Rounds of each kind of paste per window; TEST_PASTE_ROUNDS runs more.
int rounds()
{
    const int asked = qEnvironmentVariableIntValue("TEST_PASTE_ROUNDS");
    return asked > 0 ? asked : 4;
}

// Whether no key is down on the outer display, where the shortcuts are pressed.
bool keysUp()
{
    return DesktopProbe::keysUpOn("TEST_KDE_OUTPUT");
}

// Presses keys as xdotool's arguments say once the keys of the press before are up.
bool pressWhenKeysUp(const QStringList& args)
{
    return TestWait::until(keysUp, 30000) && KdeSession::outerXdotool(args);
}

// weston-terminal running a shell that writes every byte it gets into a file.
struct TerminalTarget {
    QProcess process;
    QString file = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/received");
    TerminalTarget()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("RAW_CAPTURE_FILE"), file);
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral("weston-terminal"),
            { QStringLiteral("--shell=" BRINVO_SOURCE_DIR "/tests/Platform/helpers/raw-capture-shell") });
    }
    ~TerminalTarget()
    {
        process.kill();
        process.waitForFinished();
    }
    // What it got, a line break as the carriage return the terminal sends.
    QString text() const
    {
        QFile received(file);
        return received.open(QIODevice::ReadOnly) ? QString::fromUtf8(received.readAll()).replace(QLatin1Char('\r'), QLatin1Char('\n')) : QString();
    }
};

enum class Kind { voice, stopAndPaste, stopAndPasteHeld, history };
const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::voice: return "voice";
    case Kind::stopAndPaste: return "Stop & Paste";
    case Kind::stopAndPasteHeld: return "Stop & Paste held 1.5 s";
    case Kind::history: return "history";
    }
    return "";
}
} // namespace

// Every paste lands exact and once, in the editor and in the terminal alike: never a bare letter
// of the chord, never a repeat, a held Stop & Paste once after its release.
TEST(KdeWaylandPasteUnderLoad, EveryKindOfPasteLandsExactAndOnceBesideEightBusyLoops)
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
    const QString stopKeys = DesktopProbe::shortcutKeys(Binding::voicePaste);
    const QString historyKeys = DesktopProbe::shortcutKeys(Binding::history);

    BusyLoops load;
    ASSERT_TRUE(load.running());
    TestMicrophone microphone;
    QProcess app;
    QByteArray log;
    const auto output = [&] { return (log += app.readAll()).toStdString(); };
    ASSERT_TRUE(DesktopProgram::launch(app, log, fake, shortcut)) << output();
    ASSERT_TRUE(TestWait::until([&] {
        output();
        return log.contains(DesktopProbe::shortcutRegisteredLine(Binding::voicePaste))
            && log.contains(DesktopProbe::shortcutRegisteredLine(Binding::history));
    }, 30000)) << output();
    ASSERT_TRUE(log.contains("keystrokes: KWin's fake input")) << "KWin offered no fake input\n" << output();

    QString lastMemo;
    int recordings = 0;
    // One paste of that kind, checked with holds(the text it pastes); false when it did not land.
    const auto pasteOnce = [&](Kind kind, int round, const std::function<bool(const QString&)>& holds) -> bool {
        if (kind == Kind::history) {
            // The history panel lists the newest memo first; Return pastes it once the panel has
            // the keyboard.
            if (!pressWhenKeysUp({ QStringLiteral("key"), historyKeys }))
                return false;
            return TestWait::until([&] {
                if (DesktopProbe::run(QStringLiteral("xdotool"), { "getactivewindow", "getwindowpid" }).trimmed().toLongLong()
                    == app.processId())
                    pressWhenKeysUp({ QStringLiteral("key"), QStringLiteral("Return") });
                return TestWait::until([&] { return holds(lastMemo); }, 3000);
            }, 60000);
        }
        const QString memo = QStringLiteral("%1 %2, caf\u00e9.").arg(QLatin1String(kindName(kind))).arg(round);
        realtime.setCommitTranscript(memo);
        if (!pressWhenKeysUp({ QStringLiteral("key"), shortcut.keys }))
            return false;
        ++recordings;
        if (!TestWait::until([&] { return fake.requestCount("POST", "/v1/realtime/client_secrets") == recordings; }, 30000)
            || !microphone.play(Timecode::blocks(0, 50)) || !microphone.waitUntilPlayed(30000))
            return false;
        bool stopped = false;
        switch (kind) {
        case Kind::voice: stopped = pressWhenKeysUp({ QStringLiteral("key"), shortcut.keys }); break;
        case Kind::stopAndPaste: stopped = pressWhenKeysUp({ QStringLiteral("key"), stopKeys }); break;
        // Timed by xdotool, long past the repeat delay.
        case Kind::stopAndPasteHeld:
            stopped = pressWhenKeysUp({ "keydown", stopKeys, "sleep", "1.5", "keyup", stopKeys });
            break;
        case Kind::history: break;
        }
        lastMemo = memo;
        return stopped && TestWait::until([&] { return holds(memo); }, 60000);
    };
    const Kind kinds[] = { Kind::voice, Kind::stopAndPaste, Kind::stopAndPasteHeld, Kind::history };

    {
        KdeSession::WaylandEditor editor;
        ASSERT_TRUE(editor.awaitFocus()) << "the Wayland editor has no focus\n" << editor.readAll().constData();
        QString pasted;
        for (int round = 0; round < rounds(); ++round)
            for (Kind kind : kinds) {
                SCOPED_TRACE(testing::Message() << "the editor, " << kindName(kind) << ", round " << round);
                ASSERT_TRUE(pasteOnce(kind, round, [&](const QString& text) { return editor.text() == pasted + text; }))
                    << "the editor holds " << editor.text().toStdString() << "\n" << output();
                pasted += lastMemo;
            }
        ASSERT_TRUE(TestWait::until(keysUp, 30000)) << "a key stays down";
        EXPECT_EQ(editor.text(), pasted);
    }

    TerminalTarget terminal;
    ASSERT_TRUE(TestWait::until([&] { return QFile::exists(terminal.file); }, 60000)) << "the terminal did not start";
    QString pasted;
    for (int round = 0; round < rounds(); ++round)
        for (Kind kind : kinds) {
            SCOPED_TRACE(testing::Message() << "the terminal, " << kindName(kind) << ", round " << round);
            ASSERT_TRUE(pasteOnce(kind, round, [&](const QString& text) { return terminal.text() == pasted + text; }))
                << "the terminal holds " << terminal.text().toStdString() << "\n" << output();
            pasted += lastMemo;
        }
    ASSERT_TRUE(TestWait::until(keysUp, 30000)) << "a key stays down";
    EXPECT_EQ(terminal.text(), pasted);

    ProcessSignal::send(app.processId(), SIGTERM);
    EXPECT_TRUE(app.waitForFinished(15000)) << output();
    keyring.terminate();
    keyring.waitForFinished(5000);
}
