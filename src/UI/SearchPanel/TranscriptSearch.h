#pragma once

#include "Foundation/Clock.h"
#include "Storage/ClipRecord.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <functional>
#include <memory>
#include <vector>

class ClipStore;
class SerialQueue;

// The history panel's reads of its list from the store, on a serial queue of their own: the first
// page of a query, at once or after the typing pause, and further pages by offset. Every new first
// page and stop() void the results still on their way; a result reaches the main thread only while
// no newer search began.
class TranscriptSearch final : public QObject {
    Q_OBJECT
public:
    // failed: the store could not be read (records is empty).
    using FirstPage = std::function<void(std::vector<ClipRecord> records, bool failed)>;
    // current: no newer search began while the page was read (an unreadable page is empty).
    using FurtherPage = std::function<void(std::vector<ClipRecord> rows, bool current)>;

    explicit TranscriptSearch(Clock& clock, QObject* parent = nullptr);
    // Work still queued finishes against the store before the queue's thread is joined.
    ~TranscriptSearch() override;

    // Drops the typing pause and the first page not yet begun, and voids every result on its way.
    void stop();
    void cancelDebounce();
    // Runs search on the main thread once seconds have passed; replaces the pause still pending.
    void debounce(double seconds, std::function<void()> search);
    // Reads limit rows of query from offset 0; done runs on the main thread unless a newer search began.
    void readFirstPage(ClipStore* store, const QString& query, int limit, FirstPage done);
    // Reads limit rows of query from offset; done runs on the main thread.
    void readFurtherPage(ClipStore* store, const QString& query, int limit, int offset, FurtherPage done);

private:
    void cancelSearchWorkItem();

    Clock& m_clock;
    std::unique_ptr<SerialQueue> m_searchQueue;
    // Written on the main thread only; read by the search queue to skip stale work.
    std::shared_ptr<std::atomic<quint64>> m_searchGeneration = std::make_shared<std::atomic<quint64>>(0);
    Timer m_debounceWorkItem;
    std::shared_ptr<std::atomic<bool>> m_searchWorkItem; // set to cancel
};
