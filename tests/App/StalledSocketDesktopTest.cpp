#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "FreezableTcpRelay.h"
#include "PasteTarget.h"
#include "TestMicrophone.h"
#include "TestWait.h"
#include "Timecode.h"
#include "Utilities/Settings.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>


// The real program through a relay that goes silent for 12 s in the middle of a memo (no close,
// as a dropped Wi-Fi link): what was said before, during and after the stall is pasted and stored.
// What is said is a timecode, so the words show which of it the service heard, sample by sample.
TEST(StalledSocketDesktop, AMemoWhoseSocketStallsForTwelveSecondsIsPastedAndStoredWhole)
{
    QProcess keyring;
    ASSERT_TRUE(DesktopProbe::startKeyring(keyring)) << keyring.readAll().constData();

    // The service answers a commit with the stretches of the timecode that socket heard.
    FakeBrinvoService fake;
    FakeRealtimeService realtime(fake);
    realtime.setCommitHandler([&realtime](int connection, const QString& item) {
        realtime.sendEvent(connection, QJsonObject { { "type", "conversation.item.input_audio_transcription.completed" },
                                           { "item_id", item },
                                           { "transcript", Timecode::describe(realtime.appendedAudio(connection)) } });
    });
    fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
    fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
    FreezableTcpRelay link(fake.port());
    const DesktopProgram::VoiceShortcut shortcut = DesktopProgram::signIn(fake, [&](Settings& s) {
        s.setVeskelServerURLString(QStringLiteral("http://127.0.0.1:%1").arg(link.port()));
    });
    ASSERT_FALSE(shortcut.keys.isEmpty()) << "the program could not be signed in";

    PasteTarget target;
    ASSERT_TRUE(target.printed("READY")) << target.readAll().constData();

    TestMicrophone microphone;
    const int accountRequests = DesktopProgram::accountRequests(fake);
    QProcess app;
    ASSERT_TRUE(DesktopProbe::startProgram(app));
    QByteArray log;
    const auto output = [&] { return (log += app.readAll()).toStdString(); };
    const auto pressVoiceShortcut = [&] { DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("key"), shortcut.keys }); };
    ASSERT_TRUE(TestWait::until([&] {
        output();
        return log.contains(QStringLiteral("shortcut %1 registered").arg(shortcut.caps).toUtf8());
    }, 20000)) << output();
    ASSERT_TRUE(DesktopProgram::awaitSignIn(fake, accountRequests)) << output();
    ASSERT_TRUE(PasteTarget::inFront()) << "the paste target is not in front";

    // A second of the timecode reaches the service, then the link goes silent for 12 s while the
    // memo goes on, then it comes back.
    ASSERT_TRUE(microphone.play(Timecode::blocks(0, 180 * 50))) << "the timecode could not be played";
    pressVoiceShortcut();
    ASSERT_TRUE(TestWait::until([&] { return realtime.appendedAudio(0).size() >= 48000; }, 20000))
        << "no audio reached the realtime socket\n" << output();
    link.setFrozen(true);
    QElapsedTimer stall;
    stall.start();
    ASSERT_TRUE(TestWait::until([&] { return stall.elapsed() >= 12000; }, 20000));
    link.setFrozen(false);
    ASSERT_TRUE(TestWait::until([&] { return realtime.connectionCount() >= 2; }, 30000))
        << "the program never came back on a new socket\n" << output();
    const int last = realtime.connectionCount() - 1;
    // Everything said during the stall and a second after it.
    ASSERT_TRUE(TestWait::until([&] { return realtime.appendedAudio(last).size() >= 14 * 48000; }, 30000))
        << realtime.appendedAudio(last).size() << " bytes on the new socket\n" << output();

    pressVoiceShortcut();
    ASSERT_TRUE(TestWait::until([&] { return !realtime.frames(QStringLiteral("input_audio_buffer.commit"), last).isEmpty(); }, 10000))
        << "the shortcut did not stop the recording\n" << output();
    // What was said: the timecode from where the first socket began to where the recording
    // stopped, through the stall, in one unbroken stretch.
    const auto first = Timecode::stretches(realtime.appendedAudio(0));
    const auto heard = Timecode::stretches(realtime.appendedAudio(last));
    ASSERT_TRUE(!first.empty() && !heard.empty()) << "no timecode reached the service";
    const QString spoken = Timecode::describe({ { first[0].first, heard.back().last } });
    EXPECT_GE(heard.back().last - first[0].first, 13 * 50) << "the recording stopped before the stall's audio";
    EXPECT_TRUE(target.printed(("PASTED 0 " + spoken + " IN paste-target").toUtf8().constData()))
        << target.readAll().constData() << "\nheard " << Timecode::describe(heard).toStdString() << "\n" << output();

    const auto stored = DesktopProgram::quitAndReadMemos(app);
    ASSERT_TRUE(stored) << "the program did not end\n" << output();
    ASSERT_EQ(stored->size(), 1u) << output();
    EXPECT_EQ(stored->front().textContent, spoken);

    keyring.terminate();
    keyring.waitForFinished(5000);
}
