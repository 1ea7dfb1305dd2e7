#include "Storage/ClipStore.h"

#include "Storage/DatabaseError.h"
#include "Storage/DatabaseQueue.h"
#include "Storage/MediaFileManager.h"

#include <QStringList>

#include <sqlite3.h>

namespace {

std::vector<ClipRecord> records(const std::vector<Row>& rows)
{
    std::vector<ClipRecord> result;
    result.reserve(rows.size());
    for (const Row& row : rows)
        result.push_back(ClipRecord::fromRow(row));
    return result;
}

bool needsSideFile(const ClipboardEntry& entry)
{
    if (!entry.rawData)
        return false;
    switch (entry.contentType) {
    case ClipboardContentType::image:
    case ClipboardContentType::rtf:
    case ClipboardContentType::html:
    case ClipboardContentType::pdf:
        return true;
    case ClipboardContentType::text:
    case ClipboardContentType::file:
        return !entry.textContent;
    }
    return false;
}

QString insertStatement(const std::vector<std::pair<const char*, DatabaseValue>>& columns)
{
    QStringList names;
    QStringList marks;
    for (const auto& c : columns) {
        names << QLatin1String(c.first);
        marks << QStringLiteral("?");
    }
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3)")
        .arg(QLatin1String(ClipRecord::tableName), names.join(QStringLiteral(", ")), marks.join(QStringLiteral(", ")));
}

} // namespace

ClipStore::ClipStore(DatabaseQueue& dbQueue, MediaFileManager& mediaFileManager, Clock& clock)
    : m_db(dbQueue)
    , m_media(mediaFileManager)
    , m_clock(clock)
{
}

QString ClipStore::mediaExtension(ClipboardContentType type, const std::optional<QByteArray>& rawData)
{
    switch (type) {
    case ClipboardContentType::image:
        if (!rawData || rawData->size() < 4)
            return QStringLiteral("bin");
        return rawData->startsWith("\x89PNG") ? QStringLiteral("png") : QStringLiteral("tiff");
    case ClipboardContentType::rtf: return QStringLiteral("rtf");
    case ClipboardContentType::html: return QStringLiteral("html");
    case ClipboardContentType::pdf: return QStringLiteral("pdf");
    case ClipboardContentType::file:
    case ClipboardContentType::text: return QStringLiteral("txt");
    }
    return QStringLiteral("bin");
}

qint64 ClipStore::insert(const ClipboardEntry& entry)
{
    std::optional<QString> mediaFileName;
    if (needsSideFile(entry))
        mediaFileName = m_media.save(*entry.rawData, mediaExtension(entry.contentType, entry.rawData));

    ClipRecord record;
    record.contentType = toString(entry.contentType);
    record.textContent = entry.textContent;
    record.dataHash = entry.dataHash;
    record.mediaFileName = mediaFileName;
    if (entry.fileURL)
        record.fileURL = entry.fileURL->toString(QUrl::FullyEncoded);
    record.sourceApp = entry.sourceApp;
    record.byteSize = entry.byteSize;
    record.createdAt = entry.createdAt;
    record.isPinned = false;
    record.isIndexed = entry.isIndexed;
    record.aiProcessed = 0;

    const auto columns = record.columnValues();
    StatementArguments arguments;
    for (const auto& c : columns)
        arguments.push_back(c.second);

    qint64 rowID = 0;
    try {
        rowID = m_db.write([&](Database& db) {
            db.execute(insertStatement(columns), arguments);
            return db.lastInsertedRowID();
        });
    } catch (...) {
        if (mediaFileName) {
            try {
                m_media.deleteFile(*mediaFileName);
            } catch (...) {
            }
        }
        throw;
    }
    if (rowID <= 0)
        throw DatabaseError(SQLITE_ERROR, QStringLiteral("Insert succeeded but rowID was not set"));
    return rowID;
}

void ClipStore::deleteById(qint64 id)
{
    const std::optional<QString> mediaFileName = m_db.write([&](Database& db) {
        std::optional<QString> name;
        if (auto row = db.fetchOne(QStringLiteral("SELECT media_file_name FROM clips WHERE id = ?"), { id }))
            name = row->optional<QString>(QStringLiteral("media_file_name"));
        db.execute(QStringLiteral("DELETE FROM clips WHERE id = ?"), { id });
        return name;
    });
    if (!mediaFileName)
        return;
    try {
        m_media.deleteFile(*mediaFileName);
    } catch (...) {
        // A missing or refused side file never fails the deletion.
    }
}

bool ClipStore::containsHash(const QString& dataHash)
{
    return m_db.read([&](Database& db) {
        const auto row = db.fetchOne(QStringLiteral("SELECT EXISTS(SELECT 1 FROM clips WHERE data_hash = ?)"), { dataHash });
        return row && row->value<bool>(0);
    });
}

void ClipStore::pinClip(qint64 id)
{
    m_db.write([&](Database& db) { db.execute(QStringLiteral("UPDATE clips SET is_pinned = 1 WHERE id = ?"), { id }); });
}

void ClipStore::unpinClip(qint64 id)
{
    m_db.write([&](Database& db) { db.execute(QStringLiteral("UPDATE clips SET is_pinned = 0 WHERE id = ?"), { id }); });
}

void ClipStore::touchLastUsed(qint64 id)
{
    const double now = m_clock.now();
    m_db.write([&](Database& db) {
        db.execute(QStringLiteral("UPDATE clips SET last_used_at = ? WHERE id = ?"), { now, id });
    });
}

std::vector<ClipRecord> ClipStore::fetchByDateRange(double start, double end, int limit)
{
    return m_db.read([&](Database& db) {
        return records(db.fetchAll(QStringLiteral("SELECT * FROM clips WHERE created_at >= ? AND created_at <= ? "
                                                  "ORDER BY is_pinned DESC, created_at DESC LIMIT ?"),
            { start, end, limit }));
    });
}

std::optional<QString> ClipStore::makeFTSQuery(const QString& query)
{
    // Cut so that a pasted essay does not cost FTS5 a long search per keystroke.
    QString cut = query.left(maxQueryCharacters);
    if (cut.size() == maxQueryCharacters && cut.back().isHighSurrogate())
        cut.chop(1);
    QStringList pieces = cut.split(QLatin1Char(' '), Qt::SkipEmptyParts);
    if (pieces.size() > maxQueryWords)
        pieces.resize(maxQueryWords);
    QStringList phrases;
    for (const QString& piece : std::as_const(pieces)) {
        QString text = piece;
        text.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        // FTS5 ends a string at a NUL; the tokenizer splits there anyway.
        text.replace(QChar(0), QLatin1Char(' '));
        phrases << QLatin1Char('"') + text + QLatin1Char('"');
    }
    if (phrases.isEmpty())
        return std::nullopt;
    phrases.last() += QLatin1Char('*');
    return phrases.join(QLatin1Char(' '));
}

std::vector<ClipRecord> ClipStore::searchAudioTranscripts(const QString& query, int limit, int offset)
{
    if (query.isEmpty())
        return fetchRecentAudioTranscripts(limit, offset);
    const std::optional<QString> match = makeFTSQuery(query);
    if (!match)
        return fetchRecentAudioTranscripts(limit, offset);
    return m_db.read([&](Database& db) {
        return records(db.fetchAll(
            QStringLiteral("SELECT clips.* FROM clips JOIN clips_fts ON clips.id = clips_fts.rowid "
                           "WHERE clips_fts MATCH ? AND clips.source_app = ? "
                           "ORDER BY clips.is_pinned DESC, "
                           "rank * exp(-0.001 * (unixepoch() - clips.created_at)) ASC, "
                           "clips.created_at DESC "
                           "LIMIT ? OFFSET ?"),
            { *match, kVoiceSourceApp, limit, offset }));
    });
}

std::vector<ClipRecord> ClipStore::fetchRecentAudioTranscripts(int limit, int offset)
{
    return m_db.read([&](Database& db) {
        return records(db.fetchAll(QStringLiteral("SELECT * FROM clips WHERE source_app = ? "
                                                  "ORDER BY is_pinned DESC, created_at DESC LIMIT ? OFFSET ?"),
            { kVoiceSourceApp, limit, offset }));
    });
}
