#include "FreezableTcpRelay.h"

#include <QHostAddress>

FreezableTcpRelay::FreezableTcpRelay(quint16 targetPort, QObject* parent)
    : QObject(parent)
    , m_targetPort(targetPort)
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* client = m_server.nextPendingConnection()) {
            ++m_connections;
            auto* upstream = new QTcpSocket(this);
            client->setParent(this);
            Pair pair { client, upstream, int(m_sent.size()) };
            m_sent.emplace_back();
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

void FreezableTcpRelay::pump(const Pair& pair)
{
    if (m_frozen || !pair.client || !pair.upstream || pair.upstream->state() != QAbstractSocket::ConnectedState)
        return;
    if (pair.client->bytesAvailable() > 0) {
        const QByteArray bytes = pair.client->readAll();
        m_sent[pair.index] += bytes;
        pair.upstream->write(bytes);
    }
    if (pair.upstream->bytesAvailable() > 0)
        pair.client->write(pair.upstream->readAll());
}
