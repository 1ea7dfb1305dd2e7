// Streams 10 minutes of 24 kHz mono 16-bit audio in 20 ms chunks through a realtime transcription
// client to the fake service on loopback and prints the CPU time per second of audio and the
// latency from sendAudio to the append frame's arrival. A second, paced phase sends 10 s of audio
// in real time, where the batching window decides the latency.

#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "Services/VoiceTranscription/RealtimeTranscriptionClient.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QThread>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unistd.h>
#include <cstdio>
#include <ctime>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

constexpr int kChunkBytes = 960; // 20 ms at 24 kHz
constexpr int kBurstChunks = 30'000; // 10 minutes
constexpr int kPacedChunks = 500; // 10 s
constexpr qint64 kWindowBytes = 64 * kChunkBytes; // chunks in flight before the driver waits

qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double processCpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCpuSeconds()
{
    timespec t {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// CPU seconds of the threads whose name starts with prefix (from /proc; names are cut at 15 bytes).
double namedThreadsCpuSeconds(const QByteArray& prefix)
{
    double total = 0;
    const long ticks = sysconf(_SC_CLK_TCK);
    for (const QString& tid : QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(QStringLiteral("/proc/self/task/%1/comm").arg(tid));
        if (!comm.open(QIODevice::ReadOnly) || !comm.readAll().startsWith(prefix.left(15)))
            continue;
        QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
        total += double(fields.value(11).toLongLong() + fields.value(12).toLongLong()) / double(ticks);
    }
    return total;
}

template <typename F>
auto onThread(QObject* context, F f)
{
    decltype(f()) result {};
    QMetaObject::invokeMethod(context, [&] { result = f(); }, Qt::BlockingQueuedConnection);
    return result;
}

struct Latency {
    double medianMs = 0;
    double p99Ms = 0;
    double maxMs = 0;
};

// Per chunk: arrival of the append frame that carried it minus the time it was handed over.
Latency latencies(const std::vector<qint64>& sentNs, int firstChunk, const QList<FakeRealtimeService::Frame>& appends, qint64 firstByte)
{
    std::vector<double> ms;
    qint64 offset = 0;
    for (const auto& f : appends) {
        const qint64 bytes = QByteArray::fromBase64(f.json.value("audio").toString().toLatin1()).size();
        for (qint64 b = offset; b < offset + bytes; b += kChunkBytes) {
            const qint64 chunk = (b - firstByte) / kChunkBytes;
            if (b >= firstByte && chunk < qint64(sentNs.size()) - firstChunk)
                ms.push_back(double(f.receivedAtNs - sentNs[size_t(firstChunk + chunk)]) / 1e6);
        }
        offset += bytes;
    }
    if (ms.empty())
        return {};
    std::sort(ms.begin(), ms.end());
    return { ms[ms.size() / 2], ms[std::min(ms.size() - 1, size_t(double(ms.size()) * 0.99))], ms.back() };
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QLoggingCategory::setFilterRules(QStringLiteral("RealtimeTranscription.debug=false\nRealtimeTranscription.info=false"));
    Settings settings(KeyValueStore::inMemory(), std::make_shared<MemorySecretStore>());
    Settings::setShared(&settings);

    FakeBrinvoService service;
    service.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::raw(200, R"({"mode":"proxy"})", "application/json"));
    settings.setVeskelDeviceToken(QStringLiteral("bench-token"));
    settings.setVeskelServerURLString(service.rootURL().toString());
    settings.setVeskelRealtimeMode(QStringLiteral("proxy"));

    // The realtime side on a thread of its own, so that its timestamps do not wait for the driver.
    QThread fakeThread;
    fakeThread.start();
    QObject fakeContext;
    fakeContext.moveToThread(&fakeThread);
    std::atomic<qint64> arrivedBytes { 0 };
    std::mutex arrivalMutex;
    std::condition_variable arrival;
    FakeRealtimeService* fake = onThread(&fakeContext, [&] {
        auto* f = new FakeRealtimeService(service);
        QObject::connect(f, &FakeRealtimeService::frameReceived, f, [&, f](int, const QString& type) {
            if (type != QLatin1String("input_audio_buffer.append"))
                return;
            {
                std::lock_guard lock(arrivalMutex);
                arrivedBytes.store(f->appendedAudio().size());
            }
            arrival.notify_all();
        });
        return f;
    });
    const auto waitForArrival = [&](qint64 bytes) {
        std::unique_lock lock(arrivalMutex);
        arrival.wait_for(lock, std::chrono::seconds(10), [&] { return arrivedBytes.load() >= bytes; });
    };

    auto client = RealtimeTranscriptionClient::create(RealtimeTranscriptionSource::mic, QStringLiteral("gpt-realtime-whisper"),
        std::nullopt, 24000, QStringLiteral("bench"), std::make_shared<DirectRealtimeSessionAPI>());
    std::atomic<bool> ready { false };
    client->setOnStateChange([&](const RealtimeTranscriptionState& s) { ready = s.kind == RealtimeTranscriptionState::Kind::ready; });
    client->start();
    for (int i = 0; i < 500 && !ready; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ready) {
        std::fprintf(stderr, "client did not become ready\n");
        return 1;
    }

    // Quiet noise: the fake sends no text, so loud audio would (rightly) trip the stall watchdog.
    QByteArray chunk(kChunkBytes, Qt::Uninitialized);
    for (int i = 0; i < kChunkBytes; i += 2) {
        const qint16 sample = qint16((i * 37) % 64 - 32);
        chunk[i] = char(sample & 0xff);
        chunk[i + 1] = char((sample >> 8) & 0xff);
    }

    std::vector<qint64> sentNs;
    sentNs.reserve(kBurstChunks + kPacedChunks);

    // Burst: as fast as the client takes the audio, with a bounded amount in flight.
    const QByteArray queueName = "com.veskel.realtime-transcription";
    const double fakeCpu0 = onThread(&fakeContext, [] { return threadCpuSeconds(); });
    const double cpu0 = processCpuSeconds();
    const double queueCpu0 = namedThreadsCpuSeconds(queueName);
    const double driverCpu0 = threadCpuSeconds();
    const qint64 wall0 = nowNs();
    double driverCpu = 0;
    for (int i = 0; i < kBurstChunks; ++i) {
        if (qint64(i) * kChunkBytes - arrivedBytes.load() > kWindowBytes) {
            driverCpu += threadCpuSeconds();
            waitForArrival(qint64(i) * kChunkBytes - kWindowBytes / 2);
            driverCpu -= threadCpuSeconds();
        }
        sentNs.push_back(nowNs());
        client->sendAudio(chunk);
    }
    driverCpu += threadCpuSeconds() - driverCpu0;
    const qint64 burstBytes = qint64(kBurstChunks) * kChunkBytes;
    waitForArrival(burstBytes);
    const double wallSeconds = double(nowNs() - wall0) / 1e9;
    const double cpu = processCpuSeconds() - cpu0;
    const double queueCpu = namedThreadsCpuSeconds(queueName) - queueCpu0;
    const double fakeCpu = onThread(&fakeContext, [] { return threadCpuSeconds(); }) - fakeCpu0;
    const qint64 burstArrived = arrivedBytes.load();

    // Paced: real time, one chunk every 20 ms.
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kPacedChunks; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * i));
        sentNs.push_back(nowNs());
        client->sendAudio(chunk);
    }
    waitForArrival(qint64(kBurstChunks + kPacedChunks) * kChunkBytes);

    const auto appends = onThread(&fakeContext, [&] { return fake->frames(QStringLiteral("input_audio_buffer.append")); });
    const double audioSeconds = double(kBurstChunks) * 0.02;
    QList<FakeRealtimeService::Frame> burstFrames, pacedFrames;
    qint64 seen = 0;
    for (const auto& f : appends) {
        (seen < burstArrived ? burstFrames : pacedFrames) << f;
        seen += QByteArray::fromBase64(f.json.value("audio").toString().toLatin1()).size();
    }
    const Latency burst = latencies(sentNs, 0, burstFrames, 0);
    const Latency paced = latencies(sentNs, kBurstChunks, pacedFrames, 0);

    std::printf("RealtimeStreamBench: %d chunks of %d bytes (%.0f s of audio) in %.2f s wall, %d append events\n",
        kBurstChunks, kChunkBytes, audioSeconds, wallSeconds, int(burstFrames.size()));
    std::printf("  CPU of the client (its queue thread + sendAudio calls): %.3f ms per second of audio (queue %.3f, calls %.3f)\n",
        (queueCpu + driverCpu) * 1000.0 / audioSeconds, queueCpu * 1000.0 / audioSeconds, driverCpu * 1000.0 / audioSeconds);
    std::printf("  CPU of the whole process: %.3f ms per second of audio (fake service side %.3f)\n",
        cpu * 1000.0 / audioSeconds, fakeCpu * 1000.0 / audioSeconds);
    std::printf("  burst latency sendAudio -> append arrival: median %.3f ms, p99 %.3f ms, max %.3f ms\n", burst.medianMs, burst.p99Ms, burst.maxMs);
    std::printf("  paced (20 ms chunks in real time, %d chunks): median %.3f ms, p99 %.3f ms, max %.3f ms (target <= 125 ms)\n",
        kPacedChunks, paced.medianMs, paced.p99Ms, paced.maxMs);
    const qsizetype received = onThread(&fakeContext, [&] { return fake->appendedAudio().size(); });
    std::printf("  audio received: %lld of %lld bytes\n", qint64(received), qint64(kBurstChunks + kPacedChunks) * kChunkBytes);

    client->cancel();
    client.reset();
    onThread(&fakeContext, [&] { delete fake; return 0; });
    fakeThread.quit();
    fakeThread.wait();
    Settings::setShared(nullptr);
    return 0;
}
