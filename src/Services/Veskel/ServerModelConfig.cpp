/*
 * Keeps the service's map from role to model name and answers model() from memory, falling back to
 * a built-in name for each role. model() calls refreshIfStale, which sends a GET to models/config
 * once the data is stale. start() marks m_refreshInFlight with the session's credential
 * generation, so only one fetch runs per credential, and the reply is stored only if that mark
 * still matches. An account-change notification forces refresh(). m_lock guards the map, the fetch
 * time and the in-flight mark, while m_alive turns callbacks that outlive the object into no-ops.
 */
#include "Services/Veskel/ServerModelConfig.h"

#include "Foundation/Clock.h"
#include "Foundation/Json.h"
#include "Foundation/NotificationCenter.h"
#include "Services/Http/ServiceSession.h"
#include "Services/Http/ServiceURL.h"
#include "Utilities/Settings.h"

#include <QJsonObject>

ServerModelConfig::ServerModelConfig(ServiceSession& session, Clock& clock)
    : m_session(session)
    , m_clock(clock)
    , m_observerOwner(new QObject)
    , m_alive(std::make_shared<bool>(true))
{
    // The observer holds only a weak reference, so a notification that arrives during destruction
    // finds alive expired and does nothing.
    std::weak_ptr<bool> alive = m_alive;
    NotificationCenter::shared().addObserver(QString::fromLatin1(NotificationName::veskelAccountDidChange),
        m_observerOwner, [this, alive](const QVariantMap&) {
            if (alive.lock())
                refresh();
        });
}

ServerModelConfig::~ServerModelConfig()
{
    m_alive.reset();
    delete m_observerOwner; // removes the observer
}

ServerModelConfig& ServerModelConfig::shared()
{
    static ServerModelConfig* config = new ServerModelConfig(ServiceSession::shared(), Clock::shared());
    return *config;
}

QString ServerModelConfig::key(Role role)
{
    return role == Role::chat ? QStringLiteral("chat") : QStringLiteral("transcription");
}

QString ServerModelConfig::fallbackModel(Role role)
{
    return role == Role::chat ? QStringLiteral("gpt-5.4-nano") : QStringLiteral("gpt-realtime-whisper");
}

QString ServerModelConfig::model(Role role)
{
    refreshIfStale();
    std::lock_guard lock(m_lock);
    const auto it = m_assignments.constFind(key(role));
    // A key missing from the reply falls back: a reply with only "chat" leaves transcription on
    // its built-in name.
    return it != m_assignments.cend() ? *it : fallbackModel(role);
}

bool ServerModelConfig::isStale() const
{
    // Stale when nothing was ever fetched, or when more than maxAge seconds of monotonic time have
    // passed since the last stored reply.
    return !m_fetchedAt || m_clock.monotonicNow() - *m_fetchedAt > maxAge;
}

void ServerModelConfig::refreshIfStale()
{
    {
        std::lock_guard lock(m_lock);
        if (!isStale())
            return;
    }
    // The lock is released before start, which takes it again and repeats the staleness test with
    // the in-flight mark.
    start({}, true);
}

void ServerModelConfig::refresh(std::function<void(bool)> completion)
{
    start(std::move(completion), false);
}

void ServerModelConfig::start(std::function<void(bool)> completion, bool onlyIfStale)
{
    // Captures the completion by reference, so it is used only on the early returns, before the
    // completion is moved into the request callback.
    auto done = [&completion](bool stored) {
        if (completion)
            completion(stored);
    };
    Settings& settings = Settings::shared();
    if (!settings.isAIEnabled())
        return done(false);
    // The generation is taken before the request is built, so the mark, the request and the stored
    // reply all refer to the same credential.
    const quint64 generation = m_session.credentialGeneration();
    {
        std::lock_guard lock(m_lock);
        // Checked again with the flag: a reply stored since refreshIfStale looked needs no new fetch.
        if (m_refreshInFlight == generation || (onlyIfStale && !isStale()))
            return done(false);
        m_refreshInFlight = generation;
    }

    ServiceRequest request;
    request.method = "GET";
    request.url = ServiceURL::appendingPath(settings.veskelAPIBaseURL(), QStringLiteral("models/config"));
    request.bearerToken = settings.veskelDeviceToken();
    request.timeoutSeconds = 15;
    request.credentialGeneration = generation;
    std::weak_ptr<bool> alive = m_alive;
    m_session.send(request, [this, alive, generation, completion = std::move(completion)](const ServiceResult& result) {
        if (!alive.lock())
            return;
        std::optional<Assignments> parsed;
        if (result.ok() && result.value().isSuccess())
            parsed = parse(result.value().body);
        {
            std::lock_guard lock(m_lock);
            // A newer credential has started its own refresh since this one was sent: this reply
            // is discarded and the newer mark is left in place.
            if (m_refreshInFlight != generation) {
                parsed.reset(); // built for an older credential
            } else {
                if (parsed) {
                    m_assignments = *parsed;
                    // The fetch time is updated only when a reply parsed; a failed fetch clears
                    // the mark but leaves the data stale, so the next model() call tries again.
                    m_fetchedAt = m_clock.monotonicNow();
                }
                m_refreshInFlight.reset();
            }
        }
        if (completion)
            completion(parsed.has_value());
    });
}

std::optional<ServerModelConfig::Assignments> ServerModelConfig::parse(const QByteArray& body)
{
    const auto root = Json::parseObject(body);
    if (!root)
        return std::nullopt;
    const auto models = Json::object(*root, QStringLiteral("models"));
    if (!models)
        return std::nullopt;
    Assignments map;
    for (auto it = models->begin(); it != models->end(); ++it) {
        // A single non-text value rejects the whole reply, so the previous map stays in use.
        if (!it.value().isString())
            return std::nullopt;
        map.insert(it.key(), it.value().toString());
    }
    return map;
}
