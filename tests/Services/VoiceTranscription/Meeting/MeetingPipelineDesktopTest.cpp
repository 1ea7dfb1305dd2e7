#include <gtest/gtest.h>

#include "AudioProbe.h"
#include "FakeBrinvoService.h"
#include "PlatformFakes.h"
#include "SilentPlayer.h"
#include "TempClipStore.h"
#include "TestWait.h"
#include "WavFixture.h"

#include "Services/VoiceTranscription/VoiceTranscriptionService.h"
#include "Services/VoiceTranscription/AudioFiles/WavFileWriter.h"
#include "Storage/ClipStore.h"
#include "Utilities/AppPaths.h"
#include "Utilities/Settings.h"

#include <QDir>
#include <QFileInfo>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstdlib>
#include <vector>

namespace {

QString pactl(const QStringList& args)
{
    return TestWait::output(QStringLiteral("pactl"), args).trimmed();
}

// Seconds from a spool's first sample to its first loud one; -1 when none is loud.
double onsetSeconds(const QString& spool)
{
    QFile f(spool);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray data = f.readAll().mid(44);
    for (qsizetype i = 0; i + 1 < data.size(); i += 2)
        if (std::abs(int(qFromLittleEndian<qint16>(data.constData() + i))) > 3000)
            return double(i / 2) / 24000.0;
    return -1;
}

} // namespace

TEST(MeetingPipelineDesktop, AFiveSecondMeetingIsMixedCompressedUploadedAndStored)
{
    FakeBrinvoService fake;
    const QJsonObject segment { { "speaker", "A" }, { "text", "Welcome to the meeting." }, { "start", 0.0 }, { "end", 2.0 } };
    fake.setDefault("POST", "/v1/audio/diarize",
        FakeAnswer::json(200, QJsonObject { { "text", "A: Welcome to the meeting." }, { "segments", QJsonArray { segment } },
                                  { "meeting_notes", "- Welcome said" } }));
    fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
    fake.setDefault("GET", "/v1/notes/pending", FakeAnswer::json(200, QJsonObject { { "notes", QJsonArray {} } }));
    Settings& settings = Settings::shared();
    settings.setVeskelServerURLString(fake.rootURL().toString());
    settings.setVeskelDeviceToken(QStringLiteral("device-token"));

    // The notification server has its own desktop test; here the posts are only counted.
    FakeNotifications notifications;

    TempClipStore disk;
    ClipStore& store = disk.store;

    // The desktop's own audio server, relay client and spool folder.
    VoiceTranscriptionService service(VoiceTranscriptionService::Dependencies {});
    service.setClipStore(&store);
    service.recorder().setInputDevice(QStringLiteral("fakemic"));
    SilentPlayer keepMic(QStringLiteral("micfeed"));
    SilentPlayer keepSink(QStringLiteral("sysout"));
    // Both sinks past their first block: the recording starts as on a desktop, not in a held-back burst.
    ASSERT_TRUE(keepMic.waitUntilRendering() && keepSink.waitUntilRendering());

    const QString speech = disk.dir.filePath(QStringLiteral("speech.wav"));
    const QString tone = disk.dir.filePath(QStringLiteral("tone.wav"));
    ASSERT_TRUE(WavFixture::write(speech, WavFixture::speechLike(4.5, 24000), 24000));
    ASSERT_TRUE(WavFixture::write(tone, WavFixture::sine(4.5, 24000, 330.0), 24000));

    service.startRecording(Settings::CaptureMode::meetingRecording);
    // The first start asks the audio server on a thread of its own before it records.
    ASSERT_TRUE(TestWait::until([&] { return service.state() == VoiceTranscriptionService::State::recording(); }));
    QProcess micPlayer, sysPlayer;
    micPlayer.start(QStringLiteral("paplay"), { QStringLiteral("--device=micfeed"), speech });
    sysPlayer.start(QStringLiteral("paplay"), { QStringLiteral("--device=sysout"), tone });
    ASSERT_TRUE(micPlayer.waitForStarted() && sysPlayer.waitForStarted());
    ASSERT_TRUE(TestWait::until([&] { return service.recordingDuration() >= 5.0; }, 15000));
    micPlayer.waitForFinished(5000);
    sysPlayer.waitForFinished(5000);

    // The finished spools, as they stand when the upload work begins.
    std::vector<double> spoolSeconds;
    service.onStateChange = [&](const VoiceTranscriptionService::State& state) {
        if (state.kind != VoiceTranscriptionService::State::Kind::transcribing)
            return;
        const QDir spools(AppPaths::spoolFolder());
        for (const QFileInfo& f : spools.entryInfoList({ QStringLiteral("*.wav") }, QDir::Files, QDir::Size))
            spoolSeconds.push_back(double(f.size() - 44) / 48000.0);
    };
    service.stopAndTranscribe(VoiceTranscriptionService::FinalizeIntent::paste);
    // Largest first. Both spools start with the microphone's first sample (the server may take a
    // moment to deliver it) and hold about the same time.
    ASSERT_EQ(spoolSeconds.size(), 2u);
    EXPECT_GE(spoolSeconds[1], 4.0);
    EXPECT_NEAR(spoolSeconds[0], spoolSeconds[1], 0.3);
    ASSERT_EQ(service.state(), VoiceTranscriptionService::State::transcribing());
    ASSERT_TRUE(TestWait::until([&] { return service.state().kind != VoiceTranscriptionService::State::Kind::transcribing; }, 30000));
    EXPECT_EQ(service.state(), VoiceTranscriptionService::State::completed(QStringLiteral("A: Welcome to the meeting.")));

    const auto stored = store.fetchRecentAudioTranscripts(10, 0);
    QStringList texts;
    for (const auto& r : stored)
        texts << r.textContent.value_or(QString());
    texts.sort();
    EXPECT_EQ(texts, (QStringList { "# Meeting Notes\n\n- Welcome said", "A: Welcome to the meeting." }));

    const auto uploads = fake.requests("POST", "/v1/audio/diarize");
    ASSERT_EQ(uploads.size(), 1);
    EXPECT_EQ(uploads[0].header("Content-Type").value_or(QByteArray()), "audio/mp4");
    const QString body = disk.dir.filePath(QStringLiteral("uploaded.m4a"));
    QFile out(body);
    ASSERT_TRUE(out.open(QIODevice::WriteOnly));
    out.write(uploads[0].body);
    out.close();
    const auto probe = AudioProbe::of(body);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->codec, "aac");
    EXPECT_EQ(probe->channels, 1);
    EXPECT_EQ(probe->sampleRate, 24000);
    // The mix is as long as the longer spool.
    EXPECT_NEAR(probe->duration, spoolSeconds[0], 0.1);

    EXPECT_EQ(QDir(AppPaths::spoolFolder()).entryList(QDir::Files | QDir::Hidden), QStringList {});
    settings.setVeskelDeviceToken({});

    QStringList titles;
    for (const auto& n : notifications.posted)
        titles << n.title;
    EXPECT_EQ(titles, (QStringList { "Meeting notes ready", "Meeting transcript ready" }));
}

// Both sinks start after the recording (suspended until then), as sinks that wake up slowly do,
// the desktop's a moment after the microphone's; then one tone reaches both at once through a
// combined sink. It starts at the same place in the microphone spool (through the remapped
// "fakemic") and in the system spool: the system spool is padded for the time its monitor started
// after the microphone, and not for the time the microphone did not deliver either.
TEST(MeetingPipelineDesktop, SpoolsOfStreamsThatStartLateStayInStep)
{
    Settings& settings = Settings::shared();
    settings.setVeskelDeviceToken(QStringLiteral("device-token"));
    SilentPlayer keepMic(QStringLiteral("micfeed"));
    SilentPlayer keepSink(QStringLiteral("sysout"));
    const QString module = pactl({ QStringLiteral("load-module"), QStringLiteral("module-combine-sink"),
        QStringLiteral("sink_name=both"), QStringLiteral("slaves=micfeed,sysout") });
    ASSERT_FALSE(module.isEmpty());
    QTemporaryDir dir;
    const QString tone = dir.filePath(QStringLiteral("tone.wav"));
    const double toneSeconds = 0.5;
    ASSERT_TRUE(WavFixture::write(tone, WavFixture::sine(toneSeconds, 24000, 440.0), 24000));
    const auto suspend = [](const char* sink, bool on) {
        pactl({ QStringLiteral("suspend-sink"), QString::fromLatin1(sink), on ? QStringLiteral("1") : QStringLiteral("0") });
    };
    // The spool of each source as written so far.
    const auto spool = [](bool system) {
        for (const QFileInfo& f : QDir(AppPaths::spoolFolder()).entryInfoList({ QStringLiteral("*.wav") }, QDir::Files))
            if (f.fileName().endsWith(QLatin1String(WavFileWriter::systemNameEnding)) == system)
                return f;
        return QFileInfo();
    };
    const auto holds = [&](bool system, qint64 samples) {
        const QFileInfo f = spool(system);
        return f.exists() && (f.size() - 44) / 2 > samples;
    };

    suspend("micfeed", true);
    suspend("sysout", true);
    VoiceTranscriptionService service(VoiceTranscriptionService::Dependencies {});
    service.recorder().setInputDevice(QStringLiteral("fakemic"));
    service.startRecording(Settings::CaptureMode::meetingRecording);
    // The first start asks the audio server on a thread of its own before it records.
    ASSERT_TRUE(TestWait::until([&] {
        return service.recorder().isMicCaptureRunning() && service.recorder().isSystemAudioCaptureRunning();
    }, 20000));
    // The streams wait for their sinks a second; the desktop's starts 0.3 s after the microphone's
    // first audio, within the half second that later chunks may lag without padding.
    TestWait::spin(1000);
    suspend("micfeed", false);
    ASSERT_TRUE(TestWait::until([&] { return holds(false, 0); }, 20000));
    TestWait::spin(300);
    suspend("sysout", false);
    ASSERT_TRUE(TestWait::until([&] { return holds(true, 24000) && holds(false, 24000); }, 20000));
    QProcess player;
    player.start(QStringLiteral("paplay"), { QStringLiteral("--device=both"), tone });
    ASSERT_TRUE(player.waitForFinished(20000));
    // Both spools hold the tone and what follows it.
    double first = -1, second = -1;
    ASSERT_TRUE(TestWait::until([&] {
        first = onsetSeconds(spool(true).filePath());
        second = onsetSeconds(spool(false).filePath());
        return first > 0 && second > 0 && holds(true, qint64((first + toneSeconds + 0.1) * 24000))
            && holds(false, qint64((second + toneSeconds + 0.1) * 24000));
    }, 20000)) << first << " " << second;
    service.cancel();
    pactl({ QStringLiteral("unload-module"), module });
    settings.setVeskelDeviceToken({});

    RecordProperty("step_ms", int(std::lround((first - second) * 1000)));
    EXPECT_NEAR(first, second, 0.1);
}
