#pragma once

#include <QMap>
#include <QtGlobal>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>

class Clock;
class QObject;
class ServiceSession;

// The service's assignment of a model to each role, fetched from "models/config". Answers at once
// from what it holds (or the built-in fallback) and refreshes itself in the background when its
// data is older than 300 seconds, was never fetched, or the account changes; only while signed in.
class ServerModelConfig {
public:
    using Assignments = QMap<QString, QString>;
    enum class Role { chat, transcription };

    explicit ServerModelConfig(ServiceSession& session, Clock& clock);
    ~ServerModelConfig();
    ServerModelConfig(const ServerModelConfig&) = delete;
    ServerModelConfig& operator=(const ServerModelConfig&) = delete;

    static ServerModelConfig& shared();

    static QString key(Role role);
    static QString fallbackModel(Role role);

    // Callable from any thread; never waits for a refresh.
    QString model(Role role);

    // The completion gets whether a new map was stored: on the session's thread after a request,
    // at once on the calling thread when none is sent (signed out, or a refresh already running).
    void refresh(std::function<void(bool)> completion = {});
    void refreshIfStale();

    // The "models" object of a reply when every value in it is text.
    static std::optional<Assignments> parse(const QByteArray& body);

    static constexpr double maxAge = 300;

private:
    void start(std::function<void(bool)> completion, bool onlyIfStale);
    bool isStale() const; // with m_lock held

    ServiceSession& m_session;
    Clock& m_clock;
    QObject* m_observerOwner = nullptr;
    mutable std::mutex m_lock;
    Assignments m_assignments;
    std::optional<double> m_fetchedAt;
    // Set while a refresh is in flight, to the credential generation it was built with: a refresh
    // built for an older credential neither blocks the next one nor stores its reply.
    std::optional<quint64> m_refreshInFlight;
    std::shared_ptr<bool> m_alive;
};
