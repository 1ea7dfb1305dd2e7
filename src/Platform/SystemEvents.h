#pragma once

#include <QString>

#include <functional>
#include <memory>

// Reachability of the network as a path monitor reports it.
enum class NetworkPathStatus { satisfied, unsatisfied, requiresConnection };

QString networkPathStatusName(NetworkPathStatus status);

// A registration of an observer; destroying it stops the deliveries.
class SystemEventSubscription {
public:
    virtual ~SystemEventSubscription() = default;
};
using SystemEventSubscriptionPtr = std::unique_ptr<SystemEventSubscription>;

// Wake from sleep and network-path changes of the machine.
class SystemEvents {
public:
    virtual ~SystemEvents() = default;

    // onWake runs on the main thread after each resume from sleep.
    virtual SystemEventSubscriptionPtr observeWake(std::function<void()> onWake) = 0;
    // onUpdate gets the current status once soon after the call, then every change; it may run on
    // any thread.
    virtual SystemEventSubscriptionPtr monitorNetworkPath(std::function<void(NetworkPathStatus)> onUpdate) = 0;

    static SystemEvents& shared();
    static void setShared(SystemEvents* events); // nullptr restores the desktop implementation
};
