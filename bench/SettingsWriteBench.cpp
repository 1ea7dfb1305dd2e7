// Prints how long settings writes take on the file store: single writes, and one usage-ledger
// update (ten counters plus both cost histories filled to their limits).
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QTemporaryDir>

#include <cstdio>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    auto store = KeyValueStore::openFile(dir.filePath("bench.json"));
    Settings settings(store, std::make_shared<MemorySecretStore>());
    const QDate first(2025, 1, 1);
    // Two hundred chat cost entries a week apart fill the history before timing, so the timed
    // writes below run against a loaded history rather than an empty one.
    for (int i = 0; i < 200; ++i)
        settings.recordAICostHistory(AIUsageCategory::chat, 0.01, QDateTime(first.addDays(i * 7), QTime(12, 0)));

    const int writes = 200;
    QElapsedTimer t;
    t.start();
    for (int i = 0; i < writes; ++i)
        settings.setTokensInputToday(i);
    // Mean per write: nanoseconds divided by 1e6 for milliseconds, then by the 200 writes; for
    // example 400,000,000 ns gives 2.000 ms.
    std::printf("single write: %.3f ms\n", double(t.nsecsElapsed()) / 1e6 / writes);

    const int updates = 50;
    t.restart();
    for (int i = 0; i < updates; ++i) {
        // The usage mutex is held across all ten setters and the history record, so each pass is
        // timed as one ledger change.
        std::lock_guard lock(settings.usageMutex());
        settings.setTokensInputToday(i);
        settings.setTokensOutputToday(i);
        settings.setTokensCachedInputToday(i);
        settings.setChatTokensInputToday(i);
        settings.setChatTokensOutputToday(i);
        settings.setChatTokensCachedInputToday(i);
        settings.setChatCostTodayUSD(i * 0.01);
        settings.setTokensTotalInput(i);
        settings.setTokensTotalOutput(i);
        settings.setChatCostTotalUSD(i * 0.01);
        settings.recordAICostHistory(AIUsageCategory::chat, 0.01, QDateTime::currentDateTime());
    }
    // Same averaging as the single writes, over the 50 locked updates.
    std::printf("ledger update (10 counters + histories): %.3f ms\n", double(t.nsecsElapsed()) / 1e6 / updates);
    // Size of the backing file once every timed write is done.
    std::printf("file size: %lld bytes\n", QFileInfo(store->path()).size());
    return 0;
}
