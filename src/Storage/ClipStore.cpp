#include "Storage/ClipStore.h"

#include "Storage/DatabaseError.h"
#include "Storage/DatabaseQueue.h"
#include "Storage/MediaFileManager.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <algorithm>
#include <cmath>
#include <tuple>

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

bool ClipStore::updateText(qint64 id, const QString& text, const QString& dataHash, qint64 byteSize, bool isIndexed)
{
    return m_db.write([&](Database& db) {
        db.execute(QStringLiteral("UPDATE clips SET text_content = ?, data_hash = ?, byte_size = ?, is_indexed = ? "
                                  "WHERE id = ?"),
            { text, dataHash, byteSize, isIndexed, id });
        return db.changesCount() > 0;
    });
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
                                                  "ORDER BY is_pinned DESC, created_at DESC, id ASC LIMIT ?"),
            { start, end, limit }));
    });
}

QStringList ClipStore::ftsPhrases(const QString& query)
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
    if (!phrases.isEmpty())
        phrases.last() += QLatin1Char('*');
    return phrases;
}

std::optional<QString> ClipStore::makeFTSQuery(const QString& query)
{
    const QStringList phrases = ftsPhrases(query);
    if (phrases.isEmpty())
        return std::nullopt;
    return phrases.join(QLatin1Char(' '));
}

namespace {

const QString rankedSearch = QStringLiteral(
    "SELECT clips.* FROM clips JOIN clips_fts ON clips.id = clips_fts.rowid "
    "WHERE clips_fts MATCH ? AND clips.source_app = ? %1"
    "ORDER BY clips.is_pinned DESC, "
    "rank * exp(-0.001 * max(0, unixepoch() - clips.created_at)) ASC, "
    "clips.created_at DESC, clips.id ASC "
    "LIMIT ? OFFSET ?");

// |bm25| < (k1 + 1) * sum of the phrases' idf, with k1 = 1.2 and idf <= ln(2 * rows + 1), which
// is below 44.4 for any row count: no match scores more than this per phrase.
constexpr double maxRankPerPhrase = 100.0;
// From this age on, exp(-0.001 * age) is zero in double precision.
constexpr double zeroWeightAge = 745'134;
// Below this a score may underflow within the time between two statements.
constexpr double smallestSafeScore = 1e-290;

} // namespace

std::vector<ClipRecord> ClipStore::searchAudioTranscripts(const QString& query, int limit, int offset)
{
    if (query.isEmpty())
        return fetchRecentAudioTranscripts(limit, offset);
    const QStringList phrases = ftsPhrases(query);
    if (phrases.isEmpty())
        return fetchRecentAudioTranscripts(limit, offset);
    const QString match = phrases.join(QLatin1Char(' '));
    return m_db.read([&](Database& db) {
        if (limit <= 0 || offset < 0 || qint64(limit) + offset > maxRankedPage)
            return records(db.fetchAll(rankedSearch.arg(QString()), { match, kVoiceSourceApp, limit, offset }));
        return rankedPage(db, match, int(phrases.size()), limit, offset);
    });
}

std::vector<ClipRecord> ClipStore::rankedPage(Database& db, const QString& match, int phrases, int limit, int offset)
{
    // Ranking costs about a microsecond a match. The newest matches by row id come first, with
    // their scores; when they are all the matches, the page is taken from them.
    const int wanted = limit + offset;
    const int sampleSize = std::max(minimumRankSample, 5 * wanted);
    struct Scored {
        qint64 id;
        qint64 pinned;
        double score;
        double createdAt;
    };
    std::vector<Scored> sample;
    double now = 0;
    for (const Row& row : db.fetchAll(
             QStringLiteral("SELECT clips.id, clips.is_pinned, "
                            "rank * exp(-0.001 * max(0, unixepoch() - clips.created_at)), clips.created_at, unixepoch() "
                            "FROM clips_fts JOIN clips ON clips.id = clips_fts.rowid "
                            "WHERE clips_fts MATCH ? AND clips.source_app = ? ORDER BY clips_fts.rowid DESC LIMIT ?"),
             { match, kVoiceSourceApp, sampleSize })) {
        sample.push_back({ row.value<qint64>(0), row.value<qint64>(1), row.value<double>(2), row.value<double>(3) });
        now = row.value<double>(4);
    }
    // Pinned first, then by score, then newest first, then by row id (the listing index's own order): one total order, so that
    // pages never share or skip a row.
    const auto before = [](const Scored& a, const Scored& b) {
        return std::tuple(-a.pinned, a.score, -a.createdAt, a.id) < std::tuple(-b.pinned, b.score, -b.createdAt, b.id);
    };
    const auto pageOfSample = [&] {
        std::stable_sort(sample.begin(), sample.end(), before);
        QJsonArray ids;
        for (size_t i = size_t(offset); i < std::min(sample.size(), size_t(wanted)); ++i)
            ids.append(sample[i].id);
        return records(db.fetchAll(QStringLiteral("SELECT clips.* FROM json_each(?) AS page "
                                                  "JOIN clips ON clips.id = page.value ORDER BY page.key"),
            { QString::fromUtf8(QJsonDocument(ids).toJson(QJsonDocument::Compact)) }));
    };
    const auto rankEveryMatch = [&] {
        return records(db.fetchAll(rankedSearch.arg(QString()), { match, kVoiceSourceApp, limit, offset }));
    };
    if (std::any_of(sample.begin(), sample.end(), [](const Scored& s) { return std::isnan(s.score); }))
        return rankEveryMatch();
    if (int(sample.size()) < sampleSize)
        return pageOfSample();

    // More matches: the weight falls with age, so a row older than the cutoff could not beat
    // the sample's wanted-th unpinned score even with the best possible relevance.
    std::vector<Scored> unpinned;
    for (const Scored& s : sample)
        if (s.pinned == 0)
            unpinned.push_back(s);
    std::optional<double> cutoff;
    if (int(unpinned.size()) >= wanted) {
        std::nth_element(unpinned.begin(), unpinned.begin() + (wanted - 1), unpinned.end(), before);
        const Scored& last = unpinned[size_t(wanted - 1)];
        if (last.score < -smallestSafeScore)
            // A row created at c scores at least -maxRank * exp(-0.001 * (now - c)); the last
            // 1000 s cover rounding.
            cutoff = now + 1000.0 * (std::log(-last.score) - std::log(maxRankPerPhrase * phrases)) - 1000.0;
        else
            // The page ends at a score of (almost) zero. Zero scores come newest first, so older
            // ones follow it; only rows younger than the zero-weight age (a day more, for a
            // clock set back) can score below zero.
            cutoff = std::min(last.createdAt, now - zeroWeightAge - 86400.0);
    }
    if (!cutoff)
        return rankEveryMatch();
    const DatabaseValue firstCandidate = db.fetchOne(
        QStringLiteral("SELECT min(+id) FROM clips WHERE created_at >= ? OR is_pinned > 0 OR is_pinned < 0"),
        { *cutoff })->at(0);
    if (firstCandidate.isNull())
        return rankEveryMatch();
    // The sample holds every match from its oldest row id on: when the candidates start there
    // too (rows stored in time order), the page is among them.
    if (const qint64* first = std::get_if<qint64>(&firstCandidate.storage()); first && *first >= sample.back().id)
        return pageOfSample();
    // Else the full-text table walks the candidates' row-id range (the whole history when row
    // order and age differ), ranking only the candidates.
    return records(db.fetchAll(rankedSearch.arg(QStringLiteral("AND (clips.is_pinned <> 0 OR clips.created_at >= ?) "
                                                               "AND clips_fts.rowid >= ? ")),
        { match, kVoiceSourceApp, *cutoff, firstCandidate, limit, offset }));
}

std::vector<ClipRecord> ClipStore::fetchRecentAudioTranscripts(int limit, int offset)
{
    return m_db.read([&](Database& db) {
        return records(db.fetchAll(QStringLiteral("SELECT * FROM clips WHERE source_app = ? "
                                                  "ORDER BY is_pinned DESC, created_at DESC, id ASC LIMIT ? OFFSET ?"),
            { kVoiceSourceApp, limit, offset }));
    });
}
