#pragma once

#include <QJsonObject>

// Running usage of one direct session, reported in heartbeats and the end report.
struct DirectRealtimeUsageTotals {
    qint64 audioBytesSent = 0;
    qint64 inputTextTokens = 0;
    qint64 inputAudioTokens = 0;
    qint64 outputTextTokens = 0;
    qint64 outputAudioTokens = 0;

    // Seconds of 16-bit mono audio sent; 0 for a sample rate below 1.
    double audioSeconds(int sampleRate) const;

    // Adds the "usage" object of one completed transcription; only {"type": "tokens"} counts.
    // Totals saturate at the largest qint64 instead of overflowing. A count that is no whole
    // number from 0 to 2^53 is left out; false when the object held one.
    bool accumulate(const QJsonObject& usage);

    bool operator==(const DirectRealtimeUsageTotals&) const = default;
};
