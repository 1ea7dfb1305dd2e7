#pragma once

#include "Foundation/Clock.h"
#include "Storage/ClipboardEntry.h"
#include "Storage/ClipRecord.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

class Database;
class DatabaseQueue;
class MediaFileManager;

// The only access to the `clips` table. Every call is synchronous, runs in one read or write
// block of the connection (so it is safe from any thread) and throws DatabaseError; an insert may
// also throw MediaFileError when its side file cannot be written.
class ClipStore {
public:
    ClipStore(DatabaseQueue& dbQueue, MediaFileManager& mediaFileManager, Clock& clock = Clock::shared());

    // Returns the new row id. Content other than text is saved as a media side file first; the
    // file is removed again when the row cannot be written.
    qint64 insert(const ClipboardEntry& entry);
    // Replaces a text row's text in place, with its hash, byte size and indexing, where the row
    // still holds the text whose hash is previousHash; the full-text index follows. Any other row
    // changes nothing and answers false: a missing id, or the id of a row stored before the store
    // was found damaged and replaced, which a new store may have given to another row (insert the
    // text anew then).
    bool updateText(qint64 id, const QString& previousHash, const QString& text, const QString& dataHash,
        qint64 byteSize, bool isIndexed = true);
    // Removes the row, then its media file (file errors are ignored).
    void deleteById(qint64 id);
    bool containsHash(const QString& dataHash);
    void pinClip(qint64 id);
    void unpinClip(qint64 id);
    void touchLastUsed(qint64 id);
    // Rows of every source created within [start, end], pinned first, then newest first.
    std::vector<ClipRecord> fetchByDateRange(double start, double end, int limit);

    // Transcript rows matching every word of the query (the last one as a prefix), pinned first,
    // then by relevance weighted by age, then newest first. A query without words lists the
    // newest transcripts.
    std::vector<ClipRecord> searchAudioTranscripts(const QString& query, int limit, int offset);
    std::vector<ClipRecord> fetchRecentAudioTranscripts(int limit, int offset);

    // Only the first maxQueryCharacters characters and, of those, the first maxQueryWords pieces
    // of a query are searched.
    static constexpr int maxQueryCharacters = 1000;
    static constexpr int maxQueryWords = 64;
    // A search ranks its newest minimumRankSample matches first; when there are more, it ranks
    // only the rows that can still reach the page. Pages ending past maxRankedPage rank every
    // match.
    static constexpr int minimumRankSample = 1000;
    static constexpr int maxRankedPage = 10'000;

    // The FTS5 expression for a query: each space-separated piece as a quoted phrase, the last
    // one a prefix; nothing when the query has no piece.
    static std::optional<QString> makeFTSQuery(const QString& query);
    static QString mediaExtension(ClipboardContentType type, const std::optional<QByteArray>& rawData);

private:
    static QStringList ftsPhrases(const QString& query);
    static std::vector<ClipRecord> rankedPage(Database& db, const QString& match, int phrases, int limit, int offset);

    DatabaseQueue& m_db;
    MediaFileManager& m_media;
    Clock& m_clock;
};
