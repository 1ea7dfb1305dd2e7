#pragma once

#include "Platform/SystemEvents.h"

#include <functional>
#include <memory>

// The moments a recording's live clients start afresh: a wake from sleep, and the network path
// coming back (its first report only primes the watch). Watched from a recording's start until it
// stops; restart runs on the main thread. Main thread.
class ClientRestartTriggers {
public:
    ClientRestartTriggers(SystemEvents& events, std::function<void()> restart);
    ~ClientRestartTriggers();

    // A second call while watching changes nothing.
    void installSystemEventObservers();
    // Nothing triggers a restart until the next installSystemEventObservers().
    void removeSystemEventObservers();
    bool isWatching() const;

private:
    struct Watch;
    void pathChanged(NetworkPathStatus status);

    SystemEvents& m_events;
    std::function<void()> m_restart;
    std::shared_ptr<Watch> m_watch; // the running watch; callbacks of an ended one find it gone
};
