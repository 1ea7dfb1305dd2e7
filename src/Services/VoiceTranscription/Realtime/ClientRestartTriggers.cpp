/*
 * Subscribes to wake and network-path events and calls restart on a wake or when the path turns
 * satisfied again. Each install makes a new shared Watch that the callbacks hold only weakly.
 * Removal clears the watch's owner, so callbacks of an ended watch return without acting even if
 * their subscriptions still deliver.
 */
#include "Services/VoiceTranscription/Realtime/ClientRestartTriggers.h"

#include "Foundation/MainThread.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcRestartTriggers, "VoiceTranscription")

namespace {

void log(const QString& message)
{
    qCInfo(lcRestartTriggers).noquote() << QStringLiteral("[VoiceTranscription] ") + message;
}

} // namespace

struct ClientRestartTriggers::Watch {
    ClientRestartTriggers* owner = nullptr;
    SystemEventSubscriptionPtr wakeObserver;
    SystemEventSubscriptionPtr pathMonitor;
    // Starts as satisfied, but the first report only primes the watch, so this starting value
    // never triggers a restart.
    NetworkPathStatus lastPathStatus = NetworkPathStatus::satisfied;
    bool pathMonitorPrimed = false;
};

ClientRestartTriggers::ClientRestartTriggers(SystemEvents& events, std::function<void()> restart)
    : m_events(events)
    , m_restart(std::move(restart))
{
}

ClientRestartTriggers::~ClientRestartTriggers()
{
    removeSystemEventObservers();
}

bool ClientRestartTriggers::isWatching() const
{
    return m_watch != nullptr;
}

void ClientRestartTriggers::installSystemEventObservers()
{
    if (m_watch)
        return;
    auto watch = std::make_shared<Watch>();
    watch->owner = this;
    m_watch = watch;
    const std::weak_ptr<Watch> weak = watch;
    watch->wakeObserver = m_events.observeWake([weak] {
        const auto watch = weak.lock();
        if (!watch || !watch->owner)
            return;
        log(QStringLiteral("system woke from sleep — restarting realtime clients"));
        watch->owner->m_restart();
    });
    watch->pathMonitor = m_events.monitorNetworkPath([weak](NetworkPathStatus status) {
        // Path reports may arrive on another thread, so each one is posted to the main thread
        // before the Watch is looked up.
        MainThread::post([weak, status] {
            if (const auto watch = weak.lock(); watch && watch->owner)
                watch->owner->pathChanged(status);
        });
    });
}

void ClientRestartTriggers::removeSystemEventObservers()
{
    if (const auto watch = std::exchange(m_watch, nullptr))
        watch->owner = nullptr;
}

void ClientRestartTriggers::pathChanged(NetworkPathStatus status)
{
    const NetworkPathStatus previous = std::exchange(m_watch->lastPathStatus, status);
    // For example, when a first report of unsatisfied only primes the watch, a later satisfied
    // report restarts the clients; staying satisfied does nothing.
    if (!std::exchange(m_watch->pathMonitorPrimed, true))
        return;
    const bool wasSatisfied = previous == NetworkPathStatus::satisfied;
    const bool isSatisfied = status == NetworkPathStatus::satisfied;
    if (!wasSatisfied && isSatisfied) {
        log(QStringLiteral("network path became satisfied — restarting realtime clients"));
        m_restart();
    } else if (wasSatisfied && !isSatisfied) {
        log(QStringLiteral("network path lost (status=%1) — clients will reconnect when path returns")
                .arg(networkPathStatusName(status)));
    }
}
