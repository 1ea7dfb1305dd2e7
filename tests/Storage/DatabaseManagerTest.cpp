#include <gtest/gtest.h>

#include "StorageTestSupport.h"
#include "StoreDamage.h"
#include "TranscriptEntry.h"
#include "Storage/ClipStore.h"
#include "Storage/DatabaseError.h"
#include "Storage/DatabaseManager.h"
#include "Storage/MediaFileManager.h"
#include "Storage/MigrationRunner.h"
#include "Storage/StoreFiles.h"
#include "Utilities/BuildVariant.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <atomic>
#include <functional>

#include <sqlite3.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const QStringList allMigrations { "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8" };

const char* const expectedSchema = R"(index clips_on_data_hash on clips (data_hash)
index idx_chat_messages_conv on chat_messages (conversation_id, created_at)
index idx_clips_created_pinned on clips (created_at, is_pinned)
index idx_clips_pinned_created on clips (is_pinned DESC, created_at DESC)
table applied_migrations (identifier TEXT NOT NULL PK)
table chat_messages (id INTEGER PK, conversation_id INTEGER NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL, cited_clip_ids TEXT, created_at DOUBLE NOT NULL)
  fk conversation_id -> conversations(id) on delete CASCADE on update NO ACTION
table clip_embeddings (clip_id INTEGER PK, embedding BLOB NOT NULL, model TEXT NOT NULL DEFAULT 'text-embedding-3-small', dimensions INTEGER NOT NULL DEFAULT 256)
  fk clip_id -> clips(id) on delete CASCADE on update NO ACTION
table clips (id INTEGER PK, content_type TEXT NOT NULL, text_content TEXT, data_hash TEXT NOT NULL, media_file_name TEXT, file_url TEXT, source_app TEXT, byte_size INTEGER NOT NULL DEFAULT 0, created_at DOUBLE NOT NULL, last_used_at DOUBLE, is_pinned BOOLEAN NOT NULL DEFAULT 0, is_indexed BOOLEAN NOT NULL DEFAULT 1, tags TEXT, image_description TEXT, ai_processed INTEGER NOT NULL DEFAULT 0, ai_processed_at DOUBLE)
virtual CREATE VIRTUAL TABLE clips_fts USING fts5(text_content, image_description, content='clips', content_rowid='id', prefix='2 3')
table conversations (id INTEGER PK, title TEXT NOT NULL, created_at DOUBLE NOT NULL, updated_at DOUBLE NOT NULL, topic TEXT NOT NULL DEFAULT 'clips')
trigger clips_ad on clips
trigger clips_ai on clips
trigger clips_au on clips)";

QString pragma(DatabaseQueue& q, const char* name)
{
    const DatabaseValue v = q.read([&](Database& db) { return db.fetchOne(QStringLiteral("PRAGMA %1").arg(name))->at(0); });
    if (auto i = std::get_if<qint64>(&v.storage()))
        return QString::number(*i);
    return std::get<QString>(v.storage());
}

void insertV3Clip(Database& db, const char* type, const DatabaseValue& text, bool indexed)
{
    db.execute("INSERT INTO clips (content_type, text_content, data_hash, source_app, created_at, is_indexed) "
               "VALUES (?, ?, 'h', 'Veskel Voice', 1000, ?)",
        { type, text, indexed });
}

// Notes of `length` letters, one letter each, as a history holds them.
void insertNotes(Database& db, int count, int length)
{
    for (int i = 0; i < count; ++i)
        insertV3Clip(db, "text", QString(length, QChar('a' + i % 26)), true);
}

// A store of notes, closed as the program closes it.
void filledStore(const QString& folder, int count = 300, int length = 300)
{
    DatabaseManager manager(folder);
    manager.setup();
    manager.dbQueue()->write([&](Database& db) { insertNotes(db, count, length); });
    manager.close();
}

} // namespace

TEST(DatabaseManager, FreshInstallBuildsTheFinalSchemaAndASecondLaunchMigratesNothing)
{
    QTemporaryDir tmp;
    const QString folder = tmp.path() + "/share/Veskel-Dev";
    DatabaseManager manager(folder);
    manager.setup();

    EXPECT_TRUE(QFile::exists(folder + "/tamblix.db"));
    EXPECT_EQ(manager.lastAppliedMigrations(), allMigrations);
    DatabaseQueue& q = *manager.dbQueue();
    EXPECT_EQ(MigrationRunner::appliedIdentifiers(q), allMigrations);
    EXPECT_EQ(schemaDump(q), QString::fromUtf8(expectedSchema));

    EXPECT_EQ(pragma(q, "busy_timeout"), "5000");
    EXPECT_EQ(pragma(q, "journal_mode"), "wal");
    EXPECT_EQ(pragma(q, "cache_size"), "-2000");
    EXPECT_EQ(pragma(q, "mmap_size"), "0");
    EXPECT_EQ(pragma(q, "foreign_keys"), "1");
    // Foreign keys are enforced, and cascade.
    try {
        q.write([](Database& db) {
            db.execute("INSERT INTO chat_messages (conversation_id, role, content, created_at) VALUES (42, 'user', 'x', 1)");
        });
        ADD_FAILURE() << "orphan row accepted";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.resultCode(), SQLITE_CONSTRAINT_FOREIGNKEY);
    }
    q.write([](Database& db) {
        db.execute("INSERT INTO conversations (title, created_at, updated_at) VALUES ('t', 1, 1)");
        EXPECT_EQ(db.fetchOne("SELECT topic FROM conversations")->value<QString>("topic"), "clips");
        db.execute("INSERT INTO chat_messages (conversation_id, role, content, created_at) VALUES (1, 'user', 'x', 1)");
        db.execute("DELETE FROM conversations");
        EXPECT_EQ(db.fetchOne("SELECT count(*) FROM chat_messages")->value<qint64>(0), 0);
    });

    DatabaseManager second(folder);
    second.setup();
    EXPECT_TRUE(second.lastAppliedMigrations().isEmpty());
    EXPECT_EQ(MigrationRunner::appliedIdentifiers(*second.dbQueue()), allMigrations);
    EXPECT_EQ(schemaDump(*second.dbQueue()), QString::fromUtf8(expectedSchema));
}

TEST(DatabaseManager, UpgradeFromV3)
{
    QTemporaryDir tmp;
    const QString folder = tmp.path();
    {
        DatabaseQueue old(folder + "/tamblix.db", DatabaseManager::configuration());
        DatabaseManager::migrator().migrate(old, "v3");
        old.write([](Database& db) {
            insertV3Clip(db, "text", "indexed giraffe", true);                    // 1
            insertV3Clip(db, "text", "hidden zebra", false);                      // 2
            insertV3Clip(db, "html", "<p>Hello <b>html</b> &amp; bye</p>", true); // 3
            insertV3Clip(db, "html", nullptr, true);                              // 4
            insertV3Clip(db, "text", "<b>kept</b>", true);                        // 5
        });
    }

    DatabaseManager manager(folder);
    manager.setup();
    EXPECT_EQ(manager.lastAppliedMigrations(), (QStringList { "v4", "v5", "v6", "v7", "v8" }));
    DatabaseQueue& q = *manager.dbQueue();
    EXPECT_EQ(schemaDump(q), QString::fromUtf8(expectedSchema));

    q.read([](Database& db) {
        const auto html = db.fetchOne("SELECT * FROM clips WHERE id = 3");
        EXPECT_EQ(html->value<QString>("text_content"), "Hello html & bye");
        EXPECT_EQ(html->value<qint64>("ai_processed"), 0);
        EXPECT_FALSE(html->optional<QString>("tags"));
        EXPECT_FALSE(db.fetchOne("SELECT text_content FROM clips WHERE id = 4")->optional<QString>("text_content"));
        EXPECT_EQ(db.fetchOne("SELECT text_content FROM clips WHERE id = 5")->value<QString>(0), "<b>kept</b>");
    });
    EXPECT_EQ(ftsMatchCount(q, "giraffe"), 1);
    EXPECT_EQ(ftsMatchCount(q, "zebra"), 0);
    EXPECT_EQ(ftsMatchCount(q, "html"), 1);
    EXPECT_EQ(ftsMatchCount(q, "p"), 0); // the stripped markup is not indexed any more
    EXPECT_EQ(ftsMatchCount(q, "gi*"), 1); // the prefix index holds the indexed rows only
    EXPECT_EQ(ftsMatchCount(q, "ze*"), 0);

    // Updating or deleting a row outside the index leaves the index alone.
    q.write([](Database& db) {
        db.execute("UPDATE clips SET is_pinned = 1 WHERE id = 2");
        db.execute("DELETE FROM clips WHERE id = 2");
        db.execute("UPDATE clips SET image_description = 'a tall giraffe' WHERE id = 1");
    });
    EXPECT_EQ(ftsMatchCount(q, "zebra"), 0);
    EXPECT_EQ(ftsMatchCount(q, "giraffe"), 1);
    EXPECT_EQ(ftsMatchCount(q, "image_description:tall"), 1);
    EXPECT_NO_THROW(checkFtsIntegrity(q));
}

// A damaged store is never written to nor deleted: it is moved aside whole, under a name beside
// it, and a new store takes its place so that new notes are kept.
TEST(DatabaseManager, ADamagedStoreIsMovedAsideWholeAndANewOneStarted)
{
    QTemporaryDir tmp;
    // A store with some history, closed as the program closes it.
    const auto filled = [&](const QString& folder) {
        filledStore(folder, 400, 200);
        QFile f(folder + "/tamblix.db");
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        return f.readAll();
    };
    const struct {
        const char* name;
        std::function<QByteArray(const QString& folder)> damage;
        const char* reason;
    } cases[] = {
        { "not a database", [](const QString&) { return QByteArray("this is no database file\n").repeated(200); },
            "the file is not a database" },
        { "cut short", [&](const QString& folder) { return filled(folder).left(8192); }, "the file is cut short" },
        { "a table page overwritten",
            [&](const QString& folder) {
                QByteArray bytes = filled(folder);
                const int pageSize = qFromBigEndian<quint16>(bytes.constData() + 16);
                bytes.replace(pageSize, pageSize, QByteArray(pageSize, '\x5a')); // page 2 onwards is schema and data
                return bytes;
            },
            nullptr },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = tmp.path() + "/" + c.name;
        QDir().mkpath(folder);
        const QByteArray damaged = c.damage(folder);
        {
            QFile f(folder + "/tamblix.db");
            ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
            f.write(damaged);
        }
        DatabaseManager manager(folder);
        ASSERT_NO_THROW(manager.setup());
        ASSERT_TRUE(manager.lastProblem());
        const DatabaseManager::Problem problem = *manager.lastProblem();
        EXPECT_EQ(problem.kind, DatabaseManager::Problem::Kind::damaged);
        if (c.reason)
            EXPECT_EQ(problem.reason, c.reason);
        EXPECT_EQ(problem.path, folder + "/tamblix.db");
        EXPECT_TRUE(problem.movedTo.startsWith(folder + "/tamblix.db.damaged-")) << problem.movedTo.toStdString();
        QFile aside(problem.movedTo);
        ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
        EXPECT_EQ(aside.readAll(), damaged) << "moved aside whole";
        EXPECT_TRUE(problem.description().contains(problem.movedTo));
        // The new store keeps new notes.
        manager.dbQueue()->write([](Database& db) { insertV3Clip(db, "text", QStringLiteral("kept"), true); });
        EXPECT_EQ(manager.dbQueue()->read([](Database& db) {
            return db.fetchOne(QStringLiteral("SELECT count(*) FROM clips"))->value<qint64>(0);
        }), 1);
        EXPECT_EQ(schemaDump(*manager.dbQueue()), expectedSchema);
        manager.close();
    }

    // A whole store opens as it is.
    const QString whole = tmp.path() + "/whole";
    filled(whole);
    DatabaseManager manager(whole);
    manager.setup();
    EXPECT_FALSE(manager.lastProblem());

    // A data folder that cannot be made.
    QFile blocker(tmp.path() + "/file");
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    DatabaseManager blocked(tmp.path() + "/file/data");
    EXPECT_THROW(blocked.setup(), std::runtime_error);
    ASSERT_TRUE(blocked.lastProblem());
    EXPECT_EQ(blocked.lastProblem()->kind, DatabaseManager::Problem::Kind::unavailable);
}

namespace {

qint64 clipCount(DatabaseQueue& q)
{
    return q.read([](Database& db) { return db.fetchOne(QStringLiteral("SELECT count(*) FROM clips"))->value<qint64>(0); });
}

// A store of notes in a folder of its own, then what leave does to its files.
struct LeftStore {
    explicit LeftStore(const std::function<void(const QString& path)>& leave)
    {
        filledStore(tmp.path());
        leave(path);
    }
    QTemporaryDir tmp;
    const QString path = tmp.path() + "/tamblix.db";
};

QStringList folderEntries(const QString& folder)
{
    return QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

// Counts SQLite's sleeps, on connections opened while it lives: its waits on a lock, or on a log
// it cannot make sense of. Those connections keep the counting file system, which stays.
class SQLiteSleeps {
public:
    SQLiteSleeps()
    {
        static sqlite3_vfs* const real = sqlite3_vfs_find(nullptr);
        static sqlite3_vfs counting = [] {
            sqlite3_vfs vfs = *real;
            vfs.zName = "brinvo-test-counting-sleeps";
            vfs.xSleep = [](sqlite3_vfs*, int microseconds) {
                ++s_count;
                return real->xSleep(real, microseconds);
            };
            return vfs;
        }();
        m_real = real;
        s_count = 0;
        sqlite3_vfs_register(&counting, 1);
    }
    ~SQLiteSleeps() { sqlite3_vfs_register(m_real, 1); }
    int count() const { return s_count; }

private:
    static inline std::atomic<int> s_count = 0;
    sqlite3_vfs* m_real = nullptr;
};

// setup() on the store left: it goes aside as it was found, with the files beside it, without a
// wait on any of them, and a new store takes its place that keeps new notes and read nothing of
// the old one.
void expectMovedAsideAsFound(const LeftStore& left)
{
    const auto before = StoreDamage::checksums(left.path);
    DatabaseManager manager(left.tmp.path());
    {
        SQLiteSleeps sleeps;
        ASSERT_NO_THROW(manager.setup());
        EXPECT_EQ(sleeps.count(), 0) << "SQLite waited";
    }
    const auto problem = manager.lastProblem();
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->kind, DatabaseManager::Problem::Kind::damaged);
    EXPECT_TRUE(problem->movedTo.startsWith(left.path + ".damaged-")) << problem->movedTo.toStdString();
    EXPECT_EQ(StoreDamage::checksums(problem->movedTo), before) << "moved aside as they were";
    manager.dbQueue()->write([](Database& db) { insertV3Clip(db, "text", QStringLiteral("kept"), true); });
    EXPECT_EQ(clipCount(*manager.dbQueue()), 1);
    EXPECT_EQ(schemaDump(*manager.dbQueue()), expectedSchema);
    manager.close();
    QStringList expected { "tamblix.db" };
    for (const auto& [suffix, sum] : before)
        expected << QFileInfo(problem->movedTo).fileName() + suffix;
    expected.sort();
    EXPECT_EQ(folderEntries(left.tmp.path()), expected);
}

// Where the n-th frame's page (from 1) begins in a log of 4096-byte pages.
qint64 framePage(int n)
{
    return 32 + qint64(n - 1) * (24 + 4096) + 24;
}

} // namespace

// A store SQLite would read through a log or a journal it folds into the file on opening (or on
// closing) is judged as SQLite reads it, before any connection can write: a damaged one goes aside
// with its log, index and journal as they were, and a new store takes its place. So does one whose
// log holds committed rows SQLite would drop unread: its header, or a frame before them, changed.
TEST(DatabaseManager, ADamagedStoreGoesAsideWithItsLogAndJournalAsTheyWere)
{
    using namespace StoreDamage;
    const struct {
        const char* name;
        std::function<void(const QString& path)> damage;
    } cases[] = {
        { "cut in half, a log of 200 committed rows beside it", [](const QString& p) { leaveCommittedLog(p, 200); cutInHalf(p); } },
        { "cut in half, a hot journal beside it", [](const QString& p) { leaveHotJournal(p); cutInHalf(p); } },
        { "cut in half, a log and a hot journal beside it",
            [](const QString& p) { leaveCommittedLog(p, 200); leaveHotJournal(p); cutInHalf(p); } },
        { "cut in half, a log without its index beside it",
            [](const QString& p) { leaveCommittedLog(p, 200); QFile::remove(p + "-shm"); cutInHalf(p); } },
        { "empty, a log beside it", [](const QString& p) { leaveCommittedLog(p, 200); QFile(p).resize(0); } },
        { "missing, a log beside it", [](const QString& p) { leaveCommittedLog(p, 200); QFile::remove(p); } },
        { "a log of 12 committed rows, its first byte changed, its index beside it",
            [](const QString& p) { leaveCommittedLog(p, 12); invertByte(p + "-wal", 0); } },
        { "a log of 12 committed rows, its first byte changed, without its index",
            [](const QString& p) { leaveCommittedLog(p, 12); invertByte(p + "-wal", 0); QFile::remove(p + "-shm"); } },
        { "a log of 12 committed rows, a byte of its first frame changed",
            [](const QString& p) { leaveCommittedLog(p, 12); invertByte(p + "-wal", framePage(1) + 100); } },
        { "a log of 12 committed rows, a byte of its sixth frame changed, without its index",
            [](const QString& p) { leaveCommittedLog(p, 12); invertByte(p + "-wal", framePage(6) + 100); QFile::remove(p + "-shm"); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LeftStore left(c.damage);
        ASSERT_GE(StoreDamage::checksums(left.path).size(), 2u);
        expectMovedAsideAsFound(left);
    }
}

// Damage that setup() would meet only after opening the store for writing, which makes a log and
// an index beside it, overwrites a stray index and switches a file in rollback mode to a log: the
// store is judged first and goes aside as it was found. Among it a store whose bookkeeping SQLite
// reads short without an error, on which a migration would fail at every launch ("table clips
// already exists"): SQLite's integrity check finds it damaged.
TEST(DatabaseManager, AStoreSetUpWouldFindDamagedGoesAsideAsFoundBeforeAnythingIsWrittenToIt)
{
    using namespace StoreDamage;
    const QString bookkeeping = MigrationRunner::bookkeepingTable;
    const auto readShort = [](QByteArray& page) { page[3] = page[4] = 0; }; // its leaf counts no entry
    const auto junk = [](QByteArray& page) { page.fill('\x5a'); };
    const auto strayIndex = [](const QString& p) {
        QFile index(p + "-shm");
        ASSERT_TRUE(index.open(QIODevice::WriteOnly));
        index.write(QByteArray(32768, '\x11'));
    };
    const struct {
        const char* name;
        std::function<void(const QString& path)> damage;
    } cases[] = {
        { "its bookkeeping read short", [&](const QString& p) { editRootPage(p, bookkeeping, readShort); } },
        { "its bookkeeping read short, a stray log index beside it",
            [&](const QString& p) { editRootPage(p, bookkeeping, readShort); strayIndex(p); } },
        { "its bookkeeping overwritten, a stray log index beside it",
            [&](const QString& p) { editRootPage(p, bookkeeping, junk); strayIndex(p); } },
        { "in rollback mode, its bookkeeping read short",
            [&](const QString& p) { useRollbackJournal(p); editRootPage(p, bookkeeping, readShort); } },
        { "in rollback mode, its bookkeeping overwritten",
            [&](const QString& p) { useRollbackJournal(p); editRootPage(p, bookkeeping, junk); } },
        { "in rollback mode, the root page of its notes overwritten",
            [&](const QString& p) { useRollbackJournal(p); editRootPage(p, "clips", junk); } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LeftStore left(c.damage);
        expectMovedAsideAsFound(left);
    }
}

// A store whose bookkeeping lost rows while SQLite finds the file sound: the schema tells which
// migrations ran, and they are recorded again; where it does not tell, the store goes aside as
// found and the user is told, as for any damaged store.
TEST(DatabaseManager, AStoreWhoseBookkeepingLostRowsIsRecordedAgainFromItsSchemaOrGoesAside)
{
    const auto execute = [](const QString& path, const QString& sql) {
        DatabaseQueue q(path, DatabaseManager::configuration());
        q.write([&](Database& db) { db.execute(sql); });
        q.close();
    };
    const struct {
        const char* name;
        const char* lose;
    } repairable[] = {
        { "its rows from v5 on lost", "DELETE FROM applied_migrations WHERE identifier IN ('v5', 'v6', 'v7', 'v8')" },
        { "every row lost", "DELETE FROM applied_migrations" },
        { "only the row of a change of rows lost", "DELETE FROM applied_migrations WHERE identifier = 'v6'" },
        { "the table lost", "DROP TABLE applied_migrations" },
    };
    for (const auto& c : repairable) {
        SCOPED_TRACE(c.name);
        const LeftStore left([&](const QString& p) { execute(p, QString::fromUtf8(c.lose)); });
        DatabaseManager manager(left.tmp.path());
        ASSERT_NO_THROW(manager.setup());
        EXPECT_FALSE(manager.lastProblem());
        EXPECT_TRUE(manager.lastAppliedMigrations().isEmpty());
        QStringList recorded = MigrationRunner::appliedIdentifiers(*manager.dbQueue());
        recorded.sort();
        EXPECT_EQ(recorded, allMigrations);
        EXPECT_EQ(clipCount(*manager.dbQueue()), 300);
        EXPECT_EQ(schemaDump(*manager.dbQueue()), expectedSchema);
        manager.close();
        EXPECT_EQ(folderEntries(left.tmp.path()), QStringList { "tamblix.db" });
    }

    const struct {
        const char* name;
        std::function<void(const QString& path)> lose;
    } ambiguous[] = {
        { "a store an earlier version left after v5, its rows from v2 on lost: v6 changed rows only",
            [&](const QString& p) {
                QFile::remove(p);
                {
                    DatabaseQueue old(p, DatabaseManager::configuration());
                    DatabaseManager::migrator().migrate(old, "v5");
                    old.write([](Database& db) { insertNotes(db, 20, 30); });
                    old.close();
                }
                execute(p, "DELETE FROM applied_migrations WHERE identifier <> 'v1'");
            } },
        { "its rows lost and an index of v3 gone",
            [&](const QString& p) {
                execute(p, "DELETE FROM applied_migrations WHERE identifier <> 'v1'");
                execute(p, "DROP INDEX idx_clips_pinned_created");
            } },
    };
    for (const auto& c : ambiguous) {
        SCOPED_TRACE(c.name);
        const LeftStore left(c.lose);
        expectMovedAsideAsFound(left);
    }
}

// A first launch killed at its first write leaves an empty store and a journal of no page, which
// SQLite ignores: no damage, and nothing to tell of a store that held nothing.
TEST(DatabaseManager, AnEmptyStoreWithAJournalOfNoPageIsStartedAfreshAndNothingIsTold)
{
    for (const bool missing : { false, true }) {
        SCOPED_TRACE(missing ? "the store missing" : "the store empty");
        QTemporaryDir tmp;
        const QString path = tmp.path() + "/tamblix.db";
        StoreDamage::leaveFirstWriteJournal(path);
        ASSERT_EQ(QFileInfo(path + "-journal").size(), 512);
        if (missing)
            QFile::remove(path);
        EXPECT_EQ(StoreFiles::findDamage(path), std::nullopt);
        DatabaseManager manager(tmp.path());
        ASSERT_NO_THROW(manager.setup());
        EXPECT_FALSE(manager.lastProblem());
        EXPECT_EQ(schemaDump(*manager.dbQueue()), expectedSchema);
        manager.close();
        EXPECT_EQ(folderEntries(tmp.path()), QStringList { "tamblix.db" });
    }
}

// What SQLite can still read of a store, with its log or journal, is the user's: such a store is
// kept with every committed row, also where the log holds, past them, what did not commit or what
// an earlier log left. The check that tells writes to none of its files and waits on none.
TEST(DatabaseManager, AStoreReadableThroughItsLogOrJournalIsKeptWithEveryCommittedRow)
{
    using namespace StoreDamage;
    const struct {
        const char* name;
        std::function<void(const QString& path)> leave;
        qint64 rows;
    } cases[] = {
        { "a log of 200 committed rows beside it", [](const QString& p) { leaveCommittedLog(p, 200); }, 500 },
        { "cut in half, its log holding every page",
            [](const QString& p) { leaveCommittedLog(p, 200, true); cutInHalf(p); }, 500 },
        { "a hot journal beside it", [](const QString& p) { leaveHotJournal(p); }, 300 },
        { "a log and a hot journal beside it", [](const QString& p) { leaveCommittedLog(p, 200); leaveHotJournal(p); }, 500 },
        { "a log of 200 committed rows and a transaction that did not commit",
            [](const QString& p) { leaveCommittedLog(p, 200); leaveUnfinishedTransaction(p); }, 500 },
        { "a log of 200 committed rows and a transaction that did not commit, without its index",
            [](const QString& p) { leaveCommittedLog(p, 200); leaveUnfinishedTransaction(p); QFile::remove(p + "-shm"); }, 500 },
        { "a log of 20 committed rows over the frames of an earlier one", [](const QString& p) { leaveRestartedLog(p, 200, 20); }, 520 },
        { "in rollback mode", [](const QString& p) { useRollbackJournal(p); }, 300 },
        { "a stray log index beside it",
            [](const QString& p) {
                QFile index(p + "-shm");
                ASSERT_TRUE(index.open(QIODevice::WriteOnly));
                index.write(QByteArray(32768, '\x11'));
            },
            300 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LeftStore left(c.leave);
        const auto before = checksums(left.path);
        const QStringList entries = folderEntries(left.tmp.path());

        SQLiteSleeps sleeps;
        EXPECT_EQ(StoreFiles::findDamage(left.path), std::nullopt);
        EXPECT_EQ(checksums(left.path), before) << "the check wrote to the store";
        EXPECT_EQ(folderEntries(left.tmp.path()), entries);

        {
            DatabaseManager manager(left.tmp.path());
            ASSERT_NO_THROW(manager.setup());
            EXPECT_EQ(sleeps.count(), 0) << "SQLite waited";
            EXPECT_FALSE(manager.lastProblem());
            EXPECT_EQ(clipCount(*manager.dbQueue()), c.rows);
            manager.close();
        }
        // Folded into the file: it opens whole without them.
        EXPECT_EQ(folderEntries(left.tmp.path()), QStringList { "tamblix.db" });
        DatabaseManager again(left.tmp.path());
        again.setup();
        EXPECT_FALSE(again.lastProblem());
        EXPECT_EQ(clipCount(*again.dbQueue()), c.rows);
        EXPECT_NO_THROW(checkFtsIntegrity(*again.dbQueue()));
    }
}

// A store found damaged while the program runs goes aside the same way, its log of committed
// rows as it was, and a new one is started: the read or write that found it runs again there, so a
// note being stored is kept, and the user is told once.
TEST(DatabaseManager, AStoreFoundDamagedWhileRunningGoesAsideAndWhatFoundItRunsOnANewOne)
{
    const struct {
        const char* name;
        std::function<void(ClipStore&)> use;
        qint64 rows;
    } cases[] = {
        { "a note stored", [](ClipStore& s) { EXPECT_GT(s.insert(transcriptEntry("the note that found it", 3000)), 0); }, 1 },
        { "a search", [](ClipStore& s) { EXPECT_TRUE(s.searchAudioTranscripts("aaa", 10, 0).empty()); }, 0 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir tmp;
        const QString path = tmp.path() + "/tamblix.db";
        DatabaseManager manager(tmp.path());
        std::vector<DatabaseManager::Problem> told;
        manager.setOnStoreReplaced([&](const DatabaseManager::Problem& p) { told.push_back(p); });
        manager.setup();
        MediaFileManager media(tmp.path() + "/media");
        ClipStore store(*manager.dbQueue(), media);
        DatabaseQueue& q = *manager.dbQueue();
        q.write([](Database& db) { insertNotes(db, 300, 300); });
        // The notes in the file, then rows of another table committed to the log only.
        q.inDatabase([](Database& db) { db.execute("PRAGMA wal_checkpoint(TRUNCATE)"); });
        q.write([](Database& db) {
            for (int i = 0; i < 20; ++i)
                db.execute("INSERT INTO conversations (title, created_at, updated_at) VALUES ('in the log', 1, 1)");
        });
        // Every page of the file but the first overwritten, and the connection's cache dropped.
        {
            QFile file(path);
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            ASSERT_GT(file.size(), 8 * 4096);
            file.seek(4096);
            file.write(QByteArray(int(file.size() - 4096), '\x5a'));
        }
        q.inDatabase([](Database& db) { sqlite3_db_release_memory(db.handle()); });
        const auto before = StoreDamage::checksums(path);
        ASSERT_TRUE(before.count("-wal"));

        ASSERT_NO_THROW(c.use(store));
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].kind, DatabaseManager::Problem::Kind::damaged);
        EXPECT_TRUE(told[0].movedTo.startsWith(path + ".damaged-")) << told[0].movedTo.toStdString();
        EXPECT_EQ(manager.lastProblem()->movedTo, told[0].movedTo);
        const auto aside = StoreDamage::checksums(told[0].movedTo);
        EXPECT_EQ(aside.at(""), before.at(""));
        EXPECT_EQ(aside.at("-wal"), before.at("-wal")) << "the log's committed rows were folded back";
        EXPECT_TRUE(aside.count("-shm"));

        EXPECT_EQ(clipCount(q), c.rows);
        EXPECT_EQ(schemaDump(q), expectedSchema);
        EXPECT_GT(store.insert(transcriptEntry("the next note", 3001)), 0);
        EXPECT_EQ(clipCount(q), c.rows + 1);
        EXPECT_EQ(told.size(), 1u);
        manager.close();
    }
}

// A store the user cannot write is neither moved nor opened (every new note would be lost in
// silence): setup says it is read-only. Root writes any file, so the check runs as nobody.
TEST(DatabaseManager, AStoreThatCannotBeWrittenIsNamedAsReadOnlyAndLeftAlone)
{
    QTemporaryDir tmp;
    const QString folder = tmp.path() + "/data";
    {
        DatabaseManager manager(folder);
        manager.setup();
        manager.close();
    }
    const QString path = folder + "/tamblix.db";
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0444), 0);
    const bool root = ::geteuid() == 0;
    constexpr uid_t nobody = 65534;
    if (root) {
        ASSERT_EQ(::chmod(QFile::encodeName(tmp.path()).constData(), 0755), 0);
        ASSERT_EQ(::chown(QFile::encodeName(folder).constData(), nobody, nobody), 0);
    }
    int result[2];
    ASSERT_EQ(::pipe(result), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char kind = 'x';
        if (!root || (::setgroups(0, nullptr) == 0 && ::setresgid(nobody, nobody, nobody) == 0
                         && ::setresuid(nobody, nobody, nobody) == 0)) {
            DatabaseManager manager(folder);
            try {
                manager.setup();
                kind = 'o';
            } catch (const std::exception&) {
                const auto& problem = manager.lastProblem();
                kind = !problem ? 'n' : problem->kind == DatabaseManager::Problem::Kind::readOnly ? 'r' : 'u';
                const QByteArray text = problem ? problem->description().toUtf8() : QByteArray();
                [[maybe_unused]] auto w = ::write(result[1], &kind, 1) + ::write(result[1], text.constData(), text.size());
                ::_exit(0);
            }
        }
        [[maybe_unused]] auto w = ::write(result[1], &kind, 1);
        ::_exit(0);
    }
    ::close(result[1]);
    QByteArray answer;
    char buffer[512];
    for (ssize_t n; (n = ::read(result[0], buffer, sizeof buffer)) > 0;)
        answer.append(buffer, n);
    ::close(result[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_FALSE(answer.isEmpty());
    EXPECT_EQ(answer.front(), 'r') << answer.constData();
    EXPECT_EQ(QString::fromUtf8(answer.mid(1)),
        "Brinvo could not open its history at " + path
            + ": the file is read-only. New notes are not saved to the history until it can be written.");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), before);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files), QStringList { "tamblix.db" });
}

TEST(DatabaseManager, DataFolderFollowsTheBuildVariant)
{
    const QByteArray before = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", "/tmp/xdg-data/");
    EXPECT_EQ(DatabaseManager::applicationSupportRootURL(), "/tmp/xdg-data");
    EXPECT_EQ(DatabaseManager::dataDirectoryURL(), "/tmp/xdg-data/Veskel-Dev");
    EXPECT_EQ(DatabaseManager::databaseURL(), "/tmp/xdg-data/Veskel-Dev/tamblix.db");
    BuildVariant::setBundleIdentifier(BuildVariant::productionIdentifier);
    EXPECT_EQ(DatabaseManager::databaseURL(), "/tmp/xdg-data/Veskel/tamblix.db");
    BuildVariant::setBundleIdentifier("com.Veskel.Veskel.test");
    // A relative or empty XDG_DATA_HOME is not used.
    for (const char* value : { "relative/data", "" }) {
        qputenv("XDG_DATA_HOME", value);
        EXPECT_EQ(DatabaseManager::applicationSupportRootURL(), QDir::homePath() + "/.local/share") << value;
    }
    qputenv("XDG_DATA_HOME", before);
}

TEST(DatabaseManager, DataFolderAndFilesArePrivateAndOlderOnesAreTightened)
{
    const auto mode = [](const QString& path) {
        struct stat st {};
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
    };
    const auto check = [&](const QString& folder) {
        SCOPED_TRACE(folder.toStdString());
        DatabaseManager manager(folder);
        manager.setup();
        MediaFileManager media(folder + "/media");
        const QString saved = media.save("image", "png");
        manager.dbQueue()->write([](Database& db) { db.execute("INSERT INTO conversations (title, created_at, updated_at) VALUES ('t', 1, 1)"); });
        EXPECT_EQ(mode(folder), 0700);
        EXPECT_EQ(mode(folder + "/media"), 0700);
        EXPECT_EQ(mode(folder + "/media/" + saved), 0600);
        for (const char* file : { "/tamblix.db", "/tamblix.db-wal", "/tamblix.db-shm" })
            EXPECT_EQ(mode(folder + file), 0600) << file;
    };
    const mode_t oldMask = ::umask(022);
    QTemporaryDir tmp;
    check(tmp.path() + "/fresh");

    // Left open by an earlier version: folders 0755, files 0644.
    const QString old = tmp.path() + "/old";
    QDir().mkpath(old);
    {
        DatabaseQueue queue(old + "/tamblix.db", DatabaseManager::configuration());
    }
    QDir().mkpath(old + "/media");
    QFile f(old + "/media/OLD.png");
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    for (const QString& path : { old, old + "/media" })
        ::chmod(QFile::encodeName(path).constData(), 0755);
    for (const QString& path : { old + "/tamblix.db", old + "/media/OLD.png" })
        ::chmod(QFile::encodeName(path).constData(), 0644);
    check(old);
    EXPECT_EQ(mode(old + "/media/OLD.png"), 0600);
    ::umask(oldMask);
}
