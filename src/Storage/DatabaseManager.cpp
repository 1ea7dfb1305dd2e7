/*
 * Sets up and keeps the store file. setup creates the private data folder and refuses a read-only
 * file. It then checks the file for damage before any connection touches it, opens a DatabaseQueue
 * and applies the v1 to v8 migrations. Most migrations are registered with a probe that tells from
 * the schema whether that migration already ran, so bookkeeping that lost rows is recorded again
 * instead of run again. Damage found at setup, or later through the queue's damage handler, moves
 * the file aside, creates a fresh file and migrates it. Each outcome is kept as a Problem under a
 * mutex.
 */
#include "Storage/DatabaseManager.h"

#include "Storage/Database.h"
#include "Storage/DatabaseError.h"
#include "Storage/StoreFiles.h"
#include "Utilities/AppPaths.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/HtmlStripping.h"

#include <QDir>
#include <QFile>
#include <QLoggingCategory>

#include <cerrno>
#include <stdexcept>

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcDatabase, "DatabaseManager")

namespace {

// Runs the statements one at a time, in order, and stops at the first one that throws.
void executeAll(Database& db, std::initializer_list<const char*> statements)
{
    for (const char* sql : statements)
        db.execute(QString::fromUtf8(sql));
}

// The full-text delete and insert halves of the triggers, in their final (two-column) form.
#define FTS_DELETE_OLD                                                                            \
    "INSERT INTO clips_fts(clips_fts, rowid, text_content, image_description) "                   \
    "SELECT 'delete', old.id, old.text_content, old.image_description "                           \
    "WHERE old.is_indexed = 1 AND (old.text_content IS NOT NULL OR old.image_description IS NOT NULL);"
// Its condition matches FTS_DELETE_OLD's, so the external-content index receives a 'delete' only
// for rows it was given, with the same values.
#define FTS_INSERT_NEW                                                                            \
    "INSERT INTO clips_fts(rowid, text_content, image_description) "                              \
    "SELECT new.id, new.text_content, new.image_description "                                     \
    "WHERE new.is_indexed = 1 AND (new.text_content IS NOT NULL OR new.image_description IS NOT NULL);"

// Fills the index from clips under the same condition as the insert trigger. v4, v6 and v8 use it
// after dropping or emptying the index.
#define FTS_FILL_INDEXED                                                                          \
    "INSERT INTO clips_fts(rowid, text_content, image_description) "                              \
    "SELECT id, text_content, image_description FROM clips "                                      \
    "WHERE is_indexed = 1 AND (text_content IS NOT NULL OR image_description IS NOT NULL)"

// Creates the clips table, a hash index, an external-content FTS5 index over text_content, and the
// triggers that keep the index in step with the table.
void v1(Database& db)
{
    executeAll(db, {
        "CREATE TABLE clips ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " content_type TEXT NOT NULL,"
        " text_content TEXT,"
        " data_hash TEXT NOT NULL,"
        " media_file_name TEXT,"
        " file_url TEXT,"
        " source_app TEXT,"
        " byte_size INTEGER NOT NULL DEFAULT 0,"
        " created_at DOUBLE NOT NULL,"
        " last_used_at DOUBLE,"
        " is_pinned BOOLEAN NOT NULL DEFAULT 0,"
        " is_indexed BOOLEAN NOT NULL DEFAULT 1)",
        "CREATE INDEX clips_on_data_hash ON clips(data_hash)",
        "CREATE VIRTUAL TABLE clips_fts USING fts5(text_content, content='clips', content_rowid='id')",
        "CREATE TRIGGER clips_ai AFTER INSERT ON clips BEGIN "
        "INSERT INTO clips_fts(rowid, text_content) SELECT new.id, new.text_content "
        "WHERE new.is_indexed = 1 AND new.text_content IS NOT NULL; END",
        "CREATE TRIGGER clips_ad AFTER DELETE ON clips BEGIN "
        "INSERT INTO clips_fts(clips_fts, rowid, text_content) VALUES('delete', old.id, old.text_content); END",
        "CREATE TRIGGER clips_au AFTER UPDATE ON clips BEGIN "
        "INSERT INTO clips_fts(clips_fts, rowid, text_content) VALUES('delete', old.id, old.text_content); "
        "INSERT INTO clips_fts(rowid, text_content) SELECT new.id, new.text_content "
        "WHERE new.is_indexed = 1 AND new.text_content IS NOT NULL; END",
    });
}

// Recreates the delete and update triggers so that they send 'delete' only for rows that pass the
// insert trigger's condition. The v2 probe looks for "old.is_indexed" in clips_ad's SQL.
void v2(Database& db)
{
    executeAll(db, {
        "DROP TRIGGER IF EXISTS clips_ad",
        "DROP TRIGGER IF EXISTS clips_au",
        "CREATE TRIGGER clips_ad AFTER DELETE ON clips BEGIN "
        "INSERT INTO clips_fts(clips_fts, rowid, text_content) SELECT 'delete', old.id, old.text_content "
        "WHERE old.is_indexed = 1 AND old.text_content IS NOT NULL; END",
        "CREATE TRIGGER clips_au AFTER UPDATE ON clips BEGIN "
        "INSERT INTO clips_fts(clips_fts, rowid, text_content) SELECT 'delete', old.id, old.text_content "
        "WHERE old.is_indexed = 1 AND old.text_content IS NOT NULL; "
        "INSERT INTO clips_fts(rowid, text_content) SELECT new.id, new.text_content "
        "WHERE new.is_indexed = 1 AND new.text_content IS NOT NULL; END",
    });
}

// Adds indexes for pinned-first, newest-first listing and for date ranges. 'optimize' merges the
// FTS segments, and ANALYZE collects statistics for the query planner.
void v3(Database& db)
{
    executeAll(db, {
        "CREATE INDEX idx_clips_pinned_created ON clips(is_pinned DESC, created_at DESC)",
        "CREATE INDEX idx_clips_created_pinned ON clips(created_at, is_pinned)",
        "INSERT INTO clips_fts(clips_fts) VALUES('optimize')",
        "ANALYZE",
    });
}

// Adds the tag and AI columns and the embeddings table. It then recreates the full-text index with
// image_description as a second column: the triggers go first, the new index is filled from
// indexed rows, and the triggers return in their two-column form.
void v4(Database& db)
{
    executeAll(db, {
        "ALTER TABLE clips ADD COLUMN tags TEXT",
        "ALTER TABLE clips ADD COLUMN image_description TEXT",
        "ALTER TABLE clips ADD COLUMN ai_processed INTEGER NOT NULL DEFAULT 0",
        "ALTER TABLE clips ADD COLUMN ai_processed_at DOUBLE",
        "CREATE TABLE IF NOT EXISTS clip_embeddings ("
        " clip_id INTEGER PRIMARY KEY REFERENCES clips(id) ON DELETE CASCADE,"
        " embedding BLOB NOT NULL,"
        " model TEXT NOT NULL DEFAULT 'text-embedding-3-small',"
        " dimensions INTEGER NOT NULL DEFAULT 256)",
        "DROP TRIGGER IF EXISTS clips_ai",
        "DROP TRIGGER IF EXISTS clips_ad",
        "DROP TRIGGER IF EXISTS clips_au",
        "DROP TABLE IF EXISTS clips_fts",
        "CREATE VIRTUAL TABLE clips_fts USING fts5(text_content, image_description, content='clips', content_rowid='id')",
        FTS_FILL_INDEXED,
        "CREATE TRIGGER clips_ai AFTER INSERT ON clips BEGIN " FTS_INSERT_NEW " END",
        "CREATE TRIGGER clips_ad AFTER DELETE ON clips BEGIN " FTS_DELETE_OLD " END",
        "CREATE TRIGGER clips_au AFTER UPDATE ON clips BEGIN " FTS_DELETE_OLD " " FTS_INSERT_NEW " END",
        "INSERT INTO clips_fts(clips_fts) VALUES('optimize')",
    });
}

// Creates the chat tables. A conversation's messages go with it through ON DELETE CASCADE, and
// configuration turns foreign keys on.
void v5(Database& db)
{
    executeAll(db, {
        "CREATE TABLE conversations ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " title TEXT NOT NULL,"
        " created_at DOUBLE NOT NULL,"
        " updated_at DOUBLE NOT NULL)",
        "CREATE TABLE chat_messages ("
        " id INTEGER PRIMARY KEY AUTOINCREMENT,"
        " conversation_id INTEGER NOT NULL REFERENCES conversations(id) ON DELETE CASCADE,"
        " role TEXT NOT NULL,"
        " content TEXT NOT NULL,"
        " cited_clip_ids TEXT,"
        " created_at DOUBLE NOT NULL)",
        "CREATE INDEX idx_chat_messages_conv ON chat_messages(conversation_id, created_at)",
    });
}

// Stored HTML rows keep plain text only.
void v6(Database& db)
{
    // Each HTML row's text is replaced by its tag-stripped text, and its AI state is reset so the
    // row is processed again.
    const auto rows = db.fetchAll(QStringLiteral(
        "SELECT id, text_content FROM clips WHERE content_type = 'html' AND text_content IS NOT NULL"));
    for (const Row& row : rows)
        db.execute(QStringLiteral("UPDATE clips SET text_content = ?, ai_processed = 0, tags = NULL WHERE id = ?"),
            { strippingHTMLTags(row.value<QString>("text_content")), row.value<qint64>("id") });
    // Rebuilt from the indexed rows only: FTS5's own 'rebuild' would index every row of clips,
    // is_indexed = 0 included, and the triggers would then leave those entries stale.
    db.execute(QStringLiteral("INSERT INTO clips_fts(clips_fts) VALUES('delete-all')"));
    db.execute(QStringLiteral(FTS_FILL_INDEXED));
}

void v7(Database& db)
{
    // Existing conversations get the default topic 'clips'.
    db.execute(QStringLiteral("ALTER TABLE conversations ADD COLUMN topic TEXT NOT NULL DEFAULT 'clips'"));
}

// Prefix indexes for two and three characters: the last word of a search is a prefix.
void v8(Database& db)
{
    // The prefix option needs a new table. The triggers are not recreated: they name clips_fts and
    // so write to the new table.
    executeAll(db, {
        "DROP TABLE clips_fts",
        "CREATE VIRTUAL TABLE clips_fts USING fts5(text_content, image_description, content='clips', "
        "content_rowid='id', prefix='2 3')",
        FTS_FILL_INDEXED,
        "INSERT INTO clips_fts(clips_fts) VALUES('optimize')",
    });
}

// How the schema shows each migration applied.
bool hasSchemaObject(Database& db, const char* type, const char* name)
{
    return bool(db.fetchOne(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = ? AND name = ?"),
        { type, name }));
}

bool schemaSQLHolds(Database& db, const char* name, const char* part)
{
    // A substring test on an object's CREATE text. For example, "prefix=" in clips_fts's SQL shows
    // that v8 ran.
    return bool(db.fetchOne(QStringLiteral("SELECT 1 FROM sqlite_master WHERE name = ? AND instr(sql, ?) > 0"),
        { name, part }));
}

bool hasColumn(Database& db, const char* table, const char* column)
{
    return bool(db.fetchOne(QStringLiteral("SELECT 1 FROM pragma_table_info(?) WHERE name = ?"),
        { table, column }));
}

// Why the store db reads cannot be set up. One that reads as lacking migrations while it holds a
// schema is one an earlier version left, one whose bookkeeping SQLite reads short without an
// error (a page that lost entries, which SQLite's integrity check finds), or one whose
// bookkeeping lost rows: then the schema tells which migrations ran, or the store cannot be set up.
std::optional<QString> whyItCannotBeSetUp(Database& db)
{
    const MigrationRunner migrator = DatabaseManager::migrator();
    // With nothing pending there is nothing to judge.
    if (migrator.pendingIdentifiers(db).isEmpty())
        return std::nullopt;
    // When no object exists besides the bookkeeping table and SQLite's own, the store is new or
    // empty and the migrations can set it up.
    if (!db.fetchOne(QStringLiteral("SELECT 1 FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' AND name <> ?"),
            { MigrationRunner::bookkeepingTable }))
        return std::nullopt;
    // A failed integrity check is reported as the damage itself.
    if (std::optional<QString> damage = StoreFiles::integrityCheck(db))
        return damage;
    // nullopt means the schema cannot account for the missing bookkeeping. A list means open can
    // record the listed migrations again.
    if (!migrator.unrecordedInSchema(db))
        return QStringLiteral("its recorded migrations disagree with its schema");
    return std::nullopt;
}

} // namespace

DatabaseManager& DatabaseManager::shared()
{
    // Created on first use and never destroyed.
    static DatabaseManager* instance = new DatabaseManager();
    return *instance;
}

DatabaseManager::DatabaseManager(const QString& dataFolder)
    : m_dataFolder(dataFolder)
{
}

QString DatabaseManager::dataFolder() const
{
    // An empty folder given to the constructor selects the default per-user location.
    return m_dataFolder.isEmpty() ? dataDirectoryURL() : m_dataFolder;
}

QString DatabaseManager::databasePath() const
{
    return dataFolder() + QLatin1Char('/') + QLatin1String(databaseFileName);
}

QString DatabaseManager::applicationSupportRootURL()
{
    const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
    // A relative or unset XDG_DATA_HOME is ignored; for example "data" falls back to
    // ~/.local/share.
    return QDir::isAbsolutePath(xdg) ? QDir::cleanPath(xdg) : QDir::homePath() + QStringLiteral("/.local/share");
}

QString DatabaseManager::dataDirectoryURL()
{
    return applicationSupportRootURL() + QLatin1Char('/') + BuildVariant::dataFolderName();
}

QString DatabaseManager::databaseURL()
{
    return dataDirectoryURL() + QLatin1Char('/') + QLatin1String(databaseFileName);
}

DatabaseConfiguration DatabaseManager::configuration()
{
    DatabaseConfiguration config;
    config.foreignKeysEnabled = true;
    config.prepareDatabase = [](Database& db) {
        // Another connection holding the file (a second copy of the program) is waited for.
        db.execute(QStringLiteral("PRAGMA busy_timeout = 5000"));
        // With a write-ahead log, readers do not block the writer.
        db.execute(QStringLiteral("PRAGMA journal_mode=WAL"));
        // A negative cache size is in KiB: about 2000 KiB per connection.
        db.execute(QStringLiteral("PRAGMA cache_size = -2000"));
        // Disables memory-mapped I/O, so pages are read through ordinary reads.
        db.execute(QStringLiteral("PRAGMA mmap_size = 0"));
    };
    return config;
}

MigrationRunner DatabaseManager::migrator()
{
    // Migrations are registered in the order they are applied. Each probe tells from the schema
    // whether that migration's effect is already there.
    MigrationRunner runner;
    runner.registerMigration(QStringLiteral("v1"), v1, [](Database& db) { return hasSchemaObject(db, "table", "clips"); });
    runner.registerMigration(QStringLiteral("v2"), v2, [](Database& db) { return schemaSQLHolds(db, "clips_ad", "old.is_indexed"); });
    runner.registerMigration(QStringLiteral("v3"), v3,
        [](Database& db) { return hasSchemaObject(db, "index", "idx_clips_pinned_created"); });
    runner.registerMigration(QStringLiteral("v4"), v4, [](Database& db) { return hasSchemaObject(db, "table", "clip_embeddings"); });
    runner.registerMigration(QStringLiteral("v5"), v5, [](Database& db) { return hasSchemaObject(db, "table", "conversations"); });
    // Registered without a probe: it changes data, not schema, so there is nothing to look for.
    runner.registerMigration(QStringLiteral("v6"), v6);
    runner.registerMigration(QStringLiteral("v7"), v7, [](Database& db) { return hasColumn(db, "conversations", "topic"); });
    runner.registerMigration(QStringLiteral("v8"), v8, [](Database& db) { return schemaSQLHolds(db, "clips_fts", "prefix="); });
    return runner;
}

QString DatabaseManager::Problem::description() const
{
    const QString where = QDir::toNativeSeparators(path);
    // A damaged problem names the path the file was moved to. A read-only problem ignores reason.
    // Unavailable falls through to the general text, which shows reason.
    switch (kind) {
    case Kind::damaged:
        return QStringLiteral("Brinvo could not open its history at %1: the file is damaged. It was moved aside to %2, and a "
                              "new history was started for new notes.")
            .arg(where, QDir::toNativeSeparators(movedTo));
    case Kind::readOnly:
        return QStringLiteral("Brinvo could not open its history at %1: the file is read-only. New notes are not saved to "
                              "the history until it can be written.")
            .arg(where);
    case Kind::unavailable:
        break;
    }
    return QStringLiteral("Brinvo could not open its history at %1 (%2). New notes are not saved to the history.")
        .arg(where, reason);
}

std::optional<DatabaseManager::Problem> DatabaseManager::lastProblem() const
{
    std::lock_guard lock(m_problemMutex);
    // Returns a copy taken under the lock.
    return m_problem;
}

void DatabaseManager::setProblem(const std::optional<Problem>& problem)
{
    std::lock_guard lock(m_problemMutex);
    m_problem = problem;
}

void DatabaseManager::setOnStoreReplaced(std::function<void(const Problem&)> tell)
{
    std::lock_guard lock(m_problemMutex);
    m_onStoreReplaced = std::move(tell);
}

void DatabaseManager::setup()
{
    // Clears any problem from an earlier setup so that it is not reported for this one.
    setProblem(std::nullopt);
    const QString folder = dataFolder();
    const QString path = databasePath();
    try {
        if (!AppPaths::makePrivateFolder(folder))
            throw std::runtime_error(QStringLiteral("Could not create the data folder %1").arg(folder).toStdString());
        // A store that cannot be written would lose every new note: it is not opened.
        const QByteArray native = QFile::encodeName(path);
        // A missing file passes on to be created. Only permission or read-only errors count, and
        // any other access failure goes on to open.
        if (::access(native.constData(), F_OK) == 0 && ::access(native.constData(), W_OK) != 0
            && (errno == EACCES || errno == EROFS || errno == EPERM)) {
            // Set before the throw, so the catch for std::exception finds a problem already there
            // and keeps it.
            setProblem(Problem { Problem::Kind::readOnly, path, {}, {} });
            throw std::runtime_error(QStringLiteral("The database file %1 is read-only").arg(path).toStdString());
        }
        // Judged before any connection could write to it: fold a log or roll a journal back into
        // it, switch it to a write-ahead log, or make or overwrite the files beside it.
        const std::optional<QString> damage = StoreFiles::findDamage(path, whyItCannotBeSetUp);
        // Moved aside before open, so open creates a fresh file in its place.
        if (damage)
            moveAside(*damage);
        try {
            open();
        } catch (const DatabaseError& e) {
            // Handled here only when SQLite reports damage while opening a file that was not
            // already replaced. Damage on the fresh file is rethrown.
            if (!e.isDamage() || damage)
                throw;
            // SQLite found it damaged on opening it: it goes aside while the connection still
            // holds it, so that closing the connection writes nothing to it, and a new store
            // takes its place.
            if (m_dbQueue)
                m_dbQueue->replaceFile([&] {
                    moveAside(e.message());
                    createFile();
                });
            else
                moveAside(e.message());
            // A second failure here goes to the outer catch blocks.
            open();
        }
    } catch (const DatabaseError& e) {
        const std::optional<Problem> found = lastProblem();
        // A read-only or unavailable problem already set is kept. A damaged one, or none at all,
        // is replaced; for example, SQLITE_READONLY gives readOnly.
        if (!found || found->kind == Problem::Kind::damaged)
            setProblem(Problem { e.primaryResultCode() == SQLITE_READONLY ? Problem::Kind::readOnly : Problem::Kind::unavailable,
                path, {}, e.message() });
        throw;
    } catch (const std::exception& e) {
        if (!lastProblem())
            setProblem(Problem { Problem::Kind::unavailable, path, {}, QString::fromUtf8(e.what()) });
        throw;
    }
    // The queue is non-null here because open succeeded. From now on, damage found by any later
    // block replaces the file through replaceDamaged.
    m_dbQueue->setDamageHandler([this](const DatabaseError& e) { return replaceDamaged(e); });
}

DatabaseManager::Problem DatabaseManager::moveAside(const QString& why)
{
    const QString path = databasePath();
    // Returns the path the file now has, which is recorded as the problem's movedTo.
    const QString target = StoreFiles::moveAside(path, why);
    qCWarning(lcDatabase).noquote() << "the database file was damaged (" + why + "); moved aside to" << target;
    const Problem problem { Problem::Kind::damaged, path, target, why };
    setProblem(problem);
    return problem;
}

bool DatabaseManager::replaceDamaged(const DatabaseError& error)
{
    Problem problem;
    // The file is moved and recreated inside replaceFile, so no block of the queue uses the old
    // connection while this happens.
    m_dbQueue->replaceFile([&] {
        problem = moveAside(error.message());
        createFile();
    });
    std::function<void(const Problem&)> tell;
    {
        std::lock_guard lock(m_problemMutex);
        // The callback is copied under the lock and called outside it, so it may call lastProblem
        // without deadlocking on the non-recursive mutex.
        tell = m_onStoreReplaced;
    }
    if (tell)
        tell(problem);
    // The fresh file receives every migration.
    m_lastApplied = migrator().migrate(*m_dbQueue);
    m_dbQueue->write([](Database& db) { db.execute(QStringLiteral("PRAGMA optimize")); });
    return true;
}

void DatabaseManager::createFile() const
{
    // SQLite gives the -wal and -shm files the mode of the database file: create that one 0600.
    const QString path = databasePath();
    // O_NOFOLLOW refuses a symbolic link at the path, and without O_TRUNC an existing file keeps
    // its contents. A failure is ignored here; the open that follows reports it.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
    for (const char* suffix : { "", "-wal", "-shm" })
        AppPaths::tightenFile(path + QLatin1String(suffix));
}

void DatabaseManager::open()
{
    // The queue is created once. Later calls, such as the one after a replaceFile, reuse it.
    if (!m_dbQueue) {
        createFile();
        m_dbQueue = std::make_unique<DatabaseQueue>(databasePath(), configuration());
    }

    const MigrationRunner runner = migrator();
    // Bookkeeping that lost rows, while the schema shows what ran: recorded again.
    m_dbQueue->inDatabase([&](Database& db) {
        const std::optional<QStringList> unrecorded = runner.unrecordedInSchema(db);
        // nullopt or an empty list leaves nothing to record here; whyItCannotBeSetUp has already
        // judged the nullopt case before opening.
        if (!unrecorded || unrecorded->isEmpty())
            return;
        qCWarning(lcDatabase).noquote() << "the store's schema holds migrations it did not record; recorded"
                                        << unrecorded->join(QStringLiteral(", "));
        db.inTransaction(Database::TransactionKind::immediate, [&] { MigrationRunner::record(db, *unrecorded); });
    });
    m_lastApplied = runner.migrate(*m_dbQueue);
    if (!m_lastApplied.isEmpty())
        qCInfo(lcDatabase).noquote() << "applied migrations" << m_lastApplied.join(QStringLiteral(", "));

    // Runs after the migrations, so the planner statistics cover the final schema.
    m_dbQueue->write([](Database& db) { db.execute(QStringLiteral("PRAGMA optimize")); });
}

void DatabaseManager::close()
{
    // Does nothing when setup never created a queue.
    if (m_dbQueue)
        m_dbQueue->close();
}
