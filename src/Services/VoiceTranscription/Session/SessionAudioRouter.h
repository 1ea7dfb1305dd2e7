#pragma once

#include "Services/VoiceTranscription/Realtime/RealtimeAudioStreamingClient.h"

#include <QByteArray>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

class SpoolAudioReader;
class WavFileWriter;

// Where a recording's captured chunks go, on the recorder's writer queue: the microphone's to its
// spool and realtime client; the system audio's to its client and to its spool where its capture
// time puts it, so that the two spools stay in step (a monitor that started late or paused is
// padded with silence). The microphone's client is told where its chunks lie in the spool, to read
// back from there what it no longer holds. The coordinator changes spools and clients on the main thread; each change
// and each chunk hold one lock, so a chunk goes to the old or the new one, never to one released.
class SessionAudioRouter {
public:
    using Client = std::shared_ptr<RealtimeAudioStreamingClient>;
    using Spool = std::shared_ptr<WavFileWriter>;
    using Source = RealtimeTranscriptionSource;

    static constexpr int sampleRate = 24000;
    // A system spool more than this many samples behind the recording's elapsed time is topped up.
    static constexpr qint64 alignmentSlackSamples = 12000;

    // Called on the writer queue: the session's first microphone chunk, the first failed spool write.
    SessionAudioRouter(std::function<void()> firstMicAudio, std::function<void()> spoolWriteFailed);

    // A new session that started at startedAt (seconds since 1970), startedAtCapture on the
    // recorder's capture clock.
    void begin(double startedAt, double startedAtCapture);
    // The next chunk is logged as the first since the clients (re)started.
    void logNextChunk() { m_firstChunkLogged = false; }
    bool hasCapturedMicAudio() const { return m_hasCapturedMicAudio.load(); }

    void setMicSpool(Spool spool);
    void setSystemSpool(Spool spool);
    bool hasMicSpool() const;
    bool hasSystemSpool() const;
    QString micSpoolPath() const; // empty without one
    Spool systemSpool() const;
    Spool takeMicSpool();
    Spool takeSystemSpool();
    // Both spools; no chunk reaches them after this. With releaseEarly, system audio still waiting
    // for the microphone's first chunk is written first.
    std::pair<Spool, Spool> takeSpools(bool releaseEarly = false);
    // On the writer queue, in order with the chunks: brings the system spool, while it is still
    // the session's, up to expected samples (the recording's length when it was made).
    void padSystemSpool(const Spool& spool, qint64 expected);

    void setClient(Source source, Client client);
    Client takeClient(Source source);
    // Puts client in source's place; what the old one still held goes to it first, with no chunk
    // in between. Answers the old one, its callbacks cleared.
    Client replaceClient(Source source, Client client);

    // The recorder's chunk handler (writer queue).
    void route(const QByteArray& chunk, bool isSystem, double capturedAt);

private:
    // Locked.
    void spoolSystemAudio(const QByteArray& chunk, double capturedAt);
    // Tells the microphone's new client that the chunks it gets from now on follow the spool's end.
    void readBackFromSpool(const Client& client);
    void releaseEarlySystemAudio();
    Client& slot(Source source) { return source == Source::mic ? m_micClient : m_systemClient; }

    const std::function<void()> m_firstMicAudio;
    const std::function<void()> m_spoolWriteFailed;
    mutable std::mutex m_mutex;
    Client m_micClient;
    Client m_systemClient;
    Spool m_micSpool;
    std::shared_ptr<SpoolAudioReader> m_micSpoolReader;
    Spool m_systemSpool;
    std::optional<double> m_startedAt;
    // Capture times of the session's start and of the microphone's first captured sample, which is
    // the spools' first sample.
    double m_startedAtCapture = 0;
    std::optional<double> m_firstMicCapturedAt;
    // System chunks (with their capture times) that came before the microphone's first one.
    std::vector<std::pair<QByteArray, double>> m_earlySystemAudio;
    qint64 m_earlySystemSamples = 0;
    bool m_writeFailureReported = false;
    // The system spool that has taken a captured chunk.
    std::weak_ptr<WavFileWriter> m_placedSystemSpool;
    std::atomic<bool> m_hasCapturedMicAudio { false };
    std::atomic<bool> m_firstChunkLogged { false };
};
