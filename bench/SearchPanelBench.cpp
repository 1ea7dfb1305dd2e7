// History panel figures, offscreen, over 100,000 stored transcripts of about 500 characters:
// - from the debounce firing to the first 20 cards painted (median and p99 over typed two-word
//   queries and the empty query; the window is made wide enough that all 20 cards are painted);
//   rows are stored at random ages, and once more oldest first for the store's own figures;
// - the longest GUI-thread turn while the preview fills with a 1,000,000-unit transcript in
//   100-unit lines, and with a single 200,000-unit line.
// Usage: bench_SearchPanelBench [record count]
#include "ManualClock.h"
#include "TranscriptEntry.h"

#include "Storage/ClipStore.h"
#include "Storage/DatabaseManager.h"
#include "Storage/MediaFileManager.h"
#include "UI/SearchPanel/SearchPanelController.h"
#include "UI/SearchPanel/TranscriptCardList.h"
#include "UI/SearchPanel/TranscriptPreview.h"

#include "BenchSupport.h"

#include <QApplication>
#include <QDateTime>
#include <QLineEdit>
#include <QTemporaryDir>
#include <QTextBrowser>

#include <cstdio>

using namespace BenchSupport;

namespace {

// Notes each paint of the row.
class PaintWatch final : public QObject {
public:
    bool painted = false;
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Paint)
            painted = true;
        return false;
    }
};

// One debounced search: the query typed, the debounce fired, the first page applied and the row
// painted. Returns the milliseconds from the debounce firing to the end of the turn that painted.
double searchToPaint(SearchPanelController& panel, ManualClock& clock, const QString& query, size_t& cards)
{
    panel.searchField()->setText(query);
    panel.scheduleSearch(query);
    static PaintWatch watch;
    panel.collectionView()->viewport()->installEventFilter(&watch);
    bool applied = false;
    const auto connection = QObject::connect(panel.model(), &QAbstractItemModel::modelReset, [&] {
        applied = true;
        watch.painted = false;
    });
    const auto start = Stopwatch::now();
    clock.advance(SearchPanelController::searchDebounceSeconds);
    while (!applied || !watch.painted)
        QCoreApplication::processEvents(applied ? QEventLoop::AllEvents : QEventLoop::WaitForMoreEvents);
    const double elapsed = ms(Stopwatch::now() - start);
    QObject::disconnect(connection);
    cards = size_t(panel.displayedCount());
    return elapsed;
}

struct TurnFigures {
    double longest = 0;
    double total = 0;
    int turns = 0;
};

// Opens the preview of the text and runs the event loop one pass at a time until the text is in and
// the view has settled; every pass is one GUI-thread turn.
TurnFigures fillPreview(SearchPanelController& panel, const QString& text)
{
    ClipRecord record;
    record.id = 1;
    record.textContent = text;
    record.sourceApp = QString::fromLatin1(kVoiceSourceApp);
    TurnFigures f;
    auto turn = [&](const std::function<void()>& fn) {
        const auto start = Stopwatch::now();
        fn();
        const double d = ms(Stopwatch::now() - start);
        f.longest = std::max(f.longest, d);
        f.total += d;
        ++f.turns;
    };
    turn([&] { panel.showTranscriptPreview(record, std::nullopt); });
    QTextDocument* document = panel.transcriptPreview()->textView()->document();
    while (document->characterCount() - 1 < text.size())
        turn([] { QCoreApplication::processEvents(); });
    for (int i = 0; i < 50; ++i) // layout and painting that follow the last slice
        turn([] { QCoreApplication::processEvents(); });
    panel.transcriptPreview()->close();
    QCoreApplication::processEvents();
    return f;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int total = argc > 1 ? std::max(1000, atoi(argv[1])) : 100'000;

    QTemporaryDir tmp;
    DatabaseManager manager(tmp.path());
    manager.setup();
    MediaFileManager media(tmp.path() + "/media");
    ClipStore store(*manager.dbQueue(), media);
    std::mt19937 rng(42);
    Corpus corpus(rng);
    const double now = double(QDateTime::currentSecsSinceEpoch());
    std::uniform_real_distribution<double> age(0, 30 * 86400.0);
    std::vector<ClipboardEntry> entries;
    for (int i = 0; i < total; ++i)
        entries.push_back(transcriptEntry(corpus.text(rng), now - age(rng)));
    insertInOneBlock(*manager.dbQueue(), entries);
    manager.dbQueue()->write([](Database& db) { db.execute(QStringLiteral("PRAGMA optimize")); });
    // The same rows stored oldest first, as the program stores them.
    QTemporaryDir inOrderTmp;
    DatabaseManager inOrderManager(inOrderTmp.path());
    inOrderManager.setup();
    MediaFileManager inOrderMedia(inOrderTmp.path() + "/media");
    ClipStore inOrderStore(*inOrderManager.dbQueue(), inOrderMedia);
    std::sort(entries.begin(), entries.end(), [](const ClipboardEntry& a, const ClipboardEntry& b) { return a.createdAt < b.createdAt; });
    insertInOneBlock(*inOrderManager.dbQueue(), entries);
    inOrderManager.dbQueue()->write([](Database& db) { db.execute(QStringLiteral("PRAGMA optimize")); });
    entries.clear();
    std::printf("records: %d of about 500 characters\n", total);

    ManualClock clock(now);
    SearchPanelController panel(clock);
    panel.setClipStore(&store);
    panel.setup();
    panel.toggle();
    // Twenty cards side by side in the visible row, so that each search paints all of them.
    panel.window()->resize(20 * (TranscriptCardView::width + TranscriptCardDelegate::gap) + 40, 310);
    QCoreApplication::processEvents();

    std::uniform_int_distribution<int> rankOf(100, 3000);
    std::vector<QString> queries;
    for (int i = 0; i < 200; ++i) {
        const QString last = corpus.words[size_t(rankOf(rng))];
        queries.push_back(corpus.words[size_t(rankOf(rng))] + QLatin1Char(' ') + last.left(std::max(3, int(last.size()) - 2)));
    }
    size_t cards = 0;
    size_t cardSum = 0;
    for (int i = 0; i < 10; ++i) // warm-up: caches, fonts, symbols
        searchToPaint(panel, clock, corpus.words[size_t(100 + i)], cards);
    const Figures typed = measure(200, [&](int i) {
        searchToPaint(panel, clock, queries[size_t(i)], cards);
        cardSum += cards;
    });
    std::printf("debounce fired -> first cards painted, two-word prefix queries: median %.2f ms, p99 %.2f ms "
                "(%.1f cards on average; target median <= 25 ms, p99 <= 50 ms)\n",
        typed.median, typed.p99, double(cardSum) / 200.0);
    const Figures typedStore = measure(200, [&](int i) { store.searchAudioTranscripts(queries[size_t(i)], 50, 0); });
    std::printf("  of which the store's first page alone (same queries): median %.2f ms, p99 %.2f ms\n",
        typedStore.median, typedStore.p99);
    cardSum = 0;
    const QString common = corpus.words[0];
    const Figures frequent = measure(100, [&](int i) {
        searchToPaint(panel, clock, i % 2 ? common : common.left(2), cards);
        cardSum += cards;
    });
    std::printf("debounce fired -> first cards painted, the most common word (20 cards): median %.2f ms, p99 %.2f ms "
                "(%.1f cards on average)\n",
        frequent.median, frequent.p99, double(cardSum) / 100.0);
    const Figures frequentStore = measure(100, [&](int i) { store.searchAudioTranscripts(i % 2 ? common : common.left(2), 50, 0); });
    std::printf("  of which the store's first page alone: median %.2f ms, p99 %.2f ms\n", frequentStore.median,
        frequentStore.p99);
    const Figures typedInOrder = measure(200, [&](int i) { inOrderStore.searchAudioTranscripts(queries[size_t(i)], 20, 0); });
    const Figures frequentInOrder
        = measure(100, [&](int i) { inOrderStore.searchAudioTranscripts(i % 2 ? common : common.left(2), 20, 0); });
    std::printf("the store's first page, rows stored oldest first: two-word prefix queries median %.2f ms, p99 %.2f ms; "
                "the most common word median %.2f ms, p99 %.2f ms\n",
        typedInOrder.median, typedInOrder.p99, frequentInOrder.median, frequentInOrder.p99);
    const Figures empty = measure(100, [&](int i) { searchToPaint(panel, clock, i % 2 ? QStringLiteral(" ") : QString(), cards); });
    std::printf("debounce fired -> first 20 cards painted, blank query (newest first): median %.2f ms, p99 %.2f ms\n",
        empty.median, empty.p99);

    QString lines;
    lines.reserve(1'000'000);
    while (lines.size() < 1'000'000)
        lines += corpus.text(rng).left(99).leftJustified(99, QLatin1Char(' ')) + QLatin1Char('\n');
    lines.truncate(1'000'000);
    const TurnFigures manyLines = fillPreview(panel, lines);
    std::printf("preview of 1,000,000 units in 100-unit lines: longest GUI turn %.2f ms over %d turns, %.0f ms in all "
                "(target: no turn over 16 ms)\n",
        manyLines.longest, manyLines.turns, manyLines.total);
    const QString oneLine = QString(corpus.text(rng).repeated(500)).left(200'000);
    const TurnFigures single = fillPreview(panel, oneLine);
    std::printf("preview of one 200,000-unit line: longest GUI turn %.2f ms over %d turns, %.0f ms in all\n",
        single.longest, single.turns, single.total);
    return 0;
}
