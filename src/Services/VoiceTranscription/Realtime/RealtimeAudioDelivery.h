#pragma once

#include <QByteArray>
#include <QSet>
#include <QString>
#include <QStringList>

#include <deque>
#include <functional>
#include <optional>
#include <vector>

// The audio of one realtime client (one source) from capture to the service's answer: captured,
// sent, answered. A chunk is delivered only when the service has answered the item that holds it;
// until then it is kept, so that a new socket can be sent it again: in memory up to the hold
// limit, beyond it as the place it has in the recording's spool (to be read back from there); only
// where neither keeps it is it unanswered at a new socket. Chunks are sent in the order they were
// captured. The service may answer its items in any order: each answer settles the audio of its
// own item, and what it answered is given on (setOnAnswer) in the order of the audio: the text
// streamed for the item in front, then its transcript or its failure, each once. Text streamed for
// an item the service has not announced yet waits behind the items it has. Text streamed for audio
// that goes out again waits for the answer to that audio, which replaces it; an item whose audio
// will not be sent again ends like a failed one: the text streamed for it stands.
// Confined to the client's queue.
class RealtimeAudioDelivery {
public:
    // What became of the audio; final once the client has ended.
    struct Summary {
        qint64 capturedBytes = 0; // given to the client (audio handed over counts again where it goes)
        qint64 sentBytes = 0;     // written to a socket, a resend counted again
        qint64 answeredBytes = 0;
        qint64 handedOverBytes = 0;     // given to a replacement client unanswered
        qint64 handedOverSentBytes = 0; // the part of it that a socket had taken already
        qint64 unansweredBytes = 0;     // neither answered nor handed over, and not to be sent again
        qint64 unansweredSpeechBytes = 0;            // the part of it loud enough to be speech
        double unansweredSpeechSeconds = 0;
        std::optional<double> firstUnansweredSpeechAt; // when the first such chunk was captured
        // A stretch of unanswered audio for which no words were shown either, on the clock of the
        // capture times; in capture order, each with the speech it holds.
        struct Stretch {
            double from = 0;
            double to = 0;
            double speechSeconds = 0;
            bool operator==(const Stretch&) const = default;
        };
        std::vector<Stretch> wordless;
        int failedItems = 0;
        // Handed over: the text shown for the audio handed over waits for the answer to it.
        bool shownTextHandedOver = false;

        Summary& operator+=(const Summary& other);
        bool hasUnansweredSpeech() const { return unansweredSpeechBytes > 0; }
        bool hasWordlessSpeech() const;
        // Adds audio that went unanswered without words, captured at from for seconds.
        void addWordless(double from, double seconds, bool speech);
        void addWordless(Stretch stretch);
        bool operator==(const Summary&) const = default;
    };

    // A stretch of audio on its way to a socket: its bytes, or, once it is no longer held in
    // memory, only the place it has in the spool, to be read back from there when it is sent.
    struct Piece {
        QByteArray chunk;     // empty when only the spool keeps it
        qint64 bytes = 0;
        qint64 spoolAt = -1;  // its first byte in the spool's data; -1: the spool does not keep it
        // The piece ends a stretch the service answered later audio of; it is committed there as
        // an item of its own, so that its text comes first.
        bool commitAfter = false;
        // Handed over to a replacement client: what was known of it.
        bool speech = false;
        double capturedAt = 0;
        bool sentBefore = false; // a socket took it without answering
        bool worded = false;     // text was shown for it
        // The transcripts answered for the audio after it, to be given on once it is answered
        // (with commitAfter).
        QStringList answeredAfter;

        bool onlyInSpool() const { return chunk.isEmpty() && bytes > 0; }
        bool operator==(const Piece&) const = default;
    };

    // holdLimitBytes: the most audio kept in memory for a resend once a socket has taken it.
    RealtimeAudioDelivery(int sampleRate, qsizetype holdLimitBytes);

    enum class Answer { delta, transcript, failure };
    // Receives what the service answered, in the order of the audio: a piece of the text streamed
    // for an item, an item's transcript, or the message of an item it could not transcribe or did
    // not answer (unansweredMessage) after text was streamed for it.
    void setOnAnswer(std::function<void(Answer, const QString&)> onAnswer) { m_onAnswer = std::move(onAnswer); }

    // A chunk given to the client, to be sent; spoolAt: where it lies in the spool (-1: not in one).
    void noteCaptured(const QByteArray& chunk, double now, qint64 spoolAt = -1);
    // A chunk given to the client that it keeps only in the spool (its hold is full), to be read
    // back when it is sent. mayJoin: the chunk before it is kept so too; true when the two are
    // now one stretch of the spool, to be read back and sent as one piece.
    bool noteSpooled(const QByteArray& chunk, double now, qint64 spoolAt, bool mayJoin);
    // A piece handed over by the client this one replaces, to be sent; dropped: it could not be
    // held (only the answers after it are kept).
    void noteHandedOver(const Piece& piece, bool dropped = false);
    // A chunk given to the client that it could not hold.
    void noteDropped(const QByteArray& chunk, double now);
    // The spool could not give back the unsent piece after the first queuedBefore ones: it is
    // unanswered.
    void noteUnreadable(size_t queuedBefore);
    // The unsent piece after the first queuedBefore ones is not to be sent: text was shown for it
    // that stands, as part of the audio it was shown for could not be sent again. True when it is
    // dropped (counted unanswered).
    bool dropsUnsent(size_t queuedBefore);
    // The oldest unsent chunk was written to the current socket.
    void noteSent(const QByteArray& chunk);

    // The service's items on the current socket. An item ends where its speech stopped (nothing:
    // the audio the socket has now), where the service committed it, or, for a commit of the
    // client's own, at all that was sent before it.
    void noteSpeechStopped(const QString& itemId, std::optional<qint64> audioEndMs);
    // The audio written to the current socket, in whole milliseconds.
    qint64 socketMilliseconds() const;
    void noteCommitSent();
    // The commit after a Piece::commitAfter piece went out.
    void noteResendCommitSent();
    void noteCommitted(const QString& itemId);
    // A piece of an item's text as the service streams it; held while an earlier item waits.
    void noteDelta(const QString& itemId, const QString& delta);
    // The service's answer to an item: its transcript, or (failed) the failure's message. A second
    // answer to the same item is ignored.
    void noteItemFinished(const QString& itemId, bool failed, const QString& text = {});
    // The service found nothing to commit: the oldest commit of the client's own that waits is
    // answered without text. False when none waits.
    bool noteCommitFoundEmpty();
    // Every item up to the client's last commit has its answer (true without such a commit).
    bool answeredThroughLastCommit() const;
    // Since the last socket went: the text shown for its audio waits for the answer to that audio,
    // which goes out again (the shown text is to be replaced, not kept beside it).
    bool shownTextGoesAgain() const { return m_shownGoesAgain; }

    // The socket ended early: the audio it took and did not answer, to be sent first on the next
    // socket (oldest first), held in memory or in the spool. What neither keeps is unanswered.
    std::vector<Piece> takeForResend();
    // The client hands its audio to a replacement: the sent but unanswered audio as takeForResend
    // gives it, then queued (the caller's unsent pieces, oldest first), each with what is known
    // of it; all of it counts as handed over. Transcripts held back for an earlier answer are
    // given on now.
    std::vector<Piece> takeForHandOver(std::vector<Piece> queued);
    // The client ended: whatever is not answered stays unanswered; what was answered is given on.
    void abandon();

    const Summary& summary() const { return m_summary; }

    static constexpr char unansweredMessage[] = "The service did not answer this part of the recording.";

    static bool isSpeech(const QByteArray& chunk);
    // "About 4 seconds of speech from 0:12 on could not be transcribed." for a summary with speech
    // that went without words (neither answered nor shown), from the first such stretch on;
    // recordingStartedAt on the clock of the capture times.
    static QString unansweredSentence(const Summary& summary, double recordingStartedAt);
    // The notification body when part of a transcribed recording was not: that sentence, if any,
    // and where the audio was kept.
    static QString notTranscribedNotice(const Summary& summary, double recordingStartedAt, const std::optional<QString>& kept);

private:
    struct Meta {
        qint64 bytes = 0;
        bool speech = false;
        double capturedAt = 0;
        bool sentBefore = false; // a socket took it without answering
        qint64 end = 0;          // bytes captured up to its end
        qint64 spoolAt = -1;     // where it lies in the spool's data; -1: not in the spool
        bool worded = false;     // text was shown for it
    };
    struct Held {
        QByteArray chunk; // empty once it left the hold
        Meta meta;
        qint64 socketEnd = 0; // offset on the socket after this chunk
    };
    // A stretch of captured audio written in one piece to the current socket.
    struct Run {
        qint64 socketStart = 0;
        qint64 capturedStart = 0;
        qint64 bytes = 0;
    };
    struct Item {
        QString id;
        qint64 end = 0;        // bytes captured up to its end: the order of the items
        qint64 socketEnd = 0;  // on the current socket
        bool onSocket = true;  // false: answered on an earlier socket, or its audio is not known
        bool announced = true; // false: only text streamed for it came, after every item announced
        bool own = false;      // a commit of the client's own
        bool awaitingSend = false; // own: commits a stretch to be sent again; not sent yet
        bool finished = false;
        bool failed = false;
        // Answered for audio after end: it stays behind the audio up to end, also when an item
        // ends there too.
        bool behindEnd = false;
        QString text;         // the transcript, or the failure's message
        QStringList deltas;   // streamed while an earlier item waits
    };

    void lose(const Meta& meta);
    // The meta of sent audio, worded when text shown covers it.
    Meta sentMeta(const Held& held) const;
    // Text was given on for item (none: for what the socket has now that no item holds, for the
    // item of that id once announced).
    void markShown(const Item* item, const QString& id = {});
    // The item of that id was announced: the text shown for it covers its audio.
    void narrowShown(const QString& id);
    qint64 itemStart(const Item& item) const;
    // Splits the sent chunk that holds the socket offset there, so that an answer settles its own bytes.
    void splitAt(std::deque<Held>& sent, qint64 at);
    // Moves the answers held behind handed-over pieces that wait for their own into the pieces.
    void attachAnswersAfter(std::vector<Piece>& pieces);
    // Moves the oldest held chunks beyond the hold limit out of memory.
    void trimHeld();
    // Two chunks out of memory that can be kept as one: one stretch of the spool and of the
    // socket, alike in speech, within a second together, no item ending between them.
    bool joins(const Held& earlier, const Held& later) const;
    // Answers (or, failed, gives up on) the socket's audio in (from, to].
    void settle(qint64 from, qint64 to, bool failed);
    void settle(std::deque<Held>& sent, qint64 from, qint64 to, bool failed);
    void settleItem(size_t index);
    // Gives on the answers of the items at the front and what was streamed for the next one;
    // all: the answers of every item, the text streamed for an unanswered one ended as its failure.
    // endStreaming: the text streamed so far ends as a failed item's does.
    void release(bool all = false, bool endStreaming = false);
    // An item waits in front of text streamed for one not announced yet.
    bool holdsUnannounced() const;
    // The text streamed for an item before the service announced it; the item is forgotten.
    QStringList takeUnannounced(const QString& id);
    void resetSocket();
    qint64 capturedPosition(qint64 socketOffset) const;
    Item& insert(Item item);
    Item* findItem(const QString& id);
    Item* waitingOwnCommit();

    const int m_bytesPerSecond;
    const qsizetype m_holdLimitBytes;
    std::function<void(Answer, const QString&)> m_onAnswer;
    Summary m_summary;
    qint64 m_capturedEnd = 0;
    std::deque<Meta> m_unsent;
    // Sent and unanswered, oldest first: what left the hold (without bytes), then what is held.
    std::deque<Held> m_unheld;
    std::deque<Held> m_held;
    qsizetype m_heldBytes = 0;
    std::vector<Item> m_items; // in the order of the audio
    QSet<QString> m_answered;  // ids of the items answered so far
    bool m_streaming = false;  // text streamed since the last transcript or failure given on
    std::vector<Run> m_runs;
    qint64 m_socketBytes = 0;
    // The stretches of the current socket's audio text was given on for, in socket offsets; with
    // the id of the item the text was for while the service has not announced it.
    struct Shown {
        QString id;
        qint64 from = 0;
        qint64 to = 0;
    };
    std::vector<Shown> m_shown;
    bool m_shownGoesAgain = false;
    // Text shown stands while part of its audio was not sent again: the rest of it is not sent.
    bool m_dropWorded = false;
};
