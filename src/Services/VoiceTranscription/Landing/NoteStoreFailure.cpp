/*
 * Turns a failed history store into plain words and keeps the note on the clipboard: reason()
 * explains the exception, message() builds the sentence shown from that reason, and
 * leaveOnClipboard() writes the text as plain text.
 */
#include "Services/VoiceTranscription/Landing/NoteStoreFailure.h"

#include "Services/PasteService.h"
#include "Storage/ClipRecord.h"
#include "Storage/DatabaseError.h"

#include <sqlite3.h>

#include <cerrno>

QString NoteStoreFailure::reason(const std::exception& error)
{
    // A DatabaseError is read by its SQLite result code and system errno; any other exception
    // gives its what() text.
    if (const auto* database = dynamic_cast<const DatabaseError*>(&error)) {
        const int os = database->systemErrno();
        // A full database, no space, a file-size limit or a quota all count as a full disk.
        if (database->primaryResultCode() == SQLITE_FULL || os == ENOSPC || os == EFBIG || os == EDQUOT)
            return QStringLiteral("the disk is full");
        if (database->primaryResultCode() == SQLITE_READONLY)
            return QStringLiteral("the history file is read-only");
        return database->message(); // without the statement
    }
    return QString::fromUtf8(error.what());
}

QString NoteStoreFailure::message(const QString& reason)
{
    QString why = reason.trimmed();
    // Trailing full stops go so the template's own full stop is not doubled: "full.." would
    // otherwise appear.
    while (why.endsWith(QLatin1Char('.')))
        why.chop(1);
    return QStringLiteral("The note could not be saved to the history: %1. Its text is on the clipboard.").arg(why);
}

void NoteStoreFailure::leaveOnClipboard(const QString& text, PasteService* clipboard)
{
    if (!clipboard)
        return;
    ClipRecord record;
    record.contentType = QStringLiteral("text");
    record.textContent = text;
    clipboard->writeToClipboard(record, PasteMode::plain);
}
