/*
 * Tracks loud outgoing audio against returned text and server events, so that a socket which takes
 * speech but stays quiet can be caught. noteOutgoingAudio opens an active span and an unanswered
 * mark on loud chunks. noteTextResponse closes the span, and noteServerEvent clears the mark.
 * needsProbe and stalled only read these times, except that stalled drops a span whose last loud
 * audio is too old.
 */
#include "Services/VoiceTranscription/Realtime/RealtimeAudioResponseWatchdog.h"

#include <algorithm>
#include <cmath>
#include <cstring>

float RealtimeAudioResponseWatchdog::pcm16RMS(const QByteArray& chunk)
{
    // Each sample is two bytes. An odd trailing byte is ignored, and a chunk of fewer than two
    // bytes counts as silence (0).
    const qsizetype n = chunk.size() / 2;
    if (n < 1)
        return 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(chunk.constData());
    double sum = 0;
    for (qsizetype i = 0; i < n; ++i) {
        // Little-endian, low byte first. For example, the bytes 0x00, 0x80 make -32768, which
        // scales to about -1.00003.
        const qint16 s = qint16(quint16(bytes[2 * i]) | (quint16(bytes[2 * i + 1]) << 8));
        const double v = double(s) / 32767.0;
        sum += v * v;
    }
    return float(std::sqrt(sum / double(n)));
}

void RealtimeAudioResponseWatchdog::noteOutgoingAudio(const QByteArray& chunk, double now)
{
    // Quiet chunks change nothing, so pauses neither start a span nor extend it.
    if (pcm16RMS(chunk) < activeAudioRMSThreshold)
        return;
    if (!unansweredAudioSince)
        unansweredAudioSince = now;
    // A gap longer than activeAudioGapResetInterval starts a new span. With the default of 2 s,
    // loud audio at 10 then 13 restarts the span at 13, while loud audio at 10 then 11.5 keeps its
    // start at 10.
    if (!lastActiveAudioAt || now - *lastActiveAudioAt > activeAudioGapResetInterval)
        activeAudioStartedAt = now;
    else if (!activeAudioStartedAt)
        activeAudioStartedAt = now;
    lastActiveAudioAt = now;
}

void RealtimeAudioResponseWatchdog::noteTextResponse(double now)
{
    lastTextReceivedAt = now;
    activeAudioStartedAt.reset();
    lastActiveAudioAt.reset();
}

void RealtimeAudioResponseWatchdog::noteServerEvent()
{
    unansweredAudioSince.reset();
}

bool RealtimeAudioResponseWatchdog::needsProbe(double now) const
{
    return unansweredAudioSince && now - *unansweredAudioSince >= silentSocketProbeDelay;
}

std::optional<RealtimeAudioResponseWatchdog::Stall> RealtimeAudioResponseWatchdog::stalled(
    double now, std::optional<double> sessionReadyAt, double lateness)
{
    if (!activeAudioStartedAt || !lastActiveAudioAt)
        return std::nullopt;
    if (now - *lastActiveAudioAt > activeAudioGapResetInterval) {
        activeAudioStartedAt.reset();
        lastActiveAudioAt.reset();
        return std::nullopt;
    }
    // Missing text is measured from the last text, else from when the session became ready, else
    // from the start of the span.
    const double reference = lastTextReceivedAt ? *lastTextReceivedAt
        : sessionReadyAt                       ? *sessionReadyAt
                                               : *activeAudioStartedAt;
    const Stall stall { now - *activeAudioStartedAt, now - reference };
    // Example with the defaults and lateness 1.5: a stall needs a span of at least 10 s and at
    // least 11.5 s without text.
    if (stall.activeAudioSeconds >= stallInterval && stall.secondsWithoutText >= stallInterval + std::max(0.0, lateness))
        return stall;
    return std::nullopt;
}

void RealtimeAudioResponseWatchdog::reset()
{
    activeAudioStartedAt.reset();
    lastActiveAudioAt.reset();
    lastTextReceivedAt.reset();
    unansweredAudioSince.reset();
}
