#pragma once

#include <QString>

#include <optional>

// What FFmpeg reads from a file with one audio stream.
struct AudioProbe {
    QString codec; // "aac" for AAC-LC; other AAC profiles gain " (not LC)"
    int channels = 0;
    int sampleRate = 0;
    double duration = 0;

    // Nothing when the file does not demux or holds other than one stream.
    static std::optional<AudioProbe> of(const QString& path);
};
