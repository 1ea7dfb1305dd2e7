#pragma once

#include "Services/VoiceTranscription/LiveTranscript.h"

#include <QString>

#include <optional>

struct ClipboardEntry;

// The words of a recording session that the service has answered, kept beside the session's
// microphone spool ("veskel-recording-<UUID>.transcript") as they arrive, until they are stored.
// A process that ends without storing them (a kill, a display that went away) leaves the file for
// the next launch, which stores its words. One JSON object per line: the session's start
// {"startedAt": seconds since 1970}, then {"source": "Mic" or "System", "at": seconds into the
// recording, "text": ...} for each completed utterance. Each line goes straight to the file (no
// buffer in the process). The file is created 0600 with the first words and locked while it is
// open, so a launch's recovery passes it by. Main thread.
class TranscriptJournal {
public:
    static constexpr char nameEnding[] = ".transcript";
    static constexpr char namePattern[] = "veskel-recording-*.transcript";

    // The journal path for a spool: its name with ".transcript" in place of ".wav".
    static QString pathFor(const QString& spoolPath);

    TranscriptJournal() = default;
    ~TranscriptJournal(); // closes; the file stays
    TranscriptJournal(const TranscriptJournal&) = delete;
    TranscriptJournal& operator=(const TranscriptJournal&) = delete;

    // Starts the journal of a new session beside spoolPath; an earlier session's file is closed and
    // left as it stands (its words were not stored).
    void begin(const QString& spoolPath, double startedAt);
    // Appends one completed utterance. A failed write is logged once and ends the journal.
    void append(LiveTranscript::Source source, double timestamp, const QString& text);
    // The session's words are stored, or were dropped on purpose: the file goes.
    void discard();

    const QString& path() const { return m_path; }

    struct Reading {
        // held: a journal still being written (or unreadable); foreign: not a journal at all.
        enum class Kind { words, noWords, held, foreign };
        Kind kind = Kind::held;
        double startedAt = 0;
        QString text; // as the session's transcript renders it
    };
    static Reading read(const QString& path);

    // The history record of a dictation's words, as a finished session stores them.
    static ClipboardEntry clipEntry(const QString& text, double createdAt);

private:
    void close();

    QString m_path;
    double m_startedAt = 0;
    int m_fd = -1;
    bool m_failed = false;
};
