#include "Services/VoiceTranscription/Realtime/RealtimeAudioDelivery.h"

#include "Services/VoiceTranscription/Landing/LiveTranscript.h"
#include "Services/VoiceTranscription/Landing/PreservedRecordings.h"
#include "Services/VoiceTranscription/Realtime/RealtimeAudioResponseWatchdog.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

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
    for (const Stretch& stretch : o.wordless)
        addWordless(stretch);
    failedItems += o.failedItems;
    shownTextHandedOver = shownTextHandedOver || o.shownTextHandedOver;
    return *this;
}

bool RealtimeAudioDelivery::Summary::hasWordlessSpeech() const
{
    return std::any_of(wordless.begin(), wordless.end(), [](const Stretch& s) { return s.speechSeconds > 0; });
}

namespace {

// Stretches closer than this are one: a chunk's time is when the client was given it, not exactly
// when it was captured.
constexpr double stretchSlack = 0.5;

} // namespace

void RealtimeAudioDelivery::Summary::addWordless(double from, double seconds, bool speech)
{
    const auto at = std::find_if(wordless.begin(), wordless.end(), [&](const Stretch& s) { return s.to + stretchSlack >= from; });
    if (at != wordless.end() && at->from <= from + seconds + stretchSlack && at->from <= from) {
        // Chunks given to the client at once lie end to end.
        const Stretch grown { at->from, std::max(at->to, from) + seconds, at->speechSeconds + (speech ? seconds : 0) };
        wordless.erase(at);
        addWordless(grown);
        return;
    }
    addWordless(Stretch { from, from + seconds, speech ? seconds : 0 });
}

void RealtimeAudioDelivery::Summary::addWordless(Stretch stretch)
{
    // Merged with every stretch it meets, kept in order.
    for (auto it = wordless.begin(); it != wordless.end();) {
        if (it->to + stretchSlack < stretch.from || stretch.to + stretchSlack < it->from) {
            ++it;
            continue;
        }
        stretch.from = std::min(stretch.from, it->from);
        stretch.to = std::max(stretch.to, it->to);
        stretch.speechSeconds += it->speechSeconds;
        it = wordless.erase(it);
    }
    wordless.insert(std::find_if(wordless.begin(), wordless.end(), [&](const Stretch& s) { return s.from > stretch.from; }), stretch);
}

RealtimeAudioDelivery::RealtimeAudioDelivery(int sampleRate, qsizetype holdLimitBytes)
    : m_bytesPerSecond(std::max(1, sampleRate * 2))
    , m_holdLimitBytes(holdLimitBytes)
{
}

bool RealtimeAudioDelivery::isSpeech(const QByteArray& chunk)
{
    return RealtimeAudioResponseWatchdog::pcm16RMS(chunk) >= RealtimeAudioResponseWatchdog().activeAudioRMSThreshold;
}

void RealtimeAudioDelivery::noteCaptured(const QByteArray& chunk, double now, qint64 spoolAt)
{
    m_summary.capturedBytes += chunk.size();
    m_capturedEnd += chunk.size();
    m_unsent.push_back(Meta { chunk.size(), isSpeech(chunk), now, false, m_capturedEnd, spoolAt });
}

bool RealtimeAudioDelivery::noteSpooled(const QByteArray& chunk, double now, qint64 spoolAt, bool mayJoin)
{
    const bool speech = isSpeech(chunk);
    if (mayJoin && !m_unsent.empty()) {
        Meta& last = m_unsent.back();
        if (last.end == m_capturedEnd && last.spoolAt >= 0 && last.spoolAt + last.bytes == spoolAt && last.speech == speech
            && last.bytes + chunk.size() <= m_bytesPerSecond) {
            m_summary.capturedBytes += chunk.size();
            m_capturedEnd += chunk.size();
            last.bytes += chunk.size();
            last.end = m_capturedEnd;
            return true;
        }
    }
    noteCaptured(chunk, now, spoolAt);
    return false;
}

void RealtimeAudioDelivery::noteHandedOver(const Piece& piece, bool dropped)
{
    m_summary.capturedBytes += piece.bytes;
    m_capturedEnd += piece.bytes;
    const Meta meta { piece.bytes, piece.speech, piece.capturedAt, piece.sentBefore, m_capturedEnd, piece.spoolAt, piece.worded };
    if (dropped)
        lose(meta);
    else
        m_unsent.push_back(meta);
    if (!piece.commitAfter)
        return;
    // The answers the old client held behind this audio come after its own answer: it is
    // committed as an item of its own once sent.
    if (!dropped) {
        Item commit;
        commit.end = m_capturedEnd;
        commit.onSocket = false;
        commit.own = commit.awaitingSend = true;
        m_items.push_back(std::move(commit));
    }
    for (const QString& text : piece.answeredAfter) {
        Item answered;
        answered.end = m_capturedEnd;
        answered.onSocket = false;
        answered.finished = true;
        answered.behindEnd = true;
        answered.text = text;
        m_items.push_back(std::move(answered));
    }
    if (dropped)
        release();
}

void RealtimeAudioDelivery::noteDropped(const QByteArray& chunk, double now)
{
    m_summary.capturedBytes += chunk.size();
    m_capturedEnd += chunk.size();
    lose(Meta { chunk.size(), isSpeech(chunk), now, false, m_capturedEnd });
}

void RealtimeAudioDelivery::noteUnreadable(size_t queuedBefore)
{
    if (queuedBefore >= m_unsent.size())
        return;
    const Meta meta = m_unsent[queuedBefore];
    lose(meta);
    m_unsent.erase(m_unsent.begin() + qsizetype(queuedBefore));
    if (meta.worded && m_shownGoesAgain) {
        // The text shown for it can no longer be replaced by the answer to all of its audio: it
        // stands, and the rest of its audio is not sent again.
        m_shownGoesAgain = false;
        m_dropWorded = true;
        release(false, true);
    }
}

bool RealtimeAudioDelivery::dropsUnsent(size_t queuedBefore)
{
    if (!m_dropWorded || queuedBefore >= m_unsent.size() || !m_unsent[queuedBefore].worded)
        return false;
    lose(m_unsent[queuedBefore]);
    m_unsent.erase(m_unsent.begin() + qsizetype(queuedBefore));
    return true;
}

void RealtimeAudioDelivery::noteSent(const QByteArray& chunk)
{
    Meta meta;
    if (!m_unsent.empty()) {
        meta = m_unsent.front();
        m_unsent.pop_front();
    } else {
        m_capturedEnd += chunk.size();
        meta = Meta { chunk.size(), isSpeech(chunk), 0, false, m_capturedEnd };
    }
    const qint64 capturedStart = meta.end - meta.bytes;
    if (!m_runs.empty() && m_runs.back().capturedStart + m_runs.back().bytes == capturedStart)
        m_runs.back().bytes += meta.bytes;
    else
        m_runs.push_back(Run { m_socketBytes, capturedStart, meta.bytes });
    m_summary.sentBytes += chunk.size();
    m_socketBytes += chunk.size();
    m_held.push_back(Held { chunk, meta, m_socketBytes });
    m_heldBytes += chunk.size();
    trimHeld();
}

void RealtimeAudioDelivery::trimHeld()
{
    while (m_heldBytes > m_holdLimitBytes && !m_held.empty()) {
        Held h = std::move(m_held.front());
        m_held.pop_front();
        m_heldBytes -= h.chunk.size();
        h.chunk = QByteArray();
        if (!m_unheld.empty() && joins(m_unheld.back(), h)) {
            Held& last = m_unheld.back();
            last.meta.bytes += h.meta.bytes;
            last.meta.end = h.meta.end;
            last.socketEnd = h.socketEnd;
        } else {
            m_unheld.push_back(std::move(h));
        }
    }
}

bool RealtimeAudioDelivery::joins(const Held& a, const Held& b) const
{
    if (a.meta.speech != b.meta.speech || a.meta.bytes + b.meta.bytes > m_bytesPerSecond)
        return false;
    if (a.meta.end + b.meta.bytes != b.meta.end || a.socketEnd + b.meta.bytes != b.socketEnd)
        return false;
    if ((a.meta.spoolAt < 0) != (b.meta.spoolAt < 0) || (a.meta.spoolAt >= 0 && a.meta.spoolAt + a.meta.bytes != b.meta.spoolAt))
        return false;
    return std::none_of(m_items.begin(), m_items.end(), [&](const Item& item) {
        return item.onSocket && item.socketEnd >= a.socketEnd && item.socketEnd < b.socketEnd;
    });
}

void RealtimeAudioDelivery::lose(const Meta& meta)
{
    m_summary.unansweredBytes += meta.bytes;
    const double seconds = double(meta.bytes) / m_bytesPerSecond;
    if (meta.speech && meta.bytes > 0) {
        m_summary.unansweredSpeechBytes += meta.bytes;
        m_summary.unansweredSpeechSeconds += seconds;
        m_summary.firstUnansweredSpeechAt = earliest(m_summary.firstUnansweredSpeechAt, meta.capturedAt);
    }
    if (!meta.worded && meta.bytes > 0)
        m_summary.addWordless(meta.capturedAt, seconds, meta.speech);
}

RealtimeAudioDelivery::Meta RealtimeAudioDelivery::sentMeta(const Held& held) const
{
    Meta meta = held.meta;
    const qint64 start = held.socketEnd - held.meta.bytes;
    meta.worded = meta.worded || std::any_of(m_shown.begin(), m_shown.end(), [&](const auto& s) {
        return start < s.to && held.socketEnd > s.from;
    });
    return meta;
}

qint64 RealtimeAudioDelivery::itemStart(const Item& item) const
{
    qint64 start = 0;
    for (const Item& other : m_items) {
        if (&other == &item)
            break;
        if (other.onSocket && other.announced)
            start = std::max(start, other.socketEnd);
    }
    return start;
}

void RealtimeAudioDelivery::markShown(const Item* item, const QString& id)
{
    Shown shown;
    if (item && item->onSocket && item->announced && item->socketEnd > 0) {
        shown = { {}, itemStart(*item), item->socketEnd };
    } else {
        // Text for audio no announced item holds (or the client's own commit that has no id yet):
        // what the socket has after the last answered item.
        qint64 start = 0;
        for (const Item& other : m_items)
            if (other.onSocket && other.finished && other.socketEnd <= m_socketBytes)
                start = std::max(start, other.socketEnd);
        shown = { item ? item->id : id, start, m_socketBytes };
    }
    if (shown.from >= shown.to)
        return;
    for (Shown& s : m_shown) {
        if (s.id == shown.id && s.to >= shown.from && s.from <= shown.to) {
            s.from = std::min(s.from, shown.from);
            s.to = std::max(s.to, shown.to);
            return;
        }
    }
    m_shown.push_back(shown);
    // However many items the service names, what was shown stays a few stretches: past a bound
    // they become the one stretch that covers them.
    constexpr size_t maxShown = 64;
    if (m_shown.size() > maxShown) {
        Shown all { {}, m_shown.front().from, m_shown.front().to };
        for (const Shown& s : m_shown)
            all = { {}, std::min(all.from, s.from), std::max(all.to, s.to) };
        m_shown = { all };
    }
}

void RealtimeAudioDelivery::narrowShown(const QString& id)
{
    const Item* item = findItem(id);
    if (id.isEmpty() || !item || !item->onSocket || item->socketEnd <= 0)
        return;
    for (Shown& s : m_shown) {
        if (s.id == id) {
            s.id.clear();
            s.from = itemStart(*item);
            s.to = item->socketEnd;
        }
    }
}

void RealtimeAudioDelivery::splitAt(std::deque<Held>& sent, qint64 at)
{
    const auto it = std::find_if(sent.begin(), sent.end(), [at](const Held& h) { return h.socketEnd > at; });
    if (it == sent.end() || it->socketEnd - it->meta.bytes >= at)
        return;
    const qint64 back = it->socketEnd - at;
    const qint64 front = it->meta.bytes - back;
    Held first = *it;
    first.meta.bytes = front;
    first.meta.end -= back;
    first.socketEnd = at;
    if (!first.chunk.isEmpty())
        first.chunk.truncate(qsizetype(front));
    it->meta.bytes = back;
    it->meta.capturedAt += double(front) / m_bytesPerSecond;
    if (it->meta.spoolAt >= 0)
        it->meta.spoolAt += front;
    if (!it->chunk.isEmpty())
        it->chunk = it->chunk.mid(qsizetype(front));
    sent.insert(it, std::move(first));
}

void RealtimeAudioDelivery::settle(qint64 from, qint64 to, bool failed)
{
    settle(m_unheld, from, to, failed);
    settle(m_held, from, to, failed);
}

void RealtimeAudioDelivery::settle(std::deque<Held>& sent, qint64 from, qint64 to, bool failed)
{
    // An item's answer settles its own bytes, to the byte.
    splitAt(sent, from);
    splitAt(sent, to);
    const auto first = std::find_if(sent.begin(), sent.end(), [from](const Held& h) { return h.socketEnd > from; });
    const auto last = std::find_if(first, sent.end(), [to](const Held& h) { return h.socketEnd > to; });
    for (auto it = first; it != last; ++it) {
        if (failed)
            lose(sentMeta(*it));
        else
            m_summary.answeredBytes += it->meta.bytes;
        m_heldBytes -= it->chunk.size();
    }
    sent.erase(first, last);
}

void RealtimeAudioDelivery::settleItem(size_t index)
{
    const Item& item = m_items[index];
    if (!item.onSocket)
        return;
    if (item.failed && !item.deltas.isEmpty())
        markShown(&item); // given on with its failure
    qint64 from = 0;
    for (size_t i = index; i-- > 0;) {
        if (m_items[i].onSocket) {
            from = m_items[i].socketEnd;
            break;
        }
    }
    settle(from, item.socketEnd, item.failed);
}

void RealtimeAudioDelivery::release(bool all, bool endStreaming)
{
    std::vector<std::pair<Answer, QString>> answers;
    const auto give = [&](Answer answer, const QString& text) {
        m_streaming = answer == Answer::delta;
        answers.emplace_back(answer, text);
    };
    const auto giveDeltas = [&](Item& item) {
        if (!item.deltas.isEmpty())
            markShown(&item);
        for (const QString& delta : std::exchange(item.deltas, {}))
            give(Answer::delta, delta);
    };
    // Text streamed for an item that gets no answer stands, as a failed item's does.
    const auto endUnanswered = [&] {
        if (m_streaming)
            give(Answer::failure, QString::fromLatin1(unansweredMessage));
    };
    if (endStreaming)
        endUnanswered();
    auto it = m_items.begin();
    for (; it != m_items.end() && (it->finished || all); ++it) {
        if (it->finished && !it->failed) {
            if (!it->text.trimmed().isEmpty())
                give(Answer::transcript, it->text);
            continue;
        }
        giveDeltas(*it);
        if (it->finished)
            give(Answer::failure, it->text);
        else
            endUnanswered();
    }
    m_items.erase(m_items.begin(), it);
    if (all)
        endUnanswered();
    if (!m_items.empty() && !holdsUnannounced()) {
        // Nothing announced waits in front: what was streamed for items not announced yet shows.
        for (auto i = m_items.begin(); i != m_items.end();) {
            if (i->announced) {
                ++i;
                continue;
            }
            giveDeltas(*i);
            i = m_items.erase(i);
        }
    }
    if (!m_items.empty() && m_items.front().announced) {
        // The item in front streams live.
        giveDeltas(m_items.front());
    }
    if (m_onAnswer)
        for (const auto& [answer, text] : answers)
            m_onAnswer(answer, text);
}

bool RealtimeAudioDelivery::holdsUnannounced() const
{
    // The client's own commit that has no item yet may be the one the text is for.
    return !m_items.empty() && m_items.front().announced && !(m_items.front().own && m_items.front().id.isEmpty());
}

QStringList RealtimeAudioDelivery::takeUnannounced(const QString& id)
{
    Item* item = findItem(id);
    if (!item || item->announced)
        return {};
    QStringList deltas = std::move(item->deltas);
    m_items.erase(m_items.begin() + (item - m_items.data()));
    return deltas;
}

void RealtimeAudioDelivery::noteDelta(const QString& itemId, const QString& delta)
{
    if (m_answered.contains(itemId))
        return; // its transcript holds it
    Item* item = findItem(itemId);
    if (!item && holdsUnannounced()) {
        // The service announces its items in the order of the audio: this one comes after them.
        Item early;
        early.id = itemId;
        early.end = std::numeric_limits<qint64>::max();
        early.onSocket = early.announced = false;
        item = &insert(std::move(early));
    }
    if (item && item != &m_items.front()) {
        item->deltas << delta;
        return;
    }
    m_streaming = true;
    markShown(item, itemId);
    if (m_onAnswer)
        m_onAnswer(Answer::delta, delta);
}

qint64 RealtimeAudioDelivery::capturedPosition(qint64 socketOffset) const
{
    for (const Run& run : m_runs) {
        if (socketOffset <= run.socketStart)
            return run.capturedStart;
        if (socketOffset <= run.socketStart + run.bytes)
            return run.capturedStart + (socketOffset - run.socketStart);
    }
    if (!m_runs.empty())
        return m_runs.back().capturedStart + m_runs.back().bytes;
    // Nothing sent on this socket yet: where its audio will begin.
    return m_unsent.empty() ? m_capturedEnd : m_unsent.front().end - m_unsent.front().bytes;
}

RealtimeAudioDelivery::Item& RealtimeAudioDelivery::insert(Item item)
{
    // Of two items ending at the same place the service's own comes first: a commit of the
    // client's takes what the service left.
    const auto at = std::find_if(m_items.begin(), m_items.end(), [&item](const Item& other) {
        return other.end > item.end || (other.end == item.end && other.own && !item.own);
    });
    return *m_items.insert(at, std::move(item));
}

RealtimeAudioDelivery::Item* RealtimeAudioDelivery::findItem(const QString& id)
{
    if (id.isEmpty())
        return nullptr;
    for (Item& item : m_items)
        if (item.id == id)
            return &item;
    return nullptr;
}

RealtimeAudioDelivery::Item* RealtimeAudioDelivery::waitingOwnCommit()
{
    for (Item& item : m_items)
        if (item.own && item.onSocket && item.id.isEmpty() && !item.finished)
            return &item;
    return nullptr;
}

qint64 RealtimeAudioDelivery::socketMilliseconds() const
{
    return m_socketBytes * 1000 / m_bytesPerSecond;
}

void RealtimeAudioDelivery::noteSpeechStopped(const QString& itemId, std::optional<qint64> audioEndMs)
{
    if (m_answered.contains(itemId))
        return;
    QStringList early = takeUnannounced(itemId);
    qint64 socketEnd = m_socketBytes;
    if (audioEndMs && *audioEndMs >= 0 && *audioEndMs < socketMilliseconds())
        socketEnd = (*audioEndMs * m_bytesPerSecond / 1000) & ~qint64(1);
    Item item;
    item.id = itemId;
    item.end = capturedPosition(socketEnd);
    item.socketEnd = socketEnd;
    item.deltas = std::move(early);
    if (Item* known = findItem(itemId)) {
        if (!known->onSocket || known->finished)
            return;
        item = *known;
        item.socketEnd = socketEnd;
        item.end = capturedPosition(socketEnd);
        m_items.erase(m_items.begin() + (known - m_items.data()));
    }
    insert(std::move(item));
    narrowShown(itemId);
    release(); // the item in front may have changed
}

void RealtimeAudioDelivery::noteCommitSent()
{
    Item item;
    item.end = capturedPosition(m_socketBytes);
    item.socketEnd = m_socketBytes;
    item.own = true;
    insert(std::move(item));
}

void RealtimeAudioDelivery::noteResendCommitSent()
{
    for (Item& item : m_items) {
        if (item.awaitingSend) {
            item.awaitingSend = false;
            item.onSocket = true;
            item.socketEnd = m_socketBytes;
            return;
        }
    }
    noteCommitSent();
}

void RealtimeAudioDelivery::noteCommitted(const QString& itemId)
{
    if (const Item* known = findItem(itemId); m_answered.contains(itemId) || (known && known->announced))
        return;
    QStringList early = takeUnannounced(itemId);
    // The service commits in the order of the audio: the first commit of the client's own that
    // has no item yet is this one.
    for (Item& item : m_items) {
        if (item.own && item.onSocket && item.id.isEmpty()) {
            item.id = itemId;
            item.deltas = std::move(early);
            narrowShown(itemId);
            return;
        }
    }
    Item item;
    item.id = itemId;
    item.end = capturedPosition(m_socketBytes);
    item.socketEnd = m_socketBytes;
    item.deltas = std::move(early);
    insert(std::move(item));
    narrowShown(itemId);
}

void RealtimeAudioDelivery::noteItemFinished(const QString& itemId, bool failed, const QString& text)
{
    if (m_answered.contains(itemId))
        return;
    if (!itemId.isEmpty())
        m_answered.insert(itemId);
    QStringList early = takeUnannounced(itemId);
    Item* item = findItem(itemId);
    if (!item) {
        // An answer to a commit whose item the service did not announce.
        item = waitingOwnCommit();
        if (item) {
            item->id = itemId;
            narrowShown(itemId);
        }
    }
    if (!item) {
        // An item the service never announced: its audio is not known. Its text goes after what
        // is still waiting.
        if (failed)
            ++m_summary.failedItems;
        Item unknown;
        unknown.id = itemId;
        unknown.end = capturedPosition(m_socketBytes);
        unknown.onSocket = false;
        unknown.finished = true;
        unknown.failed = failed;
        unknown.text = text;
        unknown.deltas = std::move(early);
        insert(std::move(unknown));
        release();
        return;
    }
    if (item->finished)
        return;
    item->deltas = early + item->deltas;
    item->finished = true;
    item->failed = failed;
    item->text = text;
    if (failed)
        ++m_summary.failedItems;
    settleItem(size_t(item - m_items.data()));
    release();
}

bool RealtimeAudioDelivery::noteCommitFoundEmpty()
{
    Item* item = waitingOwnCommit();
    if (!item)
        return false;
    item->finished = true;
    settleItem(size_t(item - m_items.data()));
    release();
    return true;
}

bool RealtimeAudioDelivery::answeredThroughLastCommit() const
{
    const auto lastOwn = std::find_if(m_items.rbegin(), m_items.rend(), [](const Item& item) { return item.own; });
    return std::all_of(lastOwn, m_items.rend(), [](const Item& item) { return item.finished; });
}

void RealtimeAudioDelivery::resetSocket()
{
    m_shown.clear();
    // Item ids are the socket's: text streamed for an item it never announced goes with it.
    std::erase_if(m_items, [](const Item& item) { return !item.announced; });
    for (Item& item : m_items)
        item.onSocket = false;
    m_runs.clear();
    m_socketBytes = 0;
}

std::vector<RealtimeAudioDelivery::Piece> RealtimeAudioDelivery::takeForResend()
{
    // What this socket has not answered is answered on the next one, or not at all.
    std::erase_if(m_items, [](const Item& item) { return item.onSocket && !item.finished; });
    m_dropWorded = false;
    // What left the hold is sent again from the spool; without a place there it is lost.
    std::vector<Held> kept;
    kept.reserve(m_unheld.size() + m_held.size());
    bool wordedLost = false;
    for (Held& h : m_unheld) {
        h.meta = sentMeta(h);
        if (h.meta.spoolAt >= 0) {
            kept.push_back(std::move(h));
        } else {
            wordedLost = wordedLost || h.meta.worded;
            lose(h.meta);
        }
    }
    for (Held& h : m_held) {
        h.meta = sentMeta(h);
        kept.push_back(std::move(h));
    }
    m_unheld.clear();
    m_held.clear();
    m_heldBytes = 0;
    if (wordedLost) {
        // The text shown for this socket's audio cannot be replaced by the answer to all of it:
        // it stands, and the rest of the audio it was shown for is not sent again.
        std::erase_if(kept, [this](const Held& h) {
            if (h.meta.worded)
                lose(h.meta);
            return h.meta.worded;
        });
    }

    std::vector<Piece> out;
    out.reserve(kept.size());
    // A stretch followed by an answered item is committed on its own there, so that its text
    // comes before that item's.
    auto next = m_items.begin();
    for (size_t i = 0; i < kept.size(); ++i) {
        const Meta& meta = kept[i].meta;
        const qint64 nextEnd = i + 1 < kept.size() ? kept[i + 1].meta.end : std::numeric_limits<qint64>::max();
        while (next != m_items.end() && (next->end < meta.end || (next->end == meta.end && !next->behindEnd)))
            ++next;
        const bool answeredAfter = next != m_items.end() && next->finished && next->end < nextEnd;
        Piece piece { std::move(kept[i].chunk), meta.bytes, meta.spoolAt, answeredAfter, meta.speech, meta.capturedAt };
        piece.sentBefore = true;
        piece.worded = meta.worded;
        out.push_back(std::move(piece));
        if (answeredAfter) {
            Item commit;
            commit.end = meta.end;
            commit.onSocket = false;
            commit.own = commit.awaitingSend = true;
            next = m_items.insert(next, std::move(commit)) + 1;
        }
    }
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        m_unsent.push_front(it->meta);
        m_unsent.front().sentBefore = true;
    }
    resetSocket();
    // The text streamed so far waits for the answer to its audio while that goes out again, also
    // when an earlier socket took it and this one never got it.
    const bool goesAgain = std::any_of(m_unsent.begin(), m_unsent.end(), [](const Meta& m) { return m.sentBefore; });
    const bool wordedGoesAgain = std::any_of(m_unsent.begin(), m_unsent.end(), [](const Meta& m) { return m.worded; });
    m_shownGoesAgain = (m_streaming || wordedGoesAgain) && goesAgain && !wordedLost;
    if (wordedLost)
        m_dropWorded = true;
    release(!goesAgain, wordedLost);
    return out;
}

void RealtimeAudioDelivery::attachAnswersAfter(std::vector<Piece>& pieces)
{
    // Each commit waiting for its audio to be sent holds the answers after it, up to the next one.
    for (auto it = m_items.begin(); it != m_items.end();) {
        if (!it->awaitingSend) {
            ++it;
            continue;
        }
        const qint64 end = it->end;
        it = m_items.erase(it);
        QStringList answered;
        while (it != m_items.end() && it->finished && !it->awaitingSend) {
            if (!it->failed && !it->text.trimmed().isEmpty())
                answered << it->text;
            it = m_items.erase(it);
        }
        for (size_t i = 0; i < m_unsent.size() && i < pieces.size(); ++i) {
            if (m_unsent[i].end == end) {
                pieces[i].commitAfter = true;
                pieces[i].answeredAfter = answered;
                answered.clear();
                break;
            }
        }
        // Without its piece the answers go on now, in their place.
        for (const QString& text : answered) {
            Item item;
            item.end = end;
            item.onSocket = false;
            item.finished = true;
            item.text = text;
            it = m_items.insert(it, std::move(item)) + 1;
        }
    }
}

std::vector<RealtimeAudioDelivery::Piece> RealtimeAudioDelivery::takeForHandOver(std::vector<Piece> queued)
{
    std::vector<Piece> out = takeForResend();
    out.insert(out.end(), std::make_move_iterator(queued.begin()), std::make_move_iterator(queued.end()));
    // The pieces are the unsent chunks, one for one: each is given what is known of it.
    for (size_t i = 0; i < m_unsent.size(); ++i) {
        const Meta& meta = m_unsent[i];
        m_summary.handedOverBytes += meta.bytes;
        if (meta.sentBefore)
            m_summary.handedOverSentBytes += meta.bytes;
        if (i < out.size()) {
            Piece& piece = out[i];
            piece.bytes = meta.bytes;
            piece.spoolAt = meta.spoolAt;
            piece.speech = meta.speech;
            piece.capturedAt = meta.capturedAt;
            piece.sentBefore = meta.sentBefore;
            piece.worded = meta.worded;
            piece.commitAfter = false;
            piece.answeredAfter.clear();
        }
    }
    // The answers held behind audio that goes to the replacement go with it, in the order of the audio.
    attachAnswersAfter(out);
    m_summary.shownTextHandedOver = m_shownGoesAgain;
    m_unsent.clear();
    release(true);
    return out;
}

void RealtimeAudioDelivery::abandon()
{
    // What was streamed for items without an answer is given on with their end: their audio had words.
    for (const Item& item : m_items)
        if (!item.finished && !item.deltas.isEmpty())
            markShown(&item);
    for (const Held& h : m_unheld)
        lose(sentMeta(h));
    for (const Held& h : m_held)
        lose(sentMeta(h));
    for (const Meta& meta : m_unsent)
        lose(meta);
    m_unheld.clear();
    m_held.clear();
    m_heldBytes = 0;
    m_unsent.clear();
    resetSocket();
    release(true);
}

QString RealtimeAudioDelivery::unansweredSentence(const Summary& summary, double recordingStartedAt)
{
    double speech = 0;
    std::optional<double> from;
    for (const Summary::Stretch& s : summary.wordless) {
        if (s.speechSeconds <= 0)
            continue;
        speech += s.speechSeconds;
        from = earliest(from, s.from);
    }
    const qint64 seconds = std::max<qint64>(1, std::llround(speech));
    const QString amount = seconds == 1 ? QStringLiteral("About 1 second of speech")
                                        : QStringLiteral("About %1 seconds of speech").arg(seconds);
    if (!from)
        return amount + QStringLiteral(" could not be transcribed.");
    return amount
        + QStringLiteral(" from %1 on could not be transcribed.").arg(LiveTranscript::formatTimestamp(*from - recordingStartedAt));
}

QString RealtimeAudioDelivery::notTranscribedNotice(const Summary& summary, double recordingStartedAt,
    const std::optional<QString>& kept)
{
    return PreservedRecordings::joinSentences(
        summary.hasWordlessSpeech() ? unansweredSentence(summary, recordingStartedAt) : QString(),
        kept ? PreservedRecordings::savedSentence(*kept) : QStringLiteral("The audio could not be kept."));
}
