// Transcript store figures with 100,000 records of about 500 characters: the insert rate, the
// median and 99th-percentile latency of a two-word prefix search and of the empty-query listing
// (limit 50), and what a launch on that store costs.
// Usage: bench_ClipStoreBench [record count [folder to keep the database in]]
#include "Storage/ClipStore.h"
#include "Storage/DatabaseManager.h"
#include "Storage/DatabaseQueue.h"
#include "Storage/MediaFileManager.h"
#include "Storage/StoreFiles.h"
#include "Utilities/Hashing.h"

#include "BenchSupport.h"
#include "StoreDamage.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QTemporaryDir>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>

using namespace BenchSupport;

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int total = argc > 1 ? std::max(1000, atoi(argv[1])) : 100'000;
    QTemporaryDir tmp;
    const QString folder = argc > 2 ? QString::fromLocal8Bit(argv[2]) : tmp.path();
    DatabaseManager manager(folder);
    manager.setup();
    MediaFileManager media(folder + "/media");
    ClipStore store(*manager.dbQueue(), media);

    std::mt19937 rng(42);
    Corpus corpus(rng);
    const double now = double(QDateTime::currentSecsSinceEpoch());
    std::uniform_real_distribution<double> age(0, 30 * 86400.0);
    auto entry = [&] {
        const QString text = corpus.text(rng);
        ClipboardEntry e;
        e.contentType = ClipboardContentType::text;
        e.textContent = text;
        e.dataHash = Hashing::sha256(text.toUtf8());
        e.sourceApp = QString::fromLatin1(kVoiceSourceApp);
        e.byteSize = text.toUtf8().size();
        e.createdAt = now - age(rng);
        e.isIndexed = true;
        return e;
    };

    // Inserts through ClipStore::insert, one write transaction (and WAL commit) each.
    const int timedInserts = std::min(total, 10'000);
    const auto insertStart = Stopwatch::now();
    for (int i = 0; i < timedInserts; ++i)
        store.insert(entry());
    const double insertSeconds = ms(Stopwatch::now() - insertStart) / 1000.0;
    std::printf("records: %d, average text length %d characters\n", total, int(corpus.text(rng).size()));
    std::printf("insert (ClipStore::insert, one transaction each): %.0f records/s over %d records\n",
        timedInserts / insertSeconds, timedInserts);

    // The rest in one write block, the same statement the store uses.
    const int rest = total - timedInserts;
    if (rest > 0) {
        std::vector<ClipboardEntry> entries;
        for (int i = 0; i < rest; ++i)
            entries.push_back(entry());
        const auto bulkStart = Stopwatch::now();
        insertInOneBlock(*manager.dbQueue(), entries);
        std::printf("insert (one write block of %d rows): %.0f records/s\n", rest, rest / (ms(Stopwatch::now() - bulkStart) / 1000.0));
    }
    manager.dbQueue()->write([](Database& db) { db.execute(QStringLiteral("PRAGMA optimize")); });

    // Two-word queries as typed: a word, then the start of another (the last is a prefix match).
    const auto runSearches = [&](const char* what, int from, int to, const std::function<QString(const QString&)>& typed) {
        std::uniform_int_distribution<int> rankOf(from, to);
        std::vector<QString> queries;
        for (int i = 0; i < 200; ++i)
            queries.push_back(corpus.words[size_t(rankOf(rng))] + QLatin1Char(' ') + typed(corpus.words[size_t(rankOf(rng))]));
        size_t hits = 0;
        const Figures f = measure(int(queries.size()), [&](int i) { hits += store.searchAudioTranscripts(queries[size_t(i)], 50, 0).size(); });
        std::printf("two-word prefix search, limit 50, %s: median %.2f ms, p99 %.2f ms (%.1f results on average)\n",
            what, f.median, f.p99, double(hits) / double(queries.size()));
    };
    const auto allButTwo = [](const QString& w) { return w.left(std::max(3, int(w.size()) - 2)); };
    const auto threeLetters = [](const QString& w) { return w.left(3); };
    runSearches("medium-frequency words, last one less two letters", 100, 3000, allButTwo);
    runSearches("medium-frequency words, three-letter prefix", 100, 3000, threeLetters);
    runSearches("the 20 most common words, two-letter prefix", 0, 20, [](const QString& w) { return w.left(2); });

    const Figures listing = measure(300, [&](int) { store.searchAudioTranscripts(QString(), 50, 0); });
    std::printf("empty-query listing, limit 50: median %.2f ms, p99 %.2f ms\n", listing.median, listing.p99);
    const Figures deepListing = measure(100, [&](int i) { store.fetchRecentAudioTranscripts(50, 1000 + i * 50); });
    std::printf("empty-query listing, limit 50, offset 1000-6000: median %.2f ms, p99 %.2f ms\n", deepListing.median, deepListing.p99);

    // A launch on a closed store reads its header, schema and bookkeeping before opening it.
    manager.close();
    const QString path = manager.databasePath();
    const Figures check = measure(5, [&](int) { (void)StoreFiles::findDamage(path); });
    const Figures launch = measure(5, [&](int) { DatabaseManager(folder).setup(); });
    std::printf("launch on the closed store (%.0f MB): damage check median %.1f ms, whole set-up median %.1f ms\n",
        double(QFileInfo(path).size()) / 1e6, check.median, launch.median);

    // After a kill, SQLite's quick check reads the store whole with its log; the first launch of a
    // version with new migrations runs SQLite's integrity check.
    StoreDamage::leaveCommittedLog(path, 1000);
    const Figures killed = measure(3, [&](int) { (void)StoreFiles::findDamage(path); });
    const auto killedStart = Stopwatch::now();
    DatabaseManager(folder).setup();
    const double killedLaunch = ms(Stopwatch::now() - killedStart);
    std::printf("launch after a kill, a log of 1000 committed notes beside the store: damage check median %.0f ms, "
                "whole set-up %.0f ms\n",
        killed.median, killedLaunch);
    DatabaseManager checked(folder);
    checked.setup();
    const Figures integrity = measure(3, [&](int) { checked.dbQueue()->read([](Database& db) { (void)StoreFiles::integrityCheck(db); }); });
    std::printf("SQLite's integrity check of the store (a launch with new migrations): median %.0f ms\n", integrity.median);
    return 0;
}
