#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <vector>

class DatabaseValue;
class Row;

// Source name of every transcript and meeting-notes record.
inline constexpr const char* kVoiceSourceApp = "Veskel Voice";
// First line of every meeting-notes record.
inline constexpr const char* kMeetingNotesHeading = "# Meeting Notes";

// One row of the `clips` table; each field's column is its snake_case form.
struct ClipRecord {
    std::optional<qint64> id;
    QString contentType; // a ClipboardContentType text, compared as text
    std::optional<QString> textContent;
    QString dataHash;
    std::optional<QString> mediaFileName;
    std::optional<QString> fileURL;
    std::optional<QString> sourceApp;
    qint64 byteSize = 0;
    double createdAt = 0;
    std::optional<double> lastUsedAt;
    bool isPinned = false;
    bool isIndexed = false;
    std::optional<QString> tags;
    std::optional<QString> imageDescription;
    qint64 aiProcessed = 0;
    std::optional<double> aiProcessedAt;

    bool isAudioTranscript() const { return sourceApp && *sourceApp == QLatin1String(kVoiceSourceApp); }

    static constexpr const char* tableName = "clips";
    // Reads a row by column name; throws DatabaseError when a non-optional column is missing,
    // NULL or of the wrong kind.
    static ClipRecord fromRow(const Row& row);
    // Every field under its column (absent optionals as NULL); the id only when set.
    std::vector<std::pair<const char*, DatabaseValue>> columnValues() const;
};
