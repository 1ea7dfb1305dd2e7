// Records the test microphone and the desktop's audio from the private audio server of
// scripts/test-desktop (the program re-executes itself inside it) and prints:
//  - process CPU time per second of audio for capture, conversion and spooling of both sources,
//    as a meeting records them with the panel hidden (no streaming client: the writer takes the
//    chunks in batches; no waveform takes the levels), and for shorter stretches with the levels
//    going to the main thread as for a shown panel: with every chunk handed over at once, as for a
//    streaming client, and in batches;
//  - CPU and wake-ups (times scheduled in) per thread;
//  - with chunks handed over at once, the time from a buffer leaving the capture backend (which
//    joins the server's blocks into 20 ms fragments first) to the chunk reaching the router;
//  - the time from startRecording() to the first microphone chunk, over 20 starts (the first start
//    after the test server came up waits for the null sink's first render block, up to 2 s: the
//    server holds the players back as long, so no audio of that start is lost);
//  - the floor: what two `parec` processes cost for the same work, recording the same two sources
//    at 20 ms latency into files beside the recording, and the recording's ratio to it.
//
// The silent players that keep the test sinks running ask 20 ms of latency by default, which makes
// the server render (and send) 5 ms blocks; with 80 ms it sends the 20 ms fragments the streams
// ask for, as on a desktop where nothing plays with a lower latency.
//
//   bench_AudioCaptureBench [seconds of the meeting recording (a third of it streaming, a third shown first), default 60] [player latency in ms, default 20]

#include "Foundation/Clock.h"
#include "Foundation/MainThread.h"
#include "Platform/AudioCapture.h"
#include "Services/VoiceTranscription/VoiceTranscriptionRecorder.h"
#include "Services/VoiceTranscription/AudioFiles/WavFileWriter.h"
#include "Utilities/AppPaths.h"

#include "SilentPlayer.h"
#include "TestWait.h"

#include <QGuiApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>
#include <cstdio>
#include <deque>
#include <map>
#include <optional>
#include <mutex>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

namespace {

using Recorder = VoiceTranscriptionRecorder;
using SteadyClock = std::chrono::steady_clock;

double processCpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// CPU seconds and times scheduled in (about its wake-ups) of one thread, from the scheduler's own
// counts (/proc/<pid>/task/<tid>/schedstat).
struct ThreadUse {
    double cpu = 0;
    double runs = 0;
};
std::optional<ThreadUse> schedstat(const QString& task)
{
    QFile stat(task + QStringLiteral("/schedstat"));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QList<QByteArray> fields = stat.readAll().trimmed().split(' ');
    return ThreadUse { double(fields.value(0).toLongLong()) / 1e9, double(fields.value(2).toLongLong()) };
}

// The threads of a process ("self" or a pid), by their folder under /proc/<pid>/task.
QStringList tasks(const QString& pid)
{
    const QString dir = QStringLiteral("/proc/%1/task").arg(pid);
    QStringList out;
    for (const QString& tid : QDir(dir).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
        out << dir + QLatin1Char('/') + tid;
    return out;
}

// Per thread name of this process.
std::map<QByteArray, ThreadUse> threadUse()
{
    std::map<QByteArray, ThreadUse> out;
    for (const QString& task : tasks(QStringLiteral("self"))) {
        QFile comm(task + QStringLiteral("/comm"));
        const std::optional<ThreadUse> use = schedstat(task);
        if (!use || !comm.open(QIODevice::ReadOnly))
            continue;
        ThreadUse& sum = out[comm.readAll().trimmed()];
        sum.cpu += use->cpu;
        sum.runs += use->runs;
    }
    return out;
}

// Every thread of another process together.
ThreadUse processUse(qint64 pid)
{
    ThreadUse sum;
    for (const QString& task : tasks(QString::number(pid)))
        if (const std::optional<ThreadUse> use = schedstat(task)) {
            sum.cpu += use->cpu;
            sum.runs += use->runs;
        }
    return sum;
}

// The floor: the plain tool recording one source at 20 ms latency into a file.
class Parec {
public:
    Parec(const QString& device, const QString& file)
    {
        m_process.setStandardOutputFile(file);
        m_process.start(QStringLiteral("parec"), { QStringLiteral("--device=") + device, QStringLiteral("--latency-msec=20"),
                                                      QStringLiteral("--rate=24000"), QStringLiteral("--channels=1"),
                                                      QStringLiteral("--format=float32le") });
        m_started = m_process.waitForStarted();
        if (!m_started)
            std::fprintf(stderr, "parec did not start for %s: %s\n", qPrintable(device), qPrintable(m_process.errorString()));
        m_file = file;
    }
    ~Parec()
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
        QFile::remove(m_file);
    }
    bool started() const { return m_started; }
    qint64 pid() const { return m_process.processId(); }
    qint64 bytes() const { return QFileInfo(m_file).size(); }

private:
    QProcess m_process;
    QString m_file;
    bool m_started = false;
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

// The capture backend with a time stamp taken as each buffer leaves the server's stream; the
// router takes them off in the same order, one queue per stream kind.
class StampingCapture final : public AudioCapture {
public:
    explicit StampingCapture(AudioCapture& inner)
        : m_inner(inner)
    {
    }
    bool isServerReachable() override { return m_inner.isServerReachable(); }
    QList<Device> sources(int timeoutMs) override { return m_inner.sources(timeoutMs); }
    StreamPtr openSource(const QString& name, Handlers handlers) override
    {
        return m_inner.openSource(name, stamped(std::move(handlers), 0));
    }
    void openDefaultMonitor(Handlers handlers, MonitorCompletion completion) override
    {
        m_inner.openDefaultMonitor(stamped(std::move(handlers), 1), std::move(completion));
    }

    // Milliseconds since the oldest unmatched buffer of that kind left the server.
    std::optional<double> take(int kind)
    {
        std::lock_guard lock(m_mutex);
        if (m_stamps[kind].empty())
            return std::nullopt;
        const auto at = m_stamps[kind].front();
        m_stamps[kind].pop_front();
        return std::chrono::duration<double, std::milli>(SteadyClock::now() - at).count();
    }
    std::atomic<qint64> buffers[2] {};
    std::atomic<qint64> bursts[2] {};
    SteadyClock::time_point m_last[2] {};
    std::atomic<qint64> bufferFrames[2] {};

    void clear()
    {
        std::lock_guard lock(m_mutex);
        bursts[0] = bursts[1] = buffers[0] = buffers[1] = bufferFrames[0] = bufferFrames[1] = 0;
        m_stamps[0].clear();
        m_stamps[1].clear();
    }

private:
    Handlers stamped(Handlers handlers, int kind)
    {
        auto onData = std::move(handlers.onData);
        handlers.onData = [this, kind, onData](const float* samples, qsizetype frames, double capturedAt) {
            if (frames > 0) {
                std::lock_guard lock(m_mutex);
                m_stamps[kind].push_back(SteadyClock::now());
                ++buffers[kind];
                const auto now = SteadyClock::now();
                if (now - m_last[kind] > std::chrono::milliseconds(2))
                    ++bursts[kind];
                m_last[kind] = now;
                bufferFrames[kind] += frames;
            }
            onData(samples, frames, capturedAt);
        };
        return handlers;
    }

    AudioCapture& m_inner;
    std::mutex m_mutex;
    std::deque<SteadyClock::time_point> m_stamps[2];
};

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("TEST_DESKTOP_DIR")) {
        // Run inside the private test desktop, with its audio server.
        std::vector<char*> args;
        static QByteArray script = QByteArray(BRINVO_SOURCE_DIR) + "/scripts/test-desktop";
        args.push_back(script.data());
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        ::execv(script.constData(), args.data());
        std::perror("cannot run scripts/test-desktop");
        return 1;
    }

    QGuiApplication app(argc, argv); // X11 answers the screen-capture check
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));
    const double seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toDouble() : 60.0;
    const int playerLatencyMs = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 20;

    SilentPlayer keepMic(QStringLiteral("micfeed"), playerLatencyMs);
    SilentPlayer keepSink(QStringLiteral("sysout"), playerLatencyMs);
    StampingCapture capture(AudioCapture::shared());
    Recorder recorder(capture, Clock::system());
    recorder.setInputDevice(QStringLiteral("fakemic"));

    std::mutex mutex;
    std::vector<double> latencies;
    std::atomic<qint64> micBytes { 0 };
    std::atomic<qint64> systemBytes { 0 };
    std::unique_ptr<WavFileWriter> micSpool;
    std::unique_ptr<WavFileWriter> systemSpool;
    std::atomic<bool> measuring { false };
    recorder.audioChunkHandler = [&](const QByteArray& chunk, Recorder::Source source, double) {
        const bool mic = source == Recorder::Source::mic;
        const std::optional<double> ms = capture.take(mic ? 0 : 1);
        if (WavFileWriter* spool = (mic ? micSpool : systemSpool).get())
            spool->append(chunk);
        (mic ? micBytes : systemBytes) += chunk.size();
        if (measuring && ms && recorder.chunkBatchMilliseconds() == 0) {
            std::lock_guard lock(mutex);
            latencies.push_back(*ms);
        }
    };

    // Start-up: startRecording() to the first microphone chunk.
    std::vector<double> startups;
    for (int i = 0; i < 20; ++i) {
        micBytes = 0;
        const auto t0 = SteadyClock::now();
        try {
            recorder.startRecording();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "start failed: %s\n", e.what());
            return 1;
        }
        while (micBytes == 0 && SteadyClock::now() - t0 < std::chrono::seconds(5))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
        startups.push_back(std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count());
        recorder.stopRecording();
        capture.clear();
    }

    // Steady recording of both sources into two spools, with every chunk handed over at once first.
    const QString folder = AppPaths::spoolFolder();
    micSpool = std::make_unique<WavFileWriter>(24000, 1, folder);
    systemSpool = std::make_unique<WavFileWriter>(24000, 1, folder);
    micBytes = 0;
    systemBytes = 0;
    recorder.setIncludeSystemAudio(true);
    recorder.startRecording();
    TestWait::until([&] { return recorder.isSystemAudioCaptureRunning() && systemBytes > 0 && micBytes > 0; });
    TestWait::spin(500);
    // The floor records beside it, from the same sources, with the same players.
    QTemporaryDir floorDir;
    if (!floorDir.isValid()) {
        std::fprintf(stderr, "no folder for the floor's recordings\n");
        return 1;
    }
    Parec floorMic(QStringLiteral("fakemic"), floorDir.filePath(QStringLiteral("floor-mic.raw")));
    Parec floorSystem(QStringLiteral("sysout.monitor"), floorDir.filePath(QStringLiteral("floor-system.raw")));
    if (!floorMic.started() || !floorSystem.started())
        return 1;
    if (!TestWait::until([&] { return floorMic.bytes() > 0 && floorSystem.bytes() > 0; })) {
        std::fprintf(stderr, "the floor recorded nothing: no ratio to report\n");
        return 1;
    }
    TestWait::spin(500);
    struct Phase {
        double ownMs = 0, floorMs = 0, floorWakes = 0, micSeconds = 0, systemSeconds = 0;
        std::map<QByteArray, ThreadUse> threads; // per audio second
        qint64 buffers[2] {}, bursts[2] {}, bufferFrames[2] {};
        double seconds = 0;
    };
    const auto measure = [&](double phaseSeconds) {
        Phase p;
        p.seconds = phaseSeconds;
        capture.clear();
        measuring = true;
        const qint64 mic0 = micBytes;
        const qint64 sys0 = systemBytes;
        const qint64 floorBytes0 = floorMic.bytes() + floorSystem.bytes();
        const ThreadUse floorMic0 = processUse(floorMic.pid());
        const ThreadUse floorSystem0 = processUse(floorSystem.pid());
        const double cpu0 = processCpuSeconds();
        const auto threads0 = threadUse();
        {
            // An idle event loop, not a polling one: only the capture's own work is measured.
            QEventLoop loop;
            QTimer::singleShot(int(phaseSeconds * 1000), &loop, &QEventLoop::quit);
            loop.exec();
        }
        const double cpu = processCpuSeconds() - cpu0;
        const auto threads = threadUse();
        const ThreadUse floorMic1 = processUse(floorMic.pid());
        const ThreadUse floorSystem1 = processUse(floorSystem.pid());
        const double floorCpu = floorMic1.cpu - floorMic0.cpu + floorSystem1.cpu - floorSystem0.cpu;
        const double floorRuns = floorMic1.runs - floorMic0.runs + floorSystem1.runs - floorSystem0.runs;
        // Both parec streams together, in seconds of one source (float samples, 4 bytes each).
        const double floorSeconds = double(floorMic.bytes() + floorSystem.bytes() - floorBytes0) / (2.0 * 4 * 24000);
        measuring = false;
        p.micSeconds = double(micBytes - mic0) / 48000.0;
        p.systemSeconds = double(systemBytes - sys0) / 48000.0;
        const double audioSeconds = std::max(p.micSeconds, p.systemSeconds);
        p.ownMs = audioSeconds > 0 ? cpu * 1000.0 / audioSeconds : 0.0;
        p.floorMs = floorSeconds > 0 ? floorCpu * 1000.0 / floorSeconds : 0.0;
        p.floorWakes = floorSeconds > 0 ? floorRuns / floorSeconds : 0.0;
        for (const auto& [name, use] : threads) {
            const ThreadUse before = threads0.count(name) ? threads0.at(name) : ThreadUse {};
            p.threads[name] = { (use.cpu - before.cpu) * 1000.0 / std::max(audioSeconds, 1e-9),
                (use.runs - before.runs) / std::max(audioSeconds, 1e-9) };
        }
        for (int kind : { 0, 1 }) {
            p.buffers[kind] = capture.buffers[kind];
            p.bursts[kind] = capture.bursts[kind];
            p.bufferFrames[kind] = capture.bufferFrames[kind];
        }
        return p;
    };
    const Phase streaming = measure(std::max(seconds / 3, 1.0));
    recorder.setChunkBatchMilliseconds(Recorder::fileBatchMilliseconds);
    TestWait::spin(500);
    const Phase shownSpooling = measure(std::max(seconds / 3, 1.0));
    recorder.setLevelsWanted(false); // the panel hidden: no waveform takes the levels
    TestWait::spin(500);
    const Phase spooling = measure(seconds);
    recorder.stopRecording();
    QFile::remove(micSpool->finish());
    QFile::remove(systemSpool->finish());

    // The same work without the audio server and the thread hand-overs: level, conversion and
    // spool append of 60 s of both sources in 20 ms buffers.
    double processingMs = 0;
    {
        WavFileWriter a(24000, 1, folder);
        WavFileWriter b(24000, 1, folder);
        std::vector<float> buffer(480);
        for (size_t i = 0; i < buffer.size(); ++i)
            buffer[i] = 0.3f * std::sin(float(i) * 0.05f);
        const double c0 = processCpuSeconds();
        float sink = 0;
        for (int i = 0; i < 3000; ++i) {
            for (WavFileWriter* w : { &a, &b }) {
                sink += Recorder::calculateRMS(buffer.data(), 480);
                w->append(Recorder::pcm16Data(buffer.data(), 480));
            }
        }
        processingMs = (processCpuSeconds() - c0) * 1000.0 / 60.0;
        QFile::remove(a.finish());
        QFile::remove(b.finish());
        if (sink < 0)
            std::printf("%f", sink);
    }
    // What one hand-over to a sleeping thread costs on this machine: 200 posts to the main thread,
    // 5 ms apart, CPU of both sides per post.
    double wakeUs = 0;
    {
        QEventLoop loop;
        std::atomic<int> handled { 0 };
        const double c0 = processCpuSeconds();
        std::thread poster([&] {
            for (int i = 0; i < 200; ++i) {
                MainThread::post([&] { ++handled; });
                ::usleep(5000);
            }
            MainThread::post([&] { loop.quit(); });
        });
        loop.exec();
        poster.join();
        wakeUs = (processCpuSeconds() - c0) * 1e6 / 200.0;
    }

    const auto report = [&](const Phase& p, const char* what) {
        std::printf("%s: recorded %.1f s of microphone and %.1f s of system audio in %.0f s (players at %d ms latency)\n",
            what, p.micSeconds, p.systemSeconds, p.seconds, playerLatencyMs);
        std::printf("  CPU (capture, conversion, two spools): %.3f ms per audio second\n", p.ownMs);
        std::printf("  floor (two parec at 20 ms latency into files): %.3f ms per audio second, %.0f wake-ups per second\n",
            p.floorMs, p.floorWakes);
        std::printf("  ratio to the floor: %.2fx\n", p.floorMs > 0 ? p.ownMs / p.floorMs : 0.0);
        for (int kind : { 0, 1 })
            std::printf("  %s buffers: %.0f per second in %.0f bursts, %.1f ms each on average\n",
                kind ? "system" : "microphone", double(p.buffers[kind]) / p.seconds, double(p.bursts[kind]) / p.seconds,
                p.buffers[kind] ? double(p.bufferFrames[kind]) / double(p.buffers[kind]) / 24.0 : 0.0);
        std::printf("  by thread, per audio second (CPU ms, wake-ups):");
        for (const auto& [name, use] : p.threads)
            if (use.cpu >= 0.05)
                std::printf(" %s %.2f ms, %.0f;", name.constData(), use.cpu, use.runs);
        std::printf("\n");
    };
    report(streaming, "every chunk at once (a streaming client), levels to the main thread");
    report(shownSpooling, "spools only, chunks in batches, levels to the main thread (a meeting with the panel shown)");
    report(spooling, "spools only, chunks in batches, no levels (a meeting with the panel hidden)");
    std::printf("ratio to the floor, meeting with the panel hidden: %.2fx (target <= 1.2x)\n",
        spooling.floorMs > 0 ? spooling.ownMs / spooling.floorMs : 0.0);
    std::printf("of which the work itself (level, conversion, spooling, no hand-overs): %.3f ms per audio second\n",
        processingMs);
    std::printf("calibration: a post to the sleeping main thread from a thread that sleeps between posts costs %.1f us\n"
                "  of CPU here (two wake-ups)\n",
        wakeUs);
    std::printf("server buffer to router, every chunk at once: median %.3f ms, p99 %.3f ms over %zu chunks "
                "(targets < 5 ms, < 20 ms)\n",
        percentile(latencies, 0.5), percentile(latencies, 0.99), latencies.size());
    std::printf("startRecording() to first microphone chunk: median %.1f ms, p90 %.1f ms, max %.1f ms over %zu starts "
                "(target median <= 50 ms)\n",
        percentile(startups, 0.5), percentile(startups, 0.9), percentile(startups, 1.0), startups.size());
    std::printf("  starts:");
    for (double ms : startups)
        std::printf(" %.0f", ms);
    std::printf("\n");
    if (streaming.floorMs <= 0 || shownSpooling.floorMs <= 0 || spooling.floorMs <= 0) {
        std::fprintf(stderr, "the floor recorded nothing in a phase: its ratios mean nothing\n");
        return 1;
    }
    return 0;
}
