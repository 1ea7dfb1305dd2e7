#pragma once

#include "Services/VoiceTranscription/Session/CaptureGaps.h"
#include "Services/VoiceTranscription/Landing/LiveTranscript.h"
#include "Services/VoiceTranscription/Realtime/RealtimeAudioDelivery.h"
#include "Services/VoiceTranscription/Landing/TranscriptJournal.h"

#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>

class Clock;
class QDateTime;
class ClipStore;
class PasteService;
class WavFileWriter;

// The one way a memo lands, whoever ends it (the coordinator at a stop, a failure or a quit, the
// memos finishing in the background): its open lines end, its words are stored in the history (a
// refusal leaves them on the clipboard), its audio (and the other side of a meeting part the
// recording had) is kept in the Recordings folder when a failure ended it or part of it went
// unanswered and deleted otherwise, and the user is told what became of them once, in whole
// sentences. The paste is a step of its own, since the owner decides when it may happen. The
// meeting pipeline stores its texts and keeps its audio files through the same steps. Main thread.
class MemoLanding {
public:
    // The words and audio of a recording's streamed part, from its start until it has landed.
    struct Memo {
        LiveTranscript transcript;
        LiveTranscript::DeltaTracking tracking;
        double startedMonotonic = 0; // the recording's start, for the times of its lines
        // Its answered and streamed words on disk beside its spool until they are stored; none when
        // not journalled.
        std::unique_ptr<TranscriptJournal> journal;
        // Its own audio; none when it could not be spooled.
        std::shared_ptr<WavFileWriter> spool;
        // The other side of a meeting part the recording had before: kept beside spool, never
        // deleted here (a failure ends such a memo; a stop ends it as a meeting).
        std::shared_ptr<WavFileWriter> systemSpool;
        bool audioElsewhere = false; // its audio is in a meeting's spools: nothing to keep or tell here
        RealtimeAudioDelivery::Summary delivery; // what its clients left unanswered
        bool untranscribed = false; // a client ended before everything it was sent was answered
        bool certificateRefused = false; // a connection of its clients was refused for the server's certificate
        CaptureGaps captureGaps; // where the audio server paused the microphone

        // A delta that arrived at now (clock seconds), at seconds into the recording; the journal
        // takes the words streamed since the source's last completed line.
        void addDelta(const QString& delta, RealtimeTranscriptionSource source, double now, double at);
        // A completed utterance: a line of the transcript and of the journal.
        void addLine(const QString& text, RealtimeTranscriptionSource source, double at);
        // The line the source was streaming is over: its words count as said, also when they were
        // waiting to be replaced by the answer to audio sent again.
        void endOpenLine(RealtimeTranscriptionSource source, double at);
        void endOpenLines(double at);
        QString text() const { return transcript.combined().trimmed(); }

    private:
        // Where a source's lines stood when the journal last took its live words: how many lines
        // the transcript had, the source's last line and that line's length, and how often a
        // silence closed one of its lines. A delta that only went on from there is journalled as
        // what it added.
        struct JournalStep {
            qsizetype lines = -1;
            qsizetype line = -1;
            qsizetype length = 0;
            int splits = 0;
            bool operator==(const JournalStep&) const = default;
        };
        JournalStep journalStep(RealtimeTranscriptionSource source) const;
        // What the source's live words gained from the step before to the one now, when they only
        // went on; none otherwise.
        std::optional<QString> liveGrowth(RealtimeTranscriptionSource source, const JournalStep& before,
            const JournalStep& now, const QString& delta) const;
        std::map<RealtimeTranscriptionSource, JournalStep> m_journalSteps;
    };

    // How the memo's recording ended: stopped by the user (no failure), or by a failure.
    struct Ending {
        QString failure; // the failure's own message
        bool signedOut = false; // the failure signed the user out: told here, in the account's place
    };

    // Where the audio went when it was to be kept.
    struct KeptAudio {
        std::optional<QString> path; // in the Recordings folder
        std::optional<QString> stranded; // finished, but still in the spool folder: the move failed
    };

    // What became of a memo, as its ending tells it.
    struct Outcome {
        Ending ending;
        bool hasWords = false;
        std::optional<QString> refusal; // why the history refused the words
        bool untranscribed = false; // part of the memo's own audio went unanswered
        RealtimeAudioDelivery::Summary delivery;
        double startedMonotonic = 0;
        KeptAudio audio;
        KeptAudio systemAudio; // a meeting part's other side
        QString notRecorded; // CaptureGaps::sentence(): when nothing was recorded
        bool certificateRefused = false; // a connection was refused for the server's certificate
    };
    struct Notice {
        QString title;
        QString body;
        bool operator==(const Notice&) const = default;
    };
    // The ending's one notification, in whole sentences: a failure always has one; a stop only
    // when words were refused, went unanswered or could not be transcribed at all.
    static std::optional<Notice> notice(const Outcome& outcome);
    static constexpr const char* notRecordedTitle = "Part of the recording is missing";
    // Told in the ending's notice, or in one of its own, after a refused certificate.
    static constexpr const char* certificateRefusedTitle = "The server's certificate was refused";
    static constexpr const char* certificateRefusedSentence
        = "The Brinvo server's certificate was refused during the recording, so Brinvo sent it nothing over that connection.";
    // A stop whose unanswered audio all had its words shown: the audio is kept all the same.
    static constexpr const char* keptTitle = "The recording was kept";
    // What the ending shows: a failure's notice, for a stop without words the notice or "No
    // speech detected.", nothing for a stop whose words landed.
    static QString message(const Outcome& outcome, const std::optional<Notice>& notice);

    struct Landed {
        QString text; // the memo's words; empty when none
        std::optional<qint64> record; // the history record they are stored as
        QString message; // as message() has it
        bool told = false; // a notification told the ending
    };

    // The owner's history and clipboard are read at each use; recordingsFolder is the data
    // folder's "Recordings" when empty.
    MemoLanding(Clock& clock, std::function<ClipStore*()> history, std::function<PasteService*()> clipboard,
        QString recordingsFolder = {});

    // Ends the memo's open lines, stores its words (refused, they go on the clipboard), keeps or
    // deletes its audio, and posts the ending's notice.
    Landed land(Memo& memo, const Ending& ending);
    Landed land(Memo& memo); // stopped by the user
    // Pastes text as typed text into the application last seen in front.
    void paste(const QString& text) const;

    bool hasHistory() const { return m_history() != nullptr; }
    // Whether the history holds a record of text (by its hash); false when it cannot be asked.
    bool holds(const QString& text) const;
    // Stores text as a transcript record. Tells nobody: refusal (when given) says why it failed.
    std::optional<qint64> saveTranscriptClip(const QString& text, QString* refusal = nullptr) const;
    // The memo's words stored again (its clean-up's text); its journal goes once they are kept.
    std::optional<qint64> storeWords(Memo& memo, const QString& text, QString* refusal = nullptr) const;
    // The record, stored with previous, takes text, and keeps what it held when the write fails.
    // A record that is gone or holds other words (the store was replaced meanwhile) is left alone
    // and text stored anew; when that is refused too, the user is told and text is left on the
    // clipboard. The record that holds text, none when no record does.
    std::optional<qint64> update(qint64 record, const QString& previous, const QString& text) const;
    // Moves a file into the Recordings folder; its new path, or none when it stayed where it was.
    std::optional<QString> preserveRecording(const QString& path, const QString& suffix = {}) const;

private:
    // A spool with audio worth keeping is finished and moved into the Recordings folder, named for
    // time and suffix; a shorter one is deleted (nothing kept).
    // The notice of the words and the audio, without the stretches nothing was recorded in.
    static std::optional<Notice> noticeOfWords(const Outcome& outcome);
    KeptAudio keepAudio(std::shared_ptr<WavFileWriter> spool, const QString& suffix, const QDateTime& time) const;
    std::optional<QString> preserveRecording(const QString& path, const QString& suffix, const QDateTime& time) const;
    QDateTime localNow() const;

    Clock& m_clock;
    std::function<ClipStore*()> m_history;
    std::function<PasteService*()> m_clipboard;
    QString m_recordingsFolder;
};
