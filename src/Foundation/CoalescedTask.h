#pragma once

#include "Foundation/SerialQueue.h"

#include <atomic>
#include <functional>
#include <memory>

// Work for a serial queue that is asked for often (a poll) but may run long, such as a permission
// check behind a slow audio server: at most one run waits behind the one running, however often it
// is asked for. The work is copied into every run, so it must hold what it uses weakly.
class CoalescedTask {
public:
    CoalescedTask(SerialQueue& queue, std::function<void()> work)
        : m_queue(queue)
        , m_work(std::move(work))
    {
    }

    void request()
    {
        if (m_queued->exchange(true))
            return;
        m_queue.async([queued = m_queued, work = m_work] {
            queued->store(false);
            work();
        });
    }

private:
    SerialQueue& m_queue;
    std::function<void()> m_work;
    std::shared_ptr<std::atomic<bool>> m_queued = std::make_shared<std::atomic<bool>>(false);
};
