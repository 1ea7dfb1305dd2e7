/*
 * Sends the relay's JSON requests and books their token usage. makeRequest builds an authenticated
 * POST against the current base URL. performWithRetry runs that request on the session's thread
 * and retries transport failures, time-outs, 429 and 5xx replies with doubling pauses. Its
 * attempts share one RetryLoop and one RelayOperation, whose finish() gates the completion.
 * polishTranscript builds on both: it decodes the reply as a ChatResponse, books its usage through
 * the ledger and posts the first choice's trimmed text to the main thread.
 */
#include "Services/AI/OpenAIClient.h"

#include "Foundation/Clock.h"
#include "Foundation/Json.h"
#include "Foundation/MainThread.h"
#include "Services/AI/AIUsageLedger.h"
#include "Services/AI/ChatResponse.h"
#include "Services/AI/RelayOperation.h"
#include "Services/Http/ServiceSession.h"
#include "Services/Http/ServiceURL.h"
#include "Services/Veskel/ServerModelConfig.h"
#include "Utilities/Settings.h"

#include <algorithm>
#include <memory>

OpenAIClient::OpenAIClient(ServiceSession& session, Clock& clock, ServerModelConfig& models, AIUsageLedger& ledger,
    double initialRetryDelay)
    : m_session(session)
    , m_clock(clock)
    , m_models(models)
    , m_ledger(ledger)
    , m_initialRetryDelay(initialRetryDelay)
{
}

// Created once on first use and never deleted, wired to the shared session, clock, model
// configuration and ledger.
OpenAIClient& OpenAIClient::shared()
{
    static OpenAIClient* client = new OpenAIClient(ServiceSession::shared(), Clock::shared(),
        ServerModelConfig::shared(), AIUsageLedger::shared());
    return *client;
}

QUrl OpenAIClient::baseURL() { return Settings::shared().veskelAPIBaseURL(); }

ServiceRequest OpenAIClient::makeRequest(const QString& path, const QJsonObject& body) const
{
    Settings& settings = Settings::shared();
    ServiceRequest request;
    request.method = "POST";
    request.url = ServiceURL::appendingPath(baseURL(), path);
    request.timeoutSeconds = 60;
    request.setJsonBody(Json::serialize(body));
    request.bearerToken = settings.veskelDeviceToken();
    // The generation recorded here lets cancelAllPendingRequests pick out requests built with
    // older credentials.
    request.credentialGeneration = m_session.credentialGeneration();
    return request;
}

// Nothing unless the body is a JSON object holding an "error" object; a missing or non-string
// message also gives nothing.
std::optional<QString> OpenAIClient::extractErrorMessage(const QByteArray& body)
{
    const auto root = Json::parseObject(body);
    if (!root)
        return std::nullopt;
    const auto error = Json::object(*root, QStringLiteral("error"));
    if (!error)
        return std::nullopt;
    return Json::string(*error, QStringLiteral("message"));
}

OpenAIError OpenAIClient::httpErrorFor(int statusCode, const QByteArray& body)
{
    // For 503 with {"error":{"message":"busy"}} the message is "busy"; with an HTML body it is
    // "HTTP 503".
    return OpenAIError::httpError(statusCode,
        extractErrorMessage(body).value_or(QStringLiteral("HTTP %1").arg(statusCode)));
}

namespace {

constexpr double maxRetryPause = 4;

// State shared by every attempt of one call: the request, resent unchanged, the retries used so
// far and the next pause.
struct RetryLoop {
    ServiceRequest request;
    int maxRetries = 0;
    int attempt = 0;
    double pause = 1;
};

} // namespace

ServiceTaskRef OpenAIClient::performWithRetry(ServiceRequest request, int maxRetries, Completion<QByteArray> completion)
{
    using R = Result<QByteArray, OpenAIFailure>;
    auto loop = std::make_shared<RetryLoop>();
    loop->request = std::move(request);
    // Replies are handled in the session's context, where retry timers are scheduled as well;
    // moving results to the main thread is left to the completion, as polishTranscript does.
    loop->request.deliverOnMainThread = false;
    // A negative maxRetries is treated as 0, which means one attempt and no retry.
    loop->maxRetries = std::max(0, maxRetries);
    loop->pause = m_initialRetryDelay;

    auto op = std::make_shared<RelayOperation>();
    // Results are passed on only when op->finish() returns true. A cancellation reports through
    // onCancel instead, which invokes the completion with the cancelled failure in the session's
    // context.
    auto deliver = [op, completion](const R& result) {
        if (op->finish())
            completion(result);
    };
    op->onCancel = [context = m_session.context(), completion] {
        QMetaObject::invokeMethod(context, [completion] { completion(R::failure(relayCancelledFailure())); });
    };

    auto attempt = std::make_shared<std::function<void()>>();
    // The attempt function holds itself only through the pending timer or request.
    std::weak_ptr<std::function<void()>> weakAttempt = attempt;
    *attempt = [this, loop, op, deliver, weakAttempt] {
        auto self = weakAttempt.lock();
        // A finished operation starts no new request, even when a pause timer still fires.
        if (op->isFinished())
            return;
        // The reply handler captures the strong pointer, so the attempt function lives until its
        // reply and, when a retry is due, on through the timer's capture.
        op->setTask(m_session.send(loop->request, [this, loop, op, deliver, self](const ServiceResult& result) {
            std::optional<OpenAIFailure> failure;
            bool retryable = true;
            if (!result.ok()) {
                failure = OpenAIFailure(result.error());
                // A cancelled request, a refused destination or an unreadable body stays as it is.
                retryable = result.error().kind == ServiceError::Kind::transport
                    || result.error().kind == ServiceError::Kind::timedOut;
            } else if (result.value().statusCode == 0) {
                // A reply without an HTTP status fails as HTTP 0 and stays retryable.
                failure = OpenAIFailure(OpenAIError::httpError(0, QStringLiteral("non-HTTP response")));
            } else if (result.value().isSuccess()) {
                return deliver(R::success(result.value().body));
            } else {
                const int status = result.value().statusCode;
                failure = OpenAIFailure(httpErrorFor(status, result.value().body));
                // Only 429 and 5xx are retried; other statuses such as 400 or 401 are delivered at
                // once.
                retryable = status == 429 || status >= 500;
            }
            // With maxRetries 3 and an initial delay of 1, the pauses are 1, 2 and 4 s and the
            // fourth failure is delivered; any further pause would stay at the 4 s cap.
            if (!retryable || loop->attempt >= loop->maxRetries)
                return deliver(R::failure(*failure));
            ++loop->attempt;
            const double pause = loop->pause;
            loop->pause = std::min(loop->pause * 2, maxRetryPause);
            // The timer is registered with op, so cancelling during the pause ends the loop.
            op->setPause(m_clock.schedule(pause, m_session.context(), [self] { (*self)(); }));
        }));
    };
    QMetaObject::invokeMethod(m_session.context(), [attempt] { (*attempt)(); });
    return op;
}

ServiceTaskRef OpenAIClient::polishTranscript(const QString& transcript, Completion<QString> completion)
{
    using R = Result<QString, OpenAIFailure>;
    // Every result is posted to the main thread, including the immediate failure below.
    auto deliver = [completion](R result) {
        MainThread::post([completion, result = std::move(result)] { completion(result); });
    };
    Settings& settings = Settings::shared();
    // With AI disabled nothing is sent: the failure is posted and an operation that is already
    // finished is returned.
    if (!settings.isAIEnabled()) {
        deliver(R::failure(OpenAIError::apiKeyMissing()));
        auto done = std::make_shared<RelayOperation>();
        done->finish();
        return done;
    }

    QJsonObject body { { QStringLiteral("transcript"), transcript } };
    // Instructions are trimmed and sent only when non-empty; polishing gets a 120 s time-out and
    // up to 3 retries.
    const QString instructions = settings.voiceMemoRewriteInstructions().trimmed();
    if (!instructions.isEmpty())
        body.insert(QStringLiteral("instructions"), instructions);
    ServiceRequest request = makeRequest(QStringLiteral("/notes/polish"), body);
    request.timeoutSeconds = 120;

    return performWithRetry(std::move(request), 3, [this, deliver](const Result<QByteArray, OpenAIFailure>& result) {
        if (!result.ok())
            return deliver(R::failure(result.error()));
        const auto response = ChatResponse::decode(result.value());
        if (!response)
            return deliver(R::failure(OpenAIError::decodingFailed()));
        // Usage is booked before the choices are checked, so a reply with usage but no choices is
        // still counted; it is booked under the chat model from the server configuration.
        if (const auto& usage = response->usage) {
            const qint64 cached = usage->promptTokensDetails ? usage->promptTokensDetails->cachedTokens.value_or(0) : 0;
            recordUsage(m_models.model(ServerModelConfig::Role::chat), AIUsageCategory::chat, usage->promptTokens,
                usage->completionTokens, cached);
        }
        if (response->choices.isEmpty())
            return deliver(R::failure(OpenAIError::noChoices()));
        // Only the first choice is used; its content, "" when the message had none, is trimmed.
        deliver(R::success(response->choices.first().message.content.trimmed()));
    });
}

void OpenAIClient::cancelAllPendingRequests()
{
    m_session.cancelStaleRequests();
}

// Both booking methods forward to the ledger given at construction.
void OpenAIClient::recordUsage(const QString& model, AIUsageCategory category, qint64 inputTokens,
    qint64 outputTokens, qint64 cachedInputTokens)
{
    m_ledger.recordUsage(model, category, inputTokens, outputTokens, cachedInputTokens);
}

void OpenAIClient::recordTranscriptionCost(const QString& model, double durationSeconds)
{
    m_ledger.recordTranscriptionCost(model, durationSeconds);
}
