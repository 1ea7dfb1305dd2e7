/*
 * Applies registered migrations in registration order through a DatabaseQueue, writing each
 * applied identifier to the bookkeeping table in the same transaction as the migration, so a
 * migration and its record commit or roll back together. Every reader goes through readApplied,
 * which gives an empty list when the table is absent, so reading never creates it; only migrate()
 * and record() create it first. unrecordedInSchema() compares each migration's mark with the
 * bookkeeping to find migrations the schema shows but the table lacks, which record() can then
 * write.
 */
#include "Storage/MigrationRunner.h"

#include "Storage/DatabaseError.h"
#include "Storage/DatabaseQueue.h"

#include <sqlite3.h>

#include <stdexcept>

namespace {

QString createBookkeeping()
{
    return QStringLiteral("CREATE TABLE IF NOT EXISTS %1 (identifier TEXT NOT NULL PRIMARY KEY)")
        .arg(QLatin1String(MigrationRunner::bookkeepingTable));
}

QStringList readApplied(Database& db)
{
    const QString table = QLatin1String(MigrationRunner::bookkeepingTable);
    // Asking sqlite_master first lets a database with no bookkeeping table read as nothing
    // applied, without a write.
    if (!db.fetchOne(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"), { table }))
        return {};
    QStringList ids;
    for (const Row& row : db.fetchAll(QStringLiteral("SELECT identifier FROM %1").arg(table)))
        ids << row.value<QString>(0);
    return ids;
}

} // namespace

void MigrationRunner::registerMigration(const QString& identifier, std::function<void(Database&)> migrate, Mark mark)
{
    // Rejecting a repeat before the push keeps every identifier in m_migrations unique, which the
    // contains() lookups elsewhere rely on.
    if (identifiers().contains(identifier))
        throw std::logic_error("migration registered twice: " + identifier.toStdString());
    m_migrations.push_back({ identifier, std::move(migrate), std::move(mark) });
}

QStringList MigrationRunner::identifiers() const
{
    QStringList ids;
    for (const auto& m : m_migrations)
        ids << m.identifier;
    return ids;
}

QStringList MigrationRunner::appliedIdentifiers(DatabaseQueue& queue)
{
    return queue.read([](Database& db) { return readApplied(db); });
}

QStringList MigrationRunner::pendingIdentifiers(Database& db) const
{
    const QStringList applied = readApplied(db);
    QStringList pending;
    for (const auto& m : m_migrations)
        if (!applied.contains(m.identifier))
            pending << m.identifier;
    return pending;
}

std::optional<QStringList> MigrationRunner::unrecordedInSchema(Database& db) const
{
    const QStringList applied = readApplied(db);
    const int count = int(m_migrations.size());
    std::vector<bool> marked(count, false);
    // Index of the last migration whose mark the schema holds; it stays -1 when none does, and
    // unrecorded then stays empty.
    int last = -1;
    for (int i = 0; i < count; ++i) {
        marked[i] = m_migrations[i].mark && m_migrations[i].mark(db);
        if (marked[i])
            last = i;
    }
    QStringList unrecorded;
    // Example: A(mark), B(no mark), C(mark), D(mark), with the marks of A and C present and only A
    // recorded. last is 2, so unrecorded is B, C; no check below objects, and the loop at the end
    // stops at once on D's mark.
    for (int i = 0; i <= last; ++i)
        if (!applied.contains(m_migrations[i].identifier))
            unrecorded << m_migrations[i].identifier;
    if (unrecorded.isEmpty())
        return unrecorded;
    for (int i = 0; i < count; ++i) {
        const Migration& m = m_migrations[i];
        // An earlier marked migration whose mark is absent contradicts the in-order assumption.
        if (i < last && m.mark && !marked[i])
            return std::nullopt;
        // A later migration recorded as applied whose mark is absent contradicts it too.
        if (i > last && m.mark && applied.contains(m.identifier))
            return std::nullopt;
    }
    // Unmarked migrations straight after last leave no trace in the schema, so an unrecorded one
    // there may or may not have run.
    for (int i = last + 1; i < count && !m_migrations[i].mark; ++i)
        if (!applied.contains(m_migrations[i].identifier))
            return std::nullopt;
    return unrecorded;
}

void MigrationRunner::record(Database& db, const QStringList& identifiers)
{
    // INSERT OR IGNORE makes recording an identifier that is already recorded a no-op rather than
    // an error.
    db.execute(createBookkeeping());
    for (const QString& identifier : identifiers)
        db.execute(QStringLiteral("INSERT OR IGNORE INTO %1 (identifier) VALUES (?)").arg(QLatin1String(bookkeepingTable)),
            { identifier });
}

QStringList MigrationRunner::migrate(DatabaseQueue& queue, const QString& upTo) const
{
    // An unknown upTo is rejected before anything is written.
    if (!upTo.isEmpty() && !identifiers().contains(upTo))
        throw std::logic_error("no such migration: " + upTo.toStdString());

    const bool foreignKeys = queue.configuration().foreignKeysEnabled;
    return queue.inDatabase([&](Database& db) {
        db.execute(createBookkeeping());
        // Read once, before the loop; migrations applied during this call are not re-read.
        const QStringList applied = readApplied(db);
        QStringList appliedNow;
        for (const auto& m : m_migrations) {
            if (!applied.contains(m.identifier)) {
                // Foreign keys are checked once the migration is complete, so that it may
                // rebuild tables in any order; the pragma has no effect inside a transaction.
                if (foreignKeys)
                    db.execute(QStringLiteral("PRAGMA foreign_keys = OFF"));
                try {
                    // An immediate transaction takes the write lock at its start, so no other
                    // writer can slip in between the migration and its record.
                    db.inTransaction(Database::TransactionKind::immediate, [&] {
                        m.migrate(db);
                        // Any row from the check is a violation; throwing here rolls back the
                        // migration and its bookkeeping insert.
                        if (foreignKeys && db.fetchOne(QStringLiteral("PRAGMA foreign_key_check")))
                            throw DatabaseError(SQLITE_CONSTRAINT_FOREIGNKEY,
                                QStringLiteral("FOREIGN KEY constraint failed in migration %1").arg(m.identifier));
                        db.execute(QStringLiteral("INSERT INTO %1 (identifier) VALUES (?)")
                                       .arg(QLatin1String(bookkeepingTable)),
                            { m.identifier });
                    });
                } catch (...) {
                    if (foreignKeys)
                        db.execute(QStringLiteral("PRAGMA foreign_keys = ON"));
                    throw;
                }
                if (foreignKeys)
                    db.execute(QStringLiteral("PRAGMA foreign_keys = ON"));
                appliedNow << m.identifier;
            }
            // Checked whether or not the migration ran now, so an already applied upTo still ends
            // the loop there.
            if (m.identifier == upTo)
                break;
        }
        return appliedNow;
    });
}
