#pragma once

#include "Services/VoiceTranscription/Realtime/RealtimeAudioDelivery.h"

#include <QByteArray>

#include <deque>
#include <memory>
#include <vector>

class SpoolAudioReader;

// The audio of a realtime client on its way to the service: held while no socket takes it,
// batched for the ready socket (maxBatch chunks to one append), and kept once written until the
// service answers it (delivery()). What a socket took and did not answer goes first to the next
// one. At most holdLimitBytes of the held audio is kept in memory: beyond it a chunk is kept as
// its place in the recording's spool and read back when it is sent, or, without a spool, dropped.
// Confined to the client's queue.
class RealtimeAudioOutbox {
public:
    using Piece = RealtimeAudioDelivery::Piece;

    RealtimeAudioOutbox(int sampleRate, qsizetype holdLimitBytes, int maxBatch);

    // The chunks given from now on lie one after the other in the spool that spool reads, from
    // byte at of its data on.
    void readBackFrom(std::shared_ptr<const SpoolAudioReader> spool, qint64 at);

    // A new chunk while no socket takes it; false when it was dropped.
    bool hold(const QByteArray& chunk, double now);
    // A piece handed over by the client this one replaces, held to be sent.
    void holdHandedOver(Piece piece);
    // A new chunk for the ready socket's batch; true when the batch is full.
    bool batch(const QByteArray& chunk, double now);
    bool hasBatch() const { return !m_pendingShipChunks.empty(); }
    // The batch as one append payload, counted as written to the socket; chunks and bytes: what it holds.
    QByteArray takeBatch(qint64* chunks, qint64* bytes);

    // Held audio: what a socket took and did not answer, then what no socket took yet.
    bool hasHeld() const { return !m_resend.empty() || !m_pendingAudio.empty(); }
    qint64 heldBytes() const { return m_resendBytes + m_pendingAudioBytes; }
    qsizetype resendChunks() const { return qsizetype(m_resend.size()); }
    qint64 resendBytes() const { return m_resendBytes; }
    qsizetype pendingChunks() const { return qsizetype(m_pendingAudio.size()); }
    // Once a socket is ready, the held audio goes to the batch in order (rebatch, true when the
    // batch is full), a commit after each piece that asks for one. The next held piece, read back
    // from the spool when only the spool keeps it; unreadable: the spool could not give it back
    // (it has no chunk, and its audio is unanswered). Only while hasHeld().
    Piece takeNextHeld(bool& unreadable);
    bool rebatch(const QByteArray& heldChunk);

    // The socket is going: the unsent batch goes back to the held audio, and what the socket took
    // without answering is held to be sent again, from memory or from the spool. True when audio
    // waits to be sent again.
    bool holdForNextSocket();
    // Everything not answered, oldest first, for a replacement client (see RealtimeAudioDelivery).
    std::vector<Piece> takeAll();
    // The client ended: whatever is not answered stays unanswered.
    void abandon();

    RealtimeAudioDelivery& delivery() { return m_delivery; }
    const RealtimeAudioDelivery& delivery() const { return m_delivery; }

private:
    // Where the next chunk given to the client lies in the spool (-1 without one).
    qint64 spoolPosition(qsizetype bytes);
    void push(std::deque<Piece>& to, Piece piece, bool front = false);

    const qsizetype m_holdLimitBytes;
    const int m_maxBatch;
    RealtimeAudioDelivery m_delivery;
    std::shared_ptr<const SpoolAudioReader> m_spool;
    qint64 m_spoolNext = -1;
    std::deque<Piece> m_resend;
    qint64 m_resendBytes = 0;
    std::deque<Piece> m_pendingAudio;
    qint64 m_pendingAudioBytes = 0;
    qsizetype m_pendingInMemory = 0; // the part of m_pendingAudio held in memory
    std::vector<QByteArray> m_pendingShipChunks;
    qsizetype m_pendingShipBytes = 0;
};
