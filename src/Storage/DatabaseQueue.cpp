/*
 * Runs caller blocks one at a time on one SQLite connection, under m_mutex, and records the
 * running thread in m_owner so that a nested call throws instead of locking the mutex twice.
 * runBlock wraps runOnce. When a block fails with a damage error, runBlock calls the damage
 * handler under m_recoveryMutex; the handler is expected to call replaceFile, which bumps
 * m_generation. runOnce reports the generation it ran on, so a thread whose failed run used a file
 * that has since been replaced skips the handler and simply retries. A normal close truncates the
 * log first; a connection dropped after a failed open or a replacement is closed without a
 * checkpoint.
 */
#include "Storage/DatabaseQueue.h"

#include "Storage/DatabaseError.h"

#include <QFile>

#include <sqlite3.h>

namespace {

// Closing a connection folds its log back into the file, and then deletes the log and its index
// by their names; one that must not write to the file is closed without.
void closeWithoutCheckpoint(sqlite3* handle)
{
    // The option is set on the handle so that sqlite3_close_v2 skips the checkpoint it would
    // otherwise run.
    sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(handle);
}

} // namespace

DatabaseQueue::DatabaseQueue(const QString& path, DatabaseConfiguration configuration)
    : m_path(path)
    , m_configuration(std::move(configuration))
{
    openConnection();
}

DatabaseQueue::~DatabaseQueue()
{
    closeConnection();
}

void DatabaseQueue::openConnection()
{
    sqlite3* handle = nullptr;
    // NOMUTEX turns off SQLite's own locking on this connection; m_mutex serializes every use of
    // the handle instead.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    const int rc = sqlite3_open_v2(QFile::encodeName(m_path).constData(), &handle, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open can still return a handle that carries the message; with no handle, only
        // the code's generic text is available.
        const QString message = handle ? QString::fromUtf8(sqlite3_errmsg(handle)) : QString::fromUtf8(sqlite3_errstr(rc));
        sqlite3_close_v2(handle);
        throw DatabaseError(rc, message);
    }
    // Later errors then carry SQLite's specific code, not only the primary one.
    sqlite3_extended_result_codes(handle, 1);
    m_db = std::make_unique<Database>(handle);
    try {
        // Reading the schema first makes a file that is not a database fail before anything
        // could be written to it.
        m_db->execute(QStringLiteral("SELECT count(*) FROM sqlite_master"));
        m_db->execute(m_configuration.foreignKeysEnabled ? QStringLiteral("PRAGMA foreign_keys = ON")
                                                         : QStringLiteral("PRAGMA foreign_keys = OFF"));
        if (m_configuration.prepareDatabase)
            m_configuration.prepareDatabase(*m_db);
    } catch (...) {
        // The Database goes before the handle is closed, so nothing is left pointing at a closed
        // handle; the original error is rethrown.
        m_db.reset();
        closeWithoutCheckpoint(handle);
        throw;
    }
}

void DatabaseQueue::close()
{
    // The block's own thread already holds m_mutex, so closeConnection would deadlock; the call is
    // refused instead.
    if (m_owner == std::this_thread::get_id())
        throw DatabaseError(SQLITE_MISUSE, QStringLiteral("the database cannot be closed inside a block"));
    closeConnection();
}

void DatabaseQueue::closeConnection()
{
    // Taking the lock waits for a running block to finish.
    std::lock_guard lock(m_mutex);
    // A second close, or a close after a replacement failed to reopen, does nothing.
    if (!m_db)
        return;
    sqlite3* handle = m_db->handle();
    // Closing the last connection checkpoints too, but only when it gets the lock; a truncating
    // checkpoint first leaves an empty log even when another reader keeps the file open.
    sqlite3_exec(handle, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr);
    m_db.reset();
    sqlite3_close_v2(handle);
}

bool DatabaseQueue::isOpen() const
{
    std::lock_guard lock(m_mutex);
    return m_db != nullptr;
}

void DatabaseQueue::replaceFile(const std::function<void()>& moveAway)
{
    if (m_owner == std::this_thread::get_id())
        throw DatabaseError(SQLITE_MISUSE, QStringLiteral("the database file cannot be replaced inside a block"));
    std::lock_guard lock(m_mutex);
    if (!m_db)
        throw DatabaseError(SQLITE_MISUSE, QStringLiteral("the database is closed"));
    // The rename runs while the old handle is still open, so if moveAway throws, m_db and the file
    // stay as they were.
    moveAway();
    sqlite3* handle = m_db->handle();
    m_db.reset();
    closeWithoutCheckpoint(handle);
    // This is raised before reopening, so threads whose failed block ran on the old file see a new
    // generation in runBlock and only retry.
    ++m_generation;
    // If this throws, m_db stays null and later blocks throw "the database is closed".
    openConnection();
}

void DatabaseQueue::setDamageHandler(DamageHandler handler)
{
    std::lock_guard lock(m_recoveryMutex);
    m_damageHandler = std::move(handler);
}

void DatabaseQueue::runBlock(Mode mode, const std::function<void(Database&)>& block)
{
    // runOnce sets this once it holds the lock; it stays 0 if the block threw before that.
    std::uint64_t generation = 0;
    try {
        runOnce(mode, block, generation);
        return;
    } catch (const DatabaseError& e) {
        // Errors that are not damage go to the caller unchanged. So does damage found by a block
        // that the handler itself runs on this thread, which stops recursion.
        if (!e.isDamage() || m_recovering == std::this_thread::get_id())
            throw;
        // A second thread that hits damage waits here until the first handler returns.
        std::lock_guard recovery(m_recoveryMutex);
        if (!m_damageHandler)
            throw;
        // Example: threads A and B both fail on generation 0. A's handler replaces the file,
        // making the generation 1. B then gets the lock, sees 1 ≠ 0, and goes straight to a rerun.
        if (m_generation == generation) {
            m_recovering = std::this_thread::get_id();
            // The guard clears m_recovering even when the handler throws.
            struct Done {
                std::atomic<std::thread::id>& recovering;
                ~Done() { recovering = std::thread::id(); }
            } done { m_recovering };
            if (!m_damageHandler(e))
                throw;
        }
    }
    // The retry is not guarded: any error from it, including damage, goes to the caller.
    runOnce(mode, block, generation);
}

void DatabaseQueue::runOnce(Mode mode, const std::function<void(Database&)>& block, std::uint64_t& generation)
{
    if (m_owner == std::this_thread::get_id())
        throw DatabaseError(SQLITE_MISUSE, QStringLiteral("database blocks cannot be nested"));
    std::lock_guard lock(m_mutex);
    // m_owner is set only after the lock is taken, so the check above matches only a thread that
    // is inside a block.
    m_owner = std::this_thread::get_id();
    struct Release {
        std::atomic<std::thread::id>& owner;
        ~Release() { owner = std::thread::id(); }
    } release { m_owner };

    if (!m_db)
        throw DatabaseError(SQLITE_MISUSE, QStringLiteral("the database is closed"));
    // This is recorded before the block runs, so it names the file the block ran on even if the
    // block fails.
    generation = m_generation;
    Database& db = *m_db;
    switch (mode) {
    case Mode::plain:
        block(db);
        break;
    case Mode::read:
        // A deferred transaction takes no lock until its first access; an immediate one takes the
        // write lock at once, so a write is not refused partway through.
        db.inTransaction(Database::TransactionKind::deferred, [&] { block(db); });
        break;
    case Mode::write:
        db.inTransaction(Database::TransactionKind::immediate, [&] { block(db); });
        break;
    }
}
