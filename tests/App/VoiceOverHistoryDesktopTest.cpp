/*
 * Drives the real program end to end: a keyring daemon, a fake service whose realtime side answers
 * every commit with fixed words, a signed-in profile and a paste target process are set up first.
 * The default audio source is pointed at the test's microphone, then the program starts. Once its
 * two shortcuts are grabbed, Super+Shift+V opens the history panel, and two presses of Alt+Space
 * start and stop a memo over it. The case passes when the paste target reports exactly those
 * words.
 */
#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "ProcessSignal.h"
#include "SilentPlayer.h"
#include "TestWait.h"
#include "WavFixture.h"

#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <csignal>

// The real program: the voice shortcut pressed while its history panel has the focus records a
// memo that is pasted into the client that was in front before the panel opened.
TEST(VoiceOverHistoryDesktop, AMemoStartedOverTheHistoryPanelPastesIntoTheClientInFrontBeforeIt)
{
    QProcess keyring;
    ASSERT_TRUE(DesktopProbe::startKeyring(keyring)) << keyring.readAll().constData();

    FakeBrinvoService fake;
    FakeRealtimeService realtime(fake);
    const QString words = QStringLiteral("memo over the history panel");
    realtime.setCommitTranscript(words);
    fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
    fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
    ASSERT_FALSE(DesktopProgram::signIn(fake).keys.isEmpty()) << "the program could not be signed in";

    QProcess target;
    target.start(QStringLiteral(BRINVO_PASTE_TARGET), {});
    QByteArray pasted;
    // Output builds up in pasted across calls, so text split over several reads still matches;
    // clearing pasted later limits a check to what came after.
    const auto targetPrinted = [&](const QByteArray& text, int ms) {
        return TestWait::until([&] {
            pasted += target.readAllStandardOutput();
            return pasted.contains(text);
        }, ms);
    };
    ASSERT_TRUE(targetPrinted("READY", 10000)) << pasted.constData();

    // The program records from the desktop's default source: the one the test speaks into.
    QTemporaryDir dir;
    ASSERT_EQ(QProcess::execute(QStringLiteral("pactl"), { "set-default-source", "fakemic" }), 0);
    // Its destructor runs on every way out of the test, a failed ASSERT's early return included,
    // so the default source goes back to "mic".
    struct RestoreSource {
        ~RestoreSource() { QProcess::execute(QStringLiteral("pactl"), { "set-default-source", "mic" }); }
    } restoreSource;
    SilentPlayer keepAlive(QStringLiteral("micfeed"));

    QProcess app;
    ASSERT_TRUE(DesktopProbe::startProgram(app));
    QByteArray log;
    const auto output = [&] { return (log += app.readAll()).toStdString(); };
    const auto press = [](const char* keys) { DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("key"), keys }); };
    // Keys pressed before the grab would type into the client in front.
    ASSERT_TRUE(TestWait::until([&] {
        output();
        return log.contains("shortcut Alt+Space registered") && log.contains("shortcut Shift+Super+V registered");
    }, 20000)) << output();

    press("super+shift+v");
    ASSERT_TRUE(TestWait::until([&] {
        // The active window's process being the program's own shows that the panel, not the paste
        // target, holds the focus.
        return DesktopProbe::run(QStringLiteral("xdotool"), { "getactivewindow", "getwindowpid" }).trimmed().toLongLong()
            == app.processId();
    }, 10000)) << "the history panel never took the focus\n" << output();

    // The first client_secrets request marks the start of a recording.
    const auto recordingStarted = [&] { return fake.requestCount("POST", "/v1/realtime/client_secrets") > 0; };
    press("alt+space");
    ASSERT_TRUE(TestWait::until(recordingStarted, 10000)) << "Alt+Space over the history panel started no recording\n" << output();
    ASSERT_TRUE(TestWait::until([&] { return realtime.appendedAudio().size() > 4800; }, 20000))
        << "no audio reached the realtime socket\n" << output();
    // Speech into the microphone; once it has played, the memo is longer than a slip of the key.
    const QString speech = dir.filePath(QStringLiteral("speech.wav"));
    ASSERT_TRUE(WavFixture::write(speech, WavFixture::speechLike(1.0, 24000), 24000));
    QProcess player;
    player.start(QStringLiteral("paplay"), { QStringLiteral("--device=micfeed"), speech });
    ASSERT_TRUE(player.waitForStarted());
    // Waiting for paplay to exit makes the whole clip play before the stopping press.
    ASSERT_TRUE(TestWait::until([&] { return player.state() == QProcess::NotRunning; }, 10000));
    // A commit frame on the realtime socket marks the stop.
    const auto committed = [&] { return !realtime.frames(QStringLiteral("input_audio_buffer.commit")).isEmpty(); };
    press("alt+space");
    ASSERT_TRUE(TestWait::until(committed, 10000)) << "Alt+Space did not stop the recording\n" << output();

    // Clearing here keeps the "READY" line and anything printed before the stop from counting as
    // the paste.
    pasted.clear();
    EXPECT_TRUE(targetPrinted("PASTED 0 " + words.toUtf8() + " IN paste-target", 10000)) << pasted.constData() << "\n" << output();

    ProcessSignal::send(app.processId(), SIGTERM);
    EXPECT_TRUE(app.waitForFinished(15000)) << output();
    target.kill();
    target.waitForFinished();
    keyring.terminate();
    keyring.waitForFinished(5000);
}
