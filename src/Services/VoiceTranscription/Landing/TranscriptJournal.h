#pragma once

#include "Foundation/Clock.h"
#include "Services/VoiceTranscription/Landing/LiveTranscript.h"

#include <QObject>
#include <QString>

#include <map>
#include <optional>

struct ClipboardEntry;

// The words of a recording session that the service has answered, kept beside the session's
// microphone spool ("veskel-recording-<UUID>.transcript") as they arrive, until they are stored.
// A process that ends without storing them (a kill, a display that went away) leaves the file for
// the next launch, which stores its words. One JSON object per line: the session's start
// {"startedAt": seconds since 1970}, then {"source": "Mic" or "System", "at": seconds into the
// recording, "item": n, "text": ...} for each completed utterance, and {"source", "at", "item",
// "live": ...} for the words a source streamed since its last completed utterance, written again
// as they grow; a line with "from": n gives only the text from character n on, the rest being the
// item's earlier live text. The items of a source count its completed utterances: a completed line supersedes
// the live lines of its item, and the last live line of an item never completed stands for it.
// Each line goes straight to the file (no buffer in the process); a source's live lines are
// written at most every liveInterval seconds, the latest text once that time is up. The file is
// created 0600 with the first words and locked while it is open, so a launch's recovery passes it
// by. Main thread.
class TranscriptJournal {
public:
    static constexpr double liveInterval = 0.25;
    static constexpr char nameEnding[] = ".transcript";
    static constexpr char namePattern[] = "veskel-recording-*.transcript";

    // The journal path for a spool: its name with ".transcript" in place of ".wav".
    static QString pathFor(const QString& spoolPath);

    explicit TranscriptJournal(Clock& clock = Clock::shared());
    ~TranscriptJournal(); // closes; the file stays
    TranscriptJournal(const TranscriptJournal&) = delete;
    TranscriptJournal& operator=(const TranscriptJournal&) = delete;

    // Starts the journal of a new session beside spoolPath; an earlier session's file is closed and
    // left as it stands (its words were not stored).
    void begin(const QString& spoolPath, double startedAt);
    // Appends one completed line (an utterance, or a line of words streamed that will not be
    // answered), timestamp the time the line opened. A failed write is logged once and ends the
    // journal.
    void append(LiveTranscript::Source source, double timestamp, const QString& text);
    // The words the source streamed since its last completed utterance, its first line opened at
    // timestamp; empty when they were withdrawn.
    void setLive(LiveTranscript::Source source, double timestamp, const QString& text);
    // The source's live words, not empty, went on by added (no white space at its end), from the
    // same first line: costs what was added, not the words so far.
    void growLive(LiveTranscript::Source source, const QString& added);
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
    struct Live {
        int item = 0; // the source's completed utterances so far
        double timestamp = 0;
        // The item's live text as the file has it, a copy of its own: the caller's text keeps
        // growing in place.
        QString written;
        // Not written yet: the new end of written from character `from` on, or (from < 0) the
        // whole text.
        QString pending;
        qsizetype from = -1;
        bool unwritten = false;
        double writtenAt = -1e9; // monotonic
        Timer flush;
    };
    void close();
    void scheduleLive(LiveTranscript::Source source);
    void writeLive(LiveTranscript::Source source);
    static QByteArray liveLine(LiveTranscript::Source source, Live& live);
    bool write(const QByteArray& line);

    Clock& m_clock;
    QObject m_context; // the flush timers' lifetime
    QString m_path;
    double m_startedAt = 0;
    int m_fd = -1;
    bool m_failed = false;
    std::map<LiveTranscript::Source, Live> m_live;
};
