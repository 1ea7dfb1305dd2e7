/*
 * Records a meeting through the service against a fake HTTP service and a fake realtime service,
 * switches it to a voice memo partway, then stops it. Speech is played into the fake microphone
 * twice with paplay: once before the switch and once after. The spool's length is sampled before
 * the switch and again the moment transcription begins. The test then checks that exactly one
 * diarize upload carried the whole spool, that its text was stored, and that the spool folder
 * ended up empty.
 */
#include <gtest/gtest.h>

#include "AudioProbe.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "PlatformFakes.h"
#include "ScopedSettings.h"
#include "SilentPlayer.h"
#include "TempClipStore.h"
#include "TestWait.h"
#include "WavFixture.h"

#include "Services/VoiceTranscription/VoiceTranscriptionService.h"
#include "Storage/ClipStore.h"
#include "Utilities/AppPaths.h"
#include "Utilities/Settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>

#include <algorithm>

// A meeting moved to a voice memo before Stop: the meeting's audio is not deleted at Stop but goes
// to the meeting upload, from the desktop's own audio server.
TEST(MeetingSwitchDesktop, AMeetingSwitchedToAMemoIsUploadedWholeAndStored)
{
    ScopedSettings scopedSettings;
    FakeBrinvoService fake;
    FakeRealtimeService realtime(fake);
    // The service should finish with the diarize reply, not with this commit text.
    realtime.setCommitTranscript(QStringLiteral("and the memo part"));
    // A default answers every request to that method and path, so each repeated call gets the same
    // reply.
    fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
    fake.setDefault("POST", "/v1/audio/diarize",
        FakeAnswer::json(200, QJsonObject { { "text", "A: Welcome. A: And the memo part." }, { "segments", QJsonArray {} } }));
    fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
    fake.setDefault("GET", "/v1/notes/pending", FakeAnswer::json(200, QJsonObject { { "notes", QJsonArray {} } }));
    Settings& settings = scopedSettings.settings;
    settings.setVeskelServerURLString(fake.rootURL().toString());
    settings.setVeskelRealtimeMode(QStringLiteral("proxy"));
    settings.setVeskelDeviceToken(QStringLiteral("device-token"));
    // With the rewrite off, the completed state can be compared word for word with the diarize
    // reply.
    settings.setVoiceMemoAIRewriteEnabled(false);
    FakeNotifications notifications;

    TempClipStore disk;
    ClipStore& store = disk.store;

    VoiceTranscriptionService service(VoiceTranscriptionService::Dependencies {});
    service.setClipStore(&store);
    service.recorder().setInputDevice(QStringLiteral("fakemic"));
    SilentPlayer keepMic(QStringLiteral("micfeed"));
    SilentPlayer keepSink(QStringLiteral("sysout"));
    const QString speech = disk.dir.filePath(QStringLiteral("speech.wav"));
    // A 2-second clip at 24000 Hz, played once for the meeting part and once for the memo part.
    ASSERT_TRUE(WavFixture::write(speech, WavFixture::speechLike(2.0, 24000), 24000));

    service.startRecording(Settings::CaptureMode::meetingRecording);
    // The first start asks the audio server on a thread of its own before it records.
    ASSERT_TRUE(TestWait::until([&] { return service.state() == VoiceTranscriptionService::State::recording(); }));
    QProcess micPlayer;
    micPlayer.start(QStringLiteral("paplay"), { QStringLiteral("--device=micfeed"), speech });
    ASSERT_TRUE(micPlayer.waitForStarted());
    // The recorder must have counted the whole 2-second clip before the mode changes.
    ASSERT_TRUE(TestWait::until([&] { return service.recordingDuration() >= 2.0; }, 15000));
    micPlayer.waitForFinished(5000);

    // Seconds in the microphone spool (the longest) so far.
    const auto spoolSeconds = [] {
        double longest = 0;
        for (const QFileInfo& f : QDir(AppPaths::spoolFolder()).entryInfoList({ QStringLiteral("*.wav") }, QDir::Files))
            longest = std::max(longest, double(f.size() - 44) / 48000.0);
        return longest;
    };
    // This is the baseline, so the checks below measure only what the spool gained after the
    // switch.
    const double atSwitch = spoolSeconds();
    ASSERT_TRUE(service.trySetMode(Settings::CaptureMode::voiceMemo));
    // Streaming must have begun before the second clip plays, so that clip falls in the memo part.
    ASSERT_TRUE(TestWait::until([&] { return !realtime.appendedAudio().isEmpty(); }, 15000))
        << "the memo part did not stream";
    QProcess memoPlayer;
    memoPlayer.start(QStringLiteral("paplay"), { QStringLiteral("--device=micfeed"), speech });
    ASSERT_TRUE(memoPlayer.waitForStarted());
    // The spool must grow by at least a second after the switch, showing that the memo audio is
    // added to it.
    ASSERT_TRUE(TestWait::until([&] { return spoolSeconds() >= atSwitch + 1.0; }, 15000)) << atSwitch;
    memoPlayer.waitForFinished(5000);

    double atStop = 0;
    // Sampling at the change into transcribing captures the spool's size at Stop, before anything
    // later could remove it.
    service.onStateChange = [&](const VoiceTranscriptionService::State& state) {
        if (state.kind == VoiceTranscriptionService::State::Kind::transcribing)
            atStop = spoolSeconds();
    };
    service.stopAndTranscribe(VoiceTranscriptionService::FinalizeIntent::paste);
    // Not deleted at Stop: the spool holds the meeting part and the memo part after it.
    EXPECT_GE(atStop, atSwitch + 0.5) << atSwitch;
    // Transcription runs against the fakes; up to 30 s are allowed for it to leave the
    // transcribing state.
    ASSERT_TRUE(TestWait::until([&] { return service.state().kind != VoiceTranscriptionService::State::Kind::transcribing; }, 30000));
    EXPECT_EQ(service.state(), VoiceTranscriptionService::State::completed(QStringLiteral("A: Welcome. A: And the memo part.")));

    // The whole recording went up, the meeting part and the memo part.
    const auto uploads = fake.requests("POST", "/v1/audio/diarize");
    // A single request means the two parts went up together, not as separate uploads.
    ASSERT_EQ(uploads.size(), 1);
    // The body is written to disk so that AudioProbe can read how long it plays.
    const QString body = disk.dir.filePath(QStringLiteral("uploaded.m4a"));
    QFile out(body);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(uploads[0].body);
    out.close();
    const auto probe = AudioProbe::of(body);
    ASSERT_TRUE(probe);
    // An upload within 0.1 s of the spool's length at Stop holds all of it.
    EXPECT_NEAR(probe->duration, atStop, 0.1);

    // Fetches up to 10 transcripts starting at offset 0.
    const auto stored = store.fetchRecentAudioTranscripts(10, 0);
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored[0].textContent, "A: Welcome. A: And the memo part.");
    // Stored, the audio is gone from the spool folder.
    EXPECT_EQ(QDir(AppPaths::spoolFolder()).entryList({ QStringLiteral("*.wav") }, QDir::Files), QStringList {});
}
