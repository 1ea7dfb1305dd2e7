#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

class Database;
class DatabaseQueue;

// Applies identifier-keyed migrations once per database file, in registration order. The applied
// identifiers are kept in a one-column table of its own in the same file.
class MigrationRunner {
public:
    static constexpr const char* bookkeepingTable = "applied_migrations";

    // Throws std::logic_error for an identifier registered twice.
    void registerMigration(const QString& identifier, std::function<void(Database&)> migrate);
    QStringList identifiers() const;

    // Applies every missing migration (up to and including upTo, when given), each in its own
    // transaction with foreign keys checked once at its end; stops at the first failure, whose
    // changes are rolled back, and throws its error. Returns the identifiers applied now.
    QStringList migrate(DatabaseQueue& queue, const QString& upTo = {}) const;

    static QStringList appliedIdentifiers(DatabaseQueue& queue);
    // The registered migrations that db reads as not applied; reads the bookkeeping as migrate()
    // does, and writes nothing.
    QStringList pendingIdentifiers(Database& db) const;

private:
    struct Migration {
        QString identifier;
        std::function<void(Database&)> migrate;
    };
    std::vector<Migration> m_migrations;
};
