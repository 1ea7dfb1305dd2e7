#pragma once

#include "Services/VoiceTranscription/Realtime/RealtimeTranscriptionSource.h"

#include <QList>
#include <QString>

#include <map>
#include <optional>

// The in-memory transcript of a recording session: the committed text of each source, the text
// still streaming, and timestamped lines in the order they were opened. A value type; main thread.
struct LiveTranscript {
    enum class Source { mic, system };
    static QString rawValue(Source source); // "Mic", "System"
    static std::optional<Source> source(const QString& rawValue);
    static Source liveTranscriptSource(RealtimeTranscriptionSource source);

    struct Entry {
        Source source = Source::mic;
        double timestamp = 0; // seconds from the recording's start to the moment the line opened
        QString text;
        bool isFinal = false;
        bool operator==(const Entry&) const = default;
    };

    // How many words (runs of letters between white space) and letters a text holds, counted as
    // it grows.
    struct WordCount {
        qsizetype words = 0;
        qsizetype letters = 0;
        bool inWord = false; // the text so far ends in a letter
        void add(QStringView text);
        bool holdsAsMuchAs(const WordCount& other) const { return words >= other.words && letters >= other.letters; }
        bool operator==(const WordCount&) const = default;
    };

    // The answer to audio sent again while the words shown wait for it: its deltas so far, their
    // count, and the count of the words shown (taken at its first delta; they stay as they are
    // until the answer replaces them).
    struct Replacement {
        QString text;
        WordCount count;
        std::optional<WordCount> shown;
        bool operator==(const Replacement&) const = default;
    };

    // Per client source: when its last delta arrived, how often a silence gap closed one of its
    // lines since its last commit, and whether its streamed text waits to be replaced by the answer
    // to audio sent again (with the deltas of that answer not shown yet). The owner keeps one
    // beside the transcript and clears it with it.
    struct DeltaTracking {
        std::map<RealtimeTranscriptionSource, double> lastDeltaArrival;
        std::map<RealtimeTranscriptionSource, int> clientChunkSplits;
        std::map<RealtimeTranscriptionSource, Replacement> awaitingReplacement;
        void clear()
        {
            lastDeltaArrival.clear();
            clientChunkSplits.clear();
            awaitingReplacement.clear();
        }
        // A new client for the source: no gap counts from the old one's last delta. The lines it
        // closed stay counted while its text waits to be replaced, so that the replacement takes them.
        void forget(RealtimeTranscriptionSource source)
        {
            lastDeltaArrival.erase(source);
            if (!awaitingReplacement.contains(source))
                clientChunkSplits.erase(source);
        }
        bool operator==(const DeltaTracking&) const = default;
    };

    // More than this many seconds between two deltas of a source closes its line.
    static constexpr double utteranceSilenceThreshold = 2.0;

    QString mic;
    QString micPartial;
    QString system;
    QString systemPartial;
    QList<Entry> entries;

    bool operator==(const LiveTranscript&) const = default;

    // One transcription delta that arrived at now (clock seconds); timestamp is the recording time a
    // new line gets.
    void appendPartial(const QString& delta, RealtimeTranscriptionSource source, DeltaTracking& tracking, double now,
        double timestamp);
    // One completed utterance: it replaces every line the source streamed since its last completed
    // one (however often a silence gap cut them), as one final line from the time the first of them
    // opened, or, when it streamed none, a final line at timestamp. Returns the time of that line;
    // none for a blank text, which changes nothing.
    std::optional<double> completeTranscript(const QString& text, RealtimeTranscriptionSource source,
        DeltaTracking& tracking, double timestamp);
    // The lines the source streamed since its last completed utterance end as they are, each a
    // final line, their text added to mic or system: their audio will not be answered. Returns
    // those of them that hold words.
    QList<Entry> finalizeStreamed(RealtimeTranscriptionSource source, DeltaTracking& tracking);
    // Removes the text streamed for a source since its last completed utterance (the open line
    // and the lines a silence gap closed since): its audio is being transcribed again.
    void discardPartial(RealtimeTranscriptionSource source, DeltaTracking& tracking);
    // The source's audio is being transcribed again: its streamed text stays until the new answer
    // replaces it, with its completed utterance or with its deltas once they hold as many words
    // and letters as the text shown, so that the words shown never go back.
    static void replaceStreamedOnNextAnswer(RealtimeTranscriptionSource source, DeltaTracking& tracking)
    {
        tracking.awaitingReplacement.insert_or_assign(source, Replacement());
    }
    // What a source streamed since its last completed utterance, as one line: the time its first
    // line opened and their text; none when it streamed nothing.
    struct Streamed {
        double timestamp = 0;
        QString text;
    };
    std::optional<Streamed> streamed(RealtimeTranscriptionSource source, const DeltaTracking& tracking) const;
    // Appends trimmed text to mic or system, a space between.
    void appendFinal(const QString& text, Source to);

    QString& partial(Source source) { return source == Source::mic ? micPartial : systemPartial; }
    const QString& partial(Source source) const { return source == Source::mic ? micPartial : systemPartial; }

    // The plain-text rendering used as the session's final text.
    QString combined() const;
    // Seconds as "m:ss", rounded half away from zero, negatives as 0; minutes are not wrapped.
    static QString formatTimestamp(double seconds);
};
