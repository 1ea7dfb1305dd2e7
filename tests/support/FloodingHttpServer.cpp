/*
 * One background thread accepts loopback connections one at a time, reads each request up to its
 * blank line and writes the body in the chosen framing. Every wait polls with a 50 ms timeout, so
 * setting m_stop ends the thread within about one poll. Bytes the kernel took, connections cut
 * short and connections fully written are counted in atomics that the test reads from its own
 * thread.
 */
#include "FloodingHttpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace {
constexpr int kPollMs = 50;
// Requested on each accepted socket as SO_SNDBUF, so the kernel takes little more than the client
// has read.
constexpr int kSendBuffer = 64 * 1024;

// Writes all of data unless the peer goes away or stop is set: false then.
bool writeAll(int fd, const QByteArray& data, const std::atomic<bool>& stop, std::atomic<qint64>* counted)
{
    qint64 done = 0;
    while (done < data.size()) {
        if (stop.load())
            return false;
        pollfd p { fd, POLLOUT, 0 };
        // Timeouts and EINTR loop back to check stop, so a reader that has stalled never holds up
        // shutdown for more than one poll period.
        const int ready = ::poll(&p, 1, kPollMs);
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        if (p.revents & (POLLERR | POLLHUP))
            return false;
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE rather than raise SIGPIPE in
        // the test process.
        const ssize_t n = ::send(fd, data.constData() + done, size_t(data.size() - done), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN)
                continue;
            return false;
        }
        done += n;
        if (counted)
            *counted += n;
    }
    return true;
}
} // namespace

FloodingHttpServer::FloodingHttpServer(Framing framing, qint64 bodyBytes)
    : m_framing(framing)
    , m_bodyBytes(bodyBytes)
{
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Binding port 0 lets the kernel pick a free port, which getsockname writes back into address.
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener, 8) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("the flooding server could not listen");
    m_port = ntohs(address.sin_port);
    m_thread = std::thread([this] { run(); });
}

FloodingHttpServer::~FloodingHttpServer()
{
    m_stop = true;
    // run() sees m_stop within one 50 ms poll, so the join returns promptly even while a body is
    // being written.
    m_thread.join();
    ::close(m_listener);
}

QUrl FloodingHttpServer::url(const QByteArray& path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(QString::fromLatin1(path)));
}

void FloodingHttpServer::run()
{
    while (!m_stop.load()) {
        pollfd p { m_listener, POLLIN, 0 };
        if (::poll(&p, 1, kPollMs) <= 0)
            continue;
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
        serve(fd);
        ::close(fd);
    }
}

void FloodingHttpServer::serve(int fd)
{
    // The request's head; its body, if any, is not looked at.
    QByteArray request;
    while (!request.contains("\r\n\r\n")) {
        if (m_stop.load())
            return;
        pollfd p { fd, POLLIN, 0 };
        if (::poll(&p, 1, kPollMs) <= 0)
            continue;
        char buffer[4096];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return;
        request.append(buffer, int(n));
    }
    QByteArray head = "HTTP/1.1 200 OK\r\n";
    switch (m_framing) {
    case Framing::contentLength:
        head += "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(m_bodyBytes) + "\r\n\r\n";
        break;
    case Framing::chunked:
        head += "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
        break;
    case Framing::eventStream:
        head += "Content-Type: text/event-stream\r\nConnection: close\r\n\r\n";
        break;
    }
    if (!writeAll(fd, head, m_stop, nullptr))
        return;
    // An event-stream piece is 6 + 16376 + 2 = 16384 bytes, the same size as a plain piece, so the
    // loop below counts pieces alike in every framing.
    const QByteArray piece = m_framing == Framing::eventStream ? QByteArray("data: ") + QByteArray(16 * 1024 - 8, 'x') + "\n\n"
                                                               : QByteArray(16 * 1024, 'x');
    // The chunk size line is in hex (16384 gives "4000"), and written() also counts these framing
    // bytes.
    const QByteArray framed = m_framing == Framing::chunked ? QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n" : piece;
    // Whole pieces are sent until sent reaches bodyBytes: for example, 40000 gives three pieces,
    // 49152 bytes.
    for (qint64 sent = 0; sent < m_bodyBytes; sent += piece.size()) {
        if (!writeAll(fd, framed, m_stop, &m_written)) {
            ++m_closed;
            return;
        }
    }
    // Only chunked bodies end with a zero chunk; if that write fails, the connection counts as
    // neither drained nor closed.
    if (m_framing != Framing::chunked || writeAll(fd, "0\r\n\r\n", m_stop, nullptr))
        ++m_drained;
}
