// Compresses one hour of 24 kHz mono speech-like audio to M4A and prints the realtime factor.
#include "BenchSupport.h"
#include "Services/VoiceTranscription/AudioFiles/AudioCompressor.h"
#include "WavFixture.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char** argv)
{
    BenchSupport::useBuildTreeModules();
    QCoreApplication app(argc, argv);
    // An argument that is not a number reads as 0 seconds; with no argument the bench makes one
    // hour.
    const double seconds = argc > 1 ? QString::fromLocal8Bit(argv[1]).toDouble() : 3600.0;
    constexpr int rate = 24000;

    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("meeting.wav"));
    std::printf("generating %.0f s of speech-like audio at %d Hz...\n", seconds, rate);
    // The WAV is written before the timer starts, so generation time stays out of the realtime
    // factor; a failed write ends the run with status 1.
    if (!WavFixture::write(wav, WavFixture::speechLike(seconds, rate), rate)) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(wav));
        return 1;
    }

    QElapsedTimer timer;
    // The timer covers only the synchronous encode call.
    timer.start();
    QString m4a;
    try {
        m4a = AudioCompressor::encodeToM4ASync(wav);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "compression failed: %s\n", e.what());
        return 1;
    }
    const double elapsed = double(timer.nsecsElapsed()) / 1e9;
    const qint64 wavBytes = QFileInfo(wav).size();
    const qint64 m4aBytes = QFileInfo(m4a).size();
    // The realtime factor is audio seconds over encode seconds: 3600 s encoded in 18 s prints
    // 200x.
    std::printf("audio: %.0f s, compression: %.2f s, realtime factor: %.0fx (target >= 100x)\n", seconds,
        elapsed, seconds / elapsed);
    // The bit rate is M4A bytes times 8 over the audio's length: 21.6 MB over 3600 s gives 48
    // kb/s.
    std::printf("size: %.1f MB wav -> %.1f MB m4a, average %.1f kb/s\n", double(wavBytes) / 1e6,
        double(m4aBytes) / 1e6, double(m4aBytes) * 8.0 / seconds / 1000.0);
    return 0;
}
