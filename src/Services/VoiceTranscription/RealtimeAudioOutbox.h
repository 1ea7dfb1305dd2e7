#pragma once

#include "Services/VoiceTranscription/RealtimeAudioDelivery.h"

#include <QByteArray>

#include <deque>
#include <vector>

// The audio of a realtime client on its way to the service: held while no socket is ready (new
// chunks beyond holdLimitBytes are dropped), batched for the ready socket (maxBatch chunks to one
// append), and kept once written until the service answers it (delivery()). What a socket took
// and did not answer goes first to the next one. Confined to the client's queue.
class RealtimeAudioOutbox {
public:
    RealtimeAudioOutbox(int sampleRate, qsizetype holdLimitBytes, int maxBatch);

    // A new chunk while no socket is ready; false when the hold is full and it was dropped.
    bool hold(const QByteArray& chunk, double now);
    // A new chunk for the ready socket's batch; true when the batch is full.
    bool batch(const QByteArray& chunk, double now);
    bool hasBatch() const { return !m_batch.empty(); }
    // The batch as one append payload, counted as written to the socket; chunks and bytes: what it holds.
    QByteArray takeBatch(qint64* chunks, qint64* bytes);

    // Held audio: what a socket took and did not answer, then what no socket took yet.
    bool hasHeld() const { return !m_resend.empty() || !m_pending.empty(); }
    qsizetype heldBytes() const { return m_resendBytes + m_pendingBytes; }
    qsizetype resendChunks() const { return qsizetype(m_resend.size()); }
    qsizetype resendBytes() const { return m_resendBytes; }
    // Once a socket is ready, the held audio goes to the batch in order, a commit after each chunk
    // that asks for one; rebatch is true when the batch is full.
    std::deque<RealtimeAudioDelivery::Resend> takeHeld();
    bool rebatch(const QByteArray& heldChunk);

    // The socket is going: the unsent batch goes back to the held audio, and what the socket took
    // without answering is held to be sent again, when all of it is still kept. True when audio
    // waits to be sent again.
    bool holdForNextSocket();
    // Everything not answered, oldest first, for a replacement client (see RealtimeAudioDelivery).
    std::vector<QByteArray> takeAll();
    // The client ended: whatever is not answered stays unanswered.
    void abandon();

    RealtimeAudioDelivery& delivery() { return m_delivery; }
    const RealtimeAudioDelivery& delivery() const { return m_delivery; }

private:
    const qsizetype m_holdLimitBytes;
    const int m_maxBatch;
    RealtimeAudioDelivery m_delivery;
    std::deque<RealtimeAudioDelivery::Resend> m_resend;
    qsizetype m_resendBytes = 0;
    std::deque<QByteArray> m_pending;
    qsizetype m_pendingBytes = 0;
    std::vector<QByteArray> m_batch;
    qsizetype m_batchBytes = 0;
};
