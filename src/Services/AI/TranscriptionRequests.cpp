// The relay's speaker-labelled transcription and pending-notes operations.

#include "Services/AI/OpenAIClient.h"

#include "Foundation/Clock.h"
#include "Services/AI/RelayOperation.h"
#include "Services/Http/ServiceSession.h"
#include "Services/Http/ServiceURL.h"
#include "Utilities/Settings.h"

#include <QUrlQuery>

#include <mutex>

namespace {

// The upload of the whole audio file gets ten minutes, which also covers a direct transcription
// that replies only once it is done.
constexpr double kDiarizeUploadTimeout = 600;
// Used for each job poll and for the pending-notes requests.
constexpr double kShortRequestTimeout = 30;
// Seconds between job polls; the first poll also waits this long after the upload is accepted.
constexpr double kJobPollInterval = 3;
// 2700 s is 45 minutes from the arrival of the job id; after that, polling ends with a 408 error.
constexpr double kJobDeadline = 2700;
// Recordings of at most 60 seconds are transcribed in the upload's own reply; longer ones go
// through a background job.
constexpr double kDirectUploadLimit = 60;
// A transcript of hours of speech with its segments and notes is a few MB.
constexpr qint64 kTranscriptReplyLimit = qint64(32) << 20;

ServiceRequest relayRequest(const QByteArray& method, const QString& path)
{
    // The base URL and device token are read on each call, so a sign-in change applies to the next
    // request that is built.
    const Settings& settings = Settings::shared();
    ServiceRequest request;
    request.method = method;
    request.url = ServiceURL::appendingPath(settings.veskelAPIBaseURL(), path);
    request.bearerToken = settings.veskelDeviceToken();
    // Every relay request here shares the 32 MiB reply cap (32 << 20 = 33,554,432 bytes), not only
    // the transcript fetches.
    request.maxReplyBytes = kTranscriptReplyLimit;
    return request;
}

// Runs fn on the session's thread after the caller has returned.
void later(ServiceSession& session, std::function<void()> fn)
{
    // The call is queued onto the thread of the session's context, so a completion from an early
    // failure does not run inside the call that started it. The caller can store the returned task
    // first.
    QMetaObject::invokeMethod(session.context(), std::move(fn), Qt::QueuedConnection);
}

// The error of a reply outside 200...299.
OpenAIFailure statusFailure(const ServiceResponse& response)
{
    // The status code and raw body are handed to httpErrorFor, and its result becomes the failure.
    return OpenAIFailure(OpenAIClient::httpErrorFor(response.statusCode, response.body));
}

} // namespace

ServiceTaskRef OpenAIClient::diarizeAudio(const QString& filePath, const QString& contentType,
    Completion<DiarizedTranscription> completion)
{
    // The reply is checked in three steps: a transport failure, then a status outside 2xx, then a
    // body that does not decode as a transcript. Each of these ends in a failure, and only a reply
    // that passes all three yields the transcript.
    return uploadForDiarization(filePath, contentType, false, [completion](const Result<ServiceResponse, OpenAIFailure>& r) {
        using R = Result<DiarizedTranscription, OpenAIFailure>;
        if (!r.ok())
            return completion(R::failure(r.error()));
        const ServiceResponse& response = r.value();
        if (!response.isSuccess())
            return completion(R::failure(statusFailure(response)));
        auto decoded = DiarizedTranscription::decode(response.body);
        if (!decoded)
            return completion(R::failure(OpenAIError::decodingFailed()));
        completion(R::success(std::move(*decoded)));
    });
}

ServiceTaskRef OpenAIClient::uploadForDiarization(const QString& filePath, const QString& contentType, bool async,
    std::function<void(const Result<ServiceResponse, OpenAIFailure>&)> done)
{
    using R = Result<ServiceResponse, OpenAIFailure>;
    // With AI off, no request is made. An unstarted RelayOperation is returned and the missing-key
    // failure arrives later through the queue; cancelling that operation does not hold the failure
    // back.
    if (!Settings::shared().isAIEnabled()) {
        auto op = std::make_shared<RelayOperation>();
        later(m_session, [done] { done(R::failure(OpenAIError::apiKeyMissing())); });
        return op;
    }
    ServiceRequest request = relayRequest("POST", QStringLiteral("/audio/diarize"));
    // Only the job path adds async=1, and its reply is decoded as a job envelope instead of a
    // transcript.
    if (async) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("async"), QStringLiteral("1"));
        request.url.setQuery(query);
    }
    request.setHeader("Content-Type", contentType.toUtf8());
    // The request body is the file at filePath; contentType is passed through as given.
    request.setBodyFile(filePath);
    request.timeoutSeconds = kDiarizeUploadTimeout;
    // A transport error becomes the failure. Any HTTP reply, even a 4xx or 5xx, is passed on as a
    // success for the caller to check.
    return m_session.send(std::move(request), [done](const ServiceResult& result) {
        if (!result.ok())
            return done(R::failure(result.error()));
        done(R::success(result.value()));
    });
}

ServiceTaskRef OpenAIClient::startDiarizeJob(const QString& filePath, const QString& contentType,
    std::function<void(const Result<QString, OpenAIFailure>&)> done)
{
    using R = Result<QString, OpenAIFailure>;
    return uploadForDiarization(filePath, contentType, true, [done](const Result<ServiceResponse, OpenAIFailure>& r) {
        if (!r.ok())
            return done(R::failure(r.error()));
        const ServiceResponse& response = r.value();
        if (!response.isSuccess())
            return done(R::failure(statusFailure(response)));
        // The job's status in this reply is not looked at: the polls tell it.
        const auto envelope = DiarizeJobEnvelope::decode(response.body);
        // A 2xx reply that lacks job_id or status counts as a decoding failure.
        if (!envelope)
            return done(R::failure(OpenAIError::decodingFailed()));
        done(R::success(envelope->jobId));
    });
}

void OpenAIClient::fetchDiarizeJob(const QString& jobId,
    std::function<void(const Result<std::pair<DiarizeJobEnvelope, QByteArray>, OpenAIFailure>&)> done,
    const std::shared_ptr<RelayOperation>& op)
{
    using R = Result<std::pair<DiarizeJobEnvelope, QByteArray>, OpenAIFailure>;
    // An id that cannot form a single path segment fails with status 0, which marks an error that
    // came without an HTTP reply.
    const auto segment = ServiceURL::pathSegment(jobId);
    if (!segment) {
        later(m_session, [done] { done(R::failure(OpenAIError::httpError(0, QStringLiteral("invalid job id")))); });
        return;
    }
    ServiceRequest request = relayRequest("GET", QStringLiteral("/audio/diarize/jobs/") + *segment);
    // Unlike the upload, this path checks the token itself rather than isAIEnabled, so signing out
    // during a job ends polling with apiKeyMissing.
    if (request.bearerToken->isEmpty()) {
        later(m_session, [done] { done(R::failure(OpenAIError::apiKeyMissing())); });
        return;
    }
    request.timeoutSeconds = kShortRequestTimeout;
    // The generation captured when the job started goes with every poll, so a credential change
    // cancels this poll as well.
    request.credentialGeneration = op->generation;
    auto task = m_session.send(std::move(request), [done](const ServiceResult& result) {
        if (!result.ok())
            return done(R::failure(result.error()));
        const ServiceResponse& response = result.value();
        if (!response.isSuccess())
            return done(R::failure(statusFailure(response)));
        auto envelope = DiarizeJobEnvelope::decode(response.body);
        if (!envelope)
            return done(R::failure(OpenAIError::decodingFailed()));
        // The raw body travels with the envelope because a "done" reply also holds the transcript,
        // which pollDiarizeJob decodes.
        done(R::success({ std::move(*envelope), response.body }));
    });
    // If op was cancelled in the meantime, setTask cancels this request at once.
    op->setTask(std::move(task));
}

ServiceTaskRef OpenAIClient::diarizeAudioSmart(const QString& filePath, const QString& contentType,
    double durationSeconds, Completion<DiarizedTranscription> completion)
{
    using R = Result<DiarizedTranscription, OpenAIFailure>;
    // NaN takes the direct road as well.
    if (!(durationSeconds > kDirectUploadLimit))
        return diarizeAudio(filePath, contentType, std::move(completion));

    // For long recordings, this one operation spans the upload, every pause and every poll, and it
    // is the task handed back.
    auto op = std::make_shared<RelayOperation>();
    auto deliver = [op, completion](const R& r) {
        // finish() lets exactly one outcome through and refuses every one after cancel(). In that
        // case onCancel delivers the cancelled failure instead, so completion runs once either
        // way.
        if (op->finish())
            completion(r);
    };
    // The generation is captured before the upload, so every poll carries the same one.
    op->generation = m_session.credentialGeneration();
    op->onCancel = [this, completion] {
        // The failure is queued so that completion does not run inside the caller's cancel().
        later(m_session, [completion] { completion(R::failure(relayCancelledFailure())); });
    };

    auto upload = startDiarizeJob(filePath, contentType, [this, op, deliver](const Result<QString, OpenAIFailure>& r) {
        if (!r.ok())
            return deliver(R::failure(r.error()));
        // The deadline counts from the moment the upload is accepted, not from this call.
        pollDiarizeJob(r.value(), m_clock.monotonicNow() + kJobDeadline, op, deliver);
    });
    op->setTask(std::move(upload));
    return op;
}

void OpenAIClient::pollDiarizeJob(const QString& jobId, double deadline, const std::shared_ptr<RelayOperation>& op,
    const std::function<void(const Result<DiarizedTranscription, OpenAIFailure>&)>& deliver)
{
    using R = Result<DiarizedTranscription, OpenAIFailure>;
    // Stops quietly once an outcome has been delivered or the operation was cancelled.
    if (op->isFinished())
        return;
    // Because the comparison is negated, polling also ends if the clock reading or the deadline is
    // NaN.
    if (!(m_clock.monotonicNow() < deadline)) {
        deliver(R::failure(OpenAIError::httpError(408,
            QStringLiteral("Transcription is taking unusually long — the result will appear in the server console."))));
        return;
    }
    std::weak_ptr<RelayOperation> weak = op;
    // op holds the pause so that cancel() can stop it. The callback holds op only weakly and drops
    // out if op is gone or finished.
    op->setPause(m_clock.schedule(kJobPollInterval, m_session.context(), [this, jobId, deadline, weak, deliver] {
        auto op = weak.lock();
        if (!op || op->isFinished())
            return;
        // Each tick makes a fresh fetch, and fetchDiarizeJob puts its task into op through
        // setTask, replacing the previous one.
        fetchDiarizeJob(jobId, [this, jobId, deadline, weak, deliver](const Result<std::pair<DiarizeJobEnvelope, QByteArray>, OpenAIFailure>& r) {
            auto op = weak.lock();
            if (!op || op->isFinished())
                return;
            if (!r.ok()) {
                // A poll cancelled by a credential change ends the job: the next one would carry
                // another account's token, or none.
                if (r.error().openAIError() || r.error().isCancelled())
                    return deliver(R::failure(r.error()));
                // A dropped or timed-out poll: ask again after the next pause.
                return pollDiarizeJob(jobId, deadline, op, deliver);
            }
            // Any status other than "done" or "failed" counts as still running and leads to
            // another pause.
            const auto& [envelope, body] = r.value();
            if (envelope.status == QLatin1String("done")) {
                auto decoded = DiarizedTranscription::decode(body);
                if (!decoded)
                    return deliver(R::failure(OpenAIError::decodingFailed()));
                return deliver(R::success(std::move(*decoded)));
            }
            if (envelope.status == QLatin1String("failed"))
                return deliver(R::failure(OpenAIError::httpError(500, envelope.error.value_or(QStringLiteral("Transcription failed.")))));
            pollDiarizeJob(jobId, deadline, op, deliver);
        }, op);
    }));
}

ServiceTaskRef OpenAIClient::fetchPendingNotes(Completion<std::vector<PendingNote>> completion)
{
    using R = Result<std::vector<PendingNote>, OpenAIFailure>;
    // This takes the same early path as the upload: no request, a later missing-key failure, and
    // an unstarted operation returned.
    if (!Settings::shared().isAIEnabled()) {
        later(m_session, [completion] { completion(R::failure(OpenAIError::apiKeyMissing())); });
        return std::make_shared<RelayOperation>();
    }
    ServiceRequest request = relayRequest("GET", QStringLiteral("/notes/pending"));
    request.timeoutSeconds = kShortRequestTimeout;
    return m_session.send(std::move(request), [completion](const ServiceResult& result) {
        if (!result.ok())
            return completion(R::failure(result.error()));
        const ServiceResponse& response = result.value();
        if (!response.isSuccess())
            return completion(R::failure(statusFailure(response)));
        // One bad note fails the whole fetch with decodingFailed.
        auto notes = PendingNote::decodeList(response.body);
        if (!notes)
            return completion(R::failure(OpenAIError::decodingFailed()));
        completion(R::success(std::move(*notes)));
    });
}

ServiceTaskRef OpenAIClient::deletePendingNote(const QString& id, Completion<Unit> completion)
{
    using R = Result<Unit, OpenAIFailure>;
    const auto segment = ServiceURL::pathSegment(id);
    if (!segment) {
        later(m_session, [completion] { completion(R::failure(OpenAIError::httpError(0, QStringLiteral("invalid note id")))); });
        return std::make_shared<RelayOperation>();
    }
    ServiceRequest request = relayRequest("DELETE", QStringLiteral("/notes/pending/") + *segment);
    // Here too the token check decides, not isAIEnabled.
    if (request.bearerToken->isEmpty()) {
        later(m_session, [completion] { completion(R::failure(OpenAIError::apiKeyMissing())); });
        return std::make_shared<RelayOperation>();
    }
    request.timeoutSeconds = kShortRequestTimeout;
    return m_session.send(std::move(request), [completion](const ServiceResult& result) {
        if (!result.ok())
            return completion(R::failure(result.error()));
        if (!result.value().isSuccess())
            return completion(R::failure(statusFailure(result.value())));
        // Any 2xx reply counts as deleted; its body is not read.
        completion(R::success(Unit {}));
    });
}
