#include <gtest/gtest.h>

#include "Foundation/Clock.h"
#include "Platform/AudioCapture.h"
#include "Services/VoiceTranscription/VoiceTranscriptionRecorder.h"

#include "TestMicrophone.h"
#include "TestWait.h"
#include "Timecode.h"

#include <QElapsedTimer>
#include <QtEndian>

#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

// A microphone whose reader is held back, as a loaded machine holds the capture thread: the audio
// server keeps what its buffer holds for the reader, and whatever did not reach the recording is
// named as a stretch in which nothing was recorded.

namespace {

using Recorder = VoiceTranscriptionRecorder;

// The real capture backend whose record streams' handlers wait while the reader is held: the
// stream's thread reads nothing meanwhile.
class HeldCapture final : public AudioCapture {
public:
    void hold()
    {
        std::lock_guard lock(m_gate->mutex);
        m_gate->held = true;
    }
    void release()
    {
        {
            std::lock_guard lock(m_gate->mutex);
            m_gate->held = false;
        }
        m_gate->changed.notify_all();
    }
    // The reader is waiting in a handler now.
    bool isWaiting() const
    {
        std::lock_guard lock(m_gate->mutex);
        return m_gate->waiting;
    }

    bool isServerReachable() override { return real().isServerReachable(); }
    bool isServerConnected() override { return real().isServerConnected(); }
    QList<Device> sources(int timeoutMs) override { return real().sources(timeoutMs); }
    StreamPtr openSource(const QString& name, Handlers handlers) override
    {
        handlers.onData = [gate = m_gate, onData = std::move(handlers.onData)](const float* samples, qsizetype frames,
                              double capturedAt) {
            {
                std::unique_lock lock(gate->mutex);
                gate->waiting = gate->held;
                gate->changed.wait(lock, [&] { return !gate->held; });
                gate->waiting = false;
            }
            onData(samples, frames, capturedAt);
        };
        return real().openSource(name, std::move(handlers));
    }
    void openDefaultMonitor(Handlers handlers, MonitorCompletion completion) override
    {
        real().openDefaultMonitor(std::move(handlers), std::move(completion));
    }
    double captureTimeNow() const override { return real().captureTimeNow(); }

private:
    struct Gate {
        mutable std::mutex mutex;
        std::condition_variable changed;
        bool held = false;
        bool waiting = false;
    };
    static AudioCapture& real() { return AudioCapture::shared(); }
    std::shared_ptr<Gate> m_gate = std::make_shared<Gate>();
};

// What the recorder handed over: every microphone sample with its capture time, and the gaps told.
struct Recording {
    std::mutex mutex;
    std::vector<int16_t> samples;
    std::vector<double> times;
    std::vector<std::pair<double, double>> gaps;
    std::vector<bool> pausedGaps; // at each gap: the server paused the source

    void add(const QByteArray& chunk, double capturedAt)
    {
        std::lock_guard lock(mutex);
        for (qsizetype i = 0; i + 1 < chunk.size(); i += 2) {
            samples.push_back(qFromLittleEndian<qint16>(chunk.constData() + i));
            times.push_back(capturedAt + double(i / 2) / Timecode::sampleRate);
        }
    }
    // The capture time of each timecode block whose first sample arrived.
    std::map<int, double> blockTimes()
    {
        std::lock_guard lock(mutex);
        std::map<int, double> out;
        const auto digit = [](int v) -> std::optional<int> {
            const int m = std::abs(v);
            const int d = int(std::lround((m - 1000) / 100.0));
            if (d < 0 || d >= 290 || std::abs(m - (1000 + 100 * d)) > 40)
                return std::nullopt;
            return d;
        };
        constexpr int run = Timecode::blockSamples / 2;
        for (size_t i = 1; i + Timecode::blockSamples <= samples.size(); ++i) {
            const int s = samples[i];
            if (s <= 0 || std::abs(s - samples[i - 1]) <= 40)
                continue; // not where a positive run begins
            const auto lo = digit(s);
            const auto hi = digit(samples[i + run]);
            if (!lo || !hi || samples[i + run] >= 0 || std::abs(samples[i + run - 1] - s) > 40)
                continue;
            out.emplace(*hi * 290 + *lo, times[i]);
        }
        return out;
    }
};

// What a recording of timecode blocks 0..count-1 holds: the blocks missing from it, as stretches
// of capture time, and how far the worst block's capture time is from where it was played.
struct Played {
    double start = 0; // capture time of block 0
    std::vector<std::pair<double, double>> missing;
    double worstTimeError = 0;
    int last = -1; // the last block that arrived
};

Played analyse(const std::map<int, double>& times, int count)
{
    Played played;
    if (times.empty())
        return played;
    // Block 0's capture time, from the blocks before any loss.
    played.start = times.begin()->second - times.begin()->first * 0.02;
    played.last = times.rbegin()->first;
    for (const auto& [k, t] : times)
        played.worstTimeError = std::max(played.worstTimeError, std::abs(t - (played.start + k * 0.02)));
    for (int k = times.begin()->first; k < std::min(count, played.last + 1); ++k) {
        if (times.count(k))
            continue;
        const double at = played.start + k * 0.02;
        if (!played.missing.empty() && std::abs(played.missing.back().second - at) < 1e-6)
            played.missing.back().second = at + 0.02;
        else
            played.missing.emplace_back(at, at + 0.02);
    }
    return played;
}

std::string describe(const std::vector<std::pair<double, double>>& stretches, double start)
{
    std::string out;
    for (const auto& [from, to] : stretches)
        out += std::to_string(from - start) + "-" + std::to_string(to - start) + " ";
    return out;
}

// A recorder of the held microphone, collecting what it hands over.
struct HeldRecording {
    HeldCapture capture;
    Recording recording;
    Recorder recorder { capture, Clock::shared() };

    HeldRecording()
    {
        recorder.audioChunkHandler = [this](const QByteArray& chunk, Recorder::Source source, double capturedAt) {
            if (source == Recorder::Source::mic)
                recording.add(chunk, capturedAt);
        };
        recorder.micGapHandler = [this](double from, double to, bool paused) {
            recording.gaps.emplace_back(from, to);
            recording.pausedGaps.push_back(paused);
        };
    }
    // Starts recording, plays count blocks and waits until the first of them have arrived.
    bool start(TestMicrophone& microphone, int count)
    {
        recorder.setInputDevice(QStringLiteral("fakemic"));
        recorder.startRecording();
        if (!TestWait::until([&] { return recorder.isMicCaptureRunning(); }, 20000) || !microphone.play(Timecode::blocks(0, count)))
            return false;
        return TestWait::until([&] { return recording.blockTimes().count(25) > 0; }, 20000);
    }
    // Holds the reader for that long, then lets it go.
    bool holdFor(double seconds)
    {
        capture.hold();
        if (!TestWait::until([&] { return capture.isWaiting(); })) {
            capture.release();
            return false;
        }
        QElapsedTimer held;
        held.start();
        TestWait::until([&] { return held.elapsed() >= qint64(seconds * 1000); }, int(seconds * 1000) + 10000);
        capture.release();
        return true;
    }
};

} // namespace

// The reader held back for a while: the server's buffer keeps the short holds whole; of the long
// ones, the stretch that was lost is named exactly, and every block that came keeps its capture
// time.
TEST(HeldCaptureDesktop, AHeldReaderLosesNothingTheBufferHoldsAndNamesWhatItLost)
{
    TestMicrophone microphone;
    for (const double holdSeconds : { 0.5, 2.0, 10.0, 60.0 }) {
        SCOPED_TRACE(testing::Message() << "held " << holdSeconds << " s");
        HeldRecording held;
        const int blocks = int((holdSeconds + 4.0) / 0.02);
        ASSERT_TRUE(held.start(microphone, blocks));
        ASSERT_TRUE(held.holdFor(holdSeconds));
        ASSERT_TRUE(microphone.waitUntilPlayed(60000));
        ASSERT_TRUE(TestWait::until([&] { return held.recording.blockTimes().count(blocks - 1) > 0; }, 20000));
        held.recorder.stopRecording();

        const Played played = analyse(held.recording.blockTimes(), blocks);
        const auto& told = held.recording.gaps;
        EXPECT_LT(played.worstTimeError, 0.05) << "blocks out of place on the capture clock";
        if (holdSeconds <= 2.0)
            EXPECT_TRUE(played.missing.empty()) << "lost " << describe(played.missing, played.start);
        ASSERT_EQ(told.size(), played.missing.size())
            << "lost " << describe(played.missing, played.start) << "; told " << describe(told, played.start);
        for (size_t i = 0; i < told.size(); ++i) {
            EXPECT_NEAR(told[i].first, played.missing[i].first, 0.1) << describe(told, played.start);
            EXPECT_NEAR(told[i].second, played.missing[i].second, 0.1) << describe(told, played.start);
        }
    }
}

// A stop while the reader is seconds behind: what the server still holds is read first, so the
// recording has every block played before the stop.
TEST(HeldCaptureDesktop, AStopWhileTheReaderIsBehindKeepsTheAudioUpToTheStop)
{
    TestMicrophone microphone;
    HeldRecording held;
    const int blocks = 500;
    ASSERT_TRUE(held.start(microphone, blocks));
    ASSERT_TRUE(held.holdFor(3.0));
    const double stoppedAt = held.recorder.captureTimeNow();
    held.recorder.stopRecording();

    const Played played = analyse(held.recording.blockTimes(), blocks);
    EXPECT_TRUE(played.missing.empty()) << "lost " << describe(played.missing, played.start);
    EXPECT_TRUE(held.recording.gaps.empty()) << describe(held.recording.gaps, played.start);
    EXPECT_GE(played.start + (played.last + 1) * 0.02, stoppedAt - 0.05)
        << "the recording ends " << stoppedAt - played.start - (played.last + 1) * 0.02 << " s before the stop";
}

// The server suspends the source while the reader is behind, so that audio captured before the
// suspend is read after it: the suspend still names its own stretch, as paused.
TEST(HeldCaptureDesktop, ASuspendNamesItsStretchWhateverAudioWasInFlight)
{
    TestMicrophone microphone;
    HeldRecording held;
    const int blocks = 600;
    ASSERT_TRUE(held.start(microphone, blocks));
    held.capture.hold();
    ASSERT_TRUE(TestWait::until([&] { return held.capture.isWaiting(); }));
    QElapsedTimer behind;
    behind.start();
    ASSERT_TRUE(TestWait::until([&] { return behind.elapsed() >= 1500; }, 10000));
    ASSERT_EQ(TestWait::output(QStringLiteral("pactl"), { "suspend-source", "fakemic", "1" }), QString());
    held.capture.release(); // the second and a half before the suspend is read after it
    QElapsedTimer paused;
    paused.start();
    ASSERT_TRUE(TestWait::until([&] { return paused.elapsed() >= 3000; }, 10000));
    ASSERT_EQ(TestWait::output(QStringLiteral("pactl"), { "suspend-source", "fakemic", "0" }), QString());
    ASSERT_TRUE(microphone.waitUntilPlayed(60000));
    ASSERT_TRUE(TestWait::until([&] { return held.recording.blockTimes().count(blocks - 1) > 0; }, 20000));
    held.recorder.stopRecording();

    // The hole in the capture times of what arrived: the player into the sink may have gone on
    // while the source was suspended (its blocks are missing) or waited (they come later).
    const std::map<int, double> times = held.recording.blockTimes();
    std::pair<double, double> hole { 0, 0 };
    for (auto it = times.begin(); std::next(it) != times.end(); ++it) {
        const auto next = std::next(it);
        if (next->second - it->second > hole.second - hole.first)
            hole = { it->second + 0.02, next->second };
    }
    const auto& told = held.recording.gaps;
    const double start = times.empty() ? 0 : times.begin()->second;
    ASSERT_EQ(told.size(), 1u) << "hole " << describe({ hole }, start) << "; told " << describe(told, start);
    EXPECT_TRUE(held.recording.pausedGaps[0]);
    EXPECT_NEAR(told[0].first, hole.first, 0.1) << describe(told, start) << " for " << describe({ hole }, start);
    EXPECT_NEAR(told[0].second, hole.second, 0.1) << describe(told, start) << " for " << describe({ hole }, start);
    EXPECT_NEAR(told[0].second - told[0].first, 3.0, 0.3) << "the suspend lasted 3 s";
}
