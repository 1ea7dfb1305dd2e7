#include <gtest/gtest.h>

#include "Services/VoiceTranscription/VoiceTranscriptionRecorder.h"

#include "SilentPlayer.h"
#include "TestWait.h"
#include "WavFixture.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

// The level a user gets from a stereo microphone and from the desktop's stereo audio: what the
// recorder hands over holds the played signal at its level, whichever way the audio server would
// mix two channels down (PulseAudio averages them, PipeWire sums them at 0.707 each). CTest runs
// this file on both servers (TEST_DESKTOP_AUDIO=pipewire).

namespace {

using Recorder = VoiceTranscriptionRecorder;

QString pactl(const QStringList& args)
{
    return TestWait::output(QStringLiteral("pactl"), args).trimmed();
}

// A stereo null sink at 24 kHz and a microphone remapped from its monitor, unloaded at the end.
struct StereoMicrophone {
    QStringList modules;
    bool load()
    {
        for (const QStringList& args : { QStringList { QStringLiteral("module-null-sink"), QStringLiteral("sink_name=levelfeed"),
                                              QStringLiteral("rate=24000"), QStringLiteral("channels=2") },
                 QStringList { QStringLiteral("module-remap-source"), QStringLiteral("master=levelfeed.monitor"),
                     QStringLiteral("source_name=levelmic") } }) {
            const QString id = pactl(QStringList { QStringLiteral("load-module") } + args);
            if (id.isEmpty())
                return false;
            modules.append(id);
        }
        return true;
    }
    ~StereoMicrophone()
    {
        for (auto it = modules.crbegin(); it != modules.crend(); ++it)
            pactl({ QStringLiteral("unload-module"), *it });
    }
};

// What the recorder hands over, per source.
struct Captured {
    std::mutex mutex;
    std::vector<int16_t> samples[2];

    void add(const QByteArray& chunk, Recorder::Source source)
    {
        std::lock_guard lock(mutex);
        auto& to = samples[source == Recorder::Source::mic ? 0 : 1];
        for (qsizetype i = 0; i + 1 < chunk.size(); i += 2)
            to.push_back(qFromLittleEndian<qint16>(chunk.constData() + i));
    }
    std::vector<int16_t> of(Recorder::Source source)
    {
        std::lock_guard lock(mutex);
        return samples[source == Recorder::Source::mic ? 0 : 1];
    }
    void clear()
    {
        std::lock_guard lock(mutex);
        samples[0].clear();
        samples[1].clear();
    }
};

struct Level {
    double peak = 0;  // of full scale
    double rms = 0;
    size_t loud = 0;  // samples from the first to the last above the threshold
    size_t after = 0; // samples after the last one above it
};

double quantile(std::vector<double> values, double q)
{
    if (values.empty())
        return 0;
    const auto at = values.begin() + qsizetype(q * double(values.size() - 1));
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

// The tone's level over its 20 ms windows, away from the ramps at either end: the median peak (a
// click raises a window's peak) and the upper quartile of the windows' RMS (a dropout lowers it),
// so that what a loaded server does now and then does not count as the level.
Level levelOf(const std::vector<int16_t>& samples, int threshold)
{
    Level level;
    size_t first = samples.size(), last = 0;
    for (size_t i = 0; i < samples.size(); ++i)
        if (std::abs(int(samples[i])) > threshold) {
            first = std::min(first, i);
            last = i;
        }
    if (first == samples.size())
        return level;
    level.loud = last - first + 1;
    level.after = samples.size() - 1 - last;
    constexpr size_t window = 480;
    std::vector<double> peaks, squares;
    for (size_t from = first + level.loud / 5; from + window <= last - level.loud / 5; from += window) {
        double peak = 0, sum = 0;
        for (size_t i = from; i < from + window; ++i) {
            peak = std::max(peak, std::abs(double(samples[i])) / 32767.0);
            sum += double(samples[i]) * samples[i];
        }
        peaks.push_back(peak);
        squares.push_back(sum / window);
    }
    level.peak = quantile(peaks, 0.5);
    level.rms = std::sqrt(quantile(squares, 0.75)) / 32767.0;
    return level;
}

double decibels(double value, double reference)
{
    return 20.0 * std::log10(value / reference);
}

} // namespace

TEST(CaptureLevelDesktop, StereoMicrophoneAndDesktopAudioArriveAtThePlayedLevel)
{
    StereoMicrophone microphone;
    ASSERT_TRUE(microphone.load());
    SilentPlayer keepMic(QStringLiteral("levelfeed"));
    SilentPlayer keepSink(QStringLiteral("sysout"));
    ASSERT_TRUE(keepMic.waitUntilRendering() && keepSink.waitUntilRendering());

    Captured captured;
    Recorder recorder;
    recorder.audioChunkHandler = [&](const QByteArray& chunk, Recorder::Source source, double) { captured.add(chunk, source); };
    int errors = 0;
    recorder.micStartErrorHandler = [&](const Recorder::Error&) { ++errors; };
    recorder.systemAudioErrorHandler = [&](const Recorder::Error&) { ++errors; };
    recorder.setInputDevice(QStringLiteral("levelmic"));
    recorder.setIncludeSystemAudio(true);
    recorder.startRecording();
    ASSERT_TRUE(TestWait::until([&] {
        return recorder.isMicCaptureRunning() && recorder.isSystemAudioCaptureRunning()
            && !captured.of(Recorder::Source::mic).empty() && !captured.of(Recorder::Source::system).empty();
    }, 20000)) << errors << " start errors";

    struct Case {
        const char* name;
        double left, right; // amplitudes, of full scale
        double expected;    // the peak the user gets
    };
    const Case cases[] = {
        { "both channels, as a call plays them", 0.665, 0.665, 0.665 },
        { "both channels, near full scale", 0.95, 0.95, 0.95 },
        { "the left channel only", 0.6, 0.0, 0.3 },
    };
    const QString wav = QDir(qEnvironmentVariable("TEST_DESKTOP_DIR", QDir::tempPath())).filePath(QStringLiteral("level.wav"));
    const int frames = 24000; // 1 s, faded in and out over 20 ms
    for (const auto& [source, sink] : { std::pair { Recorder::Source::mic, "levelfeed" }, std::pair { Recorder::Source::system, "sysout" } }) {
        for (const Case& c : cases) {
            const std::string at = std::string(sink) + ", " + c.name;
            std::vector<int16_t> tone;
            for (int i = 0; i < frames; ++i) {
                const double ramp = std::min({ 1.0, i / 480.0, (frames - 1 - i) / 480.0 });
                const double v = ramp * std::sin(2.0 * M_PI * 440.0 * i / 24000.0);
                tone.push_back(int16_t(std::lround(32767 * c.left * v)));
                tone.push_back(int16_t(std::lround(32767 * c.right * v)));
            }
            ASSERT_TRUE(WavFixture::write(wav, tone, 24000, 2));
            captured.clear();
            QProcess player;
            player.start(QStringLiteral("paplay"), { QStringLiteral("--device=") + QString::fromLatin1(sink), wav });
            ASSERT_TRUE(player.waitForFinished(20000) && player.exitCode() == 0) << at;
            // The whole tone and a tenth of a second after it.
            const int threshold = int(32767 * c.expected / 2);
            Level level;
            ASSERT_TRUE(TestWait::until([&] {
                level = levelOf(captured.of(source), threshold);
                return level.loud >= size_t(frames * 0.9) && level.after >= 2400;
            }, 20000)) << at << ": " << level.loud << " loud samples";
            EXPECT_NEAR(decibels(level.peak, c.expected), 0.0, 0.5) << at << ": peak " << level.peak;
            EXPECT_NEAR(decibels(level.rms, c.expected / std::sqrt(2.0)), 0.0, 0.5) << at << ": rms " << level.rms;
            EXPECT_LT(level.peak, 1.0) << at << ": clipped";
        }
    }
    recorder.stopRecording();
    QFile::remove(wav);
    EXPECT_EQ(errors, 0);
}
