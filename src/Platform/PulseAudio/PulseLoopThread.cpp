/*
 * Runs a libpulse mainloop on a thread of its own, behind a recursive mutex that the thread holds
 * at all times except inside the poll function it installs on the loop. That poll checks the
 * descriptors without blocking. When nothing is ready, it runs any queued settle work and then may
 * sleep out the rest of a pace before it polls with what is left of the timeout. Other threads
 * bracket their libpulse calls with lock() and unlock(). wait() and settle() raise m_waiters, so
 * the loop does not pace while they are blocked.
 */
#include "Platform/PulseAudio/PulseLoopThread.h"

#include <pulse/mainloop.h>

#include <algorithm>
#include <string>
#include <utility>

#include <poll.h>
#include <pthread.h>

using SteadyClock = std::chrono::steady_clock;

PulseLoopThread::PulseLoopThread(const char* threadName)
{
    m_mainloop = pa_mainloop_new();
    if (!m_mainloop)
        return;
    pa_mainloop_set_poll_func(m_mainloop, &PulseLoopThread::poll, this);
    // Held until the id is known: the thread's first step is to take the lock.
    std::lock_guard lock(m_mutex);
    // On Linux, pthread_setname_np accepts at most 15 characters plus the terminator, hence the
    // cut.
    m_thread = std::thread([this, name = std::string(threadName).substr(0, 15)] {
        pthread_setname_np(pthread_self(), name.c_str());
        std::lock_guard loopLock(m_mutex);
        int result = 0;
        // The loop ends when pa_mainloop_quit() or an error makes iterate return a negative value.
        while (pa_mainloop_iterate(m_mainloop, 1, &result) >= 0) {
        }
    });
    m_threadId = m_thread.get_id();
}

PulseLoopThread::~PulseLoopThread()
{
    if (!m_mainloop)
        return;
    if (m_thread.joinable()) {
        {
            std::lock_guard lock(m_mutex);
            pa_mainloop_quit(m_mainloop, 0);
            // The kick ends a paced sleep, so the thread gets back to iterate and sees the quit
            // without waiting out the pace.
            m_kicked = true;
            m_paceWake.notify_all();
        }
        m_thread.join();
    }
    pa_mainloop_free(m_mainloop);
}

pa_mainloop_api* PulseLoopThread::api() const
{
    return m_mainloop ? pa_mainloop_get_api(m_mainloop) : nullptr;
}

void PulseLoopThread::lock()
{
    m_mutex.lock();
}

void PulseLoopThread::unlock()
{
    // What another thread asked of the loop is taken up now, not after the pace.
    if (!inThread()) {
        m_kicked = true;
        m_paceWake.notify_all();
    }
    m_mutex.unlock();
}

void PulseLoopThread::wait()
{
    // Counting as a waiter ends any pace now under way and keeps later sleeps unpaced while this
    // thread is blocked.
    ++m_waiters;
    m_paceWake.notify_all();
    m_signal.wait(m_mutex);
    --m_waiters;
}

void PulseLoopThread::signal()
{
    m_signal.notify_all();
}

bool PulseLoopThread::settle(std::function<void()> work, int timeoutMs)
{
    // The request lives on this stack frame. A timed-out call removes it from the queue before
    // returning, and both sides hold the lock, so the loop never touches it afterwards.
    SettleRequest request { std::move(work) };
    m_settleRequests.push_back(&request);
    m_settlePending = true;
    ++m_waiters;
    m_paceWake.notify_all();
    pa_mainloop_wakeup(m_mainloop); // out of a poll that has nothing to wait for
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    // Signals meant for other waiters loop back; only done or the deadline ends the wait. With
    // timeoutMs 100 and a loop busy for 150 ms, this returns false and the work is dropped.
    while (!request.done && m_signal.wait_until(m_mutex, deadline) != std::cv_status::timeout) {
    }
    --m_waiters;
    if (!request.done) {
        std::erase(m_settleRequests, &request);
        m_settlePending = !m_settleRequests.empty();
    }
    return request.done;
}

int PulseLoopThread::poll(pollfd* fds, unsigned long count, int timeoutMs, void* userdata)
{
    return static_cast<PulseLoopThread*>(userdata)->pollUnlocked(fds, count, timeoutMs);
}

// Called by pa_mainloop_iterate() on the loop thread, with the lock held once.
int PulseLoopThread::pollUnlocked(pollfd* fds, unsigned long count, int timeoutMs)
{
    m_mutex.unlock();
    int ready = ::poll(fds, nfds_t(count), 0);
    // A zero timeout means libpulse wants to come straight back, so neither settle work nor a
    // sleep happens then.
    if (ready == 0 && timeoutMs != 0 && m_settlePending) {
        // Everything that was ready has been handled.
        runSettleWork();
        // Rechecked because the work ran while the descriptors were not being watched.
        ready = ::poll(fds, nfds_t(count), 0);
    }
    if (ready == 0 && timeoutMs != 0) {
        int left = timeoutMs;
        const int pace = m_paceMs;
        // The exchange clears the kick, so one unlock by another thread skips exactly one pace.
        const bool paced = pace > 0 && m_waiters == 0 && !m_kicked.exchange(false);
        // Whoever sees this sleep counted sees whether it is paced.
        if (paced)
            ++m_pacedSleeps;
        ++m_sleeps;
        if (paced) {
            const auto start = SteadyClock::now();
            // The pace counts from the end of the previous sleep. With a pace of 20 ms and the
            // last wake 15 ms ago, the wait is about 5 ms; after 20 ms or more, until lies in the
            // past and there is no wait.
            auto until = m_lastSleep + std::chrono::milliseconds(pace);
            // A finite libpulse timeout, such as a timer due in 8 ms, caps the pace; with -1 only
            // the pace bounds the wait.
            if (timeoutMs > 0)
                until = std::min(until, start + std::chrono::milliseconds(timeoutMs));
            if (until > start) {
                std::unique_lock lock(m_mutex);
                // The predicate lets a kick, a new waiter or pending settle work end the pace
                // early.
                m_paceWake.wait_until(lock, until, [this] { return m_kicked || m_waiters > 0 || m_settlePending; });
            }
            if (timeoutMs > 0) {
                const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
                // The poll gets only what remains of libpulse's timeout: a timeout of 50 ms and a
                // paced wait of 20 ms leave 30.
                left = std::max(0, timeoutMs - int(waited.count()));
            }
        }
        // When timeoutMs is -1, left stays -1 and the poll blocks until a descriptor, or
        // pa_mainloop_wakeup(), makes something ready.
        ready = ::poll(fds, nfds_t(count), left);
        // Stamped after the poll, so the next pace counts from this wake-up.
        m_lastSleep = SteadyClock::now();
    }
    // Retaken because pa_mainloop_iterate dispatches callbacks with the lock held.
    m_mutex.lock();
    return ready;
}

void PulseLoopThread::runSettleWork()
{
    std::lock_guard lock(m_mutex);
    const std::vector<SettleRequest*> requests = std::exchange(m_settleRequests, {});
    m_settlePending = false;
    for (SettleRequest* request : requests) {
        if (request->work)
            request->work();
        request->done = true;
    }
    // This also wakes callers of wait(), which treat it as a spurious wake.
    m_signal.notify_all();
}
