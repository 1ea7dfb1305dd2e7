#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "ScopedSettings.h"
#include "SilentPlayer.h"
#include "TestWait.h"
#include "WavFixture.h"

#include "Platform/Pasteboard.h"
#include "Platform/Workspace.h"
#include "Services/AppDetector.h"
#include "Services/PasteService.h"
#include "Services/VoiceTranscription/VoiceTranscriptionService.h"
#include "Storage/ClipStore.h"
#include "Storage/DatabaseManager.h"
#include "Storage/MediaFileManager.h"
#include "Utilities/AppPaths.h"
#include "Utilities/Settings.h"

#include <QDateTime>
#include <QDir>
#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <memory>

namespace {

// The client in front that a memo is pasted into, a fake service whose realtime socket answers the
// commit with the last words, a store, and a coordinator whose every other dependency is the
// desktop's own (the audio server, realtime clients, system events).
struct DesktopMemo {
    ScopedSettings scopedSettings; // first in, last out: everything below reads it
    QProcess target;
    QByteArray output;
    FakeBrinvoService fake;
    FakeRealtimeService realtime { fake };
    QTemporaryDir dir;
    DatabaseManager database { dir.path() };
    MediaFileManager media { dir.path() + QStringLiteral("/media") };
    std::unique_ptr<ClipStore> store;
    std::unique_ptr<VoiceTranscriptionService> service;

    explicit DesktopMemo(const QString& lastWords)
    {
        realtime.setCommitTranscript(lastWords);
        fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
        fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
        Settings& settings = Settings::shared();
        settings.setVeskelServerURLString(fake.rootURL().toString());
        settings.setVeskelRealtimeMode(QStringLiteral("proxy"));
        settings.setVeskelDeviceToken(QStringLiteral("device-token"));
        settings.setVoiceMemoAIRewriteEnabled(false);
        database.setup();
        store = std::make_unique<ClipStore>(*database.dbQueue(), media);
    }
    ~DesktopMemo()
    {
        service.reset();
        target.kill();
        target.waitForFinished();
    }

    bool readUntil(const char* text, int timeoutMs)
    {
        return TestWait::until([&] {
            output += target.readAllStandardOutput();
            return output.contains(text);
        }, timeoutMs);
    }
    // Starts the paste target (with args) and waits until its last window is the one in front.
    void startTarget(const QStringList& args = {})
    {
        target.start(QStringLiteral(BRINVO_PASTE_TARGET), args);
        ASSERT_TRUE(target.waitForStarted());
        ASSERT_TRUE(readUntil("READY", 60000)) << output.constData();
        const QString targetID = QFileInfo(QStringLiteral(BRINVO_PASTE_TARGET)).fileName();
        ASSERT_TRUE(TestWait::until([&] {
            AppDetector::shared().captureCurrentApp();
            return AppDetector::shared().lastFrontmostApp() == targetID;
        }));
    }
    void startService()
    {
        service = std::make_unique<VoiceTranscriptionService>(VoiceTranscriptionService::Dependencies {});
        service->setClipStore(store.get());
        service->setPasteService(std::make_shared<PasteService>(Pasteboard::general(), media));
        service->recorder().setInputDevice(QStringLiteral("fakemic"));
    }
    // Plays speech into the test microphone; the player is returned running.
    void speak(QProcess& player)
    {
        const QString speech = dir.filePath(QStringLiteral("speech.wav"));
        ASSERT_TRUE(WavFixture::write(speech, WavFixture::speechLike(1.5, 24000), 24000));
        player.start(QStringLiteral("paplay"), { QStringLiteral("--device=micfeed"), speech });
        ASSERT_TRUE(player.waitForStarted());
    }
    bool loudAudioArrived() const
    {
        const QByteArray pcm = realtime.appendedAudio();
        for (qsizetype i = 0; i + 1 < pcm.size(); i += 2)
            if (std::abs(int(qFromLittleEndian<qint16>(pcm.constData() + i))) > 1000)
                return true;
        return false;
    }
    // The memo ended with these words stored and pasted into the target, and no spool left.
    void expectStoredAndPasted(const QString& words)
    {
        ASSERT_TRUE(TestWait::until([&] { return service->state().kind != VoiceTranscriptionService::State::Kind::transcribing; }, 10000));
        EXPECT_EQ(service->state(), VoiceTranscriptionService::State::completed(words));
        const auto stored = store->fetchRecentAudioTranscripts(10, 0);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].textContent, words);
        EXPECT_TRUE(readUntil("PASTED", 5000)) << output.constData();
        EXPECT_TRUE(output.contains(words.toUtf8())) << output.constData();
        EXPECT_TRUE(QDir(AppPaths::spoolFolder()).entryList({ QStringLiteral("*.wav") }, QDir::Files).isEmpty());
    }
};

} // namespace

TEST(VoiceSessionDesktop, AVoiceMemoFromTheTestMicrophoneIsStoredAndPastedIntoTheClientInFront)
{
    DesktopMemo memo(QStringLiteral("hello from the desktop"));
    memo.startTarget();
    memo.startService();
    SilentPlayer keepAlive(QStringLiteral("micfeed"));
    memo.service->startRecording(Settings::CaptureMode::voiceMemo);
    // The first start asks the audio server on a thread of its own before it records.
    ASSERT_TRUE(TestWait::until([&] { return memo.service->state() == VoiceTranscriptionService::State::recording(); }));

    QProcess player;
    memo.speak(player);
    ASSERT_TRUE(TestWait::until([&] { return memo.loudAudioArrived(); }, 10000)) << "no speech reached the realtime socket";
    memo.realtime.sendEvent(0, QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" }, { "delta", "hello from" } });
    ASSERT_TRUE(TestWait::until([&] { return memo.service->transcript().micPartial == "hello from"; }));
    player.waitForFinished(10000);

    memo.service->stopAndTranscribe(VoiceTranscriptionService::FinalizeIntent::paste);
    memo.expectStoredAndPasted(QStringLiteral("hello from the desktop"));
}

TEST(VoiceSessionDesktop, AMemoStoppedBeforeTheCredentialRequestIsAnsweredIsStoredAndPastedWhole)
{
    DesktopMemo memo(QStringLiteral("every word said before the answer"));
    // The realtime credential request is held until the test lets it go, after the stop.
    Settings::shared().setVeskelRealtimeMode(std::nullopt);
    auto release = std::make_shared<std::atomic<bool>>(false);
    const QString wsURL = memo.realtime.wsURL(QStringLiteral("/direct/7")).toString();
    memo.fake.setHandler("POST", "/v1/realtime/client_secrets", [release, wsURL](const FakeRequest&) {
        QElapsedTimer waited;
        waited.start();
        while (!release->load() && waited.elapsed() < 20000)
            QThread::msleep(5);
        return FakeAnswer::json(200, QJsonObject { { "mode", "direct" }, { "session_id", 7 },
            { "client_secret", QJsonObject { { "value", "secret-7" }, { "expires_at", QDateTime::currentSecsSinceEpoch() + 600 } } },
            { "ws_url", wsURL }, { "model", "gpt-realtime-whisper" } });
    });
    memo.startTarget();
    memo.startService();
    SilentPlayer keepAlive(QStringLiteral("micfeed"));
    memo.service->startRecording(Settings::CaptureMode::voiceMemo);
    // The first start asks the audio server on a thread of its own before it records.
    ASSERT_TRUE(TestWait::until([&] { return memo.service->state() == VoiceTranscriptionService::State::recording(); }));
    ASSERT_TRUE(TestWait::until([&] { return memo.fake.requestCount("POST", "/v1/realtime/client_secrets") == 1; }));

    QProcess player;
    memo.speak(player);
    ASSERT_TRUE(player.waitForFinished(10000));
    // The speech has passed the recorder once its spool holds more than the clip's length.
    ASSERT_TRUE(TestWait::until([&] { return memo.service->recordingDuration() > 2.0; }, 10000));
    memo.service->stopAndTranscribe(VoiceTranscriptionService::FinalizeIntent::paste);
    EXPECT_EQ(memo.service->state(), VoiceTranscriptionService::State::transcribing());
    EXPECT_TRUE(memo.realtime.appendedAudio().isEmpty());
    release->store(true);

    memo.expectStoredAndPasted(QStringLiteral("every word said before the answer"));
    EXPECT_TRUE(memo.loudAudioArrived()) << "the speech held before the answer reached the socket";
    EXPECT_EQ(memo.realtime.frames(QStringLiteral("input_audio_buffer.commit")).size(), 1);
}

TEST(VoiceSessionDesktop, AMemoWhoseWindowWasClosedSendsNoKeysToTheProgramsOtherWindow)
{
    DesktopMemo memo(QStringLiteral("words for a closed window"));
    memo.startTarget({ QStringLiteral("2") });
    const auto windowOf = [](const char* title) {
        return DesktopProbe::run(QStringLiteral("xdotool"), { "search", "--name", QStringLiteral("^%1$").arg(title) }).trimmed().toUInt();
    };
    const quint32 first = windowOf("paste-target-1");
    const quint32 closing = windowOf("paste-target-2");
    ASSERT_TRUE(first && closing);
    // The second window takes the focus after the program is in front.
    ASSERT_TRUE(TestWait::until([&] {
        AppDetector::shared().captureCurrentApp();
        const auto front = AppDetector::shared().lastFrontmostWindow();
        return front && front->window == closing;
    }, 30000)) << "the second window never came to the front";
    memo.startService();
    SilentPlayer keepAlive(QStringLiteral("micfeed"));
    memo.service->startRecording(Settings::CaptureMode::voiceMemo);
    ASSERT_TRUE(TestWait::until([&] { return memo.service->state() == VoiceTranscriptionService::State::recording(); }));

    // The user closes the window the memo is for and goes on in the program's other window.
    DesktopProbe::closeWindow(closing);
    ASSERT_TRUE(TestWait::until([&] { return !Workspace::shared().applicationOfWindow(closing); }, 10000))
        << "the window manager did not close the window";
    DesktopProbe::run(QStringLiteral("xdotool"), { "windowactivate", QString::number(first) });
    ASSERT_TRUE(TestWait::until([&] {
        const auto front = Workspace::shared().frontmostApplication();
        return front && front->window == first;
    }, 10000)) << "the other window never came to the front";

    QProcess player;
    memo.speak(player);
    ASSERT_TRUE(TestWait::until([&] { return memo.loudAudioArrived(); }, 10000)) << "no speech reached the realtime socket";
    player.waitForFinished(10000);
    DesktopProbe::run(QStringLiteral("dunstctl"), { "close-all" }); // a notice like an earlier one would stack with it
    memo.service->stopAndTranscribe(VoiceTranscriptionService::FinalizeIntent::paste);

    ASSERT_TRUE(TestWait::until([&] { return memo.service->state().kind != VoiceTranscriptionService::State::Kind::transcribing; }, 10000));
    EXPECT_EQ(memo.service->state(), VoiceTranscriptionService::State::completed(QStringLiteral("words for a closed window")));
    EXPECT_TRUE(TestWait::until([&] {
        return DesktopProbe::run(QStringLiteral("dunstctl"), { "count", "displayed" }).trimmed() == "1";
    }, 30000)) << "no notice that the text was only copied";
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("words for a closed window"));
    // Keys, had any been sent, would have arrived before the notice.
    memo.output += memo.target.readAllStandardOutput();
    EXPECT_FALSE(memo.output.contains("PASTED")) << memo.output.constData();
    EXPECT_EQ(memo.store->fetchRecentAudioTranscripts(10, 0).size(), 1u);
}
