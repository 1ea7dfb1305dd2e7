#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class Database;
class DatabaseQueue;

// Applies identifier-keyed migrations once per database file, in registration order. The applied
// identifiers are kept in a one-column table of its own in the same file.
class MigrationRunner {
public:
    static constexpr const char* bookkeepingTable = "applied_migrations";

    // Whether a database's schema holds what a migration made.
    using Mark = std::function<bool(Database&)>;

    // Throws std::logic_error for an identifier registered twice. mark: how the schema shows the
    // migration applied; none for one that changes rows only.
    void registerMigration(const QString& identifier, std::function<void(Database&)> migrate, Mark mark = {});
    QStringList identifiers() const;

    // Applies every missing migration (up to and including upTo, when given), each in its own
    // transaction with foreign keys checked once at its end; stops at the first failure, whose
    // changes are rolled back, and throws its error. Returns the identifiers applied now.
    QStringList migrate(DatabaseQueue& queue, const QString& upTo = {}) const;

    static QStringList appliedIdentifiers(DatabaseQueue& queue);
    // The registered migrations that db reads as not applied; reads the bookkeeping as migrate()
    // does, and writes nothing.
    QStringList pendingIdentifiers(Database& db) const;
    // The migrations the schema db reads shows applied that its bookkeeping does not record:
    // every one up to the last whose mark the schema holds (they run in order). Empty when none is
    // missing; nothing when the schema does not tell unambiguously (a mark before that last one is
    // absent, a recorded later one's mark is absent, or one without a mark right after it is not
    // recorded either).
    std::optional<QStringList> unrecordedInSchema(Database& db) const;
    // Records identifiers as applied.
    static void record(Database& db, const QStringList& identifiers);

private:
    struct Migration {
        QString identifier;
        std::function<void(Database&)> migrate;
        Mark mark;
    };
    std::vector<Migration> m_migrations;
};
