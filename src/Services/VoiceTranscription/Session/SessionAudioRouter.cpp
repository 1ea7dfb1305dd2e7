#include "Services/VoiceTranscription/Session/SessionAudioRouter.h"

#include "Services/VoiceTranscription/AudioFiles/SpoolAudioReader.h"
#include "Services/VoiceTranscription/AudioFiles/WavFileWriter.h"

#include <QLoggingCategory>

#include <algorithm>
#include <cmath>

Q_LOGGING_CATEGORY(lcAudioRouter, "VoiceTranscription")

SessionAudioRouter::SessionAudioRouter(std::function<void()> firstMicAudio, std::function<void()> spoolWriteFailed)
    : m_firstMicAudio(std::move(firstMicAudio))
    , m_spoolWriteFailed(std::move(spoolWriteFailed))
{
}

void SessionAudioRouter::begin(double startedAt, double startedAtCapture)
{
    m_firstChunkLogged = false;
    m_hasCapturedMicAudio = false;
    std::lock_guard lock(m_mutex);
    m_startedAt = startedAt;
    m_startedAtCapture = startedAtCapture;
    m_firstMicCapturedAt.reset();
    m_earlySystemAudio.clear();
    m_earlySystemSamples = 0;
    m_writeFailureReported = false;
}

// MARK: spools

void SessionAudioRouter::setMicSpool(Spool spool)
{
    std::shared_ptr<SpoolAudioReader> reader = spool ? SpoolAudioReader::open(spool->fileURL()) : nullptr;
    std::lock_guard lock(m_mutex);
    m_micSpool = std::move(spool);
    m_micSpoolReader = std::move(reader);
}

void SessionAudioRouter::setSystemSpool(Spool spool)
{
    std::lock_guard lock(m_mutex);
    m_systemSpool = std::move(spool);
}

bool SessionAudioRouter::hasMicSpool() const
{
    std::lock_guard lock(m_mutex);
    return m_micSpool != nullptr;
}

bool SessionAudioRouter::hasSystemSpool() const
{
    std::lock_guard lock(m_mutex);
    return m_systemSpool != nullptr;
}

QString SessionAudioRouter::micSpoolPath() const
{
    std::lock_guard lock(m_mutex);
    return m_micSpool ? m_micSpool->fileURL() : QString();
}

SessionAudioRouter::Spool SessionAudioRouter::systemSpool() const
{
    std::lock_guard lock(m_mutex);
    return m_systemSpool;
}

SessionAudioRouter::Spool SessionAudioRouter::takeMicSpool()
{
    std::lock_guard lock(m_mutex);
    m_micSpoolReader.reset();
    return std::move(m_micSpool);
}

SessionAudioRouter::Spool SessionAudioRouter::takeSystemSpool()
{
    std::lock_guard lock(m_mutex);
    return std::move(m_systemSpool);
}

std::pair<SessionAudioRouter::Spool, SessionAudioRouter::Spool> SessionAudioRouter::takeSpools(bool releaseEarly)
{
    std::lock_guard lock(m_mutex);
    if (releaseEarly)
        releaseEarlySystemAudio();
    m_micSpoolReader.reset();
    return { std::move(m_micSpool), std::move(m_systemSpool) };
}

void SessionAudioRouter::padSystemSpool(const Spool& spool, qint64 expected)
{
    // The silence can be minutes of audio: it is written outside the lock.
    qint64 gap = 0;
    {
        std::lock_guard lock(m_mutex);
        if (m_systemSpool != spool)
            return;
        releaseEarlySystemAudio();
        const qint64 written = spool->dataByteCount() / 2;
        if (written == 0 || expected - written > alignmentSlackSamples)
            gap = expected - written;
    }
    spool->appendSilence(gap);
}

// Locked. Appends a system chunk where its capture time puts it. A monitor that started late or
// paused leaves the spool behind the microphone: the gap is filled with silence. A burst the server
// held back covers its own time and is not padded for it.
void SessionAudioRouter::spoolSystemAudio(const QByteArray& chunk, double capturedAt)
{
    if (!m_systemSpool)
        return;
    if (m_startedAt) {
        const double origin = m_firstMicCapturedAt.value_or(m_startedAtCapture);
        const qint64 position = std::llround((capturedAt - origin) * sampleRate);
        const qint64 written = m_systemSpool->dataByteCount() / 2;
        const qint64 lag = position - written;
        // The first captured chunk goes exactly where it was captured, whatever silence the spool
        // was given before it: a monitor that started a little after the microphone would
        // otherwise sound early against it, as an echo. What it holds from before the spool's end
        // is left out. Later chunks are topped up only for a real gap.
        if (m_placedSystemSpool.lock() != m_systemSpool) {
            const qint64 early = std::clamp<qint64>(-lag, 0, chunk.size() / 2);
            if (early == chunk.size() / 2)
                return;
            m_placedSystemSpool = m_systemSpool;
            m_systemSpool->appendSilence(std::max<qint64>(lag, 0));
            m_systemSpool->append(early > 0 ? chunk.mid(early * 2) : chunk);
            return;
        }
        if (lag > alignmentSlackSamples)
            m_systemSpool->appendSilence(lag);
    }
    m_systemSpool->append(chunk);
}

void SessionAudioRouter::releaseEarlySystemAudio()
{
    for (const auto& [chunk, capturedAt] : std::exchange(m_earlySystemAudio, {}))
        spoolSystemAudio(chunk, capturedAt);
    m_earlySystemSamples = 0;
}

// MARK: clients

void SessionAudioRouter::readBackFromSpool(const Client& client)
{
    if (client && m_micSpool && m_micSpoolReader)
        client->readBackFrom(m_micSpoolReader, m_micSpool->dataByteCount());
}

void SessionAudioRouter::setClient(Source source, Client client)
{
    std::lock_guard lock(m_mutex);
    if (source == Source::mic)
        readBackFromSpool(client);
    slot(source) = std::move(client);
}

SessionAudioRouter::Client SessionAudioRouter::takeClient(Source source)
{
    std::lock_guard lock(m_mutex);
    return std::move(slot(source));
}

SessionAudioRouter::Client SessionAudioRouter::replaceClient(Source source, Client client)
{
    // Held while the old client's audio moves, so that no chunk passes in between.
    std::lock_guard lock(m_mutex);
    Client old = std::exchange(slot(source), client);
    if (source == Source::mic)
        readBackFromSpool(client);
    if (old) {
        old->setOnPartial({});
        old->setOnCompleted({});
        old->setOnStateChange({});
        old->setOnError({});
        // Where the old client kept audio only in the spool, the piece says where.
        for (const RealtimeAudioStreamingClient::Piece& piece : old->takeHeldAudio())
            client->sendHeldAudio(piece);
    }
    return old;
}

// MARK: routing

void SessionAudioRouter::route(const QByteArray& chunk, bool isSystem, double capturedAt)
{
    if (!m_firstChunkLogged.exchange(true))
        qCInfo(lcAudioRouter).noquote() << QStringLiteral("[VoiceTranscription] first audio chunk captured (source=%1, bytes=%2)")
                                               .arg(isSystem ? QStringLiteral("system") : QStringLiteral("mic"))
                                               .arg(chunk.size());
    if (!isSystem && !m_hasCapturedMicAudio.exchange(true))
        m_firstMicAudio();

    std::lock_guard lock(m_mutex);
    if (isSystem) {
        if (m_systemSpool) {
            // System audio that comes before the microphone's first chunk waits for it (half a
            // second at most), since that chunk is where the spools start.
            if (!m_firstMicCapturedAt && m_micSpool && m_earlySystemSamples + chunk.size() / 2 <= alignmentSlackSamples) {
                m_earlySystemAudio.emplace_back(chunk, capturedAt);
                m_earlySystemSamples += chunk.size() / 2;
            } else {
                releaseEarlySystemAudio();
                spoolSystemAudio(chunk, capturedAt);
            }
        }
    } else {
        if (!m_firstMicCapturedAt) {
            m_firstMicCapturedAt = capturedAt;
            releaseEarlySystemAudio();
        }
        if (m_micSpool)
            m_micSpool->append(chunk);
    }
    const bool writeFailed = (m_micSpool && m_micSpool->writeFailure()) || (m_systemSpool && m_systemSpool->writeFailure());
    if (writeFailed && !std::exchange(m_writeFailureReported, true))
        m_spoolWriteFailed();
    const Client& client = isSystem ? m_systemClient : m_micClient;
    if (client)
        client->sendAudio(chunk);
}
