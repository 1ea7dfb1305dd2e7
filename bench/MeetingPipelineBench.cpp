// A 60-minute two-source meeting from finished spools to upload-ready (mix and M4A) on one core:
// the mix alone, the whole preparation, and the preparing task's peak memory above its start.
#include "BenchSupport.h"
#include "Services/VoiceTranscription/AudioFiles/AudioCompressor.h"
#include "Services/VoiceTranscription/Meeting/MeetingUpload.h"
#include "Services/VoiceTranscription/AudioFiles/WavFileWriter.h"
#include "WavFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <sched.h>

namespace {

constexpr int rate = 24000;

// A spool of the given length made of one repeated block, written block by block.
QString writeSpool(const QString& folder, const std::vector<int16_t>& block, double seconds)
{
    WavFileWriter spool(rate, 1, folder);
    const auto bytes = reinterpret_cast<const char*>(block.data());
    const qsizetype blockBytes = qsizetype(block.size() * 2);
    qint64 remaining = qint64(seconds * rate) * 2;
    while (remaining > 0) {
        const qsizetype n = qsizetype(std::min<qint64>(remaining, blockBytes));
        spool.append(bytes, n);
        remaining -= n;
    }
    return spool.finish();
}

// A field of /proc/self/status in KiB.
long statusKiB(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string key = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    return -1;
}

bool resetPeak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    return bool(clear);
}

} // namespace

int main(int argc, char** argv)
{
    BenchSupport::useBuildTreeModules();
    QCoreApplication app(argc, argv);
    const double seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toDouble() : 3600.0;

    // One core for everything from here on.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0)
        std::fprintf(stderr, "warning: could not pin to one core\n");

    QTemporaryDir dir;
    std::printf("writing two spools of %.0f s at %d Hz...\n", seconds, rate);
    QString mic, system;
    {
        const std::vector<int16_t> speech = WavFixture::speechLike(60.0, rate);
        const std::vector<int16_t> other = WavFixture::speechLike(47.0, rate);
        mic = writeSpool(dir.path(), speech, seconds);
        system = writeSpool(dir.path(), other, seconds);
    }

    QElapsedTimer timer;
    timer.start();
    QString mixed;
    try {
        mixed = WavFileWriter::mixMono(mic, system, rate, dir.path());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mix failed: %s\n", e.what());
        return 1;
    }
    const double mixSeconds = double(timer.nsecsElapsed()) / 1e9;
    QFile::remove(mixed);

    // The task as the coordinator runs it: a worker thread that mixes and compresses. The encoder
    // module is loaded before: its libraries are the program's, not the task's.
    if (!AudioCompressor::loadEncoder()) {
        std::fprintf(stderr, "the M4A encoder module did not load\n");
        return 1;
    }
    const bool peakReset = resetPeak();
    const long startKiB = statusKiB("VmRSS");
    MeetingUpload upload;
    double prepareSeconds = 0;
    std::thread task([&] {
        QElapsedTimer t;
        t.start();
        upload = MeetingUpload::prepare(mic, system, rate, dir.path(), [](const QString& line) {
            std::fprintf(stderr, "%s\n", qPrintable(line));
        });
        prepareSeconds = double(t.nsecsElapsed()) / 1e9;
    });
    task.join();
    const long peakKiB = statusKiB("VmHWM");
    if (upload.contentType != QLatin1String("audio/mp4")) {
        std::fprintf(stderr, "compression failed\n");
        return 1;
    }

    std::printf("mix alone: %.2f s, %.0fx realtime (target >= 300x)\n", mixSeconds, seconds / mixSeconds);
    std::printf("upload-ready (mix + M4A) on one core: %.2f s (target <= 30 s for 60 min)\n", prepareSeconds);
    if (peakReset)
        std::printf("task peak memory above its start: %.1f MiB (target < 20 MiB)\n", double(peakKiB - startKiB) / 1024.0);
    else
        std::printf("task peak memory: not measured (no /proc/self/clear_refs)\n");
    std::printf("M4A: %.1f MB\n", double(QFile(upload.sentFile).size()) / 1e6);
    return 0;
}
