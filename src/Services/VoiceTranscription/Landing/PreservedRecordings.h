#pragma once

#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>

// The "Recordings" folder in the data folder: meeting audio that could not become a transcript is
// kept there as "Recording yyyy-MM-dd HH-mm-ss.wav" and never removed by the program.
namespace PreservedRecordings {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
    QString message() const { return QString::fromUtf8(what()); }
};

// The data folder plus "Recordings"; not created here.
QString defaultFolder();

// Creates folder (mode 0700, parents as needed) unless it is a directory already; throws Error.
void ensureFolder(const QString& folder);

// "Recording " + time as "yyyy-MM-dd HH-mm-ss" + suffix (" system") + ".wav"; from the second
// name on, " (n)" comes before the extension.
QString fileName(const QDateTime& time, const QString& suffix = {}, int n = 1);

// Moves file into folder under the first free fileName(time, suffix, n) and answers the new path.
// Never replaces a file: a rename that refuses to overwrite, or across file systems an exclusive
// copy that is synced before the source goes. Throws Error and leaves file where it was.
QString moveInto(const QString& file, const QString& folder, const QDateTime& time, const QString& suffix = {});

// A spool with more than this many sample bytes (1 s of 24 kHz mono) is worth keeping.
constexpr qint64 keepableDataBytes = 48000;

struct Recovery {
    // The words of a session that ended before they were stored, from its transcript journal.
    struct Words {
        QString journal;
        QString text;
        double startedAt = 0; // seconds since 1970
        QString audio; // where its audio is now (kept, or still in the spool folder); empty when none was kept
    };
    int kept = 0;    // moved to the Recordings folder
    int deleted = 0; // too short to keep, or a compressed copy
    int failed = 0;  // left in the spool folder because the move failed
    QStringList errors; // why each failed move (or a mix that could not be made) failed
    QStringList foreign; // files named like spools that the program did not write: left in place
    QStringList keptPaths; // where the kept recordings are now
    QList<Words> words;    // to be stored; each journal goes once its words are
};

// Spools left in spoolFolder by a process that ended without finishing them: those with more than
// a second of audio go to recordingsFolder, shorter ones and leftover compressed copies are deleted.
// A session's transcript journal beside its spool gives the words it had (see TranscriptJournal);
// a journal without words is deleted. A meeting's microphone and system spools become one mixed recording; when they cannot be mixed
// they are kept as "... microphone" and "... system". Each kept spool's header is first made to
// describe the whole file; a file whose header is not one the program writes is left as it is and
// listed in foreign. A mix cut short is deleted. Only regular files are opened; a spool that a running recorder still
// holds (its lock is taken) is left alone. Stops before the next spool once stopRequested says so.
Recovery recoverLeftoverSpools(const QString& spoolFolder, const QString& recordingsFolder, const QDateTime& time,
    const std::function<bool()>& stopRequested = {});

struct Notice {
    QString title;
    QString body;
};
// What a launch tells of its recovery: each kept recording (named) with what became of its own
// words (stored when its journal is in storedJournals, not stored, or none: not transcribed), the
// words of sessions whose audio was not kept, and the recordings that are still in spoolFolder
// because they could not be moved. Nothing when there is nothing to tell.
QList<Notice> recoveryNotices(const Recovery& recovery, const QStringList& storedJournals, const QString& spoolFolder);

// "The audio was saved to <path>." ("<path> and <path>" for two).
QString savedSentence(const QString& path);
QString savedSentence(const QStringList& paths);
// That what (the audio) could not be moved from the folder file is in, and is tried again at the
// next launch.
QString strandedSentence(const QString& file, const QString& what = QStringLiteral("The audio"));

// message followed by savedSentence(path); message alone when nothing was kept.
QString withSavedSentence(const QString& message, const std::optional<QString>& path);
// message followed by savedSentence(kept), or, when the audio in file could not be kept, by the
// sentence that says so and names the folder it is still in.
QString withKeptSentence(const QString& message, const std::optional<QString>& kept, const QString& file);

// Two texts as consecutive sentences: first gets a full stop unless it ends a sentence already.
QString joinSentences(const QString& first, const QString& second);
// The text trimmed, with a full stop unless it is empty or ends a sentence already.
QString wholeSentence(const QString& text);

} // namespace PreservedRecordings
