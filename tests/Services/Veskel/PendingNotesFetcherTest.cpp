/*
 * Tests the pending notes fetcher with a fake backend. The backend holds each fetch completion
 * until the test answers it and completes deletes at once with a settable error. Notes are saved
 * as clips in a real database in a temporary directory, and a callback records every notification.
 * answer() completes the oldest fetch and waits until the fetcher is no longer checking, so the
 * assertions after it see the stored rows, deletions and notifications.
 */
#include <gtest/gtest.h>

#include "ManualClock.h"
#include "TestWait.h"
#include "Services/Veskel/PendingNotesFetcher.h"
#include "Storage/ClipStore.h"
#include "Storage/Database.h"
#include "Storage/DatabaseManager.h"
#include "Storage/DatabaseQueue.h"
#include "Storage/MediaFileManager.h"
#include "Utilities/Hashing.h"

#include <QCoreApplication>
#include <QTemporaryDir>

namespace {

struct FakeBackend : PendingNotesFetcher::Backend {
    // Outstanding fetch completions, oldest first; nothing happens until answer() calls one.
    std::vector<std::function<void(Result<std::vector<PendingNote>, QString>)>> fetches;
    std::vector<QString> deleted;
    std::optional<QString> deleteError;

    void fetchPendingNotes(std::function<void(Result<std::vector<PendingNote>, QString>)> done) override
    {
        fetches.push_back(std::move(done));
    }
    void deletePendingNote(const QString& id, std::function<void(std::optional<QString>)> done) override
    {
        deleted.push_back(id);
        // Deletes complete synchronously, with deleteError as the failure text, or nullopt for
        // success.
        done(deleteError);
    }
};

struct Notification {
    QString title, body, hash;
};

class PendingNotesFetcherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        manager = std::make_unique<DatabaseManager>(dir.path());
        manager->setup();
        media = std::make_unique<MediaFileManager>(dir.path() + "/media");
        store = std::make_unique<ClipStore>(*manager->dbQueue(), *media);
        backend = std::make_shared<FakeBackend>();
        fetcher = std::make_unique<PendingNotesFetcher>(
            backend, [this](const QString& t, const QString& b, const QString& h) { notified.push_back({ t, b, h }); },
            [this] { return signedIn; }, clock);
        fetcher->setClipStore(store.get());
    }

    qint64 rowCount()
    {
        // Counts clip rows directly in the database, apart from the store's own queries.
        return manager->dbQueue()->read([](Database& db) { return db.fetchOne("SELECT count(*) FROM clips")->value<qint64>(0); });
    }

    // Answers the oldest outstanding fetch and waits until the check is over.
    void answer(std::vector<PendingNote> notes)
    {
        ASSERT_FALSE(backend->fetches.empty());
        auto done = backend->fetches.front();
        // Removed before it runs, so the list holds only the fetches still outstanding.
        backend->fetches.erase(backend->fetches.begin());
        done(Result<std::vector<PendingNote>, QString>::success(std::move(notes)));
        ASSERT_TRUE(TestWait::until([this] { return !fetcher->isChecking(); }));
    }

    QTemporaryDir dir;
    ManualClock clock;
    std::unique_ptr<DatabaseManager> manager;
    std::unique_ptr<MediaFileManager> media;
    std::unique_ptr<ClipStore> store;
    std::shared_ptr<FakeBackend> backend;
    std::unique_ptr<PendingNotesFetcher> fetcher;
    std::vector<Notification> notified;
    bool signedIn = true;
};

} // namespace

TEST_F(PendingNotesFetcherTest, StoresNotifiesAndAcknowledgesEachNoteOnceAndKeepsFailedSaves)
{
    manager->dbQueue()->write([](Database& db) {
        // The trigger aborts any insert whose text contains FAIL, so only the second note fails to
        // save.
        db.execute("CREATE TRIGGER fail_marked BEFORE INSERT ON clips WHEN NEW.text_content LIKE '%FAIL%' "
                   "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
    });
    // 139 plain characters followed by a multi-code-point emoji, so a 140-character cut must keep
    // the emoji whole.
    const QString longNotes = QString(139, 'a') + QStringLiteral("👍🏽 tail");
    fetcher->checkNow();
    answer({ { "n1", {}, {}, {}, longNotes }, { "n2", {}, {}, {}, "FAIL me" }, { "n3", "job", 61.0, "2026", "## Third\n\n- **Decided** to *ship*" } });

    // Two rows, because the trigger aborted the second note's insert.
    EXPECT_EQ(rowCount(), 2);
    EXPECT_EQ(backend->deleted, (std::vector<QString> { "n1", "n3" })) << "the unsaved note stays on the service";
    ASSERT_EQ(notified.size(), 2u);
    EXPECT_EQ(notified[0].title, "Meeting notes ready");
    EXPECT_EQ(notified[0].body, QString(139, 'a') + QStringLiteral("👍🏽")) << "140 characters, emoji kept whole";
    // The notification's hash is the SHA-256 of the full clip text, heading included, and the same
    // hash is what the store holds.
    EXPECT_EQ(notified[0].hash, Hashing::sha256(("# Meeting Notes\n\n" + longNotes).toUtf8()));
    EXPECT_TRUE(store->containsHash(notified[1].hash));
    EXPECT_EQ(notified[1].body, QStringLiteral("Third\n\u2022 Decided to ship")) << "notifications show no Markdown";
    const auto rows = store->searchAudioTranscripts("", 10, 0);
    ASSERT_EQ(rows.size(), 2u);
    for (const auto& r : rows) {
        EXPECT_TRUE(r.isAudioTranscript());
        EXPECT_TRUE(r.textContent->startsWith("# Meeting Notes\n\n"));
        // byteSize equals the UTF-8 length of the stored text.
        EXPECT_EQ(r.byteSize, r.textContent->toUtf8().size());
    }

    // A later check: the stored note is only acknowledged, the failed one is tried again.
    manager->dbQueue()->write([](Database& db) { db.execute("DROP TRIGGER fail_marked"); });
    backend->deleted.clear();
    notified.clear();
    fetcher->checkNow();
    // n1 is already stored, so it is only acknowledged; n2 now saves, which makes three rows and
    // the single notification.
    answer({ { "n1", {}, {}, {}, longNotes }, { "n2", {}, {}, {}, "FAIL me" } });
    EXPECT_EQ(rowCount(), 3);
    EXPECT_EQ(backend->deleted, (std::vector<QString> { "n1", "n2" }));
    ASSERT_EQ(notified.size(), 1u);
    EXPECT_EQ(notified[0].body, "FAIL me");
}

TEST_F(PendingNotesFetcherTest, GuardsSignedOutNoStoreAndOneCheckAtATime)
{
    // While signed out, no fetch is started.
    signedIn = false;
    fetcher->checkNow();
    EXPECT_TRUE(backend->fetches.empty());

    signedIn = true;
    // Without a clip store, the check is skipped as well.
    fetcher->setClipStore(nullptr);
    fetcher->checkNow();
    EXPECT_TRUE(backend->fetches.empty());

    fetcher->setClipStore(store.get());
    fetcher->checkNow();
    fetcher->checkNow();
    EXPECT_EQ(backend->fetches.size(), 1u) << "a second check while one runs does nothing";
    answer({});
    EXPECT_EQ(rowCount(), 0);
    // A new check starts once the first has been answered; the size is still 1 because answer()
    // removed the earlier completion.
    fetcher->checkNow();
    EXPECT_EQ(backend->fetches.size(), 1u);
}

TEST_F(PendingNotesFetcherTest, CheckSoonChecksNowAndAfterEachDelaySkippingBusyOnes)
{
    // One check now, then checks 2, 30 and 120 seconds after this call; a delay that comes up
    // while a check is running is skipped.
    fetcher->checkSoon({ 2, 30, 120 });
    EXPECT_EQ(backend->fetches.size(), 1u);
    clock.advance(2); // the first check still runs: skipped
    EXPECT_EQ(backend->fetches.size(), 1u);
    answer({});
    // The clock is now at 30, so the second scheduled check starts.
    clock.advance(28);
    EXPECT_EQ(backend->fetches.size(), 1u);
    answer({});
    // At 120, the last scheduled check starts.
    clock.advance(90);
    EXPECT_EQ(backend->fetches.size(), 1u);
    answer({});
    // No delays remain, so nothing more is fetched.
    clock.advance(1000);
    EXPECT_TRUE(backend->fetches.empty());
}

TEST_F(PendingNotesFetcherTest, SignedOutDuringTheCheckStoresButDoesNotAcknowledge)
{
    fetcher->checkNow();
    // The sign-in is lost while the fetch is out: the note is still stored but is not deleted from
    // the service.
    signedIn = false;
    answer({ { "n1", {}, {}, {}, "Notes" } });
    EXPECT_EQ(rowCount(), 1);
    EXPECT_TRUE(backend->deleted.empty());
}

TEST(PendingNotesText, ClipTextAndPrefix)
{
    EXPECT_EQ(PendingNotesFetcher::clipText("x"), "# Meeting Notes\n\nx");
    // 17 is the length of the heading prefix alone.
    EXPECT_EQ(PendingNotesFetcher::clipText("").size(), 17);
    EXPECT_EQ(PendingNotesFetcher::prefixCharacters("short", 140), "short");
    // A letter with a combining accent counts as one character, so both of its code points are
    // kept.
    EXPECT_EQ(PendingNotesFetcher::prefixCharacters(QStringLiteral("e\u0301x"), 1), QStringLiteral("e\u0301"));
}
