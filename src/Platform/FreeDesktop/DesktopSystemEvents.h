#pragma once

#include "Platform/SystemEvents.h"

#include <QNetworkInformation>
#include <QObject>

#include <optional>

// Wake from logind's PrepareForSleep(false) on the system bus (no bus, no wake events) and the
// network path from QNetworkInformation's reachability (no backend: always satisfied).
class DesktopSystemEvents final : public SystemEvents {
public:
    SystemEventSubscriptionPtr observeWake(std::function<void()> onWake) override;
    SystemEventSubscriptionPtr monitorNetworkPath(std::function<void(NetworkPathStatus)> onUpdate) override;

    // Online is satisfied; Disconnected, Local and Site are not; Unknown tells nothing.
    static std::optional<NetworkPathStatus> pathStatus(QNetworkInformation::Reachability reachability);
};

// Receives logind's PrepareForSleep signal; lives on the main thread.
class LogindSleepObserver final : public QObject, public SystemEventSubscription {
    Q_OBJECT
public:
    explicit LogindSleepObserver(std::function<void()> onWake);
    ~LogindSleepObserver() override;
    bool isConnected() const { return m_connected; }

private Q_SLOTS:
    void prepareForSleep(bool start);

private:
    std::function<void()> m_onWake;
    bool m_connected = false;
};
