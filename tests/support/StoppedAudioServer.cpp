#include "StoppedAudioServer.h"

#include "ProcessSignal.h"
#include "TestWait.h"

#include <QByteArray>

#include <csignal>
#include <cstring>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

pid_t StoppedAudioServer::serverPid()
{
    const QByteArray path = qgetenv("PULSE_SERVER").mid(int(sizeof("unix:")) - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr {};
    addr.sun_family = AF_UNIX;
    if (fd < 0 || path.isEmpty() || size_t(path.size()) >= sizeof(addr.sun_path)) {
        if (fd >= 0)
            ::close(fd);
        return 0;
    }
    std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
    ucred peer {};
    socklen_t length = sizeof(peer);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0
        && ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0;
    ::close(fd);
    return ok ? peer.pid : 0;
}

StoppedAudioServer::StoppedAudioServer(pid_t pid, int watchdogMs)
    : m_pid(pid)
{
    if (ProcessSignal::send(pid, SIGSTOP))
        TestWait::until([pid] { return ProcessSignal::isStopped(pid); }, 10000);
    m_watchdog = std::thread([this, watchdogMs] {
        std::unique_lock lock(m_mutex);
        if (!m_woken.wait_for(lock, std::chrono::milliseconds(watchdogMs), [this] { return m_pid == 0; }))
            resumeLocked();
    });
}

StoppedAudioServer::~StoppedAudioServer()
{
    resume();
    m_watchdog.join();
}

bool StoppedAudioServer::isStopped() const
{
    std::lock_guard lock(m_mutex);
    return ProcessSignal::isStopped(m_pid);
}

void StoppedAudioServer::resume()
{
    {
        std::lock_guard lock(m_mutex);
        resumeLocked();
    }
    m_woken.notify_all();
}

void StoppedAudioServer::resumeLocked()
{
    if (const pid_t pid = std::exchange(m_pid, 0); pid > 0)
        ProcessSignal::send(pid, SIGCONT);
}
