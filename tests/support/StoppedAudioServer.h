#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

#include <sys/types.h>

// Holds the test desktop's audio server stopped (SIGSTOP) while it lives: it keeps its sockets but
// answers nothing, as a server on a machine too busy to run it. A watchdog thread resumes it after
// watchdogMs, so a test blocked on it comes free and fails instead of hanging.
class StoppedAudioServer {
public:
    // The process of the test desktop's audio server: the peer of its socket ($PULSE_SERVER); 0
    // when none answers there.
    static pid_t serverPid();

    StoppedAudioServer(pid_t pid, int watchdogMs);
    ~StoppedAudioServer();
    StoppedAudioServer(const StoppedAudioServer&) = delete;
    StoppedAudioServer& operator=(const StoppedAudioServer&) = delete;

    bool isStopped() const;
    void resume();

private:
    void resumeLocked();

    mutable std::mutex m_mutex;
    std::condition_variable m_woken;
    pid_t m_pid;
    std::thread m_watchdog;
};
