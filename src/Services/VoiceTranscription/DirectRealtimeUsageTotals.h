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
    // Totals saturate at the limits of qint64 instead of overflowing.
    void accumulate(const QJsonObject& usage);

    bool operator==(const DirectRealtimeUsageTotals&) const = default;
};
