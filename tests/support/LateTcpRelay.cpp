#include "LateTcpRelay.h"

#include "Foundation/Clock.h"

#include <QHostAddress>

#include <algorithm>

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
    const QByteArray bytes = pair.upstream->readAll();
    if (bytes.isEmpty())
        return;
    m_taken += bytes.size();
    const double due = std::max(m_clock.monotonicNow() + m_lateness, pair.held.empty() ? 0.0 : pair.held.back().due);
    pair.held.push_back({ due, bytes });
    release();
}

qint64 LateTcpRelay::release()
{
    const double now = m_clock.monotonicNow();
    qint64 released = 0;
    for (const auto& pair : m_pairs) {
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
