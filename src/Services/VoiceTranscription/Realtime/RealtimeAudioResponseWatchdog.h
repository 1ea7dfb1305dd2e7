#pragma once

#include <QByteArray>

#include <optional>

// Notices a socket that takes speech but returns no text: at least stallInterval seconds of loud
// audio (pauses of at most activeAudioGapResetInterval) and no text for as long. Notices as well a
// socket that has gone silent, whether the speaker pauses or not: loud audio sent at least
// silentSocketProbeDelay seconds ago and no event from the service since (the client then probes
// the socket with a ping).
struct RealtimeAudioResponseWatchdog {
    struct Stall {
        double activeAudioSeconds = 0;
        double secondsWithoutText = 0;
    };

    double stallInterval = 10;
    float activeAudioRMSThreshold = 0.01f;
    double activeAudioGapResetInterval = 2;
    std::optional<double> activeAudioStartedAt;
    std::optional<double> lastActiveAudioAt;
    std::optional<double> lastTextReceivedAt;
    double silentSocketProbeDelay = 2;
    std::optional<double> unansweredAudioSince;

    void noteOutgoingAudio(const QByteArray& chunk, double now);
    void noteTextResponse(double now);
    // Any event or pong from the service.
    void noteServerEvent();
    bool needsProbe(double now) const;
    // lateness: how late the service is known to answer now; text may be missing that much longer.
    std::optional<Stall> stalled(double now, std::optional<double> sessionReadyAt, double lateness = 0);
    void reset();

    // Root mean square of signed 16-bit little-endian samples scaled by 1/32767.
    static float pcm16RMS(const QByteArray& chunk);
};
