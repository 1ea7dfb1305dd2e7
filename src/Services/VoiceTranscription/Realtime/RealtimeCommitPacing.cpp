/*
 * Decides when a commit is due by counting the bytes sent since the last commit and the quiet
 * bytes at their tail. The thresholds are byte counts fixed from seconds at construction, and
 * reset starts both counts over.
 */
#include "Services/VoiceTranscription/Realtime/RealtimeCommitPacing.h"

#include "Services/VoiceTranscription/Realtime/RealtimeAudioResponseWatchdog.h"

#include <algorithm>
#include <cmath>

namespace {

qint64 evenBytes(double seconds, qint64 bytesPerSecond)
{
    // Rounded, then made even so a count covers whole 16-bit samples, with a minimum of one
    // sample. For example, 0.5 s at 32000 bytes/s gives 16000.
    return std::max<qint64>(2, qint64(std::llround(seconds * double(bytesPerSecond))) & ~qint64(1));
}

} // namespace

RealtimeCommitPacing::RealtimeCommitPacing(int sampleRate, double answerAfterSeconds, double answerBySeconds,
    double pauseSeconds)
    : m_bytesPerSecond(std::max(1, sampleRate) * 2)
    , m_answerAfterBytes(evenBytes(answerAfterSeconds, m_bytesPerSecond))
    , m_answerByBytes(std::max(m_answerAfterBytes, evenBytes(answerBySeconds, m_bytesPerSecond)))
    , m_pauseBytes(evenBytes(pauseSeconds, m_bytesPerSecond))
{
}

bool RealtimeCommitPacing::noteSent(const QByteArray& audio)
{
    // Loudness in windows of 20 ms, as speech is judged elsewhere.
    const qsizetype window = std::max<qsizetype>(2, qsizetype(m_bytesPerSecond / 50) & ~qsizetype(1));
    const float threshold = RealtimeAudioResponseWatchdog().activeAudioRMSThreshold;
    for (qsizetype at = 0; at < audio.size(); at += window) {
        const qsizetype length = std::min(window, audio.size() - at);
        // A loud window clears the quiet count, so m_quiet holds only the trailing quiet run,
        // which can stretch across several calls.
        if (RealtimeAudioResponseWatchdog::pcm16RMS(QByteArray::fromRawData(audio.constData() + at, length)) < threshold)
            m_quiet += length;
        else
            m_quiet = 0;
    }
    m_uncommitted += audio.size();
    // Example at 16 kHz with answerAfter 3 s, answerBy 8 s and pause 0.5 s: 100000 bytes ending in
    // 16000 quiet ones give true. With no pause, the result is true only from 256000 bytes.
    return m_uncommitted >= m_answerByBytes || (m_uncommitted >= m_answerAfterBytes && m_quiet >= m_pauseBytes);
}

void RealtimeCommitPacing::reset()
{
    m_uncommitted = 0;
    m_quiet = 0;
}
