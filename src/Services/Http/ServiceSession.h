#pragma once

#include "Foundation/Result.h"
#include "Services/Http/ServiceRequest.h"

#include <QObject>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

class QNetworkAccessManager;
class QNetworkReply;
class SerialQueue;

using ServiceResult = Result<ServiceResponse, ServiceError>;

// A request in flight. cancel() may be called from any thread, any number of times; the request
// then finishes once with a "cancelled" error unless it had already finished.
class ServiceTask {
public:
    virtual ~ServiceTask() = default;
    virtual void cancel() = 0;
    virtual bool isFinished() const = 0;
};
using ServiceTaskRef = std::shared_ptr<ServiceTask>;

// The process-wide URL session: one QNetworkAccessManager on its own thread that carries every
// request to the service, and the registry of requests in flight.
//
// The completion runs exactly once, on the session's thread (or on the main thread when the
// request asks for it), never inline in send(). A reply with any HTTP status is a success here;
// errors are the cases of ServiceError.
class ServiceSession {
public:
    using Completion = std::function<void(const ServiceResult&)>;

    ServiceSession();
    ~ServiceSession();
    ServiceSession(const ServiceSession&) = delete;
    ServiceSession& operator=(const ServiceSession&) = delete;

    static ServiceSession& shared();

    ServiceTaskRef send(ServiceRequest request, Completion completion);

    // The credential generation new requests are built with.
    quint64 credentialGeneration() const { return m_generation.load(); }
    // Starts a new generation and cancels the requests of older ones, except those that survive
    // credential changes. The shared session does this on "com.tamblix.apiKeyDidChange".
    void credentialsChanged();
    // Cancels requests of generations older than the current one (no new generation).
    void cancelStaleRequests();
    // Cancels everything in flight.
    void cancelAll();

    int requestsInFlight() const;

    // Called on the session's thread, before the completion, with the token of every request the
    // service answered with 401 (it no longer accepts that token).
    void setOnTokenRejected(std::function<void(const QString& token)> handler);

    // An object living on the session's thread: the context for timers of its callers.
    QObject* context() const;

private:
    class Task;
    void start(const std::shared_ptr<Task>& task);
    void cancelWhere(const std::function<bool(const Task&)>& predicate);
    void unregister(quint64 id);
    void reportTokenRejected(const QString& token);

    std::unique_ptr<SerialQueue> m_queue;
    QNetworkAccessManager* m_manager = nullptr; // lives on m_queue's thread
    std::atomic<quint64> m_generation { 1 };
    mutable std::mutex m_mutex;
    std::map<quint64, std::weak_ptr<Task>> m_live;
    quint64 m_nextId = 1;
    std::function<void(const QString&)> m_onTokenRejected; // under m_mutex
};
