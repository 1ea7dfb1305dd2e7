/*
 * Tracks each chunk of one client's audio from capture to a transcript answer, so that whatever
 * the service never answered can be sent again, handed over, or counted as lost in the Summary.
 * Captured chunks queue as metadata in capture order; noteSent pairs each written chunk with the
 * oldest queued entry and keeps the bytes in a hold up to a byte limit, marking where it ends in
 * the socket's byte stream. Items reported by the service or by the client's own commits mark an
 * end offset, and a finished item settles every held chunk up to that offset, in item order. When
 * a socket ends, the held chunks are returned for a resend or the hold is written off.
 */
#include "Services/VoiceTranscription/RealtimeAudioDelivery.h"

#include "Services/VoiceTranscription/LiveTranscript.h"
#include "Services/VoiceTranscription/PreservedRecordings.h"
#include "Services/VoiceTranscription/RealtimeAudioResponseWatchdog.h"

#include <algorithm>
#include <cmath>

namespace {

// Yields the earlier of two optional times, or whichever one is set; empty only when both are
// empty.
std::optional<double> earliest(std::optional<double> a, std::optional<double> b)
{
    if (!a)
        return b;
    if (!b)
        return a;
    return std::min(*a, *b);
}

} // namespace

RealtimeAudioDelivery::Summary& RealtimeAudioDelivery::Summary::operator+=(const Summary& o)
{
    capturedBytes += o.capturedBytes;
    sentBytes += o.sentBytes;
    answeredBytes += o.answeredBytes;
    handedOverBytes += o.handedOverBytes;
    handedOverSentBytes += o.handedOverSentBytes;
    unansweredBytes += o.unansweredBytes;
    unansweredSpeechBytes += o.unansweredSpeechBytes;
    unansweredSpeechSeconds += o.unansweredSpeechSeconds;
    firstUnansweredSpeechAt = earliest(firstUnansweredSpeechAt, o.firstUnansweredSpeechAt);
    failedItems += o.failedItems;
    return *this;
}

// Two bytes per sample of 16-bit audio, so 24000 Hz gives 48000 bytes a second; the floor of 1
// keeps the divisions in lose and noteSpeechStopped away from zero.
RealtimeAudioDelivery::RealtimeAudioDelivery(int sampleRate, qsizetype holdLimitBytes)
    : m_bytesPerSecond(std::max(1, sampleRate * 2))
    , m_holdLimitBytes(holdLimitBytes)
{
}

bool RealtimeAudioDelivery::isSpeech(const QByteArray& chunk)
{
    // A chunk counts as speech when its RMS reaches the threshold a default-constructed watchdog
    // carries.
    return RealtimeAudioResponseWatchdog::pcm16RMS(chunk) >= RealtimeAudioResponseWatchdog().activeAudioRMSThreshold;
}

void RealtimeAudioDelivery::noteCaptured(const QByteArray& chunk, double now)
{
    m_summary.capturedBytes += chunk.size();
    // The queue keeps capture order, which noteSent relies on to pair the next written chunk with
    // its metadata.
    m_unsent.push_back(Meta { chunk.size(), isSpeech(chunk), now, false });
}

void RealtimeAudioDelivery::noteDropped(const QByteArray& chunk, double now)
{
    m_summary.capturedBytes += chunk.size();
    // A dropped chunk is never queued: it counts as captured and unanswered at once.
    lose(Meta { chunk.size(), isSpeech(chunk), now, false });
}

void RealtimeAudioDelivery::noteSent(const QByteArray& chunk)
{
    Meta meta { chunk.size(), false, 0, false };
    // With nothing queued, the chunk was not noted as captured, so its loudness is judged here and
    // its capture time stays 0.
    if (!m_unsent.empty()) {
        meta = m_unsent.front();
        m_unsent.pop_front();
    } else {
        meta.speech = isSpeech(chunk);
    }
    m_summary.sentBytes += chunk.size();
    // The running offset on this socket; the chunk's end is where the service's item ends are
    // measured against it.
    m_socketBytes += chunk.size();
    m_held.push_back(Held { chunk, meta, m_socketBytes });
    m_heldBytes += chunk.size();
    trimHeld();
}

void RealtimeAudioDelivery::trimHeld()
{
    // Drops the oldest held chunks until the hold fits its limit, keeping only their sums and the
    // end of the last one, so that they can still be settled or lost as one block.
    while (m_heldBytes > m_holdLimitBytes && !m_held.empty()) {
        const Held& h = m_held.front();
        m_unheldBytes += h.meta.bytes;
        if (h.meta.speech) {
            m_unheldSpeechBytes += h.meta.bytes;
            m_unheldFirstSpeechAt = earliest(m_unheldFirstSpeechAt, h.meta.capturedAt);
        }
        m_unheldEnd = h.end;
        m_heldBytes -= h.chunk.size();
        m_held.pop_front();
    }
}

void RealtimeAudioDelivery::lose(qint64 bytes, qint64 speechBytes, std::optional<double> firstSpeechAt)
{
    m_summary.unansweredBytes += bytes;
    if (speechBytes > 0) {
        m_summary.unansweredSpeechBytes += speechBytes;
        // Seconds follow from the byte rate: 96000 speech bytes at 48000 bytes a second add 2
        // seconds.
        m_summary.unansweredSpeechSeconds += double(speechBytes) / m_bytesPerSecond;
        m_summary.firstUnansweredSpeechAt = earliest(m_summary.firstUnansweredSpeechAt, firstSpeechAt);
    }
}

void RealtimeAudioDelivery::lose(const Meta& meta)
{
    lose(meta.bytes, meta.speech ? meta.bytes : 0, meta.capturedAt);
}

void RealtimeAudioDelivery::loseUnheld()
{
    lose(m_unheldBytes, m_unheldSpeechBytes, m_unheldFirstSpeechAt);
    m_unheldBytes = m_unheldSpeechBytes = 0;
    m_unheldFirstSpeechAt.reset();
    m_unheldEnd = 0;
}

void RealtimeAudioDelivery::settle(qint64 end, bool failed)
{
    // The unheld block settles only once an item covers all of it, since only its last end is
    // known.
    if (m_unheldBytes > 0 && m_unheldEnd <= end) {
        if (failed) {
            loseUnheld();
        } else {
            m_summary.answeredBytes += m_unheldBytes;
            m_unheldBytes = m_unheldSpeechBytes = 0;
            m_unheldFirstSpeechAt.reset();
            m_unheldEnd = 0;
        }
    }
    // Held chunks end in increasing order, so settling stops at the first one past the item's end.
    while (!m_held.empty() && m_held.front().end <= end) {
        const Held& h = m_held.front();
        if (failed)
            lose(h.meta);
        else
            m_summary.answeredBytes += h.meta.bytes;
        m_heldBytes -= h.chunk.size();
        m_held.pop_front();
    }
}

void RealtimeAudioDelivery::settleFinishedItems()
{
    // Items settle strictly from the front: a finished item behind an unfinished one waits, so
    // audio is never settled ahead of older audio.
    while (!m_items.empty() && m_items.front().finished) {
        // Copied before the pop, which would leave a reference into the deque dangling.
        const Item item = m_items.front();
        m_items.pop_front();
        if (item.failed)
            ++m_summary.failedItems;
        settle(item.end, item.failed);
    }
}

RealtimeAudioDelivery::Item* RealtimeAudioDelivery::findItem(const QString& id)
{
    // An empty id never matches, so the client's own commits that have no id yet are not found by
    // it.
    if (id.isEmpty())
        return nullptr;
    for (Item& item : m_items)
        if (item.id == id)
            return &item;
    return nullptr;
}

void RealtimeAudioDelivery::noteSpeechStopped(const QString& itemId, qint64 audioEndMs)
{
    // Milliseconds become a byte offset rounded down to a whole sample and capped at what was
    // sent: at 22050 Hz, 15 ms gives 661, then 660.
    const qint64 end = std::min(m_socketBytes, (audioEndMs * m_bytesPerSecond / 1000) & ~qint64(1));
    if (Item* item = findItem(itemId)) {
        item->end = end;
        return;
    }
    // A speech stop for an item not yet known opens a service item ending there.
    m_items.push_back(Item { itemId, end, false, false, false });
}

void RealtimeAudioDelivery::noteCommitSent()
{
    // The client's own commit covers everything written so far; it takes the service's id when
    // noteCommitted arrives.
    m_items.push_back(Item { QString(), m_socketBytes, true, false, false });
}

void RealtimeAudioDelivery::noteCommitted(const QString& itemId)
{
    // An id already known keeps the end it has.
    if (findItem(itemId))
        return;
    for (Item& item : m_items) {
        if (item.own && item.id.isEmpty()) {
            item.id = itemId;
            return;
        }
    }
    // A commit the client did not ask for ends at everything sent so far.
    m_items.push_back(Item { itemId, m_socketBytes, false, false, false });
}

void RealtimeAudioDelivery::noteItemFinished(const QString& itemId, bool failed)
{
    Item* item = findItem(itemId);
    if (!item) {
        // An answer to a commit whose item the service did not announce.
        for (Item& candidate : m_items) {
            if (candidate.own && candidate.id.isEmpty() && !candidate.finished) {
                item = &candidate;
                break;
            }
        }
    }
    if (!item)
        return;
    item->finished = true;
    item->failed = failed;
    // Finishing an item settles only if it, and every item before it, has finished.
    settleFinishedItems();
}

bool RealtimeAudioDelivery::ownCommitsAnswered() const
{
    // Settled items leave the queue, so no own item left means each own commit was answered.
    return std::none_of(m_items.begin(), m_items.end(), [](const Item& item) { return item.own; });
}

void RealtimeAudioDelivery::resetSocket()
{
    // Items and offsets belong to one socket; the next starts counting from zero.
    m_items.clear();
    m_socketBytes = 0;
}

std::vector<QByteArray> RealtimeAudioDelivery::takeForResend()
{
    std::vector<QByteArray> out;
    // With part of the unanswered audio gone from the hold, a resend would have a hole in it, so
    // none is sent and all of it counts as unanswered.
    if (m_unheldBytes > 0) {
        loseUnheld();
        for (const Held& h : m_held)
            lose(h.meta);
    } else {
        out.reserve(m_held.size());
        for (const Held& h : m_held)
            out.push_back(h.chunk);
        // Pushed to the front in reverse so that the metadata sits oldest first, ahead of the
        // never-sent chunks, ready for noteSent to pair them again on the next socket.
        for (auto it = m_held.rbegin(); it != m_held.rend(); ++it) {
            m_unsent.push_front(it->meta);
            m_unsent.front().sentBefore = true;
        }
    }
    m_held.clear();
    m_heldBytes = 0;
    resetSocket();
    return out;
}

std::vector<QByteArray> RealtimeAudioDelivery::takeForHandOver()
{
    std::vector<QByteArray> out = takeForResend();
    // Runs after takeForResend, so the chunks just returned are among the unsent entries and count
    // as handed over too, in the part a socket had taken.
    for (const Meta& meta : m_unsent) {
        m_summary.handedOverBytes += meta.bytes;
        if (meta.sentBefore)
            m_summary.handedOverSentBytes += meta.bytes;
    }
    m_unsent.clear();
    return out;
}

void RealtimeAudioDelivery::abandon()
{
    loseUnheld();
    for (const Held& h : m_held)
        lose(h.meta);
    for (const Meta& meta : m_unsent)
        lose(meta);
    m_held.clear();
    m_heldBytes = 0;
    m_unsent.clear();
    resetSocket();
}

QString RealtimeAudioDelivery::unansweredSentence(const Summary& summary, double recordingStartedAt)
{
    // Rounded to whole seconds but never below one: 0.3 seconds reads "About 1 second", 3.6 reads
    // "About 4 seconds".
    const qint64 seconds = std::max<qint64>(1, std::llround(summary.unansweredSpeechSeconds));
    const QString amount = seconds == 1 ? QStringLiteral("About 1 second of speech")
                                        : QStringLiteral("About %1 seconds of speech").arg(seconds);
    if (!summary.firstUnansweredSpeechAt)
        return amount + QStringLiteral(" could not be transcribed.");
    return amount
        + QStringLiteral(" from %1 on could not be transcribed.")
              .arg(LiveTranscript::formatTimestamp(*summary.firstUnansweredSpeechAt - recordingStartedAt));
}

QString RealtimeAudioDelivery::notTranscribedNotice(const Summary& summary, double recordingStartedAt,
    const std::optional<QString>& kept)
{
    // The first sentence is empty when no speech went unanswered, leaving only the note on where
    // the audio was kept.
    return PreservedRecordings::joinSentences(
        summary.hasUnansweredSpeech() ? unansweredSentence(summary, recordingStartedAt) : QString(),
        kept ? PreservedRecordings::savedSentence(*kept) : QStringLiteral("The audio could not be kept."));
}
