/*
 * Runs the panel's store reads on its own serial queue and hands their results to the main thread.
 * A shared atomic generation marks the current search: each first page, stop() and the destructor
 * bump it. A first page is dropped at every stage once the generation moves past its own, while a
 * further page is always delivered, with a flag telling whether its generation still holds. A
 * per-read cancel flag lets a read not yet begun be skipped, and debounce keeps one pending timer,
 * replacing it on each call.
 */
#include "UI/SearchPanel/TranscriptSearch.h"

#include "Foundation/MainThread.h"
#include "Foundation/SerialQueue.h"
#include "Storage/ClipStore.h"

#include <QLoggingCategory>
#include <QPointer>

#include <utility>

// Defined with the panel's controller.
Q_DECLARE_LOGGING_CATEGORY(lcSearchPanel)

TranscriptSearch::TranscriptSearch(Clock& clock, QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_searchQueue(std::make_unique<SerialQueue>(QStringLiteral("com.veskel.search")))
{
}

TranscriptSearch::~TranscriptSearch()
{
    // The bump makes first pages still queued return without reading before the queue is reset.
    m_searchGeneration->fetch_add(1);
    m_searchQueue.reset();
    if (m_debounceWorkItem)
        m_debounceWorkItem->cancel();
}

void TranscriptSearch::cancelDebounce()
{
    if (m_debounceWorkItem)
        m_debounceWorkItem->cancel();
    m_debounceWorkItem.reset();
}

void TranscriptSearch::cancelSearchWorkItem()
{
    // The queued task holds its own copy of the flag and checks it before reading, so the flag is
    // set before the reference is dropped.
    if (m_searchWorkItem)
        m_searchWorkItem->store(true);
    m_searchWorkItem.reset();
}

void TranscriptSearch::stop()
{
    cancelDebounce();
    cancelSearchWorkItem();
    // Results already read are voided too, since each post compares its generation with the new
    // value.
    m_searchGeneration->fetch_add(1);
}

void TranscriptSearch::debounce(double seconds, std::function<void()> search)
{
    cancelDebounce();
    m_debounceWorkItem = m_clock.schedule(seconds, this, std::move(search));
}

void TranscriptSearch::readFirstPage(ClipStore* store, const QString& query, int limit, FirstPage done)
{
    // fetch_add returns the old value: from 4 the counter becomes 5, and this search holds 5.
    const quint64 generation = m_searchGeneration->fetch_add(1) + 1;
    cancelSearchWorkItem();
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    m_searchWorkItem = cancelled;
    QPointer<TranscriptSearch> self(this);
    // The shared pointer keeps the counter alive for the queued task even if this object is
    // destroyed.
    auto current = m_searchGeneration;
    m_searchQueue->async([self, store, query, limit, generation, current, cancelled, done = std::move(done)] {
        if (cancelled->load() || current->load() != generation)
            return;
        std::vector<ClipRecord> records;
        bool failed = false;
        try {
            records = store->searchAudioTranscripts(query, limit, 0);
        } catch (const std::exception& error) {
            qCWarning(lcSearchPanel).noquote() << "search error:" << error.what();
            failed = true;
        }
        // Checked again after the read, which may be long, so that stale rows are never posted.
        if (current->load() != generation)
            return;
        MainThread::post([self, records = std::move(records), generation, failed, done]() mutable {
            // A newer search may begin between the post and this run, so the check is made once
            // more here.
            if (!self || self->m_searchGeneration->load() != generation)
                return;
            done(std::move(records), failed);
        });
    });
}

void TranscriptSearch::readFurtherPage(ClipStore* store, const QString& query, int limit, int offset, FurtherPage done)
{
    // Further pages leave the generation as it is; they only report whether it still holds when
    // they arrive.
    const quint64 generation = m_searchGeneration->load();
    QPointer<TranscriptSearch> self(this);
    m_searchQueue->async([self, store, query, limit, offset, generation, done = std::move(done)] {
        std::vector<ClipRecord> rows;
        try {
            rows = store->searchAudioTranscripts(query, limit, offset);
        } catch (const std::exception& error) {
            // On an error the rows stay empty and are still delivered.
            qCWarning(lcSearchPanel).noquote() << "fetchNextDBPage error:" << error.what();
        }
        MainThread::post([self, rows = std::move(rows), generation, done]() mutable {
            if (self)
                done(std::move(rows), self->m_searchGeneration->load() == generation);
        });
    });
}
