/*
 * Supplies the desktop SystemEvents. Wake notices come from a LogindSleepObserver listening on the
 * system bus, and network path updates come from a PathSubscription over QNetworkInformation.
 * SystemEvents::shared() returns the object installed by setShared(); with none installed, it
 * returns a DesktopSystemEvents created on first use. Each subscription forwards events only while
 * it lives, so dropping the returned pointer ends it.
 */
#include "Platform/FreeDesktop/DesktopSystemEvents.h"

#include "Foundation/MainThread.h"

#include <QDBusConnection>
#include <QLoggingCategory>
#include <QPointer>

Q_LOGGING_CATEGORY(lcSystemEvents, "SystemEvents")

namespace {

// While this is non-null, shared() returns it and the static DesktopSystemEvents is never used.
SystemEvents* s_override = nullptr;

const QString logindService = QStringLiteral("org.freedesktop.login1");
const QString logindPath = QStringLiteral("/org/freedesktop/login1");
const QString logindManager = QStringLiteral("org.freedesktop.login1.Manager");

// Forwards reachability changes while it lives; reports the current status once on creation.
class PathSubscription final : public QObject, public SystemEventSubscription {
public:
    explicit PathSubscription(std::function<void(NetworkPathStatus)> onUpdate)
        : m_onUpdate(std::move(onUpdate))
    {
        QNetworkInformation* info = nullptr;
        // Reuses a backend that is already loaded, or else loads one with the reachability
        // feature. If neither works, info stays null.
        if (QNetworkInformation::instance() || QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability))
            info = QNetworkInformation::instance();
        // The first report is posted to the main thread instead of being called from the
        // constructor. The QPointer drops that report if the subscription is destroyed before the
        // post runs.
        QPointer<PathSubscription> self(this);
        if (!info) {
            qCInfo(lcSystemEvents) << "no network-information backend; the network counts as reachable";
            MainThread::post([self] {
                if (self)
                    self->m_onUpdate(NetworkPathStatus::satisfied);
            });
            return;
        }
        // Passing this as the context ends the connection when the subscription is destroyed.
        connect(info, &QNetworkInformation::reachabilityChanged, this,
            [this](QNetworkInformation::Reachability reachability) { report(reachability); });
        // The first report is always given; an unknown reachability then counts as reachable.
        const NetworkPathStatus current
            = DesktopSystemEvents::pathStatus(info->reachability()).value_or(NetworkPathStatus::satisfied);
        MainThread::post([self, current] {
            if (self)
                self->m_onUpdate(current);
        });
    }

private:
    // Unlike the first report, an Unknown reachability here gives no update, so the last status
    // reported stands.
    void report(QNetworkInformation::Reachability reachability)
    {
        if (const auto status = DesktopSystemEvents::pathStatus(reachability))
            m_onUpdate(*status);
    }
    std::function<void(NetworkPathStatus)> m_onUpdate;
};

} // namespace

QString networkPathStatusName(NetworkPathStatus status)
{
    switch (status) {
    case NetworkPathStatus::satisfied: return QStringLiteral("satisfied");
    case NetworkPathStatus::unsatisfied: return QStringLiteral("unsatisfied");
    case NetworkPathStatus::requiresConnection: return QStringLiteral("requiresConnection");
    }
    return {};
}

SystemEvents& SystemEvents::shared()
{
    if (s_override)
        return *s_override;
    static DesktopSystemEvents events;
    return events;
}

void SystemEvents::setShared(SystemEvents* events)
{
    s_override = events;
}

// The trailing return covers values outside the enum, which count like Unknown.
std::optional<NetworkPathStatus> DesktopSystemEvents::pathStatus(QNetworkInformation::Reachability reachability)
{
    switch (reachability) {
    case QNetworkInformation::Reachability::Online: return NetworkPathStatus::satisfied;
    case QNetworkInformation::Reachability::Disconnected:
    case QNetworkInformation::Reachability::Local:
    case QNetworkInformation::Reachability::Site: return NetworkPathStatus::unsatisfied;
    case QNetworkInformation::Reachability::Unknown: return std::nullopt;
    }
    return std::nullopt;
}

SystemEventSubscriptionPtr DesktopSystemEvents::observeWake(std::function<void()> onWake)
{
    return std::make_unique<LogindSleepObserver>(std::move(onWake));
}

SystemEventSubscriptionPtr DesktopSystemEvents::monitorNetworkPath(std::function<void(NetworkPathStatus)> onUpdate)
{
    return std::make_unique<PathSubscription>(std::move(onUpdate));
}

// Without a system bus, or if the subscription fails, m_connected stays false and onWake is never
// called.
LogindSleepObserver::LogindSleepObserver(std::function<void()> onWake)
    : m_onWake(std::move(onWake))
{
    QDBusConnection bus = QDBusConnection::systemBus();
    if (!bus.isConnected()) {
        qCInfo(lcSystemEvents) << "no system bus; wake events are not observed";
        return;
    }
    // The slot is named by string, so prepareForSleep must stay a slot taking one bool, matching
    // the signal's argument.
    m_connected = bus.connect(logindService, logindPath, logindManager, QStringLiteral("PrepareForSleep"), this,
        SLOT(prepareForSleep(bool)));
    if (!m_connected)
        qCInfo(lcSystemEvents) << "could not observe logind's PrepareForSleep";
}

// Disconnects with the same arguments as the constructor, and only if that connection was made.
LogindSleepObserver::~LogindSleepObserver()
{
    if (m_connected)
        QDBusConnection::systemBus().disconnect(logindService, logindPath, logindManager,
            QStringLiteral("PrepareForSleep"), this, SLOT(prepareForSleep(bool)));
}

// Only the resume half calls onWake, and a null handler is skipped.
void LogindSleepObserver::prepareForSleep(bool start)
{
    // true announces the sleep, false the resume.
    if (!start && m_onWake)
        m_onWake();
}
