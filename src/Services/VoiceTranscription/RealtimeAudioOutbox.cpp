/*
 * Moves a client's audio through three queues, held chunks waiting for a socket, the batch for the
 * ready socket, and the chunks to be sent again, and reports each step to its
 * RealtimeAudioDelivery. hold and batch record captures, takeBatch records writes, and
 * holdForNextSocket moves the batch and the socket's unanswered audio back into the held queues;
 * takeHeld then drains them, oldest first, through rebatch. takeAll and abandon empty every queue
 * for a hand-over or an end.
 */
#include "Services/VoiceTranscription/RealtimeAudioOutbox.h"

RealtimeAudioOutbox::RealtimeAudioOutbox(int sampleRate, qsizetype holdLimitBytes, int maxBatch)
    : m_holdLimitBytes(holdLimitBytes)
    , m_maxBatch(maxBatch)
    , m_delivery(sampleRate, holdLimitBytes)
{
    m_batch.reserve(size_t(maxBatch));
}

bool RealtimeAudioOutbox::hold(const QByteArray& chunk, double now)
{
    // Only never-sent audio counts against the limit: with a limit of 1000, 900 bytes pending and
    // a 200-byte chunk, the chunk is dropped.
    if (m_pendingBytes + chunk.size() > m_holdLimitBytes) {
        m_delivery.noteDropped(chunk, now);
        return false;
    }
    m_delivery.noteCaptured(chunk, now);
    m_pending.push_back(chunk);
    m_pendingBytes += chunk.size();
    return true;
}

bool RealtimeAudioOutbox::batch(const QByteArray& chunk, double now)
{
    m_delivery.noteCaptured(chunk, now);
    // Unlike rebatch, this notes the chunk as captured; a held chunk was noted when it was held.
    return rebatch(chunk);
}

bool RealtimeAudioOutbox::rebatch(const QByteArray& heldChunk)
{
    m_batch.push_back(heldChunk);
    m_batchBytes += heldChunk.size();
    return int(m_batch.size()) >= m_maxBatch;
}

QByteArray RealtimeAudioOutbox::takeBatch(qint64* chunks, qint64* bytes)
{
    *chunks = qint64(m_batch.size());
    *bytes = m_batchBytes;
    QByteArray payload;
    // A single chunk is used as it stands instead of copied into a new buffer.
    if (m_batch.size() == 1) {
        payload = m_batch.front();
    } else {
        payload.reserve(m_batchBytes);
        for (const QByteArray& c : m_batch)
            payload.append(c);
    }
    // Kept until answered, also when the write fails: the next socket gets them again.
    for (const QByteArray& c : m_batch)
        m_delivery.noteSent(c);
    m_batch.clear();
    m_batchBytes = 0;
    return payload;
}

std::deque<RealtimeAudioDelivery::Resend> RealtimeAudioOutbox::takeHeld()
{
    std::deque<RealtimeAudioDelivery::Resend> held;
    held.swap(m_resend);
    // Audio to be sent again comes before audio no socket has taken, as it is older.
    for (QByteArray& chunk : m_pending)
        held.push_back(RealtimeAudioDelivery::Resend { std::move(chunk), false });
    m_pending.clear();
    m_resendBytes = m_pendingBytes = 0;
    return held;
}

bool RealtimeAudioOutbox::holdForNextSocket()
{
    // Walked backwards so the batch, pushed to the front one by one, keeps its order ahead of the
    // pending chunks.
    for (auto it = m_batch.rbegin(); it != m_batch.rend(); ++it) {
        m_pending.push_front(*it);
        m_pendingBytes += it->size();
    }
    m_batch.clear();
    m_batchBytes = 0;
    const std::vector<RealtimeAudioDelivery::Resend> unanswered = m_delivery.takeForResend();
    // These came from the socket just ended and go before any resend queue already waiting.
    m_resend.insert(m_resend.begin(), unanswered.begin(), unanswered.end());
    for (const auto& r : unanswered)
        m_resendBytes += r.chunk.size();
    return !m_resend.empty();
}

std::vector<QByteArray> RealtimeAudioOutbox::takeAll()
{
    // Oldest first: the sent but unanswered chunks, then those waiting to be sent again, the
    // batch, and the chunks no socket took.
    std::vector<QByteArray> all = m_delivery.takeForHandOver();
    for (const auto& r : m_resend)
        all.push_back(r.chunk);
    all.insert(all.end(), m_batch.begin(), m_batch.end());
    all.insert(all.end(), m_pending.begin(), m_pending.end());
    m_resend.clear();
    m_batch.clear();
    m_pending.clear();
    m_resendBytes = m_batchBytes = m_pendingBytes = 0;
    return all;
}

void RealtimeAudioOutbox::abandon()
{
    m_resend.clear();
    m_batch.clear();
    m_pending.clear();
    m_resendBytes = m_batchBytes = m_pendingBytes = 0;
    // Runs after the queues are cleared; the delivery counts every chunk not answered as lost.
    m_delivery.abandon();
}
