/*
 * Subscriptions keep their callbacks alive, while the wake and path lists hold only weak
 * references, so wake() and setPath() reach just the subscribers whose subscription still exists.
 * Destroying a subscription expires its entry, and wakeObservers() and pathMonitors() stop
 * counting it; expired entries stay in the lists and are skipped.
 */
#pragma once

#include "Platform/SystemEvents.h"

#include <memory>
#include <vector>

// Wake and network-path events on demand. Installs itself as the shared facility while it lives.
class FakeSystemEvents final : public SystemEvents {
public:
    FakeSystemEvents() { SystemEvents::setShared(this); }
    ~FakeSystemEvents() override { SystemEvents::setShared(nullptr); }

    SystemEventSubscriptionPtr observeWake(std::function<void()> onWake) override
    {
        return std::make_unique<Subscription>(m_wake, std::make_shared<std::function<void()>>(std::move(onWake)));
    }
    SystemEventSubscriptionPtr monitorNetworkPath(std::function<void(NetworkPathStatus)> onUpdate) override
    {
        auto fn = std::make_shared<std::function<void(NetworkPathStatus)>>(std::move(onUpdate));
        // The subscription is made before the initial report, so pathMonitors() already counts
        // this subscriber during that call.
        auto sub = std::make_unique<Subscription>(m_path, fn);
        // The current status is reported once, as the desktop form does.
        (*fn)(status);
        return sub;
    }

    void wake()
    {
        for (const auto& weak : m_wake->items)
            if (auto fn = weak.lock())
                (*fn)();
    }
    void setPath(NetworkPathStatus newStatus)
    {
        // Stored first, so monitors started later get this value as their initial report.
        status = newStatus;
        for (const auto& weak : m_path->items)
            if (auto fn = weak.lock())
                (*fn)(newStatus);
    }
    int wakeObservers() const { return m_wake->live(); }
    int pathMonitors() const { return m_path->live(); }

    NetworkPathStatus status = NetworkPathStatus::satisfied;

private:
    template <typename F>
    struct List {
        std::vector<std::weak_ptr<F>> items;
        int live() const
        {
            int n = 0;
            for (const auto& w : items)
                n += !w.expired();
            return n;
        }
    };
    using WakeList = List<std::function<void()>>;
    using PathList = List<std::function<void(NetworkPathStatus)>>;

    struct Subscription final : SystemEventSubscription {
        template <typename L, typename F>
        Subscription(const std::shared_ptr<L>& list, std::shared_ptr<F> fn)
            : hold(fn)
        {
            list->items.push_back(fn);
        }
        // A shared_ptr<void> keeps the callback alive whatever its type; the list's weak_ptr
        // expires as soon as this subscription is destroyed.
        std::shared_ptr<void> hold;
    };

    std::shared_ptr<WakeList> m_wake = std::make_shared<WakeList>();
    std::shared_ptr<PathList> m_path = std::make_shared<PathList>();
};
