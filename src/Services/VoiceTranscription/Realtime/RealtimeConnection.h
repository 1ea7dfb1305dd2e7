#pragma once

#include "Foundation/Clock.h"
#include "Services/VoiceTranscription/Realtime/DirectRealtimeSession.h"
#include "Services/VoiceTranscription/Realtime/DirectRealtimeSessionAPI.h"
#include "Services/VoiceTranscription/Realtime/DirectRealtimeUsageTotals.h"
#include "Services/VoiceTranscription/Realtime/RealtimeTranscriptionSource.h"
#include "Services/VoiceTranscription/Realtime/RealtimeTranscriptionState.h"

#include <QJsonObject>
#include <QNetworkRequest>

#include <deque>
#include <functional>
#include <memory>
#include <optional>

class SerialQueue;

// How a realtime client reaches the service: through the service's proxy with the device token,
// or straight to a session minted for it. A direct session lives until it is cleared; meanwhile
// its usage and finished transcripts go to the service in heartbeats and in its end report.
// Everything runs on the client's queue.
class RealtimeConnection {
public:
    using State = RealtimeTranscriptionState;

    // What the connection needs of its client.
    class Host {
    public:
        virtual const State& connectionState() const = 0;
        virtual void setState(const State& state) = 0;
        virtual void fail(const QString& stateMessage, int code, const QString& description,
            bool deviceTokenRejected = false) = 0;
        virtual void openSocket(const QNetworkRequest& request) = 0;
        virtual void log(const QString& message) const = 0;
        // Completions and timers hold this weakly: once the client is gone they do nothing.
        virtual std::weak_ptr<void> lifetime() = 0;

    protected:
        ~Host() = default;
    };

    RealtimeConnection(Host& host, RealtimeTranscriptionSource source, const QString& model,
        const std::optional<QString>& language, int sampleRate, const std::optional<QString>& groupId,
        std::shared_ptr<DirectRealtimeSessionAPI> sessionAPI, Clock& clock, SerialQueue& queue, double tokenReuseMargin);

    // Signed in: through the proxy, to the direct session still usable, or to a newly minted one.
    void connectStep();
    void clearDirectSession(const std::optional<QString>& endingReason);
    // The session API's network manager belongs to the queue's thread: it goes there.
    void releaseSessionAPI() { m_sessionAPI.reset(); }

    const std::optional<DirectRealtimeSession>& directSession() const { return m_directSession; }
    // The service rejected the direct secret: the next connection mints a new one.
    void rejectDirectToken() { m_directTokenRejected = true; }
    void noteAudioSent(qint64 bytes) { m_usageTotals.audioBytesSent += bytes; }
    // A completed transcription event: its usage and, when the session stores it, its text.
    void noteCompleted(const QJsonObject& event, const QString& transcript);

private:
    void connectViaProxy(const QString& deviceToken);
    void probeModeCacheIfNeeded();
    void mintThenConnect(const QString& deviceToken);
    void handleMintOutcome(const DirectRealtimeMintOutcome& outcome, const QString& deviceToken);
    void connectDirect(const DirectRealtimeSession& session);
    void startHeartbeat(double interval);
    void sendHeartbeat();
    void stopHeartbeat();
    QJsonObject endOrHeartbeatBody(int* messageCount) const;
    // Runs the step on the queue if the client still exists then.
    void onQueue(std::function<void()> step);

    Host& m_host;
    const RealtimeTranscriptionSource m_source;
    const QString m_model;
    const std::optional<QString> m_language;
    const int m_sampleRate;
    const std::optional<QString> m_groupId;
    std::shared_ptr<DirectRealtimeSessionAPI> m_sessionAPI;
    Clock& m_clock;
    SerialQueue& m_queue;
    const double m_tokenReuseMargin;

    Timer m_heartbeatTimer;
    std::optional<DirectRealtimeSession> m_directSession;
    DirectRealtimeUsageTotals m_usageTotals;
    std::deque<QJsonObject> m_pendingTranscriptUploads;
    bool m_directTokenRejected = false;
    bool m_forceProxyThisRecording = false;
    bool m_didProbeModeCache = false;
};
