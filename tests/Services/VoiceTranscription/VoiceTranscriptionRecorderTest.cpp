#include <gtest/gtest.h>

#include "Foundation/MainThread.h"
#include "Foundation/SerialQueue.h"
#include "Services/VoiceTranscription/VoiceTranscriptionRecorder.h"

#include "FakeAudioCapture.h"
#include "ManualClock.h"
#include "PlatformFakes.h"
#include "TestWait.h"

#include <QCoreApplication>
#include <QThread>
#include <QtEndian>

#include <atomic>
#include <mutex>
#include <thread>

namespace {

using Recorder = VoiceTranscriptionRecorder;

std::vector<float> level(float value, int frames = 480)
{
    return std::vector<float>(size_t(frames), value);
}

qint16 firstSample(const QByteArray& chunk)
{
    return qFromLittleEndian<qint16>(chunk.constData());
}

// Runs everything already posted to the main thread.
void flushMain()
{
    bool done = false;
    MainThread::post([&] { done = true; });
    ASSERT_TRUE(TestWait::until([&] { return done; }));
}

struct RecorderFixture : ::testing::Test {
    FakePermissions permissions;
    FakeAudioCapture capture;
    ManualClock clock;
    Recorder recorder { capture, clock };

    // Starts and waits for the microphone's stream, which opens on the recorder's start thread.
    void start()
    {
        recorder.startRecording();
        ASSERT_TRUE(TestWait::until([&] { return recorder.isMicCaptureRunning(); }));
    }

    struct Delivered {
        QByteArray chunk;
        Recorder::Source source;
        bool onWriterQueue;
        double capturedAt;
    };
    std::mutex mutex;
    std::vector<Delivered> delivered;
    std::vector<float> micLevels, systemLevels;
    std::vector<Recorder::Error> micErrors, systemErrors, startErrors;

    RecorderFixture()
    {
        recorder.audioChunkHandler = [this](const QByteArray& chunk, Recorder::Source source, double capturedAt) {
            std::lock_guard lock(mutex);
            delivered.push_back({ chunk, source, recorder.writingQueue().isCurrent(), capturedAt });
        };
        recorder.audioLevelCallback = [this](float rms) { micLevels.push_back(rms); };
        recorder.systemAudioLevelCallback = [this](float rms) { systemLevels.push_back(rms); };
        recorder.micAudioErrorHandler = [this](const Recorder::Error& e) { micErrors.push_back(e); };
        recorder.systemAudioErrorHandler = [this](const Recorder::Error& e) { systemErrors.push_back(e); };
        recorder.micStartErrorHandler = [this](const Recorder::Error& e) { startErrors.push_back(e); };
    }
    ~RecorderFixture() override
    {
        // The writer may still hand over a chunk: not into members already gone.
        recorder.cancelRecording();
        recorder.writingQueue().sync([] {});
    }

    std::vector<Delivered> chunks(std::optional<Recorder::Source> only = std::nullopt)
    {
        recorder.writingQueue().sync([] {});
        std::lock_guard lock(mutex);
        std::vector<Delivered> out;
        for (const auto& d : delivered)
            if (!only || d.source == *only)
                out.push_back(d);
        return out;
    }
};

} // namespace

TEST(VoiceTranscriptionRecorder, ConvertsFloatSamplesToPcm16)
{
    const std::vector<float> in { 1.0f, 1.7f, -1.0f, 0.5f, -1.7f, 0.0f };
    const QByteArray out = Recorder::pcm16Data(in.data(), qsizetype(in.size()));
    ASSERT_EQ(out.size(), 12);
    const qint16 expected[] = { 32767, 32767, -32767, 16383, -32767, 0 };
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(qFromLittleEndian<qint16>(out.constData() + 2 * i), expected[i]) << in[size_t(i)];

    EXPECT_TRUE(Recorder::pcm16Data(in.data(), 0).isEmpty());
    EXPECT_EQ(Recorder::calculateRMS(in.data(), 0), 0.0f);
    const std::vector<float> half { 0.5f, -0.5f, 0.5f, -0.5f };
    EXPECT_FLOAT_EQ(Recorder::calculateRMS(half.data(), 4), 0.5f);
}

TEST(VoiceTranscriptionRecorder, MicGateDecision)
{
    struct Case {
        bool includeSystem;
        double loudAgo; // < 0: never loud
        float systemRMS;
        float micRMS;
        bool suppressed;
    };
    const Case cases[] = {
        { true, 0.1, 0.03f, 0.04f, true },  // threshold 0.045
        { true, 0.1, 0.03f, 0.05f, false },
        { true, 0.1, 0.005f, 0.02f, false }, // floor 0.02 / 0.015
        { true, 0.1, 0.005f, 0.019f, true },
        { true, 0.25, 0.03f, 0.0f, false },  // hold has run out
        { true, -1, 0.03f, 0.0f, false },
        { false, 0.1, 0.03f, 0.0f, false },
    };
    const double now = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.loudAgo << " " << c.systemRMS << " " << c.micRMS);
        EXPECT_EQ(Recorder::shouldSuppressMicAudio(c.includeSystem, c.loudAgo < 0 ? 0 : now - c.loudAgo, now, c.micRMS,
                      c.systemRMS),
            c.suppressed);
    }
}

TEST_F(RecorderFixture, DeliversMicChunksAndLevelsAndMeasuresTheRecording)
{
    EXPECT_EQ(recorder.stopRecording(), 0.0);
    recorder.cancelRecording();
    recorder.setInputDevice(QStringLiteral("fakemic"));
    start();
    recorder.startRecording(); // no second stream
    EXPECT_EQ(capture.openedSources(), QStringList { QStringLiteral("fakemic") });
    EXPECT_TRUE(recorder.isRecording());

    ASSERT_TRUE(capture.pushMic(level(0.5f), 12.5));
    ASSERT_TRUE(capture.pushMic({}));
    clock.advance(3.5);
    clock.stepWallClock(3600); // the clock is set: a duration does not see it
    EXPECT_DOUBLE_EQ(recorder.recordingDuration(), 3.5);
    flushMain();
    EXPECT_EQ(micLevels, (std::vector<float> { 0.5f, 0.0f })); // a buffer without frames: level 0, no chunk
    const auto got = chunks();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].chunk.size(), 960);
    EXPECT_EQ(firstSample(got[0].chunk), 16383);
    EXPECT_EQ(got[0].source, Recorder::Source::mic);
    EXPECT_TRUE(got[0].onWriterQueue);
    EXPECT_DOUBLE_EQ(got[0].capturedAt, 12.5);

    // A restart moves to the newly chosen device and closes the old stream once the new one delivers.
    recorder.setInputDevice(QString());
    recorder.restartMicCapture();
    ASSERT_TRUE(TestWait::until([&] { return capture.openMicStreams() == 2; }));
    EXPECT_EQ(capture.openedSources().last(), QStringLiteral("mic"));
    ASSERT_TRUE(capture.pushMic(level(0.25f), 12.52));
    ASSERT_TRUE(TestWait::until([&] { return capture.openMicStreams() == 1; }));
    EXPECT_EQ(recorder.micSourceName(), QStringLiteral("mic"));

    clock.stepWallClock(-7200);
    EXPECT_DOUBLE_EQ(recorder.stopRecording(), 3.5);
    EXPECT_EQ(recorder.recordingDuration(), 0.0);
    EXPECT_EQ(capture.openMicStreams(), 0);
}

TEST_F(RecorderFixture, LevelsThatNothingShowsAreNotHandedToTheMainThread)
{
    recorder.setIncludeSystemAudio(true);
    start();
    ASSERT_TRUE(TestWait::until([&] { return recorder.isSystemAudioCaptureRunning(); }));
    recorder.setLevelsWanted(false);
    ASSERT_TRUE(capture.pushMic(level(0.5f)));
    ASSERT_TRUE(capture.pushSystem(level(0.25f)));
    flushMain();
    EXPECT_TRUE(micLevels.empty());
    EXPECT_TRUE(systemLevels.empty());
    EXPECT_EQ(chunks().size(), 2u); // the audio itself goes on

    recorder.setLevelsWanted(true);
    ASSERT_TRUE(capture.pushMic(level(0.75f)));
    ASSERT_TRUE(TestWait::until([&] { return micLevels.size() == 1; }));
    EXPECT_FLOAT_EQ(micLevels[0], 0.75f);
}

// The backend hands over a last, shorter fragment as a stream closes: at a stop, and at a
// microphone switch, it is part of the recording.
TEST_F(RecorderFixture, WhatAStreamHandsOverAsItClosesIsKept)
{
    capture.closingTail = level(0.4f, 120);
    recorder.setIncludeSystemAudio(true);
    start();
    ASSERT_TRUE(TestWait::until([&] { return recorder.isSystemAudioCaptureRunning(); }));
    ASSERT_TRUE(capture.pushMic(level(0.2f), 10.0));
    recorder.restartMicCapture();
    ASSERT_TRUE(TestWait::until([&] { return capture.openMicStreams() == 2; }));
    ASSERT_TRUE(capture.pushMic(level(0.3f), 10.02)); // the new stream's, which takes over
    ASSERT_TRUE(TestWait::until([&] { return capture.openMicStreams() == 1; }));
    recorder.stopRecording();

    std::vector<int> micSizes, systemSizes;
    for (const auto& d : chunks())
        (d.source == Recorder::Source::mic ? micSizes : systemSizes).push_back(int(d.chunk.size()));
    EXPECT_EQ(micSizes, (std::vector<int> { 960, 240, 960, 240 }));
    EXPECT_EQ(systemSizes, (std::vector<int> { 240 }));
}

// A switch: the running microphone counts until the new one delivers, and the new one's audio
// follows on from where the old one's ends, what the new stream captured before that left out.
TEST_F(RecorderFixture, ASwitchRecordsTheOldMicrophoneUntilTheNewOneDeliversAndJoinsThemEndToEnd)
{
    struct Kept {
        int frames;
        double at; // after the old one's end
        float value;
    };
    const struct {
        const char* what;
        double newFrom; // the new stream's first capture, after the old one's end
        std::vector<Kept> kept; // of its first two 20 ms buffers
    } rows[] = {
        { "after the old one's end", 0.0, { { 480, 0.0, 0.3f }, { 480, 0.02, 0.4f } } },
        { "reaching 10 ms back", -0.01, { { 240, 0.0, 0.3f }, { 480, 0.01, 0.4f } } },
        { "a backlog from before", -0.03, { { 240, 0.0, 0.4f } } },
    };
    capture.devices.append({ QStringLiteral("usb"), QStringLiteral("USB Audio") });
    recorder.setInputDevice(QStringLiteral("mic"));
    start();
    QString from = QStringLiteral("mic");
    double at = 10;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const QString to = from == QLatin1String("mic") ? QStringLiteral("fakemic") : QStringLiteral("mic");
        const size_t before = chunks(Recorder::Source::mic).size();
        ASSERT_TRUE(capture.pushMicFrom(from, level(0.1f), at));
        // A switch that another overtakes before its stream delivered: that stream closes unheard.
        recorder.setInputDevice(QStringLiteral("usb"));
        recorder.restartMicCapture();
        ASSERT_TRUE(TestWait::until([&] { return capture.openMicStreams() == 2; }));
        recorder.setInputDevice(to);
        recorder.restartMicCapture();
        ASSERT_TRUE(TestWait::until([&] { return capture.openedSources().last() == to && capture.openMicStreams() == 2; }));
        EXPECT_FALSE(capture.pushMicFrom(QStringLiteral("usb"), level(0.9f)));
        // The old one goes on counting while the new one is silent.
        ASSERT_TRUE(capture.pushMicFrom(from, level(0.2f), at + 0.02));
        EXPECT_EQ(chunks(Recorder::Source::mic).size(), before + 2);
        const double end = at + 0.04;
        ASSERT_TRUE(capture.pushMicFrom(to, level(0.3f), end + row.newFrom));
        ASSERT_TRUE(TestWait::until([&] { return capture.openMicStreams() == 1; }));
        EXPECT_FALSE(capture.pushMicFrom(from, level(0.9f))) << "the old one is closed";
        ASSERT_TRUE(capture.pushMicFrom(to, level(0.4f), end + row.newFrom + 0.02));
        const auto got = chunks(Recorder::Source::mic);
        ASSERT_EQ(got.size(), before + 2 + row.kept.size());
        EXPECT_EQ(firstSample(got[before].chunk), 3276);
        EXPECT_EQ(firstSample(got[before + 1].chunk), 6553);
        for (size_t i = 0; i < row.kept.size(); ++i) {
            const Delivered& d = got[before + 2 + i];
            EXPECT_EQ(d.chunk.size(), row.kept[i].frames * 2) << i;
            EXPECT_NEAR(d.capturedAt, end + row.kept[i].at, 1e-9) << i;
            EXPECT_EQ(firstSample(d.chunk), qint16(row.kept[i].value * 32767.0f)) << i;
        }
        EXPECT_EQ(recorder.micSourceName(), to);
        from = to;
        at = end + 1;
    }
    EXPECT_TRUE(startErrors.empty());
    EXPECT_TRUE(micErrors.empty());
}

// Two switches while the writer queue is behind: what each microphone captured reaches it.
TEST_F(RecorderFixture, EveryMicrophonesAudioIsKeptWhileTheWriterIsBehindTwoSwitches)
{
    start();
    {
        TestWait::ThreadStall writer(recorder.writingQueue().context());
        ASSERT_TRUE(capture.pushMicFrom(QStringLiteral("mic"), level(0.1f), 10.0));
        double at = 10.02;
        for (const QString& to : { QStringLiteral("fakemic"), QStringLiteral("mic") }) {
            const qsizetype opened = capture.openedSources().size();
            recorder.setInputDevice(to);
            recorder.restartMicCapture();
            ASSERT_TRUE(TestWait::until([&] { return capture.openedSources().size() == opened + 1; }));
            ASSERT_TRUE(capture.pushMicFrom(to, level(to == QLatin1String("mic") ? 0.3f : 0.2f), at));
            ASSERT_TRUE(TestWait::until([&] { return capture.openMicStreams() == 1; }));
            at += 0.02;
        }
    }
    const auto got = chunks(Recorder::Source::mic);
    ASSERT_EQ(got.size(), 3u);
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(firstSample(got[i].chunk), qint16(float(i + 1) * 0.1f * 32767.0f)) << i;
}

// A chosen microphone that is not there: the recording is told, records from the default, and
// switches to the chosen one as soon as the server lists it again; the choice stays the user's.
TEST_F(RecorderFixture, ARecordingAwayFromTheChosenMicrophoneGoesBackToItWhenItIsListedAgain)
{
    using Device = Recorder::InputDevice;
    std::vector<std::pair<Device, Device>> missing;
    std::vector<std::pair<Device, bool>> changed;
    recorder.micSourceMissingHandler = [&](const Device& chosen, const Device& from) { missing.emplace_back(chosen, from); };
    recorder.micSourceChangedHandler = [&](const Device& device, bool previousRemains) { changed.emplace_back(device, previousRemains); };
    const Device builtIn { QStringLiteral("mic"), QStringLiteral("Built-in Microphone") };
    const Device chosen { QStringLiteral("fakemic"), QStringLiteral("Test Microphone") };
    const QList<AudioCapture::Device> all = capture.devices;
    recorder.setInputDevice(chosen.uid);
    capture.setDevices({ all[0] }); // unplugged before the start
    start();
    EXPECT_EQ(capture.openedSources().last(), builtIn.uid);
    ASSERT_EQ(missing.size(), 1u);
    EXPECT_EQ(missing[0].first, chosen);
    EXPECT_EQ(missing[0].second, builtIn);
    ASSERT_TRUE(capture.pushMic(level(0.1f), 10.0));

    double at = 10.02;
    const auto comesBack = [&] {
        capture.setDevices(all);
        ASSERT_TRUE(TestWait::until([&] { return capture.openMicStreams() == 2; }));
        EXPECT_EQ(capture.openedSources().last(), chosen.uid);
        ASSERT_TRUE(capture.pushMicFrom(chosen.uid, level(0.2f), at));
        ASSERT_TRUE(TestWait::until([&] { return capture.openMicStreams() == 1; }));
        at += 0.02;
        flushMain();
        ASSERT_FALSE(changed.empty());
        EXPECT_EQ(changed.back(), std::pair(chosen, true));
        EXPECT_EQ(recorder.micSourceName(), chosen.uid);
    };
    comesBack();
    EXPECT_EQ(changed.size(), 1u);

    // Unplugged while recording: the server moves the stream to the default; back it goes too.
    capture.setDevices({ all[0] });
    ASSERT_TRUE(capture.moveMic(builtIn.uid));
    flushMain();
    ASSERT_TRUE(capture.pushMic(level(0.1f), at));
    at += 0.02;
    comesBack();
    EXPECT_EQ(changed.size(), 3u);
    EXPECT_EQ(changed[1], std::pair(builtIn, false));

    // On the chosen one, or with the default chosen, a change of the list switches nothing.
    const qsizetype opened = capture.openedSources().size();
    capture.setDevices(all);
    flushMain();
    recorder.setInputDevice(QString());
    capture.setDevices({ all[0] });
    ASSERT_TRUE(capture.moveMic(builtIn.uid));
    capture.setDevices(all);
    flushMain();
    flushMain();
    EXPECT_EQ(capture.openedSources().size(), opened);
    EXPECT_EQ(missing.size(), 1u);
    EXPECT_EQ(chunks(Recorder::Source::mic).size(), 4u);

    // The choice is the user's until changed: the next recording starts on it.
    recorder.setInputDevice(chosen.uid);
    recorder.stopRecording();
    start();
    EXPECT_EQ(capture.openedSources().last(), chosen.uid);
    EXPECT_TRUE(startErrors.empty());
}

TEST_F(RecorderFixture, StopDrainsEverythingCapturedBeforeAndNothingAfter)
{
    recorder.setIncludeSystemAudio(true);
    start();
    // The monitor stream is taken on the next main-thread turn; the pushes below may not give one.
    ASSERT_TRUE(TestWait::until([&] { return recorder.isSystemAudioCaptureRunning(); }));
    // The capture thread keeps pushing while the main thread stops.
    std::atomic<int> pushed { 0 };
    std::atomic<bool> go { true };
    std::thread captureThread([&] {
        for (int i = 1; go && i < 30000; ++i) {
            if (!capture.pushMic(level(float(i) / 32767.0f, 10)))
                break;
            pushed = i;
        }
    });
    ASSERT_TRUE(TestWait::until([&] { return pushed >= 200; }));
    const int pushedAtStop = pushed;
    recorder.stopRecording();
    const auto atStop = chunks(Recorder::Source::mic);
    go = false;
    captureThread.join();

    // Every buffer handed over before the stream closed is there, in order, and nothing came later.
    ASSERT_GE(int(atStop.size()), pushedAtStop);
    for (size_t i = 0; i < atStop.size(); ++i)
        ASSERT_EQ(firstSample(atStop[i].chunk), qint16(i + 1)) << i;
    EXPECT_FALSE(capture.pushMic(level(0.1f)));
    EXPECT_EQ(chunks(Recorder::Source::mic).size(), atStop.size());
    EXPECT_EQ(capture.openMicStreams() + capture.openMonitorStreams(), 0);
}

TEST_F(RecorderFixture, AFailedStartLeavesNothingRunning)
{
    // A missing permission is refused at once; what the server answers comes after the start
    // returned, to micStartErrorHandler.
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::optional<Recorder::RecorderError> thrown; // none: the server refuses later
    };
    const Case cases[] = {
        { "no audio server", [&] { capture.loseServer(); }, std::nullopt },
        { "microphone denied", [&] { permissions.microphone = MicrophoneAuthorization::denied; },
            Recorder::RecorderError::permissionDenied },
        { "screen recording denied", [&] { permissions.screenRecording = false; },
            Recorder::RecorderError::screenRecordingPermissionDenied },
        { "microphone stream refused", [&] { capture.sourceOpenFailure = QStringLiteral("No such entity"); },
            std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        capture.restoreServer();
        capture.sourceOpenFailure.clear();
        startErrors.clear();
        permissions.microphone = MicrophoneAuthorization::authorized;
        permissions.screenRecording = true;
        const int requestsBefore = capture.monitorRequests();
        c.arrange();
        recorder.setIncludeSystemAudio(true);
        if (c.thrown) {
            try {
                recorder.startRecording();
                ADD_FAILURE() << "no error";
            } catch (const Recorder::Error& e) {
                EXPECT_EQ(e.recorderError(), c.thrown);
            }
            EXPECT_FALSE(recorder.isRecording());
            EXPECT_EQ(recorder.recordingDuration(), 0.0);
            EXPECT_EQ(capture.monitorRequests(), requestsBefore);
        } else {
            recorder.startRecording();
            ASSERT_TRUE(TestWait::until([&] { return !startErrors.empty(); }));
            ASSERT_EQ(startErrors.size(), 1u);
            EXPECT_FALSE(startErrors[0].localizedDescription().isEmpty());
            EXPECT_FALSE(recorder.isMicCaptureRunning());
            recorder.cancelRecording();
        }
        EXPECT_EQ(recorder.includeSystemAudio(), c.thrown.has_value()); // a refused check changes nothing
        flushMain(); // a monitor stream that arrives after the stop is closed
        flushMain();
        EXPECT_EQ(capture.openMicStreams() + capture.openMonitorStreams(), 0);
    }
    EXPECT_TRUE(micErrors.empty());
}

TEST_F(RecorderFixture, AStartThatTheStopOvertakesDeliversNothing)
{
    // The stream arrives after the stop: it is closed and none of its audio is handed over.
    capture.holdOpens(true);
    recorder.startRecording();
    ASSERT_TRUE(TestWait::until([&] { return capture.heldOpens() == 1; }));
    recorder.stopRecording();
    capture.holdOpens(false);
    ASSERT_TRUE(TestWait::until([&] { return capture.openedSources().size() == 1; }));
    capture.pushMic(level(0.5f));
    flushMain();
    EXPECT_EQ(capture.openMicStreams(), 0);
    EXPECT_TRUE(chunks().empty());
    EXPECT_TRUE(startErrors.empty());

    // A restart overtaken by another: only the newest stream records.
    start();
    capture.holdOpens(true);
    recorder.setInputDevice(QStringLiteral("fakemic"));
    recorder.restartMicCapture();
    ASSERT_TRUE(TestWait::until([&] { return capture.heldOpens() == 1; }));
    recorder.setInputDevice(QString());
    recorder.restartMicCapture();
    capture.holdOpens(false);
    ASSERT_TRUE(TestWait::until([&] { return capture.openedSources().size() == 4; }));
    flushMain();
    EXPECT_EQ(capture.openMicStreams(), 2) << "the first stream records until the newest delivers";
    ASSERT_TRUE(capture.pushMic(level(0.5f)));
    ASSERT_TRUE(TestWait::until([&] { return capture.openMicStreams() == 1; }));
    EXPECT_EQ(capture.openedSources().last(), QStringLiteral("mic"));
    EXPECT_EQ(recorder.micSourceName(), QStringLiteral("mic"));
    recorder.stopRecording();
}

TEST_F(RecorderFixture, AMonitorStreamThatArrivesAfterTheStopIsClosedSilently)
{
    capture.deferMonitor = true;
    for (bool succeeds : { true, false }) {
        SCOPED_TRACE(succeeds);
        recorder.setIncludeSystemAudio(true);
        start();
        EXPECT_TRUE(recorder.isSystemAudioCaptureStarting());
        recorder.startSystemAudioCaptureIfNeeded(); // in flight: no second request
        EXPECT_EQ(capture.pendingMonitorRequests(), 1);
        recorder.stopRecording();
        if (succeeds)
            ASSERT_TRUE(capture.completeMonitor());
        else
            ASSERT_TRUE(capture.failMonitor());
        flushMain();
        EXPECT_EQ(capture.openMonitorStreams(), 0);
        EXPECT_FALSE(recorder.isSystemAudioCaptureRunning());
    }
    EXPECT_TRUE(systemErrors.empty());

    // A start that fails while current is reported, and system audio is off again.
    recorder.setIncludeSystemAudio(true);
    start();
    ASSERT_TRUE(capture.failMonitor(AudioCapture::MonitorError::noMonitor, QStringLiteral("no sink")));
    flushMain();
    flushMain();
    ASSERT_EQ(systemErrors.size(), 1u);
    EXPECT_EQ(systemErrors[0].recorderError(), Recorder::RecorderError::noDisplayAvailable);
    EXPECT_EQ(systemErrors[0].localizedDescription(), QStringLiteral("No system audio source is available."));
    EXPECT_FALSE(recorder.includeSystemAudio());
    EXPECT_TRUE(recorder.isRecording());
}

TEST_F(RecorderFixture, StreamDeathIsReportedOncePerSource)
{
    recorder.setIncludeSystemAudio(true);
    start();
    ASSERT_TRUE(TestWait::until([&] { return recorder.isSystemAudioCaptureRunning(); }));

    // The sink goes: one system error, the microphone records on.
    ASSERT_TRUE(capture.failSystem(QStringLiteral("Entity killed")));
    flushMain();
    flushMain();
    ASSERT_EQ(systemErrors.size(), 1u);
    EXPECT_EQ(systemErrors[0].recorderError(), std::nullopt);
    EXPECT_TRUE(systemErrors[0].localizedDescription().contains(QStringLiteral("Entity killed")));
    EXPECT_FALSE(recorder.isSystemAudioCaptureRunning());
    EXPECT_TRUE(capture.pushMic(level(0.2f)));
    EXPECT_EQ(chunks(Recorder::Source::mic).size(), 1u);

    // The server goes: one microphone and one more system error, nothing twice.
    recorder.startSystemAudioCaptureIfNeeded();
    ASSERT_TRUE(TestWait::until([&] { return recorder.isSystemAudioCaptureRunning(); }));
    capture.loseServer();
    capture.loseServer();
    flushMain();
    flushMain();
    EXPECT_EQ(micErrors.size(), 1u);
    EXPECT_EQ(systemErrors.size(), 2u);
    EXPECT_TRUE(recorder.isRecording()); // the owner decides
    recorder.stopRecording();
    EXPECT_EQ(chunks(Recorder::Source::mic).size(), 1u);

    // A death whose report is still on its way when the recording stops says nothing.
    capture.restoreServer();
    recorder.setIncludeSystemAudio(true);
    start();
    flushMain();
    ASSERT_TRUE(capture.failMic());
    ASSERT_TRUE(capture.failSystem());
    recorder.stopRecording();
    flushMain();
    flushMain();
    EXPECT_EQ(micErrors.size(), 1u);
    EXPECT_EQ(systemErrors.size(), 2u);
}

TEST_F(RecorderFixture, LiveAIGateFollowsTheSystemAudio)
{
    recorder.setIncludeSystemAudio(true);
    recorder.setMicGateEnabled(true);
    start();
    flushMain();

    auto passes = [&](float micRMS) {
        const size_t before = chunks(Recorder::Source::mic).size();
        EXPECT_TRUE(capture.pushMic(level(micRMS)));
        return chunks(Recorder::Source::mic).size() > before;
    };
    EXPECT_TRUE(passes(0.01f)); // no loud system audio yet
    capture.pushSystem(level(0.015f, 1)); // exactly the threshold (one frame keeps it exact): not loud
    EXPECT_TRUE(passes(0.01f));
    capture.pushSystem(level(0.03f));
    EXPECT_FALSE(passes(0.04f));
    EXPECT_TRUE(passes(0.05f));
    clock.advance(0.25);
    EXPECT_TRUE(passes(0.01f));

    capture.pushSystem(level(0.03f));
    recorder.writingQueue().sync([] {});
    recorder.stopSystemAudioCaptureIfNeeded(); // forgets the gate state
    EXPECT_TRUE(passes(0.01f));
    flushMain();
    EXPECT_EQ(micLevels.size(), 6u); // the gated buffer's level was reported too
    EXPECT_EQ(systemLevels.size(), 3u);
    EXPECT_EQ(chunks(Recorder::Source::system).size(), 3u);
}

TEST_F(RecorderFixture, SystemChunksOfAStoppedStreamAreDropped)
{
    recorder.setIncludeSystemAudio(true);
    start();
    flushMain();
    // Hold the writer queue so both chunks wait in it while system audio stops.
    std::atomic<bool> release { false };
    recorder.writingQueue().async([&] {
        while (!release)
            QThread::msleep(1);
    });
    capture.pushSystem(level(0.3f));
    capture.pushMic(level(0.3f));
    recorder.stopSystemAudioCaptureIfNeeded();
    release = true;
    EXPECT_EQ(chunks(Recorder::Source::system).size(), 0u);
    EXPECT_EQ(chunks(Recorder::Source::mic).size(), 1u);
}

TEST_F(RecorderFixture, ChunksOfBothSourcesThatWaitTogetherKeepTheirOrderAndCaptureTimes)
{
    recorder.setIncludeSystemAudio(true);
    start();
    ASSERT_TRUE(TestWait::until([&] { return recorder.isSystemAudioCaptureRunning(); }));
    std::atomic<bool> release { false };
    recorder.writingQueue().async([&] {
        while (!release)
            QThread::msleep(1);
    });
    ASSERT_TRUE(capture.pushMic(level(0.1f), 1.0));
    ASSERT_TRUE(capture.pushSystem(level(0.2f), 1.01));
    ASSERT_TRUE(capture.pushMic(level(0.3f), 1.02));
    release = true;
    const auto got = chunks();
    ASSERT_EQ(got.size(), 3u);
    const Recorder::Source sources[] = { Recorder::Source::mic, Recorder::Source::system, Recorder::Source::mic };
    const double times[] = { 1.0, 1.01, 1.02 };
    const qint16 firsts[] = { 3276, 6553, 9830 };
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].source, sources[i]) << i;
        EXPECT_DOUBLE_EQ(got[i].capturedAt, times[i]) << i;
        EXPECT_EQ(firstSample(got[i].chunk), firsts[i]) << i;
    }
    ASSERT_TRUE(TestWait::until([&] { return micLevels.size() == 2 && systemLevels.size() == 1; }));
    EXPECT_NEAR(micLevels[0], 0.1f, 1e-4);
    EXPECT_NEAR(micLevels[1], 0.3f, 1e-4);
}

TEST_F(RecorderFixture, BatchedChunksWaitForABatchAndAllReachTheWriterInOrder)
{
    recorder.setChunkBatchMilliseconds(60); // three 20 ms chunks of one source
    recorder.setIncludeSystemAudio(true);
    start();
    ASSERT_TRUE(TestWait::until([&] { return recorder.isSystemAudioCaptureRunning(); }));
    const auto firsts = [&] {
        std::vector<int> out;
        for (const auto& d : chunks())
            out.push_back(firstSample(d.chunk) / 100 * (d.source == Recorder::Source::mic ? 1 : -1));
        return out;
    };
    // value n as a sample of n * 100; system chunks come out negated
    const auto push = [&](Recorder::Source source, int n) {
        const std::vector<float> samples = level(float(n * 100 + 50) / 32767.0f);
        return source == Recorder::Source::mic ? capture.pushMic(samples) : capture.pushSystem(samples);
    };
    using S = Recorder::Source;

    // The first microphone chunk goes at once; later ones gather until a batch is there.
    ASSERT_TRUE(push(S::mic, 1));
    EXPECT_EQ(firsts(), (std::vector<int> { 1 }));
    ASSERT_TRUE(push(S::mic, 2));
    ASSERT_TRUE(push(S::system, 3));
    ASSERT_TRUE(push(S::mic, 4));
    ASSERT_TRUE(push(S::system, 5));
    EXPECT_EQ(firsts(), (std::vector<int> { 1 }));
    ASSERT_TRUE(push(S::mic, 6));
    EXPECT_EQ(firsts(), (std::vector<int> { 1, 2, -3, 4, -5, 6 }));

    // A stream's death hands over what waits; so does the stop, system audio included.
    ASSERT_TRUE(push(S::system, 7));
    ASSERT_TRUE(push(S::mic, 8));
    ASSERT_TRUE(capture.failMic());
    ASSERT_TRUE(TestWait::until([&] { return firsts().size() == 8; }));
    ASSERT_TRUE(push(S::system, 9));
    recorder.stopRecording();
    EXPECT_EQ(firsts(), (std::vector<int> { 1, 2, -3, 4, -5, 6, -7, 8, -9 }));

    // The next recording's first microphone chunk goes at once again.
    recorder.setIncludeSystemAudio(false);
    start();
    ASSERT_TRUE(push(S::mic, 10));
    EXPECT_EQ(firsts().back(), 10);
}
