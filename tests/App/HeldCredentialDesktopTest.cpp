#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "PasteTarget.h"
#include "SignedInDesktop.h"
#include "TestMicrophone.h"
#include "TestWait.h"
#include "Timecode.h"

#include "Utilities/Settings.h"

#include <QJsonObject>
#include <QProcess>


using HeldCredentialDesktop = SignedInDesktop;

// The real program in direct mode with a model that ends utterances at pauses: a memo of three
// utterances is stopped while its credential is held for 12 s, so everything reaches the service
// at once after the stop and the service ends the first utterances before the stop's commit comes.
// Every word the service answered is pasted and stored, once, in order; the words are the
// stretches of a timecode, so they also show that what was said is what the service heard.
TEST_F(HeldCredentialDesktop, AMemoStoppedWhileItsCredentialIsHeldPastesAndStoresEveryAnsweredWord)
{
    realtime.setTurnDetection(FakeRealtimeService::TurnDetection { 500, 0.01, [](const QByteArray& audio) {
        return Timecode::describe(audio);
    } });
    FakeAnswer mint = FakeAnswer::json(200, QJsonObject {
        { "mode", "direct" }, { "session_id", 7 },
        { "client_secret", QJsonObject { { "value", "secret-7" }, { "expires_at", 4102444800.0 } } },
        { "ws_url", realtime.wsURL(QStringLiteral("/direct/7")).toString() }, { "model", "gpt-4o-transcribe" } });
    mint.delayMs = 12000;
    fake.setDefault("POST", "/v1/realtime/client_secrets", mint);
    fake.setDefault("POST", "/v1/realtime/sessions/7/heartbeat", FakeAnswer::json(200, QJsonObject {}));
    fake.setDefault("POST", "/v1/realtime/sessions/7/end", FakeAnswer::json(200, QJsonObject {}));
    fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
    shortcut = DesktopProgram::signIn(fake, [](Settings& s) {
        s.setVeskelRealtimeMode(QStringLiteral("direct"));
    });

    PasteTarget target;
    ASSERT_TRUE(target.printed("READY")) << target.readAll().constData();
    TestMicrophone microphone;
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(PasteTarget::inFront()) << "the paste target is not in front";

    // Three utterances of a second with pauses between them, as a user speaks a memo.
    std::vector<int16_t> speech = Timecode::silence(1);
    for (int u = 0; u < 3; ++u) {
        const auto words = Timecode::blocks(50 * u, 50);
        const auto pause = Timecode::silence(1);
        speech.insert(speech.end(), words.begin(), words.end());
        speech.insert(speech.end(), pause.begin(), pause.end());
    }
    DesktopProgram::pressVoiceShortcut(shortcut);
    ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/v1/realtime/client_secrets") == 1; }, 20000))
        << "no recording started\n" << output();
    ASSERT_TRUE(microphone.play(speech)) << "the speech could not be played";
    ASSERT_TRUE(microphone.waitUntilPlayed(30000)) << "the speech was not played";
    DesktopProgram::pressVoiceShortcut(shortcut);
    ASSERT_TRUE(TestWait::until([&] {
        output();
        return log.contains("stop before the session is ready") || !realtime.handshakes().isEmpty();
    }, 20000)) << output();
    ASSERT_TRUE(realtime.handshakes().isEmpty()) << "the credential came before the stop; this test needs it later\n" << output();

    // The service ends each utterance at its pause; the stop's commit finds the last pause.
    ASSERT_TRUE(TestWait::until([&] { return realtime.answeredTranscripts().size() >= 3; }, 60000))
        << realtime.answeredTranscripts().join(" | ").toStdString() << "\n" << output();
    const QString spoken = QStringLiteral("b0-49 b50-99 b100-149");
    QStringList answered = realtime.answeredTranscripts();
    answered.removeAll(QString());
    EXPECT_EQ(answered.join(QLatin1Char(' ')), spoken) << "the service did not hear what was said";
    EXPECT_TRUE(target.printed(("PASTED 0 " + spoken + " IN paste-target").toUtf8().constData()))
        << target.readAll().constData() << "\n" << output();

    const auto stored = DesktopProgram::quitAndReadMemos(app);
    ASSERT_TRUE(stored) << "the program did not end\n" << output();
    ASSERT_EQ(stored->size(), 1u) << output();
    EXPECT_EQ(stored->front().textContent, spoken);
}
