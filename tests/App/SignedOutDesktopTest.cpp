#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "ProcessSignal.h"
#include "SilentPlayer.h"
#include "TestWait.h"

#include "Services/Veskel/VeskelAccount.h"
#include "Utilities/KeychainSecretStore.h"
#include "Utilities/Settings.h"

#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <algorithm>
#include <csignal>

// The real program, signed in to a fake service that stops accepting its device token: whichever
// request meets the refusal, the program signs out and says so once.

namespace {

class SignedOutDesktop : public ::testing::Test {
protected:
    // One daemon for every case: the keyring client keeps its session with the daemon it met first.
    static void SetUpTestSuite()
    {
        keyring = new QProcess();
        DesktopProbe::startKeyring(*keyring);
    }
    static void TearDownTestSuite()
    {
        keyring->terminate();
        keyring->waitForFinished(5000);
        delete keyring;
        keyring = nullptr;
    }
    void SetUp() override
    {
        ASSERT_EQ(keyring->state(), QProcess::Running) << keyring->readAll().constData();
        realtime.setCommitTranscript(words);
        fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
        fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
        fake.setDefault("GET", "/api/device/me", FakeAnswer::json(200, { { "email", "ada@example.com" } }));
    }
    void TearDown() override
    {
        if (app.state() != QProcess::NotRunning) {
            ProcessSignal::send(app.processId(), SIGTERM);
            app.waitForFinished(15000);
        }
    }

    std::string output() { return (log += app.readAll()).toStdString(); }
    static QString storedToken()
    {
        return KeychainSecretStore(QString::fromLatin1(Settings::keychainService))
            .string(QString::fromLatin1(Settings::deviceTokenKey))
            .value_or(QString());
    }
    void pressVoiceShortcut() { DesktopProgram::pressVoiceShortcut(shortcut); }
    void startSignedIn(bool cleanUp)
    {
        shortcut = DesktopProgram::signIn(fake, [&](Settings& s) { s.setVoiceMemoAIRewriteEnabled(cleanUp); });
        ASSERT_FALSE(shortcut.keys.isEmpty()) << "the program could not be signed in";
        toldBefore = DesktopProgram::notificationsTitled(VeskelAccount::rejectedTitle);
        ASSERT_TRUE(DesktopProgram::launch(app, log, fake, shortcut)) << output();
    }
    void expectSignedOutAndToldOnce()
    {
        const int before = toldBefore;
        EXPECT_TRUE(TestWait::until([] { return storedToken().isEmpty(); }, 10000))
            << "the refused token stayed in the keyring\n" << output();
        EXPECT_TRUE(TestWait::until([&] { return DesktopProgram::notificationsTitled(VeskelAccount::rejectedTitle) > before; }, 10000))
            << output();
        // Other refusals of the same token say nothing more.
        TestWait::spin(500);
        EXPECT_EQ(DesktopProgram::notificationsTitled(VeskelAccount::rejectedTitle), before + 1) << output();
    }

    const QString words = QStringLiteral("the words of the memo");
    static inline QProcess* keyring = nullptr;
    FakeBrinvoService fake;
    FakeRealtimeService realtime { fake };
    SilentPlayer keepAlive { QStringLiteral("micfeed") };
    QProcess app;
    QByteArray log;
    DesktopProgram::VoiceShortcut shortcut;
    int toldBefore = 0; // the desktop's history outlives a case
};

} // namespace

TEST_F(SignedOutDesktop, ACleanUpRefusedWith401SignsOut)
{
    fake.setDefault("POST", "/v1/notes/polish", FakeAnswer::error(401, QStringLiteral("invalid device token")));
    ASSERT_NO_FATAL_FAILURE(startSignedIn(true));

    pressVoiceShortcut();
    ASSERT_TRUE(TestWait::until([&] { return realtime.appendedAudio().size() > 4800; }, 20000))
        << "no audio reached the realtime socket\n" << output();
    // Its audio may come in one burst: only the time since then tells that it is longer than a slip.
    QElapsedTimer recording;
    recording.start();
    ASSERT_TRUE(TestWait::until([&] { return recording.elapsed() > 500; }));
    pressVoiceShortcut();
    ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/v1/notes/polish") > 0; }, 20000))
        << "the clean-up was never asked for\n" << output();
    expectSignedOutAndToldOnce();
}

TEST_F(SignedOutDesktop, ARealtimeSocketRefusedWith401SignsOut)
{
    realtime.setAcceptedBearer(QStringLiteral("a-token-the-service-still-knows"));
    ASSERT_NO_FATAL_FAILURE(startSignedIn(false));

    pressVoiceShortcut();
    ASSERT_TRUE(TestWait::until([&] { return !realtime.handshakes().isEmpty(); }, 20000))
        << "the recording opened no socket\n" << output();
    expectSignedOutAndToldOnce();
}

// The socket is refused when it reconnects in the middle of a memo with words: the sign-out, the
// words kept in the history and the audio kept are one notification of whole sentences.
TEST_F(SignedOutDesktop, ASocketRefusedMidMemoTellsTheSignOutAndWhatWasKeptOnce)
{
    ASSERT_NO_FATAL_FAILURE(startSignedIn(false));
    const QString stoppedTitle = QStringLiteral("Recording stopped");
    const int stoppedBefore = DesktopProgram::notificationsTitled(stoppedTitle);

    pressVoiceShortcut();
    ASSERT_TRUE(TestWait::until([&] { return realtime.appendedAudio().size() > 2 * 48000; }, 20000))
        << "no audio reached the realtime socket\n" << output();
    const QString said = QStringLiteral("a plan for the week");
    realtime.sendEvent(0, QJsonObject { { "type", "conversation.item.input_audio_transcription.completed" }, { "transcript", said } });
    // The service goes away and, back, no longer knows the device's sign-in.
    realtime.setAcceptedBearer(QStringLiteral("a-token-the-service-still-knows"));
    realtime.closeConnection(0, 1011, QStringLiteral("restarting"));
    expectSignedOutAndToldOnce();
    EXPECT_EQ(DesktopProgram::notificationsTitled(stoppedTitle), stoppedBefore) << "the ending was told twice";

    // The body of the newest sign-out notice (the history outlives a case).
    QString body;
    qint64 newest = -1;
    const auto field = [](const QJsonValue& entry, const char* name) {
        return entry.toObject().value(QLatin1String(name)).toObject().value(QStringLiteral("data"));
    };
    const QJsonObject history = QJsonDocument::fromJson(DesktopProgram::notificationHistory().toUtf8()).object();
    for (const QJsonValue& group : history.value(QStringLiteral("data")).toArray())
        for (const QJsonValue& entry : group.toArray())
            if (field(entry, "summary").toString() == VeskelAccount::rejectedTitle && field(entry, "id").toInteger() > newest) {
                newest = field(entry, "id").toInteger();
                body = field(entry, "body").toString();
            }
    const QString told = QStringLiteral("Brinvo is no longer signed in. Sign in again from Preferences → Account. The words "
                                        "transcribed so far were saved to the history. The audio was saved to ");
    EXPECT_TRUE(body.startsWith(told) && body.endsWith(QStringLiteral(".wav."))) << body.toStdString();
    EXPECT_TRUE(QFile::exists(body.mid(told.size()).chopped(1))) << "the named recording is not there";

    // The store outlives a case.
    DesktopProgram::ProgramStore program;
    const auto stored = program.store.fetchRecentAudioTranscripts(10, 0);
    EXPECT_EQ(std::count_if(stored.begin(), stored.end(), [&](const ClipRecord& r) { return r.textContent == said; }), 1);
}
