/*
 * Caches the interview profile's prompt status and prompts, fetched from the account server with
 * the device token. Every read takes the cache mutex, and currentPrompt first starts a refresh
 * when the data is stale. A refresh marks itself in flight with the current credential generation,
 * then sends the request. The reply callback stores the parsed snapshot only while that generation
 * is still the one in flight. The cache lives in a shared_ptr that replies hold weakly, so a reply
 * arriving after the store is gone is dropped.
 */
#include "Services/Veskel/InterviewProfileStore.h"

#include "Foundation/Json.h"
#include "Foundation/NotificationCenter.h"
#include "Services/Http/ServiceSession.h"
#include "Services/Http/ServiceURL.h"
#include "Utilities/Settings.h"

#include <QJsonObject>
#include <QPointer>

namespace {

// A missing or whitespace-only value gives none, so a prompt of "  " counts as absent and
// currentPrompt falls back to the other prompt.
std::optional<QString> trimmedText(const QJsonObject& profile, const QString& key)
{
    const auto text = Json::string(profile, key);
    if (!text)
        return std::nullopt;
    const QString trimmed = text->trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    return trimmed;
}

} // namespace

InterviewProfileStore& InterviewProfileStore::shared()
{
    // Allocated once and never deleted.
    static InterviewProfileStore* instance = new InterviewProfileStore();
    return *instance;
}

InterviewProfileStore::InterviewProfileStore(Clock& clock, QObject* parent)
    : QObject(parent)
    , m_clock(clock)
{
    // The QPointer lets a notification arriving after the store is destroyed do nothing.
    QPointer<InterviewProfileStore> self(this);
    NotificationCenter::shared().addObserver(QString::fromLatin1(NotificationName::veskelAccountDidChange), this,
        [self](const QVariantMap&) {
            if (self)
                self->refresh();
        });
}

InterviewProfileStore::~InterviewProfileStore() = default;

std::optional<InterviewProfileStore::Snapshot> InterviewProfileStore::parseReply(const QByteArray& body)
{
    const auto object = Json::parseObject(body);
    if (!object)
        return std::nullopt;
    Snapshot snapshot;
    // A JSON object without a "profile" object still gives a snapshot: status "none" and no
    // prompts. Only a body that is not an object gives nothing.
    if (const auto profile = Json::object(*object, QStringLiteral("profile"))) {
        snapshot.promptStatus = Json::string(*profile, QStringLiteral("promptStatus")).value_or(QStringLiteral("none"));
        snapshot.interviewPrompt = trimmedText(*profile, QStringLiteral("interviewPrompt"));
        snapshot.assistantPrompt = trimmedText(*profile, QStringLiteral("assistantPrompt"));
    }
    return snapshot;
}

std::optional<QString> InterviewProfileStore::currentPrompt()
{
    // Any refresh started here is not waited for. The value returned is the cached one, and the
    // reply only updates later reads.
    refreshIfStale();
    std::lock_guard lock(m_cache->mutex);
    const Snapshot& s = m_cache->snapshot;
    return s.assistantPrompt ? s.assistantPrompt : s.interviewPrompt;
}

QString InterviewProfileStore::promptStatus() const
{
    std::lock_guard lock(m_cache->mutex);
    return m_cache->snapshot.promptStatus;
}

void InterviewProfileStore::refreshIfStale()
{
    // The timestamp is copied under the lock and the lock is released before refresh(), which
    // takes the same non-recursive mutex.
    std::optional<double> fetchedAt;
    {
        std::lock_guard lock(m_cache->mutex);
        fetchedAt = m_cache->fetchedAt;
    }
    // Example: fetched at 100 and now 401 gives 301 > 300, so a refresh starts. At 400 the age is
    // exactly 300 and nothing is sent.
    if (!fetchedAt || m_clock.monotonicNow() - *fetchedAt > maxAge)
        refresh();
}

void InterviewProfileStore::refresh(std::function<void(bool)> completion)
{
    const QString token = Settings::shared().veskelDeviceToken();
    if (token.isEmpty()) {
        {
            std::lock_guard lock(m_cache->mutex);
            m_cache->snapshot = Snapshot();
            m_cache->fetchedAt.reset();
            // Clearing the in-flight generation makes a reply still on its way fail the generation
            // check and be discarded.
            m_cache->refreshInFlight.reset();
        }
        if (completion)
            completion(false);
        return;
    }
    ServiceSession& session = ServiceSession::shared();
    const quint64 generation = session.credentialGeneration();
    {
        std::unique_lock lock(m_cache->mutex);
        // Only a refresh for the same generation blocks this one. A newer generation replaces the
        // mark, so the older reply is then ignored.
        if (m_cache->refreshInFlight == generation) {
            lock.unlock();
            if (completion)
                completion(false);
            return;
        }
        m_cache->refreshInFlight = generation;
    }

    ServiceRequest request;
    request.url = ServiceURL::appendingPath(Settings::shared().veskelServerURL(), QStringLiteral("api/device/profile"));
    request.bearerToken = token;
    request.timeoutSeconds = 15;
    request.credentialGeneration = generation;
    std::weak_ptr<Cache> weak = m_cache;
    Clock* clock = &m_clock;
    session.send(std::move(request), [weak, clock, generation, completion](const ServiceResult& result) {
        const auto cache = weak.lock();
        if (!cache)
            return;
        std::optional<Snapshot> snapshot;
        // A transport failure, a non-2xx status or a body that is not an object leaves the
        // snapshot empty. The cache and fetchedAt then stay as they were while the in-flight mark
        // is cleared, so the next stale read tries again.
        if (result.ok() && result.value().isSuccess())
            snapshot = parseReply(result.value().body);
        {
            std::lock_guard lock(cache->mutex);
            if (cache->refreshInFlight != generation) {
                snapshot.reset(); // built for an older credential, or signed out since
            } else {
                if (snapshot) {
                    cache->snapshot = *snapshot;
                    cache->fetchedAt = clock->monotonicNow();
                }
                cache->refreshInFlight.reset();
            }
        }
        if (completion)
            completion(snapshot.has_value());
    });
}
