/*
 * Talks to the service's realtime endpoints. mint asks for a client secret and turns the answer
 * into a direct session, a proxy answer or an unavailable reason, while heartbeat and end report
 * on a running session. Mint and heartbeat go through a network manager made on first use, and
 * each reply is stamped with the credential generation it was sent under. When the API key
 * changes, the observer raises the generation and aborts older running replies on the manager's
 * thread; their completions then see a cancel. end goes through the shared service session instead
 * and ignores its result.
 */
#include "Services/VoiceTranscription/Realtime/DirectRealtimeSessionAPI.h"

#include "Foundation/Json.h"
#include "Foundation/NotificationCenter.h"
#include "Services/Http/BoundedReply.h"
#include "Services/Http/ServiceSession.h"
#include "Services/Http/ServiceURL.h"
#include "Utilities/Settings.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QThread>

#include <cmath>
#include <mutex>

Q_LOGGING_CATEGORY(lcDirectSession, "DirectRealtimeSessionAPI")

namespace {

// Rounds up to whole milliseconds, so 2.0001 s gives 2001 ms. Zero, negative and NaN seconds give
// 0.
int toMilliseconds(double seconds)
{
    return seconds > 0 ? int(std::ceil(seconds * 1000.0)) : 0;
}

// Reads error.message from a body shaped like {"error":{"message":...}}. A missing object or key,
// or an empty message, gives nothing.
std::optional<QString> errorMessage(const std::optional<QJsonObject>& object)
{
    if (!object)
        return std::nullopt;
    const auto error = Json::object(*object, QStringLiteral("error"));
    if (!error)
        return std::nullopt;
    const auto message = Json::string(*error, QStringLiteral("message"));
    if (!message || message->isEmpty())
        return std::nullopt;
    return message;
}

// Empty and absent values are both left out of the body.
void insertIfPresent(QJsonObject& body, const QString& key, const std::optional<QString>& value)
{
    if (value && !value->isEmpty())
        body.insert(key, *value);
}

constexpr const char* kGenerationProperty = "brinvoCredentialGeneration";
// A mint or heartbeat answer is a small JSON object; the session's own limit bounds it.
constexpr qint64 kReplyLimit = ServiceRequest::defaultMaxReplyBytes;
// The limit is shown in whole MB by shifting the byte count right by 20.
const QString tooLargeMessage = QStringLiteral("The Brinvo server's reply was larger than %1 MB and was refused.")
                                    .arg(ServiceRequest::defaultMaxReplyBytes >> 20);
constexpr const char* kCancelledProperty = "brinvoCancelledByCredentialChange";

bool cancelledByCredentialChange(const QNetworkReply* reply)
{
    return reply->property(kCancelledProperty).toBool();
}

} // namespace

// The network manager of mint and heartbeat, as the credential observer (any thread) sees it.
struct DirectRealtimeSessionAPI::InFlight {
    // Guards manager and generation, which the credential observer reads from any thread.
    std::mutex mutex;
    QNetworkAccessManager* manager = nullptr;
    quint64 generation = 0; // counts credential changes; every reply carries the one it was sent in
};

DirectRealtimeSessionAPI::DirectRealtimeSessionAPI(Timings timings)
    : m_timings(timings)
    , m_inFlight(std::make_shared<InFlight>())
{
    m_credentialObserver = NotificationCenter::shared().addObserver(
        QString::fromLatin1(NotificationName::tamblixAPIKeyDidChange), nullptr, [live = m_inFlight](const QVariantMap&) {
            std::lock_guard lock(live->mutex);
            const quint64 current = ++live->generation;
            if (!live->manager)
                return;
            // Runs on the manager's thread, and not at all once the manager is gone.
            QNetworkAccessManager* manager = live->manager;
            QMetaObject::invokeMethod(manager, [manager, current] {
                for (QNetworkReply* reply : manager->findChildren<QNetworkReply*>()) {
                    if (reply->isRunning() && reply->property(kGenerationProperty).toULongLong() < current) {
                        // The cancelled property is set before abort, so the completion can tell
                        // this abort apart from other network errors.
                        reply->setProperty(kCancelledProperty, true);
                        reply->abort();
                    }
                }
            });
        });
}

DirectRealtimeSessionAPI::~DirectRealtimeSessionAPI()
{
    NotificationCenter::shared().removeObserver(m_credentialObserver);
    {
        std::lock_guard lock(m_inFlight->mutex);
        m_inFlight->manager = nullptr;
    }
    if (!m_manager)
        return;
    // The manager is deleted at once on its own thread; otherwise it is handed to its thread's
    // event loop with deleteLater.
    if (m_manager->thread() == QThread::currentThread())
        delete m_manager.data();
    else
        m_manager->deleteLater();
}

QNetworkAccessManager* DirectRealtimeSessionAPI::manager()
{
    // The manager belongs to the thread that made it. A call from another thread drops the old one
    // and makes a new one here.
    if (m_manager && m_manager->thread() != QThread::currentThread()) {
        qCWarning(lcDirectSession) << "called from a second thread; using a new network manager";
        {
            std::lock_guard lock(m_inFlight->mutex);
            m_inFlight->manager = nullptr;
        }
        m_manager->deleteLater();
        m_manager = nullptr;
    }
    if (!m_manager) {
        m_manager = new QNetworkAccessManager;
        std::lock_guard lock(m_inFlight->mutex);
        m_inFlight->manager = m_manager;
    }
    return m_manager;
}

QNetworkReply* DirectRealtimeSessionAPI::post(const QNetworkRequest& request, const QJsonObject& body)
{
    QNetworkAccessManager* network = manager();
    quint64 generation = 0;
    {
        std::lock_guard lock(m_inFlight->mutex);
        // The generation is read before posting, so any credential change after this point cancels
        // the reply.
        generation = m_inFlight->generation;
    }
    QNetworkReply* reply = network->post(request, Json::serialize(body));
    reply->setProperty(kGenerationProperty, QVariant::fromValue(generation));
    return reply;
}

// Returns nothing when there is no device token or the address may not carry one, so no request is
// ever built without a credential.
std::optional<QNetworkRequest> DirectRealtimeSessionAPI::makeRequest(const QString& path) const
{
    const QString token = Settings::shared().veskelDeviceToken();
    if (token.isEmpty())
        return std::nullopt;
    const QUrl url = ServiceURL::appendingPath(Settings::shared().veskelAPIBaseURL(), path);
    if (!ServiceURL::mayCarryCredential(url)) {
        qCWarning(lcDirectSession) << "service address refused for the device token";
        return std::nullopt;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(toMilliseconds(m_timings.requestTimeoutSeconds));
    // Redirects are not followed, so the bearer token goes only to the address that
    // mayCarryCredential accepted.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    return request;
}

void DirectRealtimeSessionAPI::mint(const QString& source, const std::optional<QString>& group,
    const std::optional<QString>& model, const std::optional<QString>& language, MintCompletion completion)
{
    const auto request = makeRequest(QStringLiteral("/realtime/client_secrets"));
    if (!request) {
        completion(DirectRealtimeMintOutcome::unavailable(QStringLiteral("Not signed in to Brinvo.")));
        return;
    }
    QJsonObject body { { QStringLiteral("source"), source } };
    insertIfPresent(body, QStringLiteral("group"), group);
    insertIfPresent(body, QStringLiteral("model"), model);
    insertIfPresent(body, QStringLiteral("language"), language);

    QNetworkReply* reply = post(*request, body);
    BoundedReply::collect(reply, kReplyLimit, [reply, completion = std::move(completion)](std::optional<QByteArray> body) {
        // deleteLater keeps the reply readable for the rest of this callback.
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // The checks run in order. A credential cancel is reported first, then an over-limit body,
        // then a network error with no HTTP status. Any reply that has a status is parsed, so an
        // HTTP error body can still supply its message.
        if (cancelledByCredentialChange(reply)) {
            completion(DirectRealtimeMintOutcome::cancelledByCredentialChange());
            return;
        }
        if (!body) {
            completion(DirectRealtimeMintOutcome::unavailable(tooLargeMessage));
            return;
        }
        if (reply->error() != QNetworkReply::NoError && !status.isValid()) {
            completion(DirectRealtimeMintOutcome::unavailable(reply->errorString()));
            return;
        }
        // A missing status is passed as 0, which parseMintResponse reports as unavailable.
        completion(parseMintResponse(status.isValid() ? status.toInt() : 0, *body));
    });
}

void DirectRealtimeSessionAPI::heartbeat(qint64 sessionId, const QJsonObject& body, HeartbeatCompletion completion)
{
    const auto request = makeRequest(QStringLiteral("/realtime/sessions/%1/heartbeat").arg(sessionId));
    if (!request) {
        completion(std::nullopt);
        return;
    }
    QNetworkReply* reply = post(*request, body);
    BoundedReply::collect(reply, kReplyLimit, [reply, completion = std::move(completion)](std::optional<QByteArray> body) {
        reply->deleteLater();
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // A cancel, an over-limit body or a non-200 status yields nothing. Only a 200 with a JSON
        // object body counts as an acknowledgement.
        if (!body || cancelledByCredentialChange(reply) || !status.isValid() || status.toInt() != 200) {
            completion(std::nullopt);
            return;
        }
        const auto object = Json::parseObject(*body);
        if (!object) {
            completion(std::nullopt);
            return;
        }
        completion(DirectRealtimeHeartbeatResult { *object });
    });
}

void DirectRealtimeSessionAPI::end(qint64 sessionId, QJsonObject body, const QString& reason)
{
    // Through the process-wide session, so that the report outlives this object and its owner.
    const QString token = Settings::shared().veskelDeviceToken();
    if (token.isEmpty())
        return;
    body.insert(QStringLiteral("reason"), reason);
    ServiceRequest request;
    request.method = "POST";
    request.url = ServiceURL::appendingPath(Settings::shared().veskelAPIBaseURL(),
        QStringLiteral("/realtime/sessions/%1/end").arg(sessionId));
    request.bearerToken = token;
    request.timeoutSeconds = m_timings.requestTimeoutSeconds;
    request.setJsonBody(Json::serialize(body));
    // The completion is empty, so the outcome of the end report is never looked at.
    ServiceSession::shared().send(std::move(request), [](const ServiceResult&) { });
}

// audio_seconds is worked out from the totals at the given sample rate. The model is added only
// when it is not empty.
QJsonObject DirectRealtimeSessionAPI::usageBody(const DirectRealtimeUsageTotals& totals, int sampleRate, const QString& model)
{
    QJsonObject body {
        { QStringLiteral("audio_seconds"), totals.audioSeconds(sampleRate) },
        { QStringLiteral("input_text_tokens"), totals.inputTextTokens },
        { QStringLiteral("input_audio_tokens"), totals.inputAudioTokens },
        { QStringLiteral("output_text_tokens"), totals.outputTextTokens },
        { QStringLiteral("output_audio_tokens"), totals.outputAudioTokens },
    };
    if (!model.isEmpty())
        body.insert(QStringLiteral("model"), model);
    return body;
}

DirectRealtimeMintOutcome DirectRealtimeSessionAPI::parseMintResponse(int statusCode, const QByteArray& data)
{
    // An empty body is treated like one that is not a JSON object.
    const std::optional<QJsonObject> object = data.isEmpty() ? std::nullopt : Json::parseObject(data);
    if (statusCode == 200 && object) {
        const auto mode = Json::string(*object, QStringLiteral("mode"));
        if (mode == QStringLiteral("proxy"))
            return DirectRealtimeMintOutcome::proxy();
        // Any mode other than proxy or direct, including a missing one, is unavailable.
        if (mode != QStringLiteral("direct"))
            return DirectRealtimeMintOutcome::unavailable(QStringLiteral("unknown mint mode"));

        const auto malformed = DirectRealtimeMintOutcome::unavailable(QStringLiteral("malformed direct mint response"));
        const auto sessionId = Json::integer(*object, QStringLiteral("session_id"));
        if (!sessionId)
            return malformed;
        const auto secret = Json::object(*object, QStringLiteral("client_secret"));
        if (!secret)
            return malformed;
        const auto secretValue = Json::string(*secret, QStringLiteral("value"));
        if (!secretValue || secretValue->isEmpty())
            return malformed;
        const auto wsText = Json::string(*object, QStringLiteral("ws_url"));
        if (!wsText)
            return malformed;
        // StrictMode together with the scheme check rejects text that does not parse as a full URL
        // with a scheme.
        const QUrl wsURL(*wsText, QUrl::StrictMode);
        if (!wsURL.isValid() || wsURL.scheme().isEmpty())
            return malformed;
        const auto model = Json::string(*object, QStringLiteral("model"));
        if (!model || model->isEmpty())
            return malformed;

        DirectRealtimeSession session;
        session.sessionId = *sessionId;
        session.clientSecret = *secretValue;
        // expires_at is optional; without it, canReuseToken is always false for this session.
        session.expiresAt = Json::number(*secret, QStringLiteral("expires_at"));
        session.wsURL = wsURL;
        session.model = *model;
        // The interval defaults to 60 s and is raised to at least 10 s, so 5 becomes 10 and 30
        // stays 30.
        session.heartbeatInterval = std::max(10.0, Json::number(*object, QStringLiteral("heartbeat_interval_seconds")).value_or(60.0));
        session.storeTranscript = Json::boolean(*object, QStringLiteral("store_transcript")).value_or(false);
        return DirectRealtimeMintOutcome::direct(std::move(session));
    }
    // Any other status, or a 200 whose body is not a JSON object, reports the service's error
    // message when there is one. Otherwise it reports the status, for example "client_secrets HTTP
    // 503".
    if (const auto message = errorMessage(object))
        return DirectRealtimeMintOutcome::unavailable(*message);
    return DirectRealtimeMintOutcome::unavailable(QStringLiteral("client_secrets HTTP %1").arg(statusCode));
}
