#pragma once

#include "Services/VoiceTranscription/Realtime/DirectRealtimeHeartbeatResult.h"
#include "Services/VoiceTranscription/Realtime/DirectRealtimeMintOutcome.h"
#include "Services/VoiceTranscription/Realtime/DirectRealtimeUsageTotals.h"

#include <QJsonObject>
#include <QNetworkRequest>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>

class QNetworkAccessManager;
class QNetworkReply;

struct DirectRealtimeSessionTimings {
    double requestTimeoutSeconds = 15;
};

// The service calls behind direct realtime sessions: mint, heartbeat and end. Mint and heartbeat
// run on a network manager of this object's own, created on the thread of the first call (the
// client's queue), and complete on that thread; a credential change aborts those in flight, like
// every other request of the service. End is fire and forget and goes through the process-wide
// session, so it outlives this object.
class DirectRealtimeSessionAPI {
public:
    using Timings = DirectRealtimeSessionTimings;

    using MintCompletion = std::function<void(DirectRealtimeMintOutcome)>;
    using HeartbeatCompletion = std::function<void(std::optional<DirectRealtimeHeartbeatResult>)>;

    explicit DirectRealtimeSessionAPI(Timings timings = {});
    ~DirectRealtimeSessionAPI();
    DirectRealtimeSessionAPI(const DirectRealtimeSessionAPI&) = delete;
    DirectRealtimeSessionAPI& operator=(const DirectRealtimeSessionAPI&) = delete;

    void mint(const QString& source, const std::optional<QString>& group, const std::optional<QString>& model,
        const std::optional<QString>& language, MintCompletion completion);
    void heartbeat(qint64 sessionId, const QJsonObject& body, HeartbeatCompletion completion);
    void end(qint64 sessionId, QJsonObject body, const QString& reason);

    static QJsonObject usageBody(const DirectRealtimeUsageTotals& totals, int sampleRate, const QString& model);
    static DirectRealtimeMintOutcome parseMintResponse(int statusCode, const QByteArray& data);

private:
    struct InFlight;

    std::optional<QNetworkRequest> makeRequest(const QString& path) const;
    QNetworkAccessManager* manager();
    QNetworkReply* post(const QNetworkRequest& request, const QJsonObject& body);

    Timings m_timings;
    QPointer<QNetworkAccessManager> m_manager;
    std::shared_ptr<InFlight> m_inFlight;
    quint64 m_credentialObserver = 0;
};
