#include "Services/VoiceTranscription/Realtime/RealtimeSocketLiveness.h"

#include <QWebSocket>

#include <algorithm>

namespace {

void cancelTimer(Timer& timer)
{
    if (timer) {
        timer->cancel();
        timer.reset();
    }
}

} // namespace

RealtimeSocketLiveness::RealtimeSocketLiveness(Host& host, Clock& clock, QObject* queueContext, Timings timings)
    : m_host(host)
    , m_clock(clock)
    , m_queueContext(queueContext)
    , m_timings(timings)
{
}

Timer RealtimeSocketLiveness::every(double interval, void (RealtimeSocketLiveness::*step)())
{
    return m_clock.scheduleRepeating(interval, m_queueContext, [lifetime = m_host.lifetime(), this, step] {
        if (auto keep = lifetime.lock())
            (this->*step)();
    });
}

Timer RealtimeSocketLiveness::after(double seconds, void (RealtimeSocketLiveness::*step)())
{
    return m_clock.schedule(seconds, m_queueContext, [lifetime = m_host.lifetime(), this, step] {
        if (auto keep = lifetime.lock())
            (this->*step)();
    });
}

void RealtimeSocketLiveness::socketOpening()
{
    // Pings start once this socket is open.
    cancelTimer(m_pingTimer);
    cancelTimer(m_pingTimeout);
    m_socketQueuedBytes = 0;
    m_lastSocketWriteAt = m_clock.monotonicNow();
    m_pingsInFlight.clear();
    m_lastRoundTrip = 0;
}

void RealtimeSocketLiveness::socketClosing()
{
    cancelTimer(m_pingTimeout);
    m_pingLeavesAt.reset();
    m_pingLeftAt.reset();
    m_pingsInFlight.clear();
}

void RealtimeSocketLiveness::cancel()
{
    for (Timer* t : { &m_pingTimer, &m_pingTimeout, &m_audioResponseWatchdogTimer, &m_probeTimeout }) {
        cancelTimer(*t);
    }
    m_audioResponseWatchdog.reset();
}

void RealtimeSocketLiveness::notePong()
{
    if (!m_pingsInFlight.empty()) {
        m_lastRoundTrip = std::max(0.0, m_clock.monotonicNow() - m_pingsInFlight.front());
        m_pingsInFlight.pop_front();
    }
    noteServerEvent();
}

double RealtimeSocketLiveness::lateness() const
{
    // Later than a lost socket's limit is not late any more (nor is a service that answers no ping).
    const double waiting = m_pingsInFlight.empty() ? 0 : m_clock.monotonicNow() - m_pingsInFlight.front();
    return std::min(std::max(m_lastRoundTrip, waiting), m_timings.pingTimeout);
}

qint64 RealtimeSocketLiveness::noteWritten(qint64 bytesToWrite)
{
    m_lastSocketWriteAt = m_clock.monotonicNow();
    // Written in order: what was queued, less what still waits.
    const qint64 written = m_socketQueuedBytes - bytesToWrite;
    if (m_pingLeavesAt && written >= *m_pingLeavesAt) {
        m_pingLeavesAt.reset();
        m_pingLeftAt = m_lastSocketWriteAt;
    }
    return written;
}

void RealtimeSocketLiveness::schedulePing()
{
    cancelTimer(m_pingTimer);
    m_pingTimer = every(m_timings.pingInterval, &RealtimeSocketLiveness::sendPing);
}

void RealtimeSocketLiveness::sendPing()
{
    if (!m_host.currentSocket())
        return;
    pingSocket();
    if (m_pingTimeout)
        return;
    notePingQueued();
    m_pingTimeout = after(m_timings.pingTimeout, &RealtimeSocketLiveness::pingTimedOut);
}

void RealtimeSocketLiveness::pingSocket()
{
    // ping() flushes the socket before it returns, which can run the written handler (and send the
    // audio it releases) in the middle: the frame is counted first, at its size, rather than from
    // how much the queue grew.
    m_socketQueuedBytes += pingFrameBytes;
    // A socket that answers none keeps only the oldest: that one says how late the answers are.
    if (m_pingsInFlight.size() < 64)
        m_pingsInFlight.push_back(m_clock.monotonicNow());
    m_host.currentSocket()->ping();
}

void RealtimeSocketLiveness::notePingQueued()
{
    if (m_pingTimeout || m_probeTimeout)
        return; // the older ping's wait goes on
    QWebSocket* socket = m_host.currentSocket();
    const qint64 ahead = socket ? socket->bytesToWrite() : 0;
    m_lastSocketWriteAt = m_clock.monotonicNow();
    if (ahead > 0) {
        m_pingLeavesAt = m_socketQueuedBytes;
        m_pingLeftAt.reset();
    } else {
        m_pingLeavesAt.reset();
        m_pingLeftAt = m_lastSocketWriteAt;
    }
}

bool RealtimeSocketLiveness::pingWaitGoesOn(Timer& timer, double timeout, void (RealtimeSocketLiveness::*step)())
{
    // Behind audio still going out, the wait counts from the socket's last write; once the ping
    // has left, from then.
    const double since = m_pingLeftAt ? *m_pingLeftAt : m_lastSocketWriteAt;
    const double left = since + timeout - m_clock.monotonicNow();
    if (left <= 1e-9)
        return false;
    if (m_pingLeavesAt)
        m_host.logOnce(QStringLiteral("the socket is busy sending — its ping waits behind the audio"), QStringLiteral("ping-behind"));
    timer = after(left, step);
    return true;
}

void RealtimeSocketLiveness::pingTimedOut()
{
    m_pingTimeout.reset();
    if (!m_host.currentSocket() || pingWaitGoesOn(m_pingTimeout, m_timings.pingTimeout, &RealtimeSocketLiveness::pingTimedOut))
        return;
    m_host.attemptReconnect(QStringLiteral("ping failed: nothing from the socket within %1 s").arg(m_timings.pingTimeout));
}

void RealtimeSocketLiveness::scheduleAudioResponseWatchdog()
{
    cancelTimer(m_audioResponseWatchdogTimer);
    m_audioResponseWatchdogTimer = every(m_timings.watchdogInterval, &RealtimeSocketLiveness::checkAudioResponseWatchdog);
}

void RealtimeSocketLiveness::checkAudioResponseWatchdog()
{
    if (m_host.connectionState().kind != State::Kind::ready)
        return;
    const double now = m_clock.monotonicNow();
    if (m_host.currentSocket() && !m_probeTimeout && m_audioResponseWatchdog.needsProbe(now)) {
        // Speech went out and nothing came back since: a socket that still answers a ping is alive.
        m_host.logVerbose(QStringLiteral("no event since audio sent %1 s ago — probing the socket")
                              .arg(now - *m_audioResponseWatchdog.unansweredAudioSince, 0, 'f', 1));
        pingSocket();
        notePingQueued();
        m_probeTimeout = after(m_timings.silentSocketProbeTimeout, &RealtimeSocketLiveness::silentSocketProbeFailed);
    }
    const auto stall = m_audioResponseWatchdog.stalled(now, m_host.sessionReadyAt(), lateness());
    if (!stall)
        return;
    const qint64 active = qint64(stall->activeAudioSeconds);
    const qint64 silent = qint64(stall->secondsWithoutText);
    m_host.log(QStringLiteral("audio response watchdog fired: active audio for %1 s, no transcript text for %2 s").arg(active).arg(silent));
    m_host.attemptReconnect(QStringLiteral("active audio without transcript response for %1 s").arg(silent));
}

void RealtimeSocketLiveness::noteServerEvent()
{
    m_audioResponseWatchdog.noteServerEvent();
    cancelTimer(m_probeTimeout);
    cancelTimer(m_pingTimeout);
    m_pingLeavesAt.reset();
    m_pingLeftAt.reset();
}

void RealtimeSocketLiveness::silentSocketProbeFailed()
{
    m_probeTimeout.reset();
    if (m_host.connectionState().kind != State::Kind::ready || !m_audioResponseWatchdog.unansweredAudioSince)
        return;
    if (m_host.currentSocket()
        && pingWaitGoesOn(m_probeTimeout, m_timings.silentSocketProbeTimeout, &RealtimeSocketLiveness::silentSocketProbeFailed))
        return;
    const qint64 silent = qint64(m_clock.monotonicNow() - *m_audioResponseWatchdog.unansweredAudioSince);
    m_host.log(QStringLiteral("socket silent: no event or pong for audio sent %1 s ago").arg(silent));
    m_host.attemptReconnect(QStringLiteral("no answer for audio sent %1 s ago").arg(silent));
}
