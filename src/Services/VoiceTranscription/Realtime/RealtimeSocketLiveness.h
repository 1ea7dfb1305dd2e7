#pragma once

#include "Foundation/Clock.h"
#include "Services/VoiceTranscription/Realtime/RealtimeAudioResponseWatchdog.h"
#include "Services/VoiceTranscription/Realtime/RealtimeTranscriptionState.h"

#include <QByteArray>
#include <QString>

#include <deque>
#include <memory>
#include <optional>

class QWebSocket;

// Tells a live socket from a dead one: it pings the current socket at every interval, and while
// the speaker talks it watches for answers (a socket silent since audio went out is probed with a
// ping; one that answers no text to loud audio has stalled). A late service is not a dead one: a
// pong or any frame shows the socket alive, a socket is lost only when nothing at all came back
// for the ping's whole timeout, and the stall allows as much more time as the service is late
// (its last round trip, or the age of a ping still unanswered). A ping waits as long as the socket
// still writes what was queued before it, so it counts the bytes queued on the socket and when the
// socket last wrote. Runs on the client's queue.
class RealtimeSocketLiveness {
public:
    using State = RealtimeTranscriptionState;
    // A client's ping without payload on the wire: two header bytes and the four-byte mask.
    static constexpr qint64 pingFrameBytes = 6;

    struct Timings {
        double pingInterval = 25;
        double pingTimeout = 10;
        double watchdogInterval = 1;
        double silentSocketProbeTimeout = 2;
    };

    // What the waits need of their client.
    class Host {
    public:
        virtual const State& connectionState() const = 0;
        virtual QWebSocket* currentSocket() const = 0;
        virtual std::optional<double> sessionReadyAt() const = 0;
        virtual void attemptReconnect(const QString& reason) = 0;
        virtual void log(const QString& message) const = 0;
        virtual void logVerbose(const QString& message) const = 0;
        virtual void logOnce(const QString& message, const QString& key) = 0;
        // Timers hold this weakly: once the client is gone they do nothing.
        virtual std::weak_ptr<void> lifetime() = 0;

    protected:
        ~Host() = default;
    };

    RealtimeSocketLiveness(Host& host, Clock& clock, QObject* queueContext, Timings timings);

    // A new socket is opening: pings start once it is open, and nothing is queued on it yet.
    void socketOpening();
    // The current socket goes: its ping wait ends.
    void socketClosing();
    // Cancels every wait of the current socket.
    void cancel();

    void schedulePing();
    void scheduleAudioResponseWatchdog();
    // Any frame from the service: the socket is alive and the ping's wait ends.
    void noteServerEvent();
    void notePong();
    // How late the service answers now, in seconds.
    double lateness() const;
    void noteOutgoingAudio(const QByteArray& chunk, double now) { m_audioResponseWatchdog.noteOutgoingAudio(chunk, now); }
    void noteTextResponse(double now) { m_audioResponseWatchdog.noteTextResponse(now); }

    // Bytes the client queued on the current socket, in bytes of its connection.
    void noteQueued(qint64 bytes) { m_socketQueuedBytes += bytes; }
    qint64 queuedBytes() const { return m_socketQueuedBytes; }
    // The current socket wrote: how much of what was queued has left, given what still waits.
    qint64 noteWritten(qint64 bytesToWrite);

private:
    Timer every(double interval, void (RealtimeSocketLiveness::*step)());
    Timer after(double seconds, void (RealtimeSocketLiveness::*step)());
    void sendPing();
    // A ping went out on the current socket (or a probe): its wait for the pong starts once the
    // socket has written what was queued before it; until then it waits as long as the socket
    // goes on writing.
    void notePingQueued();
    void pingSocket();
    // Called when a ping's time ran out: true when the wait goes on (rearmed for what is left).
    bool pingWaitGoesOn(Timer& timer, double timeout, void (RealtimeSocketLiveness::*step)());
    void pingTimedOut();
    void checkAudioResponseWatchdog();
    void silentSocketProbeFailed();

    Host& m_host;
    Clock& m_clock;
    QObject* const m_queueContext;
    const Timings m_timings;

    Timer m_pingTimer;
    Timer m_pingTimeout;
    Timer m_audioResponseWatchdogTimer;
    Timer m_probeTimeout;
    RealtimeAudioResponseWatchdog m_audioResponseWatchdog;
    // What the client queued on the current socket, in bytes of its connection (the socket has
    // written all of it but bytesToWrite()), and when the socket last wrote.
    qint64 m_socketQueuedBytes = 0;
    double m_lastSocketWriteAt = 0;
    // The oldest unanswered ping: the written count at which it has left, or when it left.
    std::optional<qint64> m_pingLeavesAt;
    std::optional<double> m_pingLeftAt;
    // When each ping still unanswered was queued, oldest first, and the last ping's round trip.
    std::deque<double> m_pingsInFlight;
    double m_lastRoundTrip = 0;
};
