/*
 * Keeps a realtime client's outgoing audio in three queues: m_resend (taken by an earlier socket
 * and not answered, sent first), m_pendingAudio (captured while no socket takes it) and
 * m_pendingShipChunks (the batch for the ready socket). Every chunk that enters or leaves a queue
 * is reported to m_delivery, which tracks what was sent and answered. A ready socket fills its
 * batch from takeNextHeld and rebatch, or from batch for new chunks, and takeBatch marks it
 * written. When the socket goes, holdForNextSocket puts the batch back; takeAll and abandon empty
 * every queue.
 */
#include "Services/VoiceTranscription/Realtime/RealtimeAudioOutbox.h"

#include "Services/VoiceTranscription/AudioFiles/SpoolAudioReader.h"

RealtimeAudioOutbox::RealtimeAudioOutbox(int sampleRate, qsizetype holdLimitBytes, int maxBatch)
    : m_holdLimitBytes(holdLimitBytes)
    , m_maxBatch(maxBatch)
    , m_delivery(sampleRate, holdLimitBytes)
{
    // Reserved to maxBatch, the size at which rebatch reports the batch full.
    m_pendingShipChunks.reserve(size_t(maxBatch));
}

void RealtimeAudioOutbox::readBackFrom(std::shared_ptr<const SpoolAudioReader> spool, qint64 at)
{
    m_spool = std::move(spool);
    // Without a spool the position stays -1, so no later chunk can be moved out of memory.
    m_spoolNext = m_spool ? at : -1;
}

qint64 RealtimeAudioOutbox::spoolPosition(qsizetype bytes)
{
    // Called for each chunk, kept or dropped, since chunks lie one after another in the spool;
    // e.g. with at 1000 and 640-byte chunks they get 1000, 1640, 2280.
    if (m_spoolNext < 0)
        return -1;
    const qint64 at = m_spoolNext;
    m_spoolNext += bytes;
    return at;
}

void RealtimeAudioOutbox::push(std::deque<Piece>& to, Piece piece, bool front)
{
    (&to == &m_resend ? m_resendBytes : m_pendingAudioBytes) += piece.bytes;
    if (&to == &m_pendingAudio)
        m_pendingInMemory += piece.chunk.size();
    if (front)
        to.push_front(std::move(piece));
    else
        to.push_back(std::move(piece));
}

bool RealtimeAudioOutbox::hold(const QByteArray& chunk, double now)
{
    const qint64 spoolAt = spoolPosition(chunk.size());
    // The limit covers only pending audio held in memory; e.g. limit 1000 with 800 held: a
    // 300-byte chunk goes to the spool path.
    if (m_pendingInMemory + chunk.size() <= m_holdLimitBytes) {
        m_delivery.noteCaptured(chunk, now, spoolAt);
        push(m_pendingAudio, Piece { chunk, chunk.size(), spoolAt });
        return true;
    }
    if (spoolAt < 0) {
        m_delivery.noteDropped(chunk, now);
        return false;
    }
    // The delivery decides the join; a joined chunk grows the last piece so that one read returns
    // both, and memory use is unchanged.
    const bool mayJoin = !m_pendingAudio.empty() && m_pendingAudio.back().onlyInSpool();
    if (m_delivery.noteSpooled(chunk, now, spoolAt, mayJoin)) {
        m_pendingAudio.back().bytes += chunk.size();
        m_pendingAudioBytes += chunk.size();
    } else {
        push(m_pendingAudio, Piece { {}, chunk.size(), spoolAt });
    }
    return true;
}

void RealtimeAudioOutbox::holdHandedOver(Piece piece)
{
    // Over the limit, a piece without a spool place or reader is dropped; otherwise its bytes are
    // cleared so it is read back when sent.
    if (!piece.onlyInSpool() && m_pendingInMemory + piece.chunk.size() > m_holdLimitBytes) {
        if (piece.spoolAt < 0 || !m_spool) {
            m_delivery.noteHandedOver(piece, true);
            return;
        }
        piece.chunk = QByteArray(); // the spool keeps it
    }
    m_delivery.noteHandedOver(piece);
    push(m_pendingAudio, std::move(piece));
}

bool RealtimeAudioOutbox::batch(const QByteArray& chunk, double now)
{
    // The chunk skips the hold, but still takes its spool position so later chunks keep their
    // places.
    m_delivery.noteCaptured(chunk, now, spoolPosition(chunk.size()));
    return rebatch(chunk);
}

bool RealtimeAudioOutbox::rebatch(const QByteArray& heldChunk)
{
    m_pendingShipChunks.push_back(heldChunk);
    m_pendingShipBytes += heldChunk.size();
    return int(m_pendingShipChunks.size()) >= m_maxBatch;
}

QByteArray RealtimeAudioOutbox::takeBatch(qint64* chunks, qint64* bytes)
{
    *chunks = qint64(m_pendingShipChunks.size());
    *bytes = m_pendingShipBytes;
    QByteArray payload;
    // One chunk is used as is, with no concatenation.
    if (m_pendingShipChunks.size() == 1) {
        payload = m_pendingShipChunks.front();
    } else {
        payload.reserve(m_pendingShipBytes);
        for (const QByteArray& c : m_pendingShipChunks)
            payload.append(c);
    }
    // Kept until answered, also when the write fails: the next socket gets them again.
    for (const QByteArray& c : m_pendingShipChunks)
        m_delivery.noteSent(c);
    m_pendingShipChunks.clear();
    m_pendingShipBytes = 0;
    return payload;
}

RealtimeAudioOutbox::Piece RealtimeAudioOutbox::takeNextHeld(bool& unreadable)
{
    std::deque<Piece>& from = m_resend.empty() ? m_pendingAudio : m_resend;
    Piece piece = std::move(from.front());
    from.pop_front();
    (&from == &m_resend ? m_resendBytes : m_pendingAudioBytes) -= piece.bytes;
    if (&from == &m_pendingAudio)
        m_pendingInMemory -= piece.chunk.size();
    unreadable = false;
    // queuedBefore is the batch size: the piece's place among the unsent chunks, the same index
    // noteUnreadable gets below.
    if (m_delivery.dropsUnsent(m_pendingShipChunks.size())) {
        // Its text was shown and stands: sent again, its words would land twice.
        piece.chunk = QByteArray();
        piece.commitAfter = false;
        unreadable = true;
    } else if (piece.onlyInSpool()) {
        std::optional<QByteArray> audio = m_spool ? m_spool->read(piece.spoolAt, qsizetype(piece.bytes)) : std::nullopt;
        if (audio) {
            piece.chunk = std::move(*audio);
        } else {
            m_delivery.noteUnreadable(m_pendingShipChunks.size());
            unreadable = true;
        }
    }
    return piece;
}

bool RealtimeAudioOutbox::holdForNextSocket()
{
    // The batch was taken from the front of the held audio.
    std::deque<Piece>& held = m_resend.empty() ? m_pendingAudio : m_resend;
    // Reverse order with front pushes puts the batch back, in order, at the front of the queue it
    // was taken from; these pieces carry no spool place.
    for (auto it = m_pendingShipChunks.rbegin(); it != m_pendingShipChunks.rend(); ++it)
        push(held, Piece { *it, it->size() }, true);
    m_pendingShipChunks.clear();
    m_pendingShipBytes = 0;
    std::vector<Piece> unanswered = m_delivery.takeForResend();
    // The unanswered audio then goes in front of all of it, being the oldest.
    for (auto it = unanswered.rbegin(); it != unanswered.rend(); ++it)
        push(m_resend, std::move(*it), true);
    return !m_resend.empty();
}

std::vector<RealtimeAudioOutbox::Piece> RealtimeAudioOutbox::takeAll()
{
    // In the order of the unsent chunks: the batch was taken from the front of the held audio.
    std::vector<Piece> queued;
    // Batch first, then resend, then pending: the order in which they would have been sent.
    for (QByteArray& chunk : m_pendingShipChunks)
        queued.push_back(Piece { chunk, chunk.size() });
    queued.insert(queued.end(), std::make_move_iterator(m_resend.begin()), std::make_move_iterator(m_resend.end()));
    queued.insert(queued.end(), std::make_move_iterator(m_pendingAudio.begin()), std::make_move_iterator(m_pendingAudio.end()));
    m_resend.clear();
    m_pendingShipChunks.clear();
    m_pendingAudio.clear();
    m_resendBytes = m_pendingAudioBytes = 0;
    m_pendingShipBytes = m_pendingInMemory = 0;
    return m_delivery.takeForHandOver(std::move(queued));
}

void RealtimeAudioOutbox::abandon()
{
    m_resend.clear();
    m_pendingShipChunks.clear();
    m_pendingAudio.clear();
    m_resendBytes = m_pendingAudioBytes = 0;
    m_pendingShipBytes = m_pendingInMemory = 0;
    // The queued audio is discarded here; the delivery records what stays unanswered.
    m_delivery.abandon();
}
