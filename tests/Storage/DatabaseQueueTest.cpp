/*
 * Exercises DatabaseQueue, which runs caller blocks on an SQLite file through read and write, and
 * MigrationRunner, which applies registered migrations through such a queue. Most tests build a
 * queue on a file in a temporary directory, run blocks through it, and check either the values
 * returned or the result code, statement and message of the DatabaseError thrown. The cases cover
 * reading row columns by name, rollback of a failing block, argument binding, refusal of nested
 * blocks, serialized writes from several threads, folding of the write-ahead log on close,
 * rerunning blocks after the damage handler replaces the file, and migration ordering and failure.
 */
#include <gtest/gtest.h>

#include "TestWait.h"

#include "Storage/DatabaseError.h"
#include "Storage/DatabaseManager.h"
#include "Storage/DatabaseQueue.h"
#include "Storage/MigrationRunner.h"

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <atomic>
#include <thread>

namespace {

// Members are built in declaration order and destroyed in reverse, so the directory exists before
// the queue opens its file and outlives the queue.
struct QueueFixture {
    QTemporaryDir tmp;
    DatabaseQueue queue { tmp.path() + "/test.db" };
};

} // namespace

TEST(DatabaseQueue, RowsAreReadByColumnNameAndTypeMismatchesThrow)
{
    QueueFixture f;
    // The bound argument holds a NUL byte followed by 'z'; reading it back as two bytes shows that
    // binding keeps the full length of binary data.
    const Row row = *f.queue.read([](Database& db) {
        return db.fetchOne("SELECT 'abc' AS t, NULL AS n, 7 AS i, 2.5 AS d, 3.0 AS whole, x'0102' AS b, ? AS arg",
            { QByteArray("\0z", 2) });
    });

    EXPECT_EQ(row.value<QString>("t"), "abc");
    EXPECT_EQ(row.value<qint64>("I"), 7); // names match case-insensitively, like SQL
    // One integer column is read as qint64, double and bool, so those conversions are accepted.
    EXPECT_EQ(row.value<double>("i"), 7.0);
    EXPECT_EQ(row.value<bool>("i"), true);
    EXPECT_EQ(row.value<double>("d"), 2.5);
    // The real 3.0 reads as an integer because it has no fraction, while 2.5 in column d throws
    // below.
    EXPECT_EQ(row.value<qint64>("whole"), 3);
    EXPECT_EQ(row.value<QByteArray>("b"), QByteArray("\x01\x02", 2));
    EXPECT_EQ(row.value<QByteArray>("arg"), QByteArray("\0z", 2));
    // Unlike value, optional gives nullopt for both a NULL and a missing column, but still throws
    // on a value of the wrong kind.
    EXPECT_EQ(row.optional<QString>("n"), std::nullopt);
    EXPECT_EQ(row.optional<QString>("missing"), std::nullopt);
    EXPECT_EQ(row.optional<qint64>("i"), 7);

    const std::function<void()> failing[] = {
        [&] { row.value<QString>("n"); },       // NULL in a required field
        [&] { row.value<QString>("missing"); }, // no such column
        [&] { row.value<QString>("i"); },       // integer where text is expected
        [&] { row.value<qint64>("t"); },        // text where an integer is expected
        [&] { row.value<qint64>("d"); },        // a fraction is no integer
        [&] { row.value<double>("b"); },
        [&] { row.optional<qint64>("t"); },     // optional, but of the wrong kind
    };
    // ADD_FAILURE is reached only when a case returns normally, and the index names which case
    // that was.
    for (size_t i = 0; i < std::size(failing); ++i) {
        try {
            failing[i]();
            ADD_FAILURE() << "case " << i << " did not throw";
        } catch (const DatabaseError& e) {
            EXPECT_EQ(e.resultCode(), SQLITE_MISMATCH) << i;
            EXPECT_NE(std::string(e.what()).find("could not read column"), std::string::npos) << e.what();
        }
    }
}

TEST(DatabaseQueue, BlocksAreTransactionsAndErrorsCarryTheStatement)
{
    QueueFixture f;
    f.queue.write([](Database& db) { db.execute("CREATE TABLE t (v TEXT NOT NULL UNIQUE)"); });

    // A block that throws is rolled back as a whole.
    EXPECT_THROW(f.queue.write([](Database& db) {
        // The second insert breaks UNIQUE, so the first insert of the same block must be undone
        // too.
        db.execute("INSERT INTO t VALUES (?)", { "a" });
        db.execute("INSERT INTO t VALUES (?)", { "a" });
    }),
        DatabaseError);
    // An exception that is not a DatabaseError also rolls the block back and reaches the caller
    // with its own type.
    EXPECT_THROW(f.queue.write([](Database& db) {
        db.execute("INSERT INTO t VALUES ('b')");
        throw std::runtime_error("caller gives up");
    }),
        std::runtime_error);
    // A count of 0 proves that neither failing block left a row behind.
    EXPECT_EQ(f.queue.read([](Database& db) { return db.fetchOne("SELECT count(*) FROM t")->value<qint64>(0); }), 0);

    try {
        // nullptr binds SQL NULL; the error carries the extended result code, the statement text
        // and SQLite's message.
        f.queue.write([](Database& db) { db.execute("INSERT INTO t VALUES (?)", { nullptr }); });
        ADD_FAILURE();
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.resultCode(), SQLITE_CONSTRAINT_NOTNULL);
        EXPECT_EQ(e.sql(), "INSERT INTO t VALUES (?)");
        EXPECT_NE(std::string(e.what()).find("NOT NULL constraint failed: t.v"), std::string::npos) << e.what();
    }

    // Arguments are positional and must match the placeholders; text never becomes SQL.
    EXPECT_THROW(f.queue.write([](Database& db) { db.execute("INSERT INTO t VALUES (?)"); }), DatabaseError);
    // Too many arguments fail just as too few do.
    EXPECT_THROW(f.queue.write([](Database& db) { db.execute("INSERT INTO t VALUES (?)", { "x", "y" }); }), DatabaseError);
    // The text is stored verbatim, and the table survives to be read on the next line.
    f.queue.write([](Database& db) { db.execute("INSERT INTO t VALUES (?)", { "'); DROP TABLE t; --" }); });
    EXPECT_EQ(f.queue.read([](Database& db) { return db.fetchOne("SELECT v FROM t")->value<QString>(0); }),
        "'); DROP TABLE t; --");

    // A nested block would deadlock on the one connection: it throws instead.
    EXPECT_THROW(f.queue.read([&](Database&) { f.queue.read([](Database&) { }); }), DatabaseError);
    // After the nested block is refused, the queue still accepts blocks, so the refusal releases
    // the connection.
    EXPECT_NO_THROW(f.queue.read([](Database&) { }));
}

TEST(DatabaseQueue, ConcurrentWritersAreSerialized)
{
    QueueFixture f;
    f.queue.write([](Database& db) { db.execute("CREATE TABLE t (thread INTEGER, n INTEGER)"); });
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; n < 100; ++n)
                f.queue.write([&](Database& db) {
                    // Each write reads the thread's row count and then inserts. With 4 threads of
                    // 100 writes each, the total must be 400, and a write that threw inside a
                    // thread would end the process.
                    const qint64 count = db.fetchOne("SELECT count(*) FROM t WHERE thread = ?", { t })->value<qint64>(0);
                    db.execute("INSERT INTO t VALUES (?, ?)", { t, count });
                });
        });
    for (auto& th : threads)
        th.join();
    f.queue.read([](Database& db) {
        EXPECT_EQ(db.fetchOne("SELECT count(*) FROM t")->value<qint64>(0), 400);
    });
}

TEST(DatabaseQueue, CloseFoldsTheWriteAheadLogIntoTheFile)
{
    QTemporaryDir tmp;
    const QString path = tmp.path() + "/test.db";
    // A missing log counts as 0, so the check passes whether close empties the log or deletes it.
    const auto walSize = [&] { return QFileInfo(path + "-wal").exists() ? QFileInfo(path + "-wal").size() : 0; };
    // The second pass keeps another queue open on the same file, and the log must still be emptied
    // on close.
    for (const bool otherReader : { false, true }) {
        SCOPED_TRACE(otherReader ? "another connection stays open" : "only connection");
        QFile::remove(path);
        auto queue = std::make_unique<DatabaseQueue>(path, DatabaseManager::configuration());
        queue->write([](Database& db) {
            db.execute("CREATE TABLE t (x)");
            db.execute("INSERT INTO t VALUES ('kept')");
        });
        std::unique_ptr<DatabaseQueue> reader;
        if (otherReader)
            reader = std::make_unique<DatabaseQueue>(path, DatabaseManager::configuration());
        // A log must exist before close, or the zero checked afterwards would prove nothing.
        ASSERT_GT(walSize(), 0);

        queue->close();
        EXPECT_EQ(walSize(), 0);
        EXPECT_FALSE(queue->isOpen());
        // A closed queue refuses blocks, and a second close does nothing.
        EXPECT_THROW(queue->read([](Database&) { }), DatabaseError);
        EXPECT_NO_THROW(queue->close());
        reader.reset();

        // A copy of the file alone, as a backup takes it, holds the row.
        QFile::remove(tmp.path() + "/copy.db");
        // Only the main file is copied, without the -wal or -shm files, so the row must already be
        // in it.
        ASSERT_TRUE(QFile::copy(path, tmp.path() + "/copy.db"));
        DatabaseQueue copy(tmp.path() + "/copy.db");
        EXPECT_EQ(copy.read([](Database& db) { return db.fetchOne("SELECT x FROM t")->value<QString>(0); }), "kept");
    }
}

// Two blocks that find the file damaged at once: the damage handler puts a new file in place once,
// and each block runs again, on the new file. A handler that answers false leaves the error to the block.
TEST(DatabaseQueue, BlocksThatFindTheFileDamagedRunAgainOnTheFileThatReplacedIt)
{
    QueueFixture f;
    const QString path = f.queue.path();
    f.queue.write([](Database& db) { db.execute("CREATE TABLE old_file (x)"); });
    std::atomic<bool> secondFound { false };
    // On the old file a block finds it damaged.
    const auto block = [&](int answer) {
        return [&secondFound, answer](Database& db) {
            // The block throws SQLITE_CORRUPT on any file that still has the old_file table and
            // returns its answer on a fresh file; answer 2 also signals that the second block has
            // met the damage.
            if (db.fetchOne("SELECT count(*) FROM sqlite_master WHERE name = 'old_file'")->value<qint64>(0) > 0) {
                if (answer == 2)
                    secondFound = true;
                throw DatabaseError(SQLITE_CORRUPT, QStringLiteral("database disk image is malformed"));
            }
            return answer;
        };
    };
    int handled = 0;
    int second = 0;
    std::thread other;
    // The handler starts a second block on another thread and waits until that block has also hit
    // the damage. The test requires that block to run while the handler waits, and the handler to
    // be called only once.
    f.queue.setDamageHandler([&](const DatabaseError& e) {
        EXPECT_EQ(e.primaryResultCode(), SQLITE_CORRUPT);
        ++handled;
        other = std::thread([&] { second = f.queue.read(block(2)); });
        EXPECT_TRUE(TestWait::until([&] { return secondFound.load(); }, 30000));
        // The callback moves the file and its -wal and -shm files aside, so the queue opens a new
        // empty file at the same path.
        f.queue.replaceFile([&] {
            for (const char* suffix : { "", "-wal", "-shm" })
                QFile::rename(path + suffix, path + ".aside" + suffix);
        });
        return true;
    });
    // The first block is rerun on the new file and returns 1; the second also reruns and yields 2.
    EXPECT_EQ(f.queue.read(block(1)), 1);
    other.join();
    EXPECT_EQ(second, 2);
    EXPECT_EQ(handled, 1);
    EXPECT_TRUE(QFile::exists(path + ".aside"));

    // The table is created again on the new file so the next block sees damage once more.
    f.queue.write([](Database& db) { db.execute("CREATE TABLE old_file (x)"); });
    f.queue.setDamageHandler([](const DatabaseError&) { return false; });
    try {
        f.queue.read(block(3));
        ADD_FAILURE() << "the damage was not reported";
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.primaryResultCode(), SQLITE_CORRUPT);
    }
}

TEST(MigrationRunner, AppliesOnceInOrderAndStopsAtTheFirstFailure)
{
    QueueFixture f;
    bool fail = true;
    QStringList ran;
    MigrationRunner runner;
    runner.registerMigration("a", [&](Database& db) {
        ran << "a";
        db.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
    });
    runner.registerMigration("b", [&](Database& db) {
        ran << "b";
        db.execute("CREATE TABLE child (parent_id INTEGER REFERENCES parent(id))");
        if (fail)
            throw DatabaseError(SQLITE_ERROR, "failed on purpose");
    });
    runner.registerMigration("c", [&](Database& db) { ran << "c"; });
    EXPECT_THROW(runner.registerMigration("a", [](Database&) { }), std::logic_error);

    // Migration a succeeds, b creates its table and then throws, and c never runs.
    EXPECT_THROW(runner.migrate(f.queue), DatabaseError);
    EXPECT_EQ(ran, (QStringList { "a", "b" }));
    EXPECT_EQ(MigrationRunner::appliedIdentifiers(f.queue), QStringList { "a" });
    // The failed migration is rolled back, including its table.
    EXPECT_FALSE(f.queue.read([](Database& db) { return db.fetchOne("SELECT 1 FROM sqlite_master WHERE name = 'child'"); }));

    fail = false;
    ran.clear();
    // migrate returns only the identifiers it newly applied, and a later call with nothing pending
    // returns an empty list.
    EXPECT_EQ(runner.migrate(f.queue), (QStringList { "b", "c" }));
    EXPECT_EQ(ran, (QStringList { "b", "c" }));
    EXPECT_TRUE(runner.migrate(f.queue).isEmpty());

    // Foreign keys are checked when a migration ends, not statement by statement.
    MigrationRunner fk = runner;
    fk.registerMigration("orphan", [](Database& db) {
        // The child row comes before its parent row, which passes only because keys are checked
        // when the migration ends.
        db.execute("INSERT INTO child VALUES (5)");
        db.execute("INSERT INTO parent VALUES (5)");
    });
    // The row for parent 6 has no parent, so this migration fails with a foreign-key error and is
    // rolled back, leaving one child row.
    fk.registerMigration("dangling", [](Database& db) { db.execute("INSERT INTO child VALUES (6)"); });
    try {
        fk.migrate(f.queue);
        ADD_FAILURE();
    } catch (const DatabaseError& e) {
        EXPECT_EQ(e.resultCode(), SQLITE_CONSTRAINT_FOREIGNKEY);
    }
    EXPECT_EQ(MigrationRunner::appliedIdentifiers(f.queue), (QStringList { "a", "b", "c", "orphan" }));
    f.queue.read([](Database& db) {
        EXPECT_EQ(db.fetchOne("SELECT count(*) FROM child")->value<qint64>(0), 1);
        // Foreign-key enforcement is still on after the migrations.
        EXPECT_EQ(db.fetchOne("PRAGMA foreign_keys")->value<qint64>(0), 1);
    });
}
