/*
 * Converts between a row of the clips table and ClipRecord. fromRow reads each column by name for
 * queries that select whole rows, and columnValues gives the name and value pairs that ClipStore
 * binds for an insert. Both use the same column names, so a new field needs an entry in each.
 */
#include "Storage/ClipRecord.h"

#include "Storage/DatabaseValue.h"
#include "Storage/Row.h"

ClipRecord ClipRecord::fromRow(const Row& row)
{
    ClipRecord r;
    r.id = row.value<qint64>(QStringLiteral("id"));
    r.contentType = row.value<QString>(QStringLiteral("content_type"));
    r.textContent = row.optional<QString>(QStringLiteral("text_content"));
    r.dataHash = row.value<QString>(QStringLiteral("data_hash"));
    r.mediaFileName = row.optional<QString>(QStringLiteral("media_file_name"));
    r.fileURL = row.optional<QString>(QStringLiteral("file_url"));
    r.sourceApp = row.optional<QString>(QStringLiteral("source_app"));
    r.byteSize = row.value<qint64>(QStringLiteral("byte_size"));
    r.createdAt = row.value<double>(QStringLiteral("created_at"));
    r.lastUsedAt = row.optional<double>(QStringLiteral("last_used_at"));
    r.isPinned = row.value<bool>(QStringLiteral("is_pinned"));
    r.isIndexed = row.value<bool>(QStringLiteral("is_indexed"));
    r.tags = row.optional<QString>(QStringLiteral("tags"));
    r.imageDescription = row.optional<QString>(QStringLiteral("image_description"));
    // Defaulted fields: a database before "v4" has no such columns.
    r.aiProcessed = row.hasColumn(QStringLiteral("ai_processed")) ? row.value<qint64>(QStringLiteral("ai_processed")) : 0;
    r.aiProcessedAt = row.optional<double>(QStringLiteral("ai_processed_at"));
    return r;
}

std::vector<std::pair<const char*, DatabaseValue>> ClipRecord::columnValues() const
{
    std::vector<std::pair<const char*, DatabaseValue>> columns;
    // An unset id is left out so that SQLite assigns the row id, which ClipStore's insert then
    // reads back with lastInsertedRowID.
    if (id)
        columns.emplace_back("id", *id);
    // This order is the column order of the generated INSERT, and ClipStore binds the values in
    // the same order.
    columns.emplace_back("content_type", contentType);
    columns.emplace_back("text_content", textContent);
    columns.emplace_back("data_hash", dataHash);
    columns.emplace_back("media_file_name", mediaFileName);
    columns.emplace_back("file_url", fileURL);
    columns.emplace_back("source_app", sourceApp);
    columns.emplace_back("byte_size", byteSize);
    columns.emplace_back("created_at", createdAt);
    columns.emplace_back("last_used_at", lastUsedAt);
    columns.emplace_back("is_pinned", isPinned);
    columns.emplace_back("is_indexed", isIndexed);
    columns.emplace_back("tags", tags);
    columns.emplace_back("image_description", imageDescription);
    // Unlike id, ai_processed and its timestamp are always included.
    columns.emplace_back("ai_processed", aiProcessed);
    columns.emplace_back("ai_processed_at", aiProcessedAt);
    return columns;
}
