/*
 * Starts, replaces and closes the session's two realtime clients, giving each a number from one
 * counter so callbacks from a client that is no longer the session's are dropped. The router holds
 * the clients that get chunks; this class keeps each source's current generation (0 for none) and
 * a list of closing clients that were stopped but may still deliver text. Closing runs
 * beginClosingClients, then clientEnded for each reported end until it answers true or the bound
 * fires, then endClosing or handOverClosing. releaseClientsForGracefulClose clears the list and
 * the timer. Chunk batching is off while any client is current.
 */
#include "Services/VoiceTranscription/Session/SessionTranscriptionClients.h"

#include "Foundation/MainThread.h"
#include "Services/VoiceTranscription/Session/SessionAudioRouter.h"
#include "Services/VoiceTranscription/VoiceTranscriptionRecorder.h"

#include <QPointer>

SessionTranscriptionClients::SessionTranscriptionClients(Factory factory, Clock& clock, SessionAudioRouter& router,
    VoiceTranscriptionRecorder& recorder, Owner owner)
    : m_factory(std::move(factory))
    , m_clock(clock)
    , m_router(router)
    , m_recorder(recorder)
    , m_owner(std::move(owner))
{
}

SessionTranscriptionClients::~SessionTranscriptionClients() = default;

SessionTranscriptionClients::Client SessionTranscriptionClients::makeClient(Source source, quint64 generation)
{
    auto client = m_factory(source);
    QPointer<SessionTranscriptionClients> self(this);
    // Each callback runs on main and only while its client is still the session's.
    const auto onMain = [](std::function<void()> fn) {
        if (MainThread::isCurrent())
            fn();
        else
            MainThread::post(std::move(fn));
    };
    client->setOnPartial([self, source, generation, onMain](const QString& text) {
        onMain([self, source, generation, text] {
            if (self && self->isLiveClient(source, generation))
                self->m_owner.partial(source, text);
        });
    });
    client->setOnCompleted([self, source, generation, onMain](const QString& text) {
        onMain([self, source, generation, text] {
            if (self && self->isLiveClient(source, generation))
                self->m_owner.completed(source, text);
        });
    });
    // State changes are always posted, even from main, and are not filtered by isLiveClient: they
    // carry the generation, so the owner can tell which client, current or closing, they came
    // from.
    client->setOnStateChange([self, source, generation](const State& state) {
        MainThread::post([self, source, generation, state] {
            if (self)
                self->m_owner.stateChanged(source, generation, state);
        });
    });
    client->setOnError([self, source, generation, onMain](const RealtimeTranscriptionError& error) {
        auto handle = [self, source, generation, error] {
            if (self && self->isLiveClient(source, generation))
                self->m_owner.error(source, error);
        };
        // A failed item comes on main in turn with the text around it.
        if (error.code == RealtimeTranscriptionError::itemFailedCode)
            onMain(std::move(handle));
        else
            MainThread::post(std::move(handle));
    });
    return client;
}

void SessionTranscriptionClients::replaceClient(Source source, const std::function<void(const Client& old)>& handOver)
{
    const quint64 generation = ++m_nextGeneration;
    auto client = makeClient(source, generation);
    // The router swaps the clients under its lock and answers the old one with its callbacks
    // cleared; handOver gets it only when there was one.
    if (const auto old = m_router.replaceClient(source, client))
        handOver(old);
    generationOf(source) = generation;
    updateChunkBatching();
    client->start();
}

void SessionTranscriptionClients::startClient(Source source)
{
    const quint64 generation = ++m_nextGeneration;
    auto client = makeClient(source, generation);
    generationOf(source) = generation;
    m_router.setClient(source, client);
    updateChunkBatching();
    client->start();
}

SessionTranscriptionClients::Client SessionTranscriptionClients::takeClient(Source source)
{
    // Zeroing the generation first makes the taken client's callbacks no longer live, unless its
    // generation goes on the closing list.
    generationOf(source) = 0;
    updateChunkBatching();
    return m_router.takeClient(source);
}

void SessionTranscriptionClients::updateChunkBatching()
{
    // With either client current, batching is off and what waits is flushed to it; with neither,
    // chunks are batched for the spool files.
    if (hasClient(Source::mic) || hasClient(Source::system)) {
        m_recorder.setChunkBatchMilliseconds(0);
        m_recorder.flushChunks(); // a new client gets what waits at once
    } else {
        m_recorder.setChunkBatchMilliseconds(VoiceTranscriptionRecorder::fileBatchMilliseconds);
    }
}

void SessionTranscriptionClients::cancelClient(Source source)
{
    if (auto client = takeClient(source))
        client->cancel();
}

bool SessionTranscriptionClients::hasClient(Source source) const
{
    return generation(source) != 0;
}

quint64 SessionTranscriptionClients::generation(Source source) const
{
    return source == Source::mic ? m_micGeneration : m_systemGeneration;
}

bool SessionTranscriptionClients::isLiveClient(Source source, quint64 generation) const
{
    // Generations come from one counter for both sources, so a closing client matches on its
    // generation alone.
    if (generation == this->generation(source))
        return true;
    for (const ClosingClient& c : m_closing)
        if (c.generation == generation)
            return true;
    return false;
}

void SessionTranscriptionClients::tearDownClients()
{
    // The current clients are cancelled and taken, then the closing ones cancelled; the release
    // then clears their callbacks and the list.
    cancelClient(Source::mic);
    cancelClient(Source::system);
    for (ClosingClient& c : m_closing)
        c.client->cancel();
    releaseClientsForGracefulClose();
}

void SessionTranscriptionClients::beginClosingClients(double bound, std::function<void()> timedOut)
{
    for (Source source : { Source::mic, Source::system }) {
        // The generation is read before takeClient sets it to 0.
        const quint64 generation = this->generation(source);
        if (auto client = takeClient(source))
            m_closing.push_back(ClosingClient { source, generation, std::move(client), false });
    }
    // stop() may report the end at once: every client is in the list before the first stop.
    for (ClosingClient& c : std::vector<ClosingClient>(m_closing))
        c.client->stop();
    if (!m_closing.empty()) {
        QPointer<SessionTranscriptionClients> self(this);
        // The bound is set only when something is closing, and timedOut runs only if a client is
        // still on the list when it fires.
        m_closeBound = m_clock.schedule(bound, this, [self, timedOut = std::move(timedOut)] {
            if (self && !self->m_closing.empty())
                timedOut();
        });
    }
}

bool SessionTranscriptionClients::clientEnded(quint64 generation, const State& state)
{
    bool waiting = false;
    bool wasClosing = false;
    for (ClosingClient& c : m_closing) {
        if (c.generation == generation) {
            c.finished = true;
            // Only an end in the stopped state counts as delivered; any other end leaves its text
            // untranscribed.
            c.delivered = state.kind == State::Kind::stopped;
            wasClosing = true;
        }
        waiting = waiting || !c.finished;
    }
    // Example: with two closing clients, the first end answers false and the second true; a
    // generation not on the list answers false.
    return wasClosing && !waiting;
}

SessionTranscriptionClients::Ended SessionTranscriptionClients::endClosing()
{
    // The replaced clients' delivery is taken and reset, so it is counted once.
    Ended ended { std::exchange(m_replacedDelivery, {}) };
    for (ClosingClient& c : m_closing) {
        // A cancelled client still adds its delivery, and because it was never marked delivered
        // the result is untranscribed.
        if (!c.finished)
            c.client->cancel(); // its audio arrives too late for this text; what it left unanswered is named
        ended.delivery += c.client->delivery();
        ended.untranscribed = ended.untranscribed || !c.delivered;
    }
    return ended;
}

std::pair<SessionTranscriptionClients::Handed, SessionTranscriptionClients::Ended>
SessionTranscriptionClients::handOverClosing()
{
    Handed handed;
    Ended ended { std::exchange(m_replacedDelivery, {}) };
    for (const ClosingClient& c : m_closing) {
        // Unfinished clients are handed over with their generations instead of cancelled, and
        // their delivery is not counted here; only finished clients that did not stop cleanly mark
        // the text untranscribed.
        if (!c.finished)
            handed.emplace_back(c.generation, c.client);
        else
            ended.delivery += c.client->delivery();
        ended.untranscribed = ended.untranscribed || (c.finished && !c.delivered);
    }
    return { std::move(handed), ended };
}

void SessionTranscriptionClients::releaseClientsForGracefulClose()
{
    // Cancelling the timer keeps timedOut from firing after the list is gone.
    if (m_closeBound) {
        m_closeBound->cancel();
        m_closeBound.reset();
    }
    for (ClosingClient& c : m_closing) {
        // Clearing the callbacks before the list drops its references keeps late reports from
        // these clients from reaching the owner.
        c.client->setOnPartial({});
        c.client->setOnCompleted({});
        c.client->setOnStateChange({});
        c.client->setOnError({});
    }
    m_closing.clear();
}
