/*
 * Turns quit signals into main-thread calls through a socket pair: the handler writes one byte per
 * signal, a socket notifier wakes drain on the event loop, and drain passes each number to the
 * callback. The pair lives in file-scope state, so only one instance at a time can install it.
 */
#include "App/QuitSignals.h"

#include <QLoggingCategory>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcQuitSignals, "QuitSignals")

namespace {

constexpr int kSignals[] = { SIGTERM, SIGINT, SIGHUP };
// The handler writes to the second end and the notifier reads the first; -1 means nothing is
// installed.
int s_pipe[2] = { -1, -1 };

void onSignal(int signal)
{
    // The handler may interrupt code that is about to read errno, so errno is restored after the
    // write.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // Both ends are non-blocking, so with the buffer full the byte is lost instead of the handler
    // blocking.
    [[maybe_unused]] const ssize_t written = ::write(s_pipe[1], &byte, 1);
    errno = saved;
}

} // namespace

QuitSignals::QuitSignals(std::function<void(int)> handler, QObject* parent)
    : QObject(parent)
    , m_onSignal(std::move(handler))
{
    if (s_pipe[0] >= 0) {
        qCWarning(lcQuitSignals) << "signal handling is installed already";
        return;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, s_pipe) != 0) {
        qCWarning(lcQuitSignals) << "no pipe for signal handling:" << strerror(errno);
        s_pipe[0] = s_pipe[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(s_pipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignals::drain);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART lets system calls that the signal interrupts carry on.
    action.sa_flags = SA_RESTART;
    for (int signal : kSignals)
        ::sigaction(signal, &action, nullptr);
}

QuitSignals::~QuitSignals()
{
    if (!m_notifier)
        return;
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    // Dispositions go back to the default before the pair is closed, so no handler writes to a
    // closed descriptor.
    for (int signal : kSignals)
        ::sigaction(signal, &action, nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    ::close(s_pipe[0]);
    ::close(s_pipe[1]);
    s_pipe[0] = s_pipe[1] = -1;
}

void QuitSignals::drain()
{
    unsigned char bytes[16];
    ssize_t n;
    // Reads until the non-blocking socket is empty, so signals queued together are all handled in
    // one wake.
    while ((n = ::read(s_pipe[0], bytes, sizeof bytes)) > 0)
        for (ssize_t i = 0; i < n; ++i) {
            qCInfo(lcQuitSignals).noquote() << "received" << strsignal(bytes[i]) << "- quitting";
            if (m_onSignal)
                m_onSignal(bytes[i]);
        }
}
