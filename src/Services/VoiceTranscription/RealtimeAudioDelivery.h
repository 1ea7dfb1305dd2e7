#pragma once

#include <QByteArray>
#include <QString>

#include <deque>
#include <optional>
#include <vector>

// The audio of one realtime client (one source) from capture to the service's answer: captured,
// sent, answered. A chunk is delivered only when the service has answered the item that holds it
// with a transcript; until then it stays here, so that a new socket can be sent it again. Chunks
// are sent in the order they were captured. Confined to the client's queue.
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
        int failedItems = 0;

        Summary& operator+=(const Summary& other);
        bool hasUnansweredSpeech() const { return unansweredSpeechBytes > 0; }
        bool operator==(const Summary&) const = default;
    };

    // holdLimitBytes: the most audio kept for a resend once a socket has taken it.
    RealtimeAudioDelivery(int sampleRate, qsizetype holdLimitBytes);

    // A chunk given to the client, to be sent.
    void noteCaptured(const QByteArray& chunk, double now);
    // A chunk given to the client that it could not hold.
    void noteDropped(const QByteArray& chunk, double now);
    // The oldest unsent chunk was written to the current socket.
    void noteSent(const QByteArray& chunk);

    // The service's items on the current socket. An item ends where its speech stopped, where the
    // service committed it, or, for the client's own commit, at all that was sent before it.
    void noteSpeechStopped(const QString& itemId, qint64 audioEndMs);
    void noteCommitSent();
    void noteCommitted(const QString& itemId);
    void noteItemFinished(const QString& itemId, bool failed);
    // No commit of the client's own waits for its answer.
    bool ownCommitsAnswered() const;

    // The socket ended early: the chunks it took and did not answer, to be sent first on the next
    // socket (oldest first). When some of them are no longer held none are returned (the audio
    // counts as unanswered) and the answer is empty.
    std::vector<QByteArray> takeForResend();
    // The client hands its audio to a replacement: the sent but unanswered chunks as takeForResend
    // gives them; every unsent chunk (which the caller hands over itself) counts as handed over.
    std::vector<QByteArray> takeForHandOver();
    // The client ended: whatever is not answered stays unanswered.
    void abandon();

    const Summary& summary() const { return m_summary; }

    static bool isSpeech(const QByteArray& chunk);
    // "About 4 seconds of speech from 0:12 on could not be transcribed." for a summary with unanswered
    // speech; recordingStartedAt on the clock of the capture times.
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
    };
    struct Held {
        QByteArray chunk;
        Meta meta;
        qint64 end = 0; // offset on the socket after this chunk
    };
    struct Item {
        QString id;
        qint64 end = 0;
        bool own = false;
        bool finished = false;
        bool failed = false;
    };

    void lose(qint64 bytes, qint64 speechBytes, std::optional<double> firstSpeechAt);
    void lose(const Meta& meta);
    void loseUnheld();
    void trimHeld();
    // Answers (or, failed, gives up on) the socket's audio up to end.
    void settle(qint64 end, bool failed);
    void settleFinishedItems();
    void resetSocket();
    Item* findItem(const QString& id);

    const int m_bytesPerSecond;
    const qsizetype m_holdLimitBytes;
    Summary m_summary;
    std::deque<Meta> m_unsent;
    std::deque<Held> m_held;
    qsizetype m_heldBytes = 0;
    // Sent chunks that were unanswered when the hold was full: only their sums are kept.
    qint64 m_unheldBytes = 0;
    qint64 m_unheldSpeechBytes = 0;
    std::optional<double> m_unheldFirstSpeechAt;
    qint64 m_unheldEnd = 0;
    std::deque<Item> m_items;
    qint64 m_socketBytes = 0;
};
