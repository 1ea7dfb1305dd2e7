/*
 * Implements the shortcut command with bare POSIX calls. send connects to the running copy's
 * socket, checks that the peer is this user, writes one request line and reads one answer line,
 * all within a single deadline. run checks the name, calls send, and turns the result into an exit
 * code and a message.
 */
#include "App/ShortcutCommand.h"

#include "App/SingleInstance.h"
#include "Platform/HotkeyRegistrar.h"
#include "Storage/DatabaseManager.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace ShortcutCommand {

namespace {
// Waits for the socket to be ready for events before the deadline; false on timeout or error.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p { fd, events, 0 };
        const int ready = ::poll(&p, 1, int(left.count()));
        // A hang-up counts as ready, so the following read sees the end of the stream instead of
        // waiting out the deadline.
        if (ready > 0)
            return (p.revents & events) != 0 || (p.revents & POLLHUP);
        // An interrupted poll loops, with the time left worked out again.
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// Closes the descriptor on every return path.
struct Fd {
    int fd;
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
};
} // namespace

Result send(const std::string& folder, const std::string& name, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const std::string path = folder + '/' + SingleInstance::socketFileName;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    // A path that cannot fit in sun_path with its terminator is treated as no running copy.
    if (path.size() >= sizeof address.sun_path)
        return Result::notRunning;
    // Copies the terminating zero too.
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Fd socket { ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) };
    if (socket.fd < 0 || ::connect(socket.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return Result::notRunning;
    // Only a copy of this user hears the press.
    ucred peer {};
    socklen_t size = sizeof peer;
    if (::getsockopt(socket.fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer || peer.uid != ::getuid())
        return Result::notRunning;
    const std::string request = "shortcut " + name + '\n';
    // Loops over short writes until the whole line is sent or the deadline passes.
    for (size_t written = 0; written < request.size();) {
        if (!waitFor(socket.fd, POLLOUT, deadline))
            return Result::notRunning;
        // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; the send just fails instead.
        const ssize_t n = ::send(socket.fd, request.data() + written, request.size() - written, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return Result::notRunning;
        written += size_t(n);
    }
    std::string answer;
    char buffer[64];
    // Stops at the first newline, at 64 bytes, or when the peer closes.
    while (answer.find('\n') == std::string::npos && answer.size() < sizeof buffer) {
        if (!waitFor(socket.fd, POLLIN, deadline))
            return Result::notRunning;
        const ssize_t n = ::recv(socket.fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        answer.append(buffer, size_t(n));
    }
    // Compared as prefixes, so the trailing newline of the answer does not matter.
    if (answer.rfind(SingleInstance::shortcutDelivered, 0) == 0)
        return Result::delivered;
    if (answer.rfind(SingleInstance::shortcutNotHeld, 0) == 0)
        return Result::notHeld;
    return Result::notRunning;
}

int run(const char* name)
{
    if (!HotkeyName::isKnown(QString::fromLocal8Bit(name))) {
        std::fputs("Unknown shortcut name; the shortcuts are voice, stop-and-paste and history.\n", stderr);
        // Exit code 2 marks an unknown name; 1 marks a press that did nothing.
        return 2;
    }
    // Uses the default timeout of three seconds.
    switch (send(DatabaseManager::dataDirectoryURL().toStdString(), name)) {
    case Result::delivered: return 0;
    case Result::notHeld:
        std::fprintf(stderr, "Brinvo has no active %s shortcut (see its Hotkey preferences); the press does nothing.\n", name);
        return 1;
    case Result::notRunning: break;
    }
    std::fputs("Brinvo is not running; the shortcut does nothing.\n", stderr);
    return 1;
}

} // namespace ShortcutCommand
