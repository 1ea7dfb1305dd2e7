// Streams 10 minutes of 24 kHz mono 16-bit audio in 20 ms chunks through a realtime transcription
// client to the fake service on loopback and prints the CPU time per second of audio and the
// latency from sendAudio to the append frame's arrival. A second, paced phase sends 10 s of audio
// in real time, where the batching window decides the latency. A third drops the socket of a
// 20-minute memo under the default model (which streams words and answers at a commit), with the
// recording spooled as it is in the program, and prints what the new socket is sent again and how
// long it takes until it is sent what is said now.

#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "Services/VoiceTranscription/Realtime/RealtimeTranscriptionClient.h"
#include "Services/VoiceTranscription/AudioFiles/SpoolAudioReader.h"
#include "Services/VoiceTranscription/AudioFiles/WavFileWriter.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QThread>

#include <QDir>
#include <QFile>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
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

constexpr int kMemoChunks = 60'000; // 20 minutes
constexpr int kLiveChunks = 1'500;  // 30 s said after the drop, in real time

// A loud chunk (speech to the client) whose first two samples number it.
QByteArray numberedChunk(quint32 index)
{
    QByteArray out(kChunkBytes, Qt::Uninitialized);
    for (int i = 0; i < kChunkBytes; i += 2)
        qToLittleEndian<qint16>((i / 2) % 2 ? 8000 : -8000, out.data() + i);
    qToLittleEndian<quint16>(quint16(index & 0xffff), out.data());
    qToLittleEndian<quint16>(quint16(index >> 16), out.data() + 2);
    return out;
}

quint32 chunkNumber(const QByteArray& audio, qsizetype at)
{
    return quint32(qFromLittleEndian<quint16>(audio.constData() + at)) | (quint32(qFromLittleEndian<quint16>(audio.constData() + at + 2)) << 16);
}

// A 20-minute memo whose socket drops at its end; said on in real time until the new socket is
// sent what is said then.
void reconnectAtMinuteTwenty(FakeBrinvoService& service, QObject& fakeContext)
{
    struct Watch {
        std::mutex mutex;
        std::condition_variable changed;
        qint64 firstBytes = 0;           // arrived on the first socket
        qint64 laterBytes = 0;           // arrived on later sockets
        qint64 resentBytes = 0;          // of it: audio said before the drop
        std::optional<quint32> lastNumber; // the newest chunk a later socket got
        qint64 lastArrivalNs = 0;
    } watch;
    std::vector<qint64> sentNs(size_t(kMemoChunks + kLiveChunks), 0);
    std::atomic<quint32> dropAt { quint32(kMemoChunks) };
    FakeRealtimeService* fake = onThread(&fakeContext, [&] {
        auto* f = new FakeRealtimeService(service);
        auto committed = std::make_shared<std::map<int, qsizetype>>();
        f->setCommitHandler([f, committed](int connection, const QString& item) {
            const qsizetype size = f->appendedAudio(connection).size();
            const qsizetype from = std::exchange((*committed)[connection], size);
            f->sendEvent(connection, QJsonObject { { "type", "conversation.item.input_audio_transcription.completed" }, { "item_id", item },
                                         { "transcript", QStringLiteral("%1 bytes").arg(size - from) } });
        });
        auto seen = std::make_shared<std::map<int, qsizetype>>();
        QObject::connect(f, &FakeRealtimeService::frameReceived, f, [&, f, seen](int connection, const QString& type) {
            if (type != QLatin1String("input_audio_buffer.append"))
                return;
            f->sendEvent(connection, QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" }, { "delta", " word" } });
            const QByteArray audio = f->appendedAudio(connection);
            qsizetype& from = (*seen)[connection];
            std::lock_guard lock(watch.mutex);
            if (connection == 0) {
                watch.firstBytes = audio.size();
            } else {
                watch.laterBytes += audio.size() - from;
                for (qsizetype at = (from + kChunkBytes - 1) / kChunkBytes * kChunkBytes; at + 4 <= audio.size(); at += kChunkBytes) {
                    const quint32 n = chunkNumber(audio, at);
                    if (n < dropAt.load())
                        watch.resentBytes += std::min<qsizetype>(kChunkBytes, audio.size() - at);
                    watch.lastNumber = n;
                }
                watch.lastArrivalNs = nowNs();
            }
            from = audio.size();
            watch.changed.notify_all();
        });
        return f;
    });

    QTemporaryDir folder;
    WavFileWriter spool(24000, 1, folder.path());
    auto client = RealtimeTranscriptionClient::create(RealtimeTranscriptionSource::mic, QStringLiteral("gpt-realtime-whisper"),
        std::nullopt, 24000, QStringLiteral("bench"), std::make_shared<DirectRealtimeSessionAPI>());
    std::atomic<bool> ready { false };
    std::atomic<int> readyCount { 0 };
    client->setOnStateChange([&](const RealtimeTranscriptionState& s) {
        ready = s.kind == RealtimeTranscriptionState::Kind::ready;
        if (ready)
            ++readyCount;
    });
    client->start();
    for (int i = 0; i < 500 && !ready; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!ready) {
        std::fprintf(stderr, "client did not become ready\n");
        return;
    }
    client->readBackFrom(SpoolAudioReader::open(spool.fileURL()), 0);
    const auto say = [&](quint32 n) {
        const QByteArray c = numberedChunk(n);
        spool.append(c);
        sentNs[n] = nowNs();
        client->sendAudio(c);
    };
    const auto waitFor = [&](auto pred) {
        std::unique_lock lock(watch.mutex);
        return watch.changed.wait_for(lock, std::chrono::seconds(60), [&] { return pred(); });
    };
    for (quint32 n = 0; n < quint32(kMemoChunks); ++n) {
        if (qint64(n) * kChunkBytes - watch.firstBytes > kWindowBytes)
            waitFor([&] { return qint64(n) * kChunkBytes - watch.firstBytes <= kWindowBytes / 2; });
        say(n);
    }
    waitFor([&] { return watch.firstBytes >= qint64(kMemoChunks) * kChunkBytes; });
    // The answers to the commits so far come back before the socket goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const qint64 dropNs = nowNs();
    onThread(&fakeContext, [&] { fake->dropConnection(0); return 0; });
    // Said on in real time; caught up once a later socket gets a chunk within 200 ms of its saying.
    std::optional<double> caughtUpSeconds;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kLiveChunks && !caughtUpSeconds; ++i) {
        std::this_thread::sleep_until(start + std::chrono::milliseconds(20 * i));
        say(quint32(kMemoChunks + i));
        std::lock_guard lock(watch.mutex);
        if (watch.lastNumber && *watch.lastNumber >= quint32(kMemoChunks)
            && watch.lastArrivalNs - sentNs[*watch.lastNumber] < 200'000'000)
            caughtUpSeconds = double(watch.lastArrivalNs - dropNs) / 1e9;
    }
    std::lock_guard lock(watch.mutex);
    std::printf("  reconnect at minute 20 of a default-model memo: %.2f MB (%.1f s of audio) sent again, %d sockets ready\n",
        double(watch.resentBytes) / 1e6, double(watch.resentBytes) / 48000.0, readyCount.load());
    if (caughtUpSeconds)
        std::printf("  the new socket caught up %.2f s after the drop (target: seconds; the backoff is 1 s)\n", *caughtUpSeconds);
    else
        std::printf("  the new socket had not caught up %d s after the drop\n", kLiveChunks / 50);
    client->cancel();
    client.reset();
    onThread(&fakeContext, [&] { delete fake; return 0; });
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
    reconnectAtMinuteTwenty(service, fakeContext);
    fakeThread.quit();
    fakeThread.wait();
    Settings::setShared(nullptr);
    return 0;
}
