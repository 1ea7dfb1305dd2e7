#pragma once

#include <QByteArray>

// When a client commits the audio of a model that answers only at a commit (no turn detection of
// the service's own): at the first pause once answerAfterSeconds of audio went out uncommitted,
// and at the latest once answerBySeconds did, pause or not. So the service answers as the memo
// goes on, and what a lost socket leaves unanswered, to be sent again, is a short stretch.
class RealtimeCommitPacing {
public:
    RealtimeCommitPacing(int sampleRate, double answerAfterSeconds, double answerBySeconds, double pauseSeconds);

    // Audio just written to the socket; true when a commit should follow it.
    bool noteSent(const QByteArray& audio);
    // A commit went out (of any kind), or a new socket begins.
    void reset();

    qint64 uncommittedBytes() const { return m_uncommitted; }

private:
    const qint64 m_bytesPerSecond;
    const qint64 m_answerAfterBytes;
    const qint64 m_answerByBytes;
    const qint64 m_pauseBytes;
    qint64 m_uncommitted = 0;
    qint64 m_quiet = 0; // the quiet audio at the end of what went out
};
