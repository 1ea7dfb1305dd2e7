/*
 * Accepts loopback clients on a port the system picks and pairs each with a new socket to the
 * target port; pump() moves bytes within a pair whenever either side has data or upstream
 * connects. Vectors indexed by order of acceptance hold, per connection, the bytes sent upstream,
 * bytes held while frozen, the remaining allowance and the count returned.
 */
#include "FreezableTcpRelay.h"

#include <QHostAddress>

#include <utility>

FreezableTcpRelay::FreezableTcpRelay(quint16 targetPort, QObject* parent)
    : QObject(parent)
    , m_targetPort(targetPort)
{
    m_server.listen(QHostAddress::LocalHost, 0);
    m_port = m_server.serverPort();
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* client = m_server.nextPendingConnection()) {
            ++m_connections;
            auto* upstream = new QTcpSocket(this);
            client->setParent(this);
            // Limiting both Qt's read buffer and the kernel receive buffer leaves a frozen
            // client's unread bytes in its own send path.
            if (m_readAhead > 0) {
                client->setReadBufferSize(m_readAhead);
                client->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, int(m_readAhead));
            }
            // The index is the vectors' size before they grow, so it names this pair's slot in
            // each of them.
            Pair pair { client, upstream, int(m_sent.size()) };
            m_sent.emplace_back();
            m_taken.emplace_back();
            m_passing.push_back(0);
            m_returned.push_back(0);
            m_pairs.push_back(pair);
            connect(client, &QTcpSocket::readyRead, this, [this, pair] { pump(pair); });
            connect(upstream, &QTcpSocket::readyRead, this, [this, pair] { pump(pair); });
            connect(upstream, &QTcpSocket::connected, this, [this, pair] { pump(pair); });
            const auto closeBoth = [pair] {
                if (pair.client)
                    pair.client->disconnectFromHost();
                if (pair.upstream)
                    pair.upstream->disconnectFromHost();
            };
            connect(client, &QTcpSocket::disconnected, this, closeBoth);
            connect(upstream, &QTcpSocket::disconnected, this, closeBoth);
            // Client bytes that arrive before upstream connects wait in the client socket; the
            // connected signal pumps them through.
            upstream->connectToHost(QHostAddress::LocalHost, m_targetPort);
        }
    });
}

void FreezableTcpRelay::setFrozen(bool frozen)
{
    m_frozen = frozen;
    if (!frozen)
        for (const Pair& pair : m_pairs)
            pump(pair);
}

void FreezableTcpRelay::setRefusing(bool refusing)
{
    if (!refusing) {
        if (!m_server.isListening())
            m_server.listen(QHostAddress::LocalHost, m_port);
        return;
    }
    m_server.close();
    for (const Pair& pair : m_pairs) {
        if (pair.client)
            pair.client->abort();
        if (pair.upstream)
            pair.upstream->abort();
    }
}

void FreezableTcpRelay::pass(int connection, qint64 bytes)
{
    if (connection < 0 || connection >= int(m_pairs.size()))
        return;
    m_passing[connection] += bytes;
    pump(m_pairs[connection]);
}

void FreezableTcpRelay::pump(const Pair& pair)
{
    if (!pair.client || !pair.upstream || pair.upstream->state() != QAbstractSocket::ConnectedState)
        return;
    QByteArray& taken = m_taken[pair.index];
    if (m_frozen) {
        qint64& passing = m_passing[pair.index];
        if (passing <= 0)
            return;
        // Read whole, so that the socket reads on from the connection; passed in part.
        taken += pair.client->readAll();
        const QByteArray bytes = taken.left(qsizetype(passing));
        taken.remove(0, bytes.size());
        passing -= bytes.size();
        m_sent[pair.index] += bytes;
        pair.upstream->write(bytes);
        return;
    }
    // Held bytes go ahead of the newly read ones, which keeps the order in which the client sent
    // them.
    if (pair.client->bytesAvailable() > 0 || !taken.isEmpty()) {
        const QByteArray bytes = std::exchange(taken, {}) + pair.client->readAll();
        m_sent[pair.index] += bytes;
        pair.upstream->write(bytes);
    }
    if (pair.upstream->bytesAvailable() > 0) {
        const QByteArray bytes = pair.upstream->readAll();
        m_returned[pair.index] += bytes.size();
        pair.client->write(bytes);
    }
}
