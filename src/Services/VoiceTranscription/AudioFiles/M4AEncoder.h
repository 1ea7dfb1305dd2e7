#pragma once

// The FFmpeg side of AudioCompressor. It lives in the module brinvo_m4a_encoder (see
// src/Plugins/M4AEncoder), loaded with the first compression, so that the FFmpeg libraries are not
// loaded at start. The module sees only this header and Qt.

#include <QString>
#include <QtPlugin>

class M4AEncoder {
public:
    virtual ~M4AEncoder() = default;

    // Writes the WAV recording at wavPath as AAC-LC (mono, the input's sample rate or the nearest
    // AAC rate, bitRate b/s) in an MP4 container to outputPath. Returns the error text, empty on
    // success. Any thread; calls may run at the same time.
    virtual QString encode(const QString& wavPath, const QString& outputPath, int bitRate) = 0;
};

#define M4AEncoder_iid "com.Veskel.Brinvo.M4AEncoder/1"
Q_DECLARE_INTERFACE(M4AEncoder, M4AEncoder_iid)
