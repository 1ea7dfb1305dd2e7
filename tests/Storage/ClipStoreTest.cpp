/*
 * Exercises ClipStore against a real database and media folder in a temporary directory: inserts
 * with and without side files, deletes, pins, text updates, date-range fetches, FTS query building
 * and ranked transcript search. Each test builds a StoreFixture, which sets the database up, then
 * the media manager, then the store over the manager's queue, the media manager and a manual clock
 * started at 1,750,000,000 seconds. Results are checked by reading the clips table directly
 * through the fixture's helpers, by listing the media folder, or by counting full-text matches.
 * The largest test stores four thousand rows and compares each page the store returns with an SQL
 * query that ranks every match.
 */
#include <gtest/gtest.h>

#include "ManualClock.h"
#include "StorageTestSupport.h"
#include "TranscriptEntry.h"
#include "Storage/ClipStore.h"
#include "Storage/DatabaseError.h"
#include "Storage/DatabaseManager.h"
#include "Storage/MediaFileError.h"
#include "Storage/MediaFileManager.h"
#include "Utilities/Hashing.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <functional>
#include <map>
#include <random>

namespace {

// Members initialise in declaration order, so tmp must stay above manager, whose initialiser reads
// tmp.path(); store is made in the constructor body only after setup() has built the schema.
struct StoreFixture {
    QTemporaryDir tmp;
    DatabaseManager manager { tmp.path() };
    std::unique_ptr<MediaFileManager> media;
    ManualClock clock { 1'750'000'000.0 };
    std::unique_ptr<ClipStore> store;

    // An empty mediaFolder means tmp/media; a caller passes another path to make the media folder
    // impossible to create.
    explicit StoreFixture(const QString& mediaFolder = {})
    {
        manager.setup();
        // The store keeps references to the queue, media manager and clock, so the fixture must
        // outlive every call on store.
        media = std::make_unique<MediaFileManager>(mediaFolder.isEmpty() ? tmp.path() + "/media" : mediaFolder);
        store = std::make_unique<ClipStore>(*manager.dbQueue(), *media, clock);
    }
    DatabaseQueue& db() { return *manager.dbQueue(); }
    // Always lists tmp/media, whatever folder the fixture was given; it returns an empty list
    // while nothing has been saved and the folder does not exist yet.
    QStringList mediaFiles() const { return QDir(tmp.path() + "/media").entryList(QDir::Files | QDir::NoDotAndDotDot | QDir::System); }
    // Reads the row with plain SQL instead of a store method, so checks do not depend on the
    // store's own fetch code; nullopt once the row is gone.
    std::optional<ClipRecord> row(qint64 id)
    {
        return db().read([&](Database& d) -> std::optional<ClipRecord> {
            if (auto r = d.fetchOne("SELECT * FROM clips WHERE id = ?", { id }))
                return ClipRecord::fromRow(*r);
            return std::nullopt;
        });
    }
};

// Defaults to kVoiceSourceApp, the source the transcript searches and recent fetches return.
ClipboardEntry transcript(const QString& text, double createdAt, const QString& source = kVoiceSourceApp)
{
    return transcriptEntry(text, createdAt, source);
}

// Starts from an "Editor" entry dated 1000, then replaces type, text and raw data; a nullopt text
// becomes an empty string in transcript() but is set back to nullopt here.
ClipboardEntry withData(ClipboardContentType type, std::optional<QString> text, std::optional<QByteArray> raw)
{
    ClipboardEntry e = transcript(text.value_or(QString()), 1000, "Editor");
    e.contentType = type;
    e.textContent = text;
    e.rawData = raw;
    return e;
}

// A side file is named by an upper-case hexadecimal UUID and a lower-case extension, which group 1
// captures.
const QRegularExpression mediaName("^[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.([a-z]+)$");

} // namespace

TEST(ClipStore, InsertKeepsContentOtherThanTextAsASideFile)
{
    // Twelve bytes: the eight-byte PNG signature and four dots; the explicit length keeps the
    // embedded zero-free control bytes exactly.
    const QByteArray png("\x89PNG\r\n\x1a\n....", 12);
    // One case per content type: text and file entries with text keep no side file, those without
    // text keep their raw data as .txt, images take an extension from their leading bytes (bin
    // when three bytes are too few to tell), and an entry without raw data saves nothing.
    const struct {
        const char* name;
        ClipboardEntry entry;
        const char* extension; // nullptr: no side file
    } cases[] = {
        { "text with text", withData(ClipboardContentType::text, "hi", QByteArray("raw")), nullptr },
        { "text without text", withData(ClipboardContentType::text, std::nullopt, QByteArray("raw")), "txt" },
        { "file with text", withData(ClipboardContentType::file, "/x", QByteArray("raw")), nullptr },
        { "file without text", withData(ClipboardContentType::file, std::nullopt, QByteArray("raw")), "txt" },
        { "png image", withData(ClipboardContentType::image, std::nullopt, png), "png" },
        { "other image", withData(ClipboardContentType::image, std::nullopt, QByteArray("II*\0data", 8)), "tiff" },
        { "three-byte image", withData(ClipboardContentType::image, std::nullopt, QByteArray("\x89PN", 3)), "bin" },
        { "image without data", withData(ClipboardContentType::image, std::nullopt, std::nullopt), nullptr },
        { "rtf", withData(ClipboardContentType::rtf, "plain", QByteArray("{\\rtf1}")), "rtf" },
        { "html", withData(ClipboardContentType::html, "plain", QByteArray("<b>x</b>")), "html" },
        { "pdf", withData(ClipboardContentType::pdf, std::nullopt, QByteArray("%PDF-1.4")), "pdf" },
        { "text without data", withData(ClipboardContentType::text, "only text", std::nullopt), nullptr },
    };
    // One fixture serves every case, so each case records the folder before its insert and expects
    // exactly one more file.
    StoreFixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ClipboardEntry entry = c.entry;
        // insert assigns its own row id, so an id carried in the entry must not reach the row.
        entry.id = 999; // ignored
        entry.fileURL = QUrl::fromLocalFile("/tmp/a b.txt");
        const QStringList before = f.mediaFiles();
        const qint64 id = f.store->insert(entry);
        EXPECT_NE(id, 999);
        const ClipRecord r = *f.row(id);

        EXPECT_EQ(r.contentType, toString(entry.contentType));
        EXPECT_EQ(r.textContent, entry.textContent);
        EXPECT_EQ(r.fileURL, "file:///tmp/a%20b.txt");
        // createdAt comes from the entry (1000), not from the fixture's clock.
        EXPECT_EQ(r.createdAt, 1000);
        EXPECT_FALSE(r.isPinned);
        EXPECT_FALSE(r.lastUsedAt);
        EXPECT_EQ(r.aiProcessed, 0);
        if (!c.extension) {
            EXPECT_FALSE(r.mediaFileName);
            EXPECT_EQ(f.mediaFiles(), before);
            continue;
        }
        ASSERT_TRUE(r.mediaFileName);
        const auto m = mediaName.match(*r.mediaFileName);
        ASSERT_TRUE(m.hasMatch()) << r.mediaFileName->toStdString();
        EXPECT_EQ(m.captured(1), c.extension);
        // The side file holds the raw data byte for byte.
        EXPECT_EQ(f.media->load(*r.mediaFileName), *entry.rawData);
        EXPECT_EQ(f.mediaFiles().size(), before.size() + 1);
    }
}

// Each case runs on a fresh fixture; the map runs them in the alphabetical order of their names.
TEST(ClipStore, Operations)
{
    const double t0 = 1'700'000'000;
    const std::map<std::string, std::function<void(StoreFixture&)>> cases {
        { "a failing row insert removes the side file again", [](StoreFixture& f) {
             f.db().write([](Database& db) {
                 // The trigger aborts every insert into clips, so the row fails after the side
                 // file was saved, and the store must delete that file again.
                 db.execute("CREATE TRIGGER refuse BEFORE INSERT ON clips BEGIN SELECT RAISE(ABORT, 'refused'); END");
             });
             EXPECT_THROW(f.store->insert(withData(ClipboardContentType::image, std::nullopt, QByteArray("data"))), DatabaseError);
             EXPECT_TRUE(f.mediaFiles().isEmpty());
         } },
        { "a failed side-file save writes no row", [](StoreFixture&) {
             QTemporaryDir tmp;
             // A plain file named "file" makes "file/media" impossible to create, so saving the
             // PDF throws; the case uses its own fixture and ignores the one passed in.
             QFile(tmp.path() + "/file").open(QIODevice::WriteOnly);
             StoreFixture blocked(tmp.path() + "/file/media");
             EXPECT_THROW(blocked.store->insert(withData(ClipboardContentType::pdf, std::nullopt, QByteArray("%PDF"))), MediaFileError);
             // A range from zero to 1e12 seconds would contain any row, so an empty result means
             // none was written.
             EXPECT_TRUE(blocked.store->fetchByDateRange(0, 1e12, 10).empty());
         } },
        { "delete removes the row, its index entry and its file", [](StoreFixture& f) {
             ClipboardEntry e = withData(ClipboardContentType::html, "needle", QByteArray("<i>needle</i>"));
             e.sourceApp = kVoiceSourceApp;
             const qint64 id = f.store->insert(e);
             ASSERT_EQ(f.mediaFiles().size(), 1);
             f.store->deleteById(id);
             EXPECT_FALSE(f.row(id));
             EXPECT_TRUE(f.mediaFiles().isEmpty());
             // Zero matches shows the delete also took the row's text out of the full-text index.
             EXPECT_EQ(ftsMatchCount(f.db(), "needle"), 0);
         } },
        { "delete of a row whose media name leads outside removes only the row", [](StoreFixture& f) {
             const qint64 id = f.store->insert(transcript("x", 1));
             f.db().write([&](Database& db) {
                 // The name points one folder up, at the database file itself; after the delete
                 // that file must still exist.
                 db.execute("UPDATE clips SET media_file_name = '../tamblix.db' WHERE id = ?", { id });
             });
             f.store->deleteById(id);
             EXPECT_FALSE(f.row(id));
             EXPECT_TRUE(QFile::exists(f.tmp.path() + "/tamblix.db"));
         } },
        { "delete of a row whose file is already gone", [](StoreFixture& f) {
             const qint64 id = f.store->insert(withData(ClipboardContentType::pdf, std::nullopt, QByteArray("%PDF")));
             // The side file is removed first; deleting the row must then still succeed without
             // throwing.
             f.media->deleteFile(*f.row(id)->mediaFileName);
             EXPECT_NO_THROW(f.store->deleteById(id));
             EXPECT_FALSE(f.row(id));
         } },
        { "missing ids change nothing and do not fail", [](StoreFixture& f) {
             const qint64 id = f.store->insert(transcript("x", 1));
             // An id one past the only row belongs to no row; none of these calls may throw, and
             // the existing row stays unpinned and unused.
             EXPECT_NO_THROW(f.store->deleteById(id + 1));
             EXPECT_NO_THROW(f.store->pinClip(id + 1));
             EXPECT_NO_THROW(f.store->unpinClip(id + 1));
             EXPECT_NO_THROW(f.store->touchLastUsed(id + 1));
             const ClipRecord r = *f.row(id);
             EXPECT_FALSE(r.isPinned);
             EXPECT_FALSE(r.lastUsedAt);
         } },
        { "row ids are never reused", [](StoreFixture& f) {
             const qint64 first = f.store->insert(transcript("x", 1));
             f.store->deleteById(first);
             // A new row after deleting the highest one still gets a larger id.
             EXPECT_GT(f.store->insert(transcript("x", 1)), first);
         } },
        { "containsHash", [](StoreFixture& f) {
             // The hash is SHA-256 of the text, so only the exact stored text is found.
             EXPECT_FALSE(f.store->containsHash(Hashing::sha256("note")));
             f.store->insert(transcript("note", 1));
             EXPECT_TRUE(f.store->containsHash(Hashing::sha256("note")));
             EXPECT_FALSE(f.store->containsHash(Hashing::sha256("other")));
         } },
        { "pin and unpin keep the text and the index entry", [](StoreFixture& f) {
             const qint64 id = f.store->insert(transcript("pinnable words", 1));
             f.store->pinClip(id);
             EXPECT_TRUE(f.row(id)->isPinned);
             EXPECT_EQ(f.row(id)->textContent, "pinnable words");
             EXPECT_EQ(ftsMatchCount(f.db(), "pinnable"), 1);
             f.store->unpinClip(id);
             EXPECT_FALSE(f.row(id)->isPinned);
             EXPECT_EQ(ftsMatchCount(f.db(), "pinnable"), 1);
             EXPECT_NO_THROW(checkFtsIntegrity(f.db()));
         } },
        { "updateText replaces the text, hash and size in place and the index follows", [](StoreFixture& f) {
             const qint64 other = f.store->insert(transcript("raw words stay elsewhere", 1));
             const qint64 id = f.store->insert(transcript("um so the raw words", 2));
             // 17 is the length of "The cleaned note."; the call returns true because the row
             // exists.
             EXPECT_TRUE(f.store->updateText(id, "The cleaned note.", Hashing::sha256("The cleaned note."), 17));
             const ClipRecord r = *f.row(id);
             EXPECT_EQ(r.textContent, "The cleaned note.");
             EXPECT_EQ(r.dataHash, Hashing::sha256("The cleaned note."));
             EXPECT_EQ(r.byteSize, 17);
             EXPECT_EQ(r.createdAt, 2);
             EXPECT_EQ(ftsMatchCount(f.db(), "cleaned"), 1);
             // The old words leave the index and "raw" now matches only the other row, so the
             // index entry was replaced, not added to.
             EXPECT_EQ(ftsMatchCount(f.db(), "um"), 0);
             EXPECT_EQ(ftsMatchCount(f.db(), "raw"), 1); // the other row only
             EXPECT_EQ(f.row(other)->textContent, "raw words stay elsewhere");
             EXPECT_EQ(f.store->fetchRecentAudioTranscripts(10, 0).size(), 2u);
             // With false as the last argument the row afterwards matches neither its old nor its
             // new text.
             f.store->updateText(id, "hidden now", Hashing::sha256("hidden now"), 10, false);
             EXPECT_EQ(ftsMatchCount(f.db(), "cleaned OR hidden"), 0);
             // No row with this id: updateText returns false instead of throwing.
             EXPECT_FALSE(f.store->updateText(id + 100, "nothing", "h", 7)) << "no such row";
             EXPECT_NO_THROW(checkFtsIntegrity(f.db()));
         } },
        { "touchLastUsed stores the clock's time", [](StoreFixture& f) {
             const qint64 id = f.store->insert(transcript("x", 1));
             f.clock.advance(12.5);
             f.store->touchLastUsed(id);
             // The clock's start plus 12.5 seconds: 1,750,000,000 + 12.5.
             EXPECT_EQ(f.row(id)->lastUsedAt, 1'750'000'012.5);
         } },
        { "fetchByDateRange: bounds included, pinned first, every source, limited", [t0](StoreFixture& f) {
             // "before" is pinned but dated a second before the range, so pinning must not pull it
             // in.
             const qint64 before = f.store->insert(transcript("before", t0 - 1));
             const qint64 start = f.store->insert(transcript("start", t0));
             const qint64 middle = f.store->insert(transcript("middle", t0 + 5, "Other App"));
             const qint64 end = f.store->insert(transcript("end", t0 + 10));
             f.store->insert(transcript("after", t0 + 11));
             f.store->pinClip(start);
             f.store->pinClip(before);
             std::vector<qint64> ids;
             for (const auto& r : f.store->fetchByDateRange(t0, t0 + 10, 50))
                 ids.push_back(*r.id);
             // Both bounds are inclusive; the pinned "start" leads, then newest first ("end" at
             // t0+10, then "middle" at t0+5), and "middle" from another source is included.
             EXPECT_EQ(ids, (std::vector<qint64> { start, end, middle }));
             EXPECT_EQ(f.store->fetchByDateRange(t0, t0 + 10, 2).size(), 2u);
         } },
        { "a row that breaks the record mapping makes the fetch throw", [](StoreFixture& f) {
             const qint64 id = f.store->insert(transcript("x", 1));
             // A text value in the time column cannot map to a record, so the fetch throws
             // DatabaseError rather than skipping the row.
             f.db().write([&](Database& db) { db.execute("UPDATE clips SET created_at = 'soon' WHERE id = ?", { id }); });
             EXPECT_THROW(f.store->fetchRecentAudioTranscripts(10, 0), DatabaseError);
         } },
    };
    for (const auto& [name, run] : cases) {
        SCOPED_TRACE(name);
        StoreFixture f;
        run(f);
    }
}

// Each space-separated piece is wrapped in double quotes with inner quotes doubled and the last
// piece gets a prefix star; blank input gives no expression. Tabs and newlines stay inside a piece
// and a NUL becomes a space. A hundred "w" pieces keep 64 (63 plain and the starred last), 1,500
// letters keep 1,000, and 999 letters followed by an emoji of two UTF-16 units keep only the
// letters, since the emoji would end at unit 1,001.
TEST(ClipStore, MakeFTSQueryQuotesEveryPiece)
{
    const struct {
        QString query;
        std::optional<QString> expression;
    } cases[] = {
        { "hello wor", R"("hello" "wor"*)" },
        { "  hello   ", R"("hello"*)" },
        { "   ", std::nullopt },
        { "", std::nullopt },
        { R"(say "hi")", R"("say" """hi"""*)" },
        { "a\tb\nc", "\"a\tb\nc\"*" }, // only the space separates pieces
        { "AND OR", R"("AND" "OR"*)" },
        { QString("a") + QChar(0) + "b", R"("a b"*)" },
        // Only the first 64 words and 1,000 characters are searched.
        { QString("w ").repeated(100), QString(R"("w" )").repeated(63) + R"("w"*)" },
        { QString(1500, 'x'), '"' + QString(1000, 'x') + R"("*)" },
        { QString(999, 'x') + QString::fromUtf8("\U0001F600"), '"' + QString(999, 'x') + R"("*)" }, // no half emoji
    };
    for (const auto& c : cases)
        EXPECT_EQ(ClipStore::makeFTSQuery(c.query), c.expression) << c.query.left(80).toStdString();
}

TEST(ClipStore, SearchAudioTranscripts)
{
    StoreFixture f;
    // Wall-clock time, not the manual clock, because ranking ages rows against the database's own
    // current time.
    const double now = double(QDateTime::currentSecsSinceEpoch());
    const double day = 86400;
    std::map<qint64, std::string> label;
    // Maps each new row id to a name so results can be compared as label lists.
    const auto add = [&](const char* name, ClipboardEntry e) { label[f.store->insert(e)] = name; };

    add("fresh", transcript("hello world, fresh", now - 10));
    add("hourOld", transcript("hello world hello world hello world", now - 3610));
    add("there", transcript("hello there", now - 20));
    add("quoted", transcript(R"(she said "quoted" words)", now - 30));
    add("syntax", transcript("AND OR NOT (x) col:y * -minus stuff", now - 40));
    // Another source, so no search returns it even though it is the newest row.
    add("other", transcript("hello world", now - 5, "Other App"));
    ClipboardEntry unindexed = transcript("hello world unindexed", now - 6);
    // Listed when the query is empty but never matched by text.
    unindexed.isIndexed = false;
    add("unindexed", unindexed);
    add("oldPinned", transcript("hello wormhole", now - 30 * day));
    add("legacy10", transcript("legacy entry", now - 10 * day));
    add("legacy20", transcript("legacy entry", now - 20 * day));
    add("legacy30", transcript("legacy entry", now - 30 * day));
    for (const auto& [id, name] : label)
        if (name == "oldPinned")
            f.store->pinClip(id);

    using Labels = std::vector<std::string>;
    // Every voice row, pinned first, then newest first; the empty query with limit 3 and offset 2
    // skips the first two and yields fresh, there and quoted.
    const Labels newest { "oldPinned", "unindexed", "fresh", "there", "quoted", "syntax", "hourOld", "legacy10", "legacy20", "legacy30" };
    const struct {
        QString query;
        int limit;
        int offset;
        Labels expected;
    } cases[] = {
        { "", 50, 0, newest },
        { "   ", 50, 0, newest },
        { "", 3, 2, { "fresh", "there", "quoted" } },
        // Every word must occur, the last as a prefix; the pinned match first however old.
        { "hello wor", 50, 0, { "oldPinned", "fresh", "hourOld" } },
        // Seconds apart, relevance decides (the shorter text scores better).
        { "hello", 50, 0, { "oldPinned", "there", "fresh", "hourOld" } },
        { "hello", 2, 1, { "there", "fresh" } },
        { "hello", 50, 10, {} },
        // The older row scores better on relevance but an hour of age outweighs it.
        { "world", 50, 0, { "fresh", "hourOld" } },
        // Matches older than about 8.6 days all score zero: newest first.
        { "legacy", 50, 0, { "legacy10", "legacy20", "legacy30" } },
        // Operators, quotes and punctuation are searched as text.
        { R"("quoted")", 50, 0, { "quoted" } },
        { R"(said "quo)", 50, 0, { "quoted" } },
        { R"(")", 50, 0, {} },
        { "AND OR NOT", 50, 0, { "syntax" } },
        { "(x) col:y", 50, 0, { "syntax" } },
        { "*", 50, 0, {} },
        { "-minus", 50, 0, { "syntax" } },
        { "NEAR(hello", 50, 0, {} },
        { "hello\tthere", 50, 0, { "there" } },
        { QString("hello") + QChar(0) + "there", 50, 0, { "there" } },
        { QString("\x01\x02"), 50, 0, {} },
        // A word past the 64th does not narrow the search.
        { QString("hello ").repeated(64) + "absent", 50, 0, { "oldPinned", "there", "fresh", "hourOld" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query.toStdString());
        Labels got;
        std::vector<ClipRecord> found;
        // Quotes, operators and control bytes in a query must never reach the full-text engine as
        // syntax, so no case may throw.
        ASSERT_NO_THROW(found = f.store->searchAudioTranscripts(c.query, c.limit, c.offset));
        for (const auto& r : found) {
            EXPECT_TRUE(r.isAudioTranscript());
            got.push_back(label[*r.id]);
        }
        EXPECT_EQ(got, c.expected);
    }
}

// Searches with many matches rank only the rows that can reach the page; the pages must be the
// ones ranking every match gives, with rows stored in time order or not, pins, other sources and
// zero scores.
TEST(ClipStore, LargeSearchesPageLikeRankingEveryMatch)
{
    const double now = double(QDateTime::currentSecsSinceEpoch());
    // A fixed seed makes the same rows on every run.
    std::mt19937 rng(7);
    // Words in about half the rows, one to four times, among fillers: relevance varies.
    const std::vector<std::pair<QString, double>> vocabulary { { "alpha", 0.45 }, { "beta", 0.6 }, { "gamma", 0.65 } };
    std::uniform_real_distribution<double> unit(0, 1);
    struct Row {
        QString text;
        double createdAt;
        bool pinned;
        QString source;
    };
    std::vector<Row> rows;
    for (int i = 0; i < 4000; ++i) {
        QStringList words;
        // Two to thirty-one fillers, so text length, and with it relevance, varies.
        for (int n = 2 + int(unit(rng) * 30); n > 0; --n)
            words << "filler";
        for (const auto& [word, share] : vocabulary)
            for (int n = unit(rng) < share ? 1 + int(unit(rng) * 4) : 0; n > 0; --n)
                words.insert(int(unit(rng) * words.size()), word);
        // Ages from weeks ahead (a clock set back: such rows rank as new) to minutes, hours and
        // weeks; "relic" only in rows past the zero-weight age, and a few new ones.
        const double band = unit(rng);
        // 3% of rows dated 9 to 29 days ahead, 3% up to an hour ahead, 44% up to two hours old,
        // 10% up to three days old, and 40% 9 to 29 days old.
        const double age = band < 0.03 ? -86400 * (9 + 20 * unit(rng))
            : band < 0.06             ? -3600 * unit(rng)
            : band < 0.5              ? 7200 * unit(rng)
            : band < 0.6              ? 86400 * 3 * unit(rng)
                                      : 86400 * (9 + 20 * unit(rng));
        // Rows older than nine days, and every 500th row, get "relic", so that query is made
        // mostly of rows whose time factor is zero.
        if (age > 86400 * 9 || i % 500 == 0)
            words << "relic";
        // About 1% are pinned and 10% come from another source.
        rows.push_back({ words.join(' '), now - age, unit(rng) < 0.01, unit(rng) < 0.1 ? "Other App" : kVoiceSourceApp });
        // Copies of a row tie on pin, score and age: only the row id tells them apart.
        if (i % 8 == 0)
            for (int n = 1 + int(unit(rng) * 3); n > 0; --n)
                rows.push_back(rows.back());
    }
    // Rows in time order, pins only among the newest; then the same rows at random ages.
    std::vector<Row> inOrder = rows;
    std::sort(inOrder.begin(), inOrder.end(), [](const Row& a, const Row& b) { return a.createdAt < b.createdAt; });
    for (size_t i = 0; i < inOrder.size(); ++i)
        inOrder[i].pinned = inOrder[i].pinned && i > inOrder.size() - 100;
    for (const auto& [order, stored] : { std::pair { "time order", &inOrder }, { "random order", &rows } }) {
        StoreFixture f;
        // Rows go in with plain SQL in one write, bypassing insert, so ids follow the vector's
        // order.
        f.db().write([&](Database& db) {
            for (const Row& r : *stored)
                db.execute("INSERT INTO clips (content_type, text_content, data_hash, source_app, byte_size, created_at, "
                           "is_pinned, is_indexed) VALUES ('text', ?, ?, ?, ?, ?, ?, 1)",
                    { r.text, Hashing::sha256(r.text.toUtf8()), r.source, r.text.size(), r.createdAt, r.pinned });
        });
        // The reference ranks every match: pinned first, then the full-text rank (lower is better)
        // times exp(-0.001 × age in seconds), with rows dated ahead counted as age zero, then
        // newest, then id. At one hour the factor is exp(-3.6) ≈ 0.027; past about 743,000 seconds
        // (about 8.6 days) it rounds to zero.
        const auto rankedEveryMatch = [&](const QString& query, int limit, int offset) {
            return f.db().read([&](Database& db) {
                std::vector<qint64> ids;
                for (const auto& row : db.fetchAll(
                         "SELECT clips.id FROM clips JOIN clips_fts ON clips.id = clips_fts.rowid "
                         "WHERE clips_fts MATCH ? AND clips.source_app = ? ORDER BY clips.is_pinned DESC, "
                         "rank * exp(-0.001 * max(0, unixepoch() - clips.created_at)) ASC, clips.created_at DESC, clips.id "
                         "LIMIT ? OFFSET ?",
                         { *ClipStore::makeFTSQuery(query), kVoiceSourceApp, limit, offset }))
                    ids.push_back(row.value<qint64>(0));
                return ids;
            });
        };
        // Above and below the number of matches from which the ranking is cut short.
        for (const auto& [query, many] : { std::pair { "alpha", true }, { "al", true }, { "beta gam", true }, { "relic", true }, { "gamma beta alpha", false } }) {
            // Checks which queries reach minimumRankSample matches, so both the shortened and the
            // full ranking are compared.
            ASSERT_EQ(ftsMatchCount(f.db(), *ClipStore::makeFTSQuery(query)) >= ClipStore::minimumRankSample, many) << query;
            for (const auto& [limit, offset] : { std::pair { 20, 0 }, { 20, 20 }, { 20, 300 }, { 50, 900 }, { 20, 5000 } }) {
                SCOPED_TRACE(QStringLiteral("%1, %2, limit %3 offset %4").arg(order, query).arg(limit).arg(offset).toStdString());
                // The store and the reference each read unixepoch(): a second passing between them
                // ages every row but the ones dated ahead, and near ties change places. Only pages
                // read within one second are compared.
                std::vector<qint64> got, expected;
                // At most five tries; when the second changes on every try, the last pair is
                // compared anyway.
                for (int attempt = 0; attempt < 5; ++attempt) {
                    const qint64 second = QDateTime::currentSecsSinceEpoch();
                    got.clear();
                    for (const auto& r : f.store->searchAudioTranscripts(query, limit, offset))
                        got.push_back(*r.id);
                    expected = rankedEveryMatch(query, limit, offset);
                    if (QDateTime::currentSecsSinceEpoch() == second)
                        break;
                }
                EXPECT_EQ(got, expected);
            }
        }
    }
}
