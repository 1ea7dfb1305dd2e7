/*
 * Runs every request on one network manager living on a serial queue's thread. send() registers a
 * Task weakly in m_live and posts start(), which builds and sends the reply. The reply's signals
 * then drive onReadyRead and onFinished, and both end in finish(), which unregisters the task and
 * delivers the completion once. Cancellation, credential generations and the byte limit all
 * converge on that single finish.
 */
#include "Services/Http/ServiceSession.h"

#include "Foundation/MainThread.h"
#include "Foundation/NotificationCenter.h"
#include "Foundation/SerialQueue.h"
#include "Services/Http/ServiceURL.h"

#include <QLoggingCategory>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QSslError>

#include <cmath>
#include <vector>

Q_LOGGING_CATEGORY(lcSession, "ServiceSession")

namespace {

// Network-layer, proxy and broken-protocol failures: the reply, if any, is incomplete. The other
// codes (content, server, and ProtocolInvalidOperationError for 400) stand for HTTP statuses.
bool isTransportFailure(QNetworkReply::NetworkError error)
{
    // Codes 1 to 199 are the network-layer and proxy errors of QNetworkReply.
    const int code = int(error);
    return (code >= 1 && code < 200) || error == QNetworkReply::ProtocolUnknownError
        || error == QNetworkReply::ProtocolFailure;
}

// What the network layer reads ahead of the session.
constexpr qint64 kReadBufferBytes = 256 * 1024;

QString tooLargeMessage(qint64 limit)
{
    // The limit shown is rounded down to whole mebibytes. The default 8 << 20 shows as "8 MB", and
    // a limit of 1000 shows as "1000 bytes".
    const QString size = limit >= (1 << 20) ? QStringLiteral("%1 MB").arg(limit >> 20) : QStringLiteral("%1 bytes").arg(limit);
    return QStringLiteral("The Brinvo server's reply was larger than %1 and was refused.").arg(size);
}

ServiceError makeError(ServiceError::Kind kind, const QString& message, int networkError = 0)
{
    ServiceError error;
    error.kind = kind;
    error.message = message;
    error.networkError = networkError;
    return error;
}

} // namespace

class ServiceSession::Task final : public ServiceTask, public std::enable_shared_from_this<Task> {
public:
    Task(ServiceSession* session, quint64 id, ServiceRequest request, Completion completion)
        : session(session)
        , id(id)
        , request(std::move(request))
        , completion(std::move(completion))
    {
    }

    void cancel() override
    {
        // The exchange lets only the first call post the abort. Later calls, or calls after
        // finishing, do nothing.
        if (finished.load() || cancelRequested.exchange(true))
            return;
        // A weak reference, so a task already released by everyone is not kept alive just to be
        // aborted.
        std::weak_ptr<Task> weak = weak_from_this();
        QMetaObject::invokeMethod(session->context(), [weak] {
            if (auto self = weak.lock())
                self->abortOnSessionThread();
        });
    }

    bool isFinished() const override { return finished.load(); }

    // Session thread only.
    void abortOnSessionThread()
    {
        if (finished.load())
            return;
        // With a reply, the abort raises finished and onFinished reports cancelled. Without one
        // (start has not sent yet), the task finishes here, and start() then sees finished and
        // returns.
        if (reply)
            reply->abort(); // finishes through onFinished()
        else
            finish(ServiceResult::failure(makeError(ServiceError::Kind::cancelled, QStringLiteral("cancelled"))));
    }

    void deliver(std::function<void()> fn)
    {
        // Callbacks otherwise run inline on the session's thread.
        if (request.deliverOnMainThread)
            MainThread::post(std::move(fn));
        else
            fn();
    }

    void deliverHead()
    {
        // Runs once, on the first readyRead or at finish, whichever comes first.
        if (headDelivered)
            return;
        headDelivered = true;
        const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        response.statusCode = status.isValid() ? status.toInt() : 0;
        response.headers = reply->rawHeaderPairs();
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        // Refusing on the announced length means a huge body is rejected before any of it is
        // buffered.
        if (length.isValid() && length.toLongLong() > request.maxReplyBytes) {
            refuseAsTooLarge(); // said before a byte of it is read
            return;
        }
        if (request.onHead) {
            ServiceResponseHead head = response;
            auto self = shared_from_this();
            deliver([self, head] {
                // Checked when the callback runs, so a head queued before a cancel is not
                // delivered after it.
                if (!self->cancelRequested.load())
                    self->request.onHead(head);
            });
        }
    }

    // Gives back what was read, closes the connection and drops the reply, so that nothing more
    // of it is read or buffered, and finishes at once.
    void refuseAsTooLarge()
    {
        tooLarge = true;
        response.body = QByteArray();
        // Read before dropReply, since the abort there changes the reply's error.
        const int error = int(reply->error());
        // With the task's connections gone, the abort raises no onFinished, so finish is called
        // directly below.
        dropReply();
        qCWarning(lcSession) << "refused a reply of more than" << request.maxReplyBytes << "bytes from" << request.url.path();
        finish(ServiceResult::failure(makeError(ServiceError::Kind::replyTooLarge, tooLargeMessage(request.maxReplyBytes), error)));
    }

    // Session thread only: the transfer ends here and the reply says nothing more.
    void dropReply()
    {
        // Only the task's own connections: the reply's to the network layer carry the abort.
        for (const QMetaObject::Connection& connection : connections)
            QObject::disconnect(connection);
        reply->abort();
        reply->deleteLater();
        reply = nullptr;
        device.reset();
    }

    void onReadyRead()
    {
        // After a cancel, incoming data is left unread; the abort will finish the task.
        if (cancelRequested.load() || tooLarge || !reply)
            return;
        deliverHead();
        // deliverHead may have just refused the reply on its announced length.
        if (tooLarge)
            return;
        // Counts what is waiting before reading it. For example, with the 8 MiB default (8,388,608
        // bytes), 8,000,000 received plus 500,000 waiting is refused.
        if (received + reply->bytesAvailable() > request.maxReplyBytes) {
            refuseAsTooLarge();
            return;
        }
        const QByteArray data = reply->readAll();
        if (data.isEmpty())
            return;
        received += data.size();
        if (request.onChunk) {
            auto self = shared_from_this();
            // Each chunk is copied into its own callback, so order is kept on the delivering
            // thread.
            deliver([self, data] {
                if (!self->cancelRequested.load())
                    self->request.onChunk(data);
            });
        } else {
            response.body += data;
        }
    }

    void onFinished()
    {
        const auto error = reply->error();
        const bool hasStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
        // Drains the last bytes and ensures the head was read. Replies without an HTTP status or
        // with a transport error carry nothing worth delivering.
        if (!cancelRequested.load() && hasStatus && !isTransportFailure(error))
            onReadyRead();
        // That drain may itself have refused the reply, and the task is then finished.
        if (tooLarge)
            return; // refused and finished already
        const QString text = reply->errorString();
        reply->deleteLater();
        reply = nullptr;
        device.reset();

        // Cancel is tested first, because our own abort also reports OperationCanceledError and
        // must not read as a time-out.
        if (cancelRequested.load()) {
            finish(ServiceResult::failure(makeError(ServiceError::Kind::cancelled, QStringLiteral("cancelled"), int(error))));
        } else if (error == QNetworkReply::OperationCanceledError) {
            // Only the transfer time-out aborts a reply we did not cancel ourselves.
            finish(ServiceResult::failure(makeError(ServiceError::Kind::timedOut, QStringLiteral("The request timed out."), int(error))));
        } else if (hasStatus && !isTransportFailure(error)) {
            // Any HTTP status, 4xx and 5xx included, counts as success. The 401 report runs before
            // finish, so the token handler runs before the completion.
            if (response.statusCode == 401 && request.bearerToken && !request.bearerToken->isEmpty())
                session->reportTokenRejected(*request.bearerToken);
            finish(ServiceResult::success(response));
        } else if (error == QNetworkReply::SslHandshakeFailedError && !certificateErrors.isEmpty()) {
            ServiceError refused = makeError(ServiceError::Kind::transport, certificateErrors.join(QStringLiteral("; ")), int(error));
            refused.certificateRefused = true;
            finish(ServiceResult::failure(refused));
        } else {
            finish(ServiceResult::failure(makeError(ServiceError::Kind::transport, text, int(error))));
        }
    }

    void finish(ServiceResult result)
    {
        // The exchange makes a second finish, from a racing cancel or a refusal, do nothing.
        if (finished.exchange(true))
            return;
        session->unregister(id);
        if (!completion)
            return;
        // The self copy keeps the task alive until the posted delivery runs.
        auto self = shared_from_this();
        deliver([self, result = std::move(result)] {
            // Moved out and cleared before the call, so whatever the completion captured is
            // released once it returns.
            auto done = std::move(self->completion);
            self->completion = nullptr;
            done(result);
        });
    }

    // Drops the request without calling back (the session is going away).
    void detach()
    {
        // Marking finished makes later cancel() and start() calls do nothing, so the completion is
        // never called.
        finished = true;
        if (reply) {
            // Disconnects every signal of the reply, so its abort reaches no task code. The reply
            // is then deleted at once, since the manager is about to go.
            QObject::disconnect(reply, nullptr, nullptr, nullptr);
            reply->abort();
            delete reply;
            reply = nullptr;
        }
    }

    ServiceSession* session;
    const quint64 id;
    ServiceRequest request;
    Completion completion;
    // Set by send() under the mutex, and compared against the session's generation when starting
    // and on credential changes.
    quint64 generation = 0;
    // Atomic because cancel() and isFinished() may run on any thread.
    std::atomic<bool> finished { false };
    std::atomic<bool> cancelRequested { false };
    // Session thread only:
    QNetworkReply* reply = nullptr;
    std::vector<QMetaObject::Connection> connections; // to reply
    std::unique_ptr<QIODevice> device;
    bool headDelivered = false;
    bool tooLarge = false;
    qint64 received = 0;
    ServiceResponse response;
    QStringList certificateErrors;
};

ServiceSession::ServiceSession()
    : m_queue(std::make_unique<SerialQueue>(QStringLiteral("com.veskel.url-session")))
{
    // Created inside the queue and parented to its context, so the manager lives on that thread.
    // sync waits until it exists.
    m_queue->sync([this] { m_manager = new QNetworkAccessManager(m_queue->context()); });
}

ServiceSession::~ServiceSession()
{
    // Runs on the session's thread so the replies and the manager are deleted where they live.
    m_queue->sync([this] {
        std::vector<std::shared_ptr<Task>> live;
        {
            std::lock_guard lock(m_mutex);
            // Takes strong references under the lock. Detaching happens after the lock is
            // released.
            for (auto& [id, weak] : m_live) {
                if (auto task = weak.lock())
                    live.push_back(task);
            }
            m_live.clear();
        }
        for (auto& task : live)
            task->detach();
        delete m_manager;
        m_manager = nullptr;
    });
}

ServiceSession& ServiceSession::shared()
{
    // Built on first use and never destroyed. Its observer, bound to the session's context, starts
    // a new credential generation whenever the API key changes.
    static ServiceSession* session = [] {
        auto* s = new ServiceSession;
        NotificationCenter::shared().addObserver(QString::fromLatin1(NotificationName::tamblixAPIKeyDidChange),
            s->context(), [s](const QVariantMap&) { s->credentialsChanged(); });
        return s;
    }();
    return *session;
}

QObject* ServiceSession::context() const
{
    return m_queue->context();
}

ServiceTaskRef ServiceSession::send(ServiceRequest request, Completion completion)
{
    std::shared_ptr<Task> task;
    {
        std::lock_guard lock(m_mutex);
        const quint64 id = m_nextId++;
        // A request built with an explicit older generation keeps it; otherwise it is stamped with
        // the current one.
        const quint64 generation = request.credentialGeneration.value_or(m_generation.load());
        task = std::make_shared<Task>(this, id, std::move(request), std::move(completion));
        task->generation = generation;
        // Held weakly: the returned reference and the posted start keep the task alive, not this
        // map.
        m_live[id] = task;
    }
    // Always posted, even from the session's own thread, so the completion never runs inside
    // send().
    QMetaObject::invokeMethod(context(), [this, task] { start(task); });
    return task;
}

void ServiceSession::start(const std::shared_ptr<Task>& task)
{
    // A cancel that arrived before start() already finished the task.
    if (task->finished.load())
        return;
    const ServiceRequest& r = task->request;
    auto fail = [&](ServiceError::Kind kind, const QString& message) {
        task->finish(ServiceResult::failure(makeError(kind, message)));
    };
    // This catches a credential change between send() and start(), which cancelWhere may have
    // raced.
    if (task->cancelRequested.load()
        || (!r.survivesCredentialChange && task->generation < m_generation.load())) {
        // Marking the task cancelled also makes a later cancel() call do nothing.
        task->cancelRequested = true;
        return fail(ServiceError::Kind::cancelled, QStringLiteral("cancelled"));
    }
    if (!r.url.isValid() || r.url.isRelative())
        return fail(ServiceError::Kind::invalidRequest, QStringLiteral("The Brinvo server address is not valid."));
    // The check happens before any header is built, so a token never leaves on plain http to a
    // non-loopback host.
    if (r.bearerToken && !ServiceURL::mayCarryCredential(r.url)) {
        qCWarning(lcSession) << "refused to send a credential to" << r.url.scheme() + QStringLiteral("://") + r.url.host();
        return fail(ServiceError::Kind::insecureDestination,
            QStringLiteral("The Brinvo server address must use https (or http on this computer)."));
    }

    QNetworkRequest nr(r.url);
    for (const auto& [name, value] : r.headers)
        nr.setRawHeader(name, value);
    if (r.bearerToken) {
        nr.setRawHeader("Authorization", "Bearer " + r.bearerToken->toUtf8());
        // Redirects with the token stay on the same origin.
        nr.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    }
    // Milliseconds, rounded up and capped so they fit an int: 0.5 s gives 500 ms. Zero or a
    // negative value sets no time-out.
    if (r.timeoutSeconds > 0)
        nr.setTransferTimeout(int(std::min(std::ceil(r.timeoutSeconds * 1000.0), 2.0e9)));

    QNetworkReply* reply = nullptr;
    if (r.bodyDevice) {
        task->device = r.bodyDevice();
        // The device stays owned by the task until the reply finishes or is dropped.
        if (!task->device || !task->device->isReadable())
            return fail(ServiceError::Kind::invalidRequest, QStringLiteral("The file to upload could not be read."));
        reply = m_manager->sendCustomRequest(nr, r.method, task->device.get());
    } else if (r.body.isEmpty() && (r.method == "GET" || r.method == "DELETE" || r.method == "HEAD")) {
        reply = m_manager->sendCustomRequest(nr, r.method);
    } else {
        reply = m_manager->sendCustomRequest(nr, r.method, r.body);
    }
    // Read no further ahead than this: a reply past its limit is refused before the rest arrives.
    reply->setReadBufferSize(kReadBufferBytes);
    task->reply = reply;
    // Only these connections are kept, so dropReply can cut the task off without touching the
    // reply's own. Each lambda holds the task, keeping it alive as long as the reply is.
    task->connections = {
        QObject::connect(reply, &QNetworkReply::sslErrors, reply, [task](const QList<QSslError>& errors) {
            for (const QSslError& e : errors)
                task->certificateErrors.append(e.errorString());
        }),
        QObject::connect(reply, &QNetworkReply::readyRead, reply, [task] { task->onReadyRead(); }),
        QObject::connect(reply, &QNetworkReply::finished, reply, [task] { task->onFinished(); }),
    };
}

void ServiceSession::unregister(quint64 id)
{
    std::lock_guard lock(m_mutex);
    m_live.erase(id);
}

void ServiceSession::cancelWhere(const std::function<bool(const Task&)>& predicate)
{
    // Matches are collected under the lock and cancelled after it is released.
    std::vector<std::shared_ptr<Task>> matched;
    {
        std::lock_guard lock(m_mutex);
        for (auto& [id, weak] : m_live) {
            if (auto task = weak.lock(); task && predicate(*task))
                matched.push_back(task);
        }
    }
    for (auto& task : matched)
        task->cancel();
}

void ServiceSession::credentialsChanged()
{
    // The increment returns the new value. For example, going from 1 to 2 cancels the tasks
    // stamped 1.
    const quint64 current = ++m_generation;
    cancelWhere([current](const Task& t) { return !t.request.survivesCredentialChange && t.generation < current; });
}

void ServiceSession::cancelStaleRequests()
{
    // Useful for requests sent with an explicit older credentialGeneration, since no new
    // generation starts here.
    const quint64 current = m_generation.load();
    cancelWhere([current](const Task& t) { return !t.request.survivesCredentialChange && t.generation < current; });
}

void ServiceSession::cancelAll()
{
    cancelWhere([](const Task&) { return true; });
}

void ServiceSession::setOnTokenRejected(std::function<void(const QString& token)> handler)
{
    std::lock_guard lock(m_mutex);
    m_onTokenRejected = std::move(handler);
}

void ServiceSession::reportTokenRejected(const QString& token)
{
    // The handler is copied under the lock and called outside it, so it may call
    // setOnTokenRejected itself.
    std::function<void(const QString&)> handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_onTokenRejected;
    }
    if (handler)
        handler(token);
}

int ServiceSession::requestsInFlight() const
{
    // Counts tasks sent but not yet finished, including those waiting for start().
    std::lock_guard lock(m_mutex);
    return int(m_live.size());
}
