#pragma once

#include "Storage/DatabaseQueue.h"
#include "Storage/MigrationRunner.h"

#include <QString>
#include <QStringList>

#include <memory>

// Owner of the database file "tamblix.db" in the data folder and of its one serialized
// connection. setup() creates the folder, opens and configures the connection, applies the
// missing migrations and lets SQLite optimise.
class DatabaseManager {
public:
    static constexpr const char* databaseFileName = "tamblix.db";

    static DatabaseManager& shared(); // over AppPaths::dataFolder()

    // An empty folder means AppPaths::dataFolder(), read when it is needed.
    explicit DatabaseManager(const QString& dataFolder = {});
    DatabaseManager(const DatabaseManager&) = delete;
    DatabaseManager& operator=(const DatabaseManager&) = delete;

    // Throws DatabaseError, or std::runtime_error when the data folder cannot be made. Once the
    // file is open the connection stays set, also when a migration fails.
    void setup();

    // At quit: closes the connection with its write-ahead log folded back (DatabaseQueue::close).
    void close();

    // The connection; null until setup() has opened the file. Stays set after close().
    DatabaseQueue* dbQueue() const { return m_dbQueue.get(); }
    // Migrations the last setup() applied.
    const QStringList& lastAppliedMigrations() const { return m_lastApplied; }

    QString dataFolder() const;
    QString databasePath() const;

    // The installed database file, whether or not it exists; nothing is created.
    static QString defaultDatabasePath();

    // Per-connection set-up: a 5 s busy time-out, WAL, a 2000 KiB page cache, no memory-mapped I/O.
    static DatabaseConfiguration configuration();
    // "v1" to "v8".
    static MigrationRunner migrator();

private:
    QString m_dataFolder;
    std::unique_ptr<DatabaseQueue> m_dbQueue;
    QStringList m_lastApplied;
};
