#include <gtest/gtest.h>

#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "SilentPlayer.h"
#include "TestWait.h"
#include "WavFixture.h"

#include "Platform/Pasteboard.h"
#include "Services/AppDetector.h"
#include "Services/PasteService.h"
#include "Services/VoiceTranscription/VoiceTranscriptionService.h"
#include "Storage/ClipStore.h"
#include "Storage/DatabaseManager.h"
#include "Storage/MediaFileManager.h"
#include "Utilities/AppPaths.h"
#include "Utilities/Settings.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

TEST(VoiceSessionDesktop, AVoiceMemoFromTheTestMicrophoneIsStoredAndPastedIntoTheClientInFront)
{
    // The client in front that the memo is pasted into.
    QProcess target;
    target.start(QStringLiteral(BRINVO_PASTE_TARGET), {});
    ASSERT_TRUE(target.waitForStarted());
    QByteArray output;
    const auto readUntil = [&](const char* text, int timeoutMs) {
        return TestWait::until([&] {
            output += target.readAllStandardOutput();
            return output.contains(text);
        }, timeoutMs);
    };
    ASSERT_TRUE(readUntil("READY", 10000)) << output.constData();
    const QString targetID = QFileInfo(QStringLiteral(BRINVO_PASTE_TARGET)).fileName();
    ASSERT_TRUE(TestWait::until([&] {
        AppDetector::shared().captureCurrentApp();
        return AppDetector::shared().lastFrontmostApp() == targetID;
    }));

    // The service: a realtime socket that streams a delta and answers the commit with the last words.
    FakeBrinvoService fake;
    FakeRealtimeService realtime(fake);
    realtime.setCommitTranscript(QStringLiteral("hello from the desktop"));
    fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
    fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
    Settings& settings = Settings::shared();
    settings.setVeskelServerURLString(fake.rootURL().toString());
    settings.setVeskelRealtimeMode(QStringLiteral("proxy"));
    settings.setVeskelDeviceToken(QStringLiteral("device-token"));
    settings.setVoiceMemoAIRewriteEnabled(false);

    QTemporaryDir dir;
    DatabaseManager database(dir.path());
    database.setup();
    MediaFileManager media(dir.path() + QStringLiteral("/media"));
    ClipStore store(*database.dbQueue(), media);

    // Every dependency is the desktop's own: the audio server, realtime clients, system events.
    VoiceTranscriptionService service(VoiceTranscriptionService::Dependencies {});
    service.setClipStore(&store);
    service.setPasteService(std::make_shared<PasteService>(Pasteboard::general(), media));
    service.recorder().setInputDevice(QStringLiteral("fakemic"));

    SilentPlayer keepAlive(QStringLiteral("micfeed"));
    service.startRecording(Settings::CaptureMode::voiceMemo);
    // The first start asks the audio server on a thread of its own before it records.
    ASSERT_TRUE(TestWait::until([&] { return service.state() == VoiceTranscriptionService::State::recording(); }));

    const QString speech = dir.filePath(QStringLiteral("speech.wav"));
    ASSERT_TRUE(WavFixture::write(speech, WavFixture::speechLike(1.5, 24000), 24000));
    QProcess player;
    player.start(QStringLiteral("paplay"), { QStringLiteral("--device=micfeed"), speech });
    ASSERT_TRUE(player.waitForStarted());
    const auto loudAudioArrived = [&] {
        const QByteArray pcm = realtime.appendedAudio();
        for (qsizetype i = 0; i + 1 < pcm.size(); i += 2)
            if (std::abs(int(qFromLittleEndian<qint16>(pcm.constData() + i))) > 1000)
                return true;
        return false;
    };
    ASSERT_TRUE(TestWait::until(loudAudioArrived, 10000)) << "no speech reached the realtime socket";
    realtime.sendEvent(0, QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" }, { "delta", "hello from" } });
    ASSERT_TRUE(TestWait::until([&] { return service.transcript().micPartial == "hello from"; }));
    player.waitForFinished(10000);

    service.stopAndTranscribe(VoiceTranscriptionService::FinalizeIntent::paste);
    ASSERT_TRUE(TestWait::until([&] { return service.state().kind != VoiceTranscriptionService::State::Kind::transcribing; }, 8000));
    EXPECT_EQ(service.state(), VoiceTranscriptionService::State::completed(QStringLiteral("hello from the desktop")));

    const auto stored = store.fetchRecentAudioTranscripts(10, 0);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].textContent, "hello from the desktop");
    EXPECT_TRUE(readUntil("PASTED", 5000)) << output.constData();
    EXPECT_TRUE(output.contains("hello from the desktop")) << output.constData();
    EXPECT_TRUE(QDir(AppPaths::spoolFolder()).entryList({ QStringLiteral("*.wav") }, QDir::Files).isEmpty());

    target.kill();
    target.waitForFinished();
    settings.setVeskelDeviceToken({});
}
