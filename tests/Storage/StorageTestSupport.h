/*
 * Test helpers that read through a DatabaseQueue. schemaDump renders the schema as text so two
 * databases can be compared line by line. ftsMatchCount counts full-text matches, and
 * checkFtsIntegrity runs the full-text table's own consistency check. The first two go through
 * queue.read; the check goes through queue.write because it is issued as an INSERT.
 */
#pragma once

#include "Storage/Database.h"
#include "Storage/DatabaseQueue.h"

#include <QString>
#include <QStringList>

// A canonical text form of a database's schema: tables with their columns and foreign keys,
// indexes with their columns and sort orders, triggers, and the full-text table's definition.
inline QString schemaDump(DatabaseQueue& queue)
{
    return queue.read([](Database& db) {
        QStringList lines;
        // Internal sqlite_ objects and the full-text shadow tables (the clips_fts_ prefix) are
        // left out. Ordering by type and then name keeps the dump stable whatever order the
        // objects were created in.
        const auto objects = db.fetchAll(QStringLiteral(
            "SELECT type, name, tbl_name, sql FROM sqlite_master "
            "WHERE name NOT LIKE 'sqlite_%' AND name NOT LIKE 'clips_fts_%' ORDER BY type, name"));
        for (const Row& o : objects) {
            const QString type = o.value<QString>("type");
            const QString name = o.value<QString>("name");
            // Virtual tables are recorded by their whitespace-collapsed CREATE statement rather
            // than column by column.
            if (type == "table" && o.value<QString>("sql").startsWith("CREATE VIRTUAL TABLE")) {
                lines << "virtual " + o.value<QString>("sql").simplified();
            } else if (type == "table") {
                QStringList cols;
                // Each column renders as its name, its type and optional flags; for example, a
                // non-null integer defaulting to 0 gives "count INTEGER NOT NULL DEFAULT 0".
                for (const Row& c : db.fetchAll("SELECT * FROM pragma_table_info(?)", { name }))
                    cols << QStringLiteral("%1 %2%3%4%5")
                                .arg(c.value<QString>("name"), c.value<QString>("type"),
                                    c.value<bool>("notnull") ? " NOT NULL" : "",
                                    c.optional<QString>("dflt_value") ? " DEFAULT " + *c.optional<QString>("dflt_value") : "",
                                    c.value<qint64>("pk") ? " PK" : "");
                lines << "table " + name + " (" + cols.join(", ") + ")";
                // A foreign key whose target column is implicit, with to as NULL, shows ? in its
                // place.
                for (const Row& f : db.fetchAll("SELECT * FROM pragma_foreign_key_list(?)", { name }))
                    lines << QStringLiteral("  fk %1 -> %2(%3) on delete %4 on update %5")
                                 .arg(f.value<QString>("from"), f.value<QString>("table"),
                                     f.optional<QString>("to").value_or("?"), f.value<QString>("on_delete"),
                                     f.value<QString>("on_update"));
            } else if (type == "index") {
                QStringList cols;
                for (const Row& c : db.fetchAll("SELECT * FROM pragma_index_xinfo(?) WHERE key = 1", { name }))
                    cols << c.value<QString>("name") + (c.value<bool>("desc") ? " DESC" : "");
                lines << "index " + name + " on " + o.value<QString>("tbl_name") + " (" + cols.join(", ") + ")";
            } else {
                // Any other object type, such as a trigger, is recorded only by its name and
                // table, not by its SQL.
                lines << type + " " + name + " on " + o.value<QString>("tbl_name");
            }
        }
        return lines.join('\n');
    });
}

inline qint64 ftsMatchCount(DatabaseQueue& queue, const QString& match)
{
    return queue.read([&](Database& db) {
        // count(*) yields exactly one row, so the optional from fetchOne is dereferenced directly.
        return db.fetchOne("SELECT count(*) FROM clips_fts WHERE clips_fts MATCH ?", { match })->value<qint64>(0);
    });
}

// Throws when the full-text index is internally inconsistent.
inline void checkFtsIntegrity(DatabaseQueue& queue)
{
    // The insert into the column named after the table is a full-text command, not a row. A failed
    // check surfaces as an exception from execute.
    queue.write([](Database& db) { db.execute("INSERT INTO clips_fts(clips_fts) VALUES('integrity-check')"); });
}
