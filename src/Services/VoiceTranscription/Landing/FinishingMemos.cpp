/*
 * Holds stopped memos in a deque of entries, each with its clients, the generations still open and
 * a bound timer. rewire routes the clients' words into the entry's memo on the main thread, and
 * clientStateChanged strikes a client from the open list once its state is final. finish marks an
 * entry ready when the last client closes or the timer fires. landReady lands ready entries only
 * from the front, so hand-over order is kept, then runs the callbacks waiting on landed ids.
 * joinForQuit clears the pastes and restarts the timers.
 */
#include "Services/VoiceTranscription/Landing/FinishingMemos.h"

#include "Foundation/MainThread.h"
#include "Services/VoiceTranscription/AudioFiles/WavFileWriter.h"

#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(lcFinishingMemos, "VoiceTranscription")

struct FinishingMemos::Entry {
    // Ids rise from 1 in hand-over order; landReady and afterEarlierMemos rely on that order when
    // they compare ids.
    quint64 id = 0;
    Memo memo;
    Clients clients;
    bool paste = true;
    // The entry is finished normally once this empties.
    std::vector<quint64> open; // generations of the clients that have not ended
    Timer bound;
    // Set once by finish; after that, late words and a second finish are ignored.
    bool ready = false;
};

FinishingMemos::FinishingMemos(Clock& clock, MemoLanding& landing)
    : m_clock(clock)
    , m_landing(landing)
{
}

// Every client still held is silenced first, so no callback runs after destruction. Spools of
// memos that never landed are cancelled, which deletes their files.
FinishingMemos::~FinishingMemos()
{
    for (auto& entry : m_memos) {
        for (auto& [generation, client] : entry->clients) {
            client->setOnPartial({});
            client->setOnCompleted({});
            client->setOnStateChange({});
            client->setOnError({});
            client->cancel();
        }
        if (entry->memo.spool)
            entry->memo.spool->cancel();
    }
}

// Answers null once the memo has landed and been popped; the callbacks use this to drop words that
// arrive too late.
FinishingMemos::Entry* FinishingMemos::find(quint64 id)
{
    for (auto& entry : m_memos)
        if (entry->id == id)
            return entry.get();
    return nullptr;
}

void FinishingMemos::add(Memo memo, Clients clients, bool paste, double bound)
{
    auto entry = std::make_unique<Entry>();
    // Pre-increment, so the first id is 1 and an m_landed of 0 means that nothing has landed.
    entry->id = ++m_nextId;
    entry->memo = std::move(memo);
    entry->clients = std::move(clients);
    entry->paste = paste;
    for (const auto& [generation, client] : entry->clients)
        entry->open.push_back(generation);
    // The reference is taken before the move; it stays valid because the deque holds the entry
    // through a unique_ptr.
    Entry& added = *entry;
    m_memos.push_back(std::move(entry));
    qCInfo(lcFinishingMemos).noquote() << QStringLiteral("[VoiceTranscription] the stopped memo finishes in the background");
    rewire(added);
    QPointer<FinishingMemos> self(this);
    const quint64 id = added.id;
    // Guarded by QPointer, so a timer that fires after destruction does nothing.
    added.bound = m_clock.schedule(bound, this, [self, id] {
        if (self)
            self->finish(id, true);
    });
    // A memo with no open client is finished at once, though it still lands behind any earlier
    // memo.
    if (added.open.empty())
        finish(id, false);
}

void FinishingMemos::rewire(Entry& entry)
{
    QPointer<FinishingMemos> self(this);
    const quint64 id = entry.id;
    // Text arrives on the main thread; a client that reports elsewhere is moved there.
    const auto onMain = [](std::function<void()> fn) {
        if (MainThread::isCurrent())
            fn();
        else
            MainThread::post(std::move(fn));
    };
    // Runs step on the memo while it waits, with the monotonic time and the recording's.
    const auto onMemo = [self, id, onMain](std::function<void(Memo&, double now, double at)> step) {
        // Each step looks the entry up by id again, so words for a memo that is ready or has
        // landed are dropped.
        onMain([self, id, step = std::move(step)] {
            Entry* entry = self ? self->find(id) : nullptr;
            if (!entry || entry->ready)
                return;
            const double now = self->m_clock.monotonicNow();
            step(entry->memo, now, now - entry->memo.startedMonotonic);
        });
    };
    for (auto& [generation, client] : entry.clients) {
        const RealtimeTranscriptionSource source = client->source();
        client->setOnPartial([onMemo, source](const QString& text) {
            onMemo([source, text](Memo& m, double now, double at) { m.addDelta(text, source, now, at); });
        });
        client->setOnCompleted([onMemo, source](const QString& text) {
            onMemo([source, text](Memo& m, double, double at) { m.addLine(text, source, at); });
        });
        // An utterance that failed or got no answer keeps the words streamed for it; a client that
        // fails also ends in the failed state.
        client->setOnError([onMemo, source](const RealtimeTranscriptionError& error) {
            // Only a failed item closes the open line, keeping what was streamed for it; other
            // errors change nothing here, since a failing client also reaches a final state.
            if (error.code == RealtimeTranscriptionError::itemFailedCode)
                onMemo([source](Memo& m, double, double at) { m.endOpenLine(source, at); });
        });
        client->setOnStateChange([self, generation = generation](const RealtimeTranscriptionState& state) {
            // State changes are always posted rather than run inline, so they take the same path
            // as changes already on their way to the old owner.
            MainThread::post([self, generation, state] {
                if (self)
                    self->clientStateChanged(generation, state);
            });
        });
    }
}

void FinishingMemos::clientStateChanged(quint64 generation, const RealtimeTranscriptionState& state)
{
    if (!state.isFinal())
        return;
    for (auto& entry : m_memos) {
        // The first entry that lists the generation takes the change; at most one entry is
        // updated.
        auto it = std::find(entry->open.begin(), entry->open.end(), generation);
        if (it == entry->open.end())
            continue;
        entry->open.erase(it);
        // Any final state other than a clean stop, such as a failure, marks the memo as partly
        // untranscribed.
        entry->memo.untranscribed = entry->memo.untranscribed || state.kind != RealtimeTranscriptionState::Kind::stopped;
        for (const auto& [clientGeneration, client] : entry->clients)
            if (clientGeneration == generation)
                entry->memo.delivery += client->delivery();
        if (entry->open.empty())
            finish(entry->id, false);
        return;
    }
}

void FinishingMemos::finish(quint64 id, bool timedOut)
{
    Entry* entry = find(id);
    if (!entry || entry->ready)
        return;
    entry->ready = true;
    // Cancelling matters when the last client closed before the bound; the timer's own call would
    // be ignored anyway because ready is set.
    if (entry->bound)
        entry->bound->cancel();
    entry->bound.reset();
    if (timedOut && !entry->open.empty()) {
        qCInfo(lcFinishingMemos).noquote()
            << QStringLiteral("[VoiceTranscription] the background memo's clients did not close in time; landing what arrived");
        entry->memo.untranscribed = true;
    }
    for (auto& [generation, client] : entry->clients) {
        client->setOnPartial({});
        client->setOnCompleted({});
        client->setOnStateChange({});
        client->setOnError({});
        if (std::find(entry->open.begin(), entry->open.end(), generation) != entry->open.end()) {
            // Only clients that are still open at a timeout reach here; their later words would
            // come too late for this memo.
            client->cancel(); // its words arrive too late for this memo; what it left unanswered is named
            entry->memo.delivery += client->delivery();
        }
    }
    entry->clients.clear();
    landReady();
}

void FinishingMemos::landReady()
{
    // Only the front is taken. If memo 2 is ready before memo 1, it waits; once memo 1 is ready,
    // both land in one pass.
    while (!m_memos.empty() && m_memos.front()->ready) {
        std::unique_ptr<Entry> entry = std::move(m_memos.front());
        m_memos.pop_front();
        const MemoLanding::Landed landed = m_landing.land(entry->memo);
        if (!landed.text.isEmpty() && entry->paste)
            m_landing.paste(landed.text);
        m_landed = entry->id;
        // Pastes asked for after this memo was handed over, and nothing later is ahead of them.
        std::vector<std::function<void()>> due;
        for (auto it = m_waiting.begin(); it != m_waiting.end();) {
            // Each waiter is keyed by the newest memo at the time of its request; since ids rise,
            // any key ≤ m_landed has all its earlier memos landed.
            if (it->first <= m_landed) {
                due.push_back(std::move(it->second));
                it = m_waiting.erase(it);
            } else {
                ++it;
            }
        }
        // The waiters run only after being removed from m_waiting, so a callback may add new
        // waiters without disturbing the loop.
        for (auto& fn : due)
            fn();
    }
}

void FinishingMemos::afterEarlierMemos(std::function<void()> fn)
{
    if (m_memos.empty()) {
        fn();
        return;
    }
    // Keyed to the newest memo: since memos land in order, every earlier memo has landed by the
    // time this one does.
    m_waiting.emplace_back(m_memos.back()->id, std::move(fn));
}

std::function<void()> FinishingMemos::joinForQuit(double bound, std::function<void()> done)
{
    QPointer<FinishingMemos> self(this);
    for (auto& entry : m_memos) {
        // Pastes are cleared even for ready memos still queued behind an earlier one.
        entry->paste = false;
        if (entry->ready)
            continue;
        // Any earlier bound is replaced, so the new bound counts from now.
        if (entry->bound)
            entry->bound->cancel();
        const quint64 id = entry->id;
        entry->bound = m_clock.schedule(bound, this, [self, id] {
            if (self)
                self->finish(id, true);
        });
    }
    // Two calls are needed: one from afterEarlierMemos and one from the caller. With nothing
    // finishing, the first call happens at once (2→1), and done runs when the caller calls join
    // (1→0).
    auto remaining = std::make_shared<int>(2);
    auto join = [remaining, done = std::move(done)] {
        if (--*remaining == 0)
            done();
    };
    afterEarlierMemos(join);
    return join;
}
