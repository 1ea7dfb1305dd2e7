#pragma once

#include "Storage/DatabaseQueue.h"
#include "Storage/MigrationRunner.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

// Owner of the database file "tamblix.db" in the data folder and of its one serialized
// connection. setup() creates the folder, opens and configures the connection, applies the
// missing migrations and lets SQLite optimise. A damaged file (not a database, cut short, one
// SQLite finds corrupt, read with its log or journal, one with a log SQLite cannot read whole, or
// one that lacks migrations its schema holds and fails SQLite's integrity check) is moved aside
// with its side files, byte for byte, under a new name, before anything is written to them, and a
// new store is started in its place; so is one that a read or write finds damaged later. A file
// that cannot be written is left as it is and not opened.
class DatabaseManager {
public:
    // Why the last setup() could not open the store as it was.
    struct Problem {
        enum class Kind { damaged, readOnly, unavailable };
        Kind kind = Kind::unavailable;
        QString path;    // the store file
        QString movedTo; // damaged: where the damaged file is now
        QString reason;  // unavailable: the error
        // One or two sentences for the user: what happened, where the file is, what it means for new notes.
        QString description() const;
    };

    static constexpr const char* databaseFileName = "tamblix.db";

    static DatabaseManager& shared(); // over dataDirectoryURL()

    // An empty folder means dataDirectoryURL(), read when it is needed.
    explicit DatabaseManager(const QString& dataFolder = {});
    DatabaseManager(const DatabaseManager&) = delete;
    DatabaseManager& operator=(const DatabaseManager&) = delete;

    // Throws DatabaseError, or std::runtime_error when the data folder cannot be made or the file
    // cannot be written. Once the file is open the connection stays set, also when a migration
    // fails. lastProblem() tells what was found, also when a new store could be started.
    void setup();
    std::optional<Problem> lastProblem() const;

    // Told, on the thread whose read or write found it, when a store found damaged after setup()
    // was moved aside and a new one started; that read or write then runs again on the new store
    // (so a row it inserts is kept there; the ids of earlier rows are not in it).
    void setOnStoreReplaced(std::function<void(const Problem&)> tell);

    // At quit: closes the connection with its write-ahead log folded back (DatabaseQueue::close).
    void close();

    // The connection; null until setup() has opened the file. Stays set after close().
    DatabaseQueue* dbQueue() const { return m_dbQueue.get(); }
    // Migrations the last setup() applied.
    const QStringList& lastAppliedMigrations() const { return m_lastApplied; }

    QString dataFolder() const;
    QString databasePath() const;

    // The local paths of the installed program's files; nothing is created here: setup() makes the
    // data folder with its parents.
    // $XDG_DATA_HOME when it is an absolute path, else ~/.local/share.
    static QString applicationSupportRootURL();
    // The root plus the build's data folder name ("Veskel" or "Veskel-Dev").
    static QString dataDirectoryURL();
    // The data folder plus "tamblix.db", whether or not it exists.
    static QString databaseURL();

    // Per-connection set-up: a 5 s busy time-out, WAL, a 2000 KiB page cache, no memory-mapped I/O.
    static DatabaseConfiguration configuration();
    // "v1" to "v8".
    static MigrationRunner migrator();

private:
    // Creates the file, private, and opens the connection when there is none; migrates, optimises.
    void open();
    void createFile() const;
    // Renames the store and its side files (StoreFiles::moveAside) and keeps the problem.
    Problem moveAside(const QString& why);
    void setProblem(const std::optional<Problem>& problem);
    bool replaceDamaged(const DatabaseError& error);

    QString m_dataFolder;
    mutable std::mutex m_problemMutex;
    std::optional<Problem> m_problem;
    std::function<void(const Problem&)> m_onStoreReplaced;
    std::unique_ptr<DatabaseQueue> m_dbQueue;
    QStringList m_lastApplied;
};
