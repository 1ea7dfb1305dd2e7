#pragma once

#include "Foundation/Result.h"

#include <QObject>
#include <QString>

#include <functional>
#include <stdexcept>

// Converts a WAV recording into AAC-LC (mono, the input's sample rate, 64 kb/s) in an MP4 (.m4a)
// container next to it: "x.wav" becomes "x.m4a", a name without extension gains ".m4a". The input is
// only read. The output is written to a temporary file in the same folder and renamed over an older
// output only on success, so a failure leaves no partial file.
class AudioCompressor {
public:
    struct Error : std::runtime_error {
        using std::runtime_error::runtime_error;
    };
    using Completion = std::function<void(Result<QString, QString>)>;

    static constexpr int bitRate = 64000;

    AudioCompressor() = delete;

    // Runs on a worker thread; completion gets the output path or the error text and runs on
    // context's thread (the main thread when context is null). Dropped when context dies first.
    static void encodeToM4A(const QString& wavPath, Completion completion, QObject* context = nullptr);

    // The same, on the calling thread; throws Error.
    static QString encodeToM4ASync(const QString& wavPath);

    static QString outputPath(const QString& wavPath);

    // Loads the FFmpeg encoder module now; it loads with the first compression otherwise. False
    // when it cannot be loaded (every compression then fails with that reason).
    static bool loadEncoder();
};
