/*
 * Listens on a free loopback port and, for each client that connects, opens a socket to the target
 * port and keeps both in a Pair owned by m_pairs. The client's bytes go upstream as they come. The
 * server's go through take(), which counts them, filters them through passed() and queues them
 * with a due time. release() writes the queued bytes once the clock reaches them.
 */
#include "LateTcpRelay.h"

#include "Foundation/Clock.h"

#include <QHostAddress>
#include <QtEndian>

#include <algorithm>
#include <utility>

LateTcpRelay::LateTcpRelay(quint16 targetPort, const Clock& clock, QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_targetPort(targetPort)
{
    m_server.listen(QHostAddress::LocalHost, 0);
    m_port = m_server.serverPort();
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* client = m_server.nextPendingConnection()) {
            client->setParent(this);
            auto* upstream = new QTcpSocket(this);
            m_pairs.push_back(std::make_unique<Pair>());
            Pair* pair = m_pairs.back().get();
            pair->client = client;
            pair->upstream = upstream;
            // Written once connected: what the client sent before waits in its socket.
            const auto up = [pair] {
                if (pair->client && pair->upstream && pair->upstream->state() == QAbstractSocket::ConnectedState)
                    pair->upstream->write(pair->client->readAll());
            };
            connect(client, &QTcpSocket::readyRead, this, up);
            connect(upstream, &QTcpSocket::connected, this, up);
            connect(upstream, &QTcpSocket::readyRead, this, [this, pair] { take(*pair); });
            // Either side closing closes the other.
            const auto closeBoth = [pair] {
                if (pair->client)
                    pair->client->disconnectFromHost();
                if (pair->upstream)
                    pair->upstream->disconnectFromHost();
            };
            connect(client, &QTcpSocket::disconnected, this, closeBoth);
            connect(upstream, &QTcpSocket::disconnected, this, closeBoth);
            upstream->connectToHost(QHostAddress::LocalHost, m_targetPort);
        }
    });
}

void LateTcpRelay::take(Pair& pair)
{
    const QByteArray read = pair.upstream->readAll();
    // Counted before filtering, so dropped pongs and bytes still held count as taken.
    m_taken += read.size();
    const QByteArray bytes = passed(pair, read);
    if (bytes.isEmpty())
        return;
    // Never due before the last held read, keeping order when lateness falls: lateness 3 at clock
    // 10 gives 13, and lateness 0 at clock 11 still gives 13, not 11.
    const double due = std::max(m_clock.monotonicNow() + m_lateness, pair.held.empty() ? 0.0 : pair.held.back().due);
    pair.held.push_back({ due, bytes });
    // With lateness 0 the bytes go out at once.
    release();
}

QByteArray LateTcpRelay::passed(Pair& pair, const QByteArray& bytes)
{
    QByteArray out;
    QByteArray& in = pair.unparsed;
    // Once a reply is known not to be a WebSocket upgrade, its bytes pass unparsed.
    if (pair.plain)
        return bytes;
    in += bytes;
    if (!pair.upgraded) {
        // Until the response header ends nothing passes; a status other than 101 makes the pair
        // plain and hands over all buffered bytes.
        const qsizetype end = in.indexOf("\r\n\r\n");
        if (end < 0)
            return out;
        if (!in.startsWith("HTTP/1.1 101")) {
            pair.plain = true;
            return std::exchange(in, {});
        }
        out = in.left(end + 4);
        in.remove(0, end + 4);
        pair.upgraded = true;
    }
    // Whole frames only: a header of 2 bytes, an extended length of 2 or 8, a mask of 4.
    const auto* b = reinterpret_cast<const uchar*>(in.constData());
    qsizetype at = 0;
    while (in.size() - at >= 2) {
        const int opcode = b[at] & 0x0f;
        quint64 length = b[at + 1] & 0x7f;
        qsizetype header = 2;
        if (length == 126) {
            if (in.size() - at < 4)
                break;
            length = qFromBigEndian<quint16>(b + at + 2);
            header = 4;
        } else if (length == 127) {
            if (in.size() - at < 10)
                break;
            length = qFromBigEndian<quint64>(b + at + 2);
            header = 10;
        }
        // The mask bit adds a 4-byte key; e.g. an unmasked 5-byte text frame is 2 + 5 = 7 bytes.
        header += (b[at + 1] & 0x80) ? 4 : 0;
        // Compared unsigned so a huge 64-bit length cannot overflow; a partial frame stays in
        // unparsed for the next read.
        if (quint64(in.size() - at) < quint64(header) + length)
            break;
        const qsizetype size = header + qsizetype(length);
        if (!(m_droppingPongs && opcode == 0xA))
            out += in.mid(at, size);
        at += size;
    }
    in.remove(0, at);
    return out;
}

qint64 LateTcpRelay::release()
{
    const double now = m_clock.monotonicNow();
    qint64 released = 0;
    for (const auto& pair : m_pairs) {
        // Queued reads leave in due order; those of a client that is gone are dropped without
        // being counted.
        while (!pair->held.empty() && pair->held.front().due <= now) {
            if (pair->client) {
                pair->client->write(pair->held.front().bytes);
                released += pair->held.front().bytes.size();
            }
            pair->held.pop_front();
        }
        if (pair->client)
            pair->client->flush();
    }
    return released;
}

qint64 LateTcpRelay::heldBytes() const
{
    qint64 held = 0;
    for (const auto& pair : m_pairs)
        for (const Held& h : pair->held)
            held += h.bytes.size();
    return held;
}
