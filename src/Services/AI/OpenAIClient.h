#pragma once

#include "Foundation/Result.h"
#include "Services/AI/ChatCompletionStream.h"
#include "Services/AI/OpenAIError.h"
#include "Services/AI/TranscriptionReplies.h"
#include "Services/Http/ServiceSession.h"
#include "Services/Http/ServiceRequest.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class AIUsageLedger;
class RelayOperation;
class Clock;
class ServerModelConfig;
class ServiceSession;
enum class AIUsageCategory;

// The client of the service's AI relay under the API base ("v1"). Every request carries the
// device token and the credential generation it was built with.
class OpenAIClient {
public:
    template <typename T>
    using Completion = std::function<void(const Result<T, OpenAIFailure>&)>;

    OpenAIClient(ServiceSession& session, Clock& clock, ServerModelConfig& models, AIUsageLedger& ledger,
        double initialRetryDelay = 1.0);
    static OpenAIClient& shared();

    // Rewrites a finished voice memo; the completion runs on the main thread with the trimmed text.
    // Cancelling the returned task ends it with the "cancelled" error, also during a retry pause.
    ServiceTaskRef polishTranscript(const QString& transcript, Completion<QString> completion);

    // Cancels the relay's requests built with credentials older than the current ones. A cancelled
    // request finishes with a "cancelled" error and is not retried.
    void cancelAllPendingRequests();

    // A chat answer streamed fragment by fragment (signals on the main thread); destroying the
    // stream cancels the request.
    std::unique_ptr<ChatCompletionStream> streamChatCompletion(ChatStreamParameters parameters, AIUsageCategory usageCategory);

    // Speaker-labelled transcript of a finished recording file: one upload for 60 s or less, a
    // background job polled every 3 s for up to 2700 s beyond. Completions run on the session's
    // thread; the returned task cancels the whole operation.
    ServiceTaskRef diarizeAudioSmart(const QString& filePath, const QString& contentType, double durationSeconds,
        Completion<DiarizedTranscription> completion);
    ServiceTaskRef diarizeAudio(const QString& filePath, const QString& contentType, Completion<DiarizedTranscription> completion);

    // Meeting notes the service finished in the background, and their acknowledgement.
    ServiceTaskRef fetchPendingNotes(Completion<std::vector<PendingNote>> completion);
    ServiceTaskRef deletePendingNote(const QString& id, Completion<Unit> completion);

    void recordUsage(const QString& model, AIUsageCategory category, qint64 inputTokens, qint64 outputTokens,
        qint64 cachedInputTokens);
    void recordTranscriptionCost(const QString& model, double durationSeconds);

    // Building blocks of the relay operations.

    // The relay's base, the API base of the shared settings, read afresh for each request so that
    // a changed server takes effect at the next one.
    static QUrl baseURL();
    // POST of a JSON body to baseURL() + path, with the stored token and a 60 s time-out.
    ServiceRequest makeRequest(const QString& path, const QJsonObject& body) const;
    // Sends with up to maxRetries retries after transport failures, 429 and 500+, pausing 1, 2, 4 s
    // (capped at 4). Cancelled transfers are not retried. The completion runs once on the session's
    // thread with the body of the first 2xx reply; cancelling the returned task ends the loop.
    ServiceTaskRef performWithRetry(ServiceRequest request, int maxRetries, Completion<QByteArray> completion);
    // The "error"."message" string of an error body, or nothing.
    static std::optional<QString> extractErrorMessage(const QByteArray& body);
    // The error of a non-2xx reply: the service's message, else "HTTP <status>".
    static OpenAIError httpErrorFor(int statusCode, const QByteArray& body);

private:
    // The recording's upload, as one request (async false) or for a background job.
    ServiceTaskRef uploadForDiarization(const QString& filePath, const QString& contentType, bool async,
        std::function<void(const Result<ServiceResponse, OpenAIFailure>&)> done);
    // Uploads the recording for a background job; done gets the job's id.
    ServiceTaskRef startDiarizeJob(const QString& filePath, const QString& contentType,
        std::function<void(const Result<QString, OpenAIFailure>&)> done);
    void fetchDiarizeJob(const QString& jobId,
        std::function<void(const Result<std::pair<DiarizeJobEnvelope, QByteArray>, OpenAIFailure>&)> done,
        const std::shared_ptr<RelayOperation>& op);
    void pollDiarizeJob(const QString& jobId, double deadline, const std::shared_ptr<RelayOperation>& op,
        const std::function<void(const Result<DiarizedTranscription, OpenAIFailure>&)>& deliver);

    ServiceSession& m_session;
    Clock& m_clock;
    ServerModelConfig& m_models;
    AIUsageLedger& m_ledger;
    double m_initialRetryDelay;
};
