#pragma once

#include <QByteArray>
#include <QUrl>

#include <atomic>
#include <thread>

// An HTTP server on 127.0.0.1 that answers every request with an endless body, framed one way,
// written as fast as the client takes it: it shows how much a client reads of a reply it should
// refuse. It writes through a small send buffer and counts what the kernel accepted; a client
// that closes the connection ends the writing (seen as closed()).
class FloodingHttpServer {
public:
    enum class Framing {
        contentLength, // a Content-Length of the whole body
        chunked, // chunked transfer encoding, no length
        eventStream, // text/event-stream events until the connection closes
    };

    FloodingHttpServer(Framing framing, qint64 bodyBytes);
    ~FloodingHttpServer();
    FloodingHttpServer(const FloodingHttpServer&) = delete;
    FloodingHttpServer& operator=(const FloodingHttpServer&) = delete;

    QUrl url(const QByteArray& path) const;
    // Body bytes the kernel took from the server so far, on every connection.
    qint64 written() const { return m_written.load(); }
    // Connections the client closed before the whole body went out.
    int closed() const { return m_closed.load(); }
    // Connections whose whole body went out.
    int drained() const { return m_drained.load(); }

private:
    void run();
    void serve(int fd);

    const Framing m_framing;
    const qint64 m_bodyBytes;
    int m_listener = -1;
    quint16 m_port = 0;
    std::atomic<bool> m_stop { false };
    std::atomic<qint64> m_written { 0 };
    std::atomic<int> m_closed { 0 };
    std::atomic<int> m_drained { 0 };
    std::thread m_thread;
};
