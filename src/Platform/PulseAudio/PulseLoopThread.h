#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

struct pa_mainloop;
struct pa_mainloop_api;
struct pollfd;

// A libpulse mainloop on a thread of its own, locked like pa_threaded_mainloop: callbacks run on the
// loop thread with the lock held, and other threads take the lock (recursive) around every call
// into libpulse. The lock is released only while the thread waits for its descriptors.
//
// Paced, the thread sleeps at most once per pace: when nothing is ready it waits out the rest of
// the pace before it polls, so that the small blocks a server sends meanwhile are read in one
// wake-up instead of one each. Whatever is ready is always read at once, and nothing is held back
// while another thread waits on the loop or asks it to settle.
class PulseLoopThread {
public:
    explicit PulseLoopThread(const char* threadName);
    ~PulseLoopThread();
    PulseLoopThread(const PulseLoopThread&) = delete;
    PulseLoopThread& operator=(const PulseLoopThread&) = delete;

    bool isRunning() const { return m_thread.joinable(); }
    pa_mainloop_api* api() const;

    void lock();
    void unlock();
    bool inThread() const { return std::this_thread::get_id() == m_threadId; }
    // Locked, off the loop thread: releases the lock until signal() (or a spurious wake).
    void wait();
    // Locked: wakes every thread in wait().
    void signal();

    // Locked. A pace of zero reads every block as it comes.
    void setPace(std::chrono::milliseconds pace) { m_paceMs = int(pace.count()); }

    // Locked, off the loop thread: runs work on the loop thread, with the lock, once the loop has
    // handled everything that was ready when it was asked; returns whether it ran (false when the
    // loop did not get there within timeoutMs: then it never runs).
    bool settle(std::function<void()> work, int timeoutMs);

    // Times the thread went to sleep with nothing to do, and of them the times it slept in its
    // pace, for tests. A sleep is counted before it begins, a paced one in pacedSleeps() first.
    unsigned long sleeps() const { return m_sleeps.load(); }
    unsigned long pacedSleeps() const { return m_pacedSleeps.load(); }

private:
    static int poll(pollfd* fds, unsigned long count, int timeoutMs, void* userdata);
    int pollUnlocked(pollfd* fds, unsigned long count, int timeoutMs);
    void runSettleWork();

    pa_mainloop* m_mainloop = nullptr;
    std::thread m_thread;
    std::thread::id m_threadId;
    std::recursive_mutex m_mutex;
    std::condition_variable_any m_signal; // wait() and settle()
    std::condition_variable_any m_paceWake; // ends a pace early
    std::atomic<int> m_paceMs { 0 };
    std::atomic<int> m_waiters { 0 }; // threads in wait() or settle()
    std::atomic<bool> m_kicked { false };
    std::atomic<unsigned long> m_sleeps { 0 };
    std::atomic<unsigned long> m_pacedSleeps { 0 };
    std::chrono::steady_clock::time_point m_lastSleep {}; // loop thread only

    struct SettleRequest {
        std::function<void()> work;
        bool done = false;
    };
    std::vector<SettleRequest*> m_settleRequests; // locked
    std::atomic<bool> m_settlePending { false };
};
