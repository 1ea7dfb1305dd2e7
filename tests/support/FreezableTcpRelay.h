#pragma once

#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <vector>

// A loopback TCP relay in front of a test server. Frozen, it passes nothing in either direction
// (bytes wait in the sockets), which makes a live connection go silent without closing it.
class FreezableTcpRelay : public QObject {
    Q_OBJECT
public:
    explicit FreezableTcpRelay(quint16 targetPort, QObject* parent = nullptr);

    quint16 port() const { return m_server.serverPort(); }
    void setFrozen(bool frozen);
    bool isFrozen() const { return m_frozen; }
    int connectionCount() const { return m_connections; }
    // Every byte the client side of a connection sent upstream.
    QByteArray clientBytes(int connection) const { return connection < int(m_sent.size()) ? m_sent[connection] : QByteArray(); }

private:
    struct Pair {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> upstream;
        int index = 0;
    };
    void pump(const Pair& pair);

    QTcpServer m_server;
    quint16 m_targetPort;
    bool m_frozen = false;
    int m_connections = 0;
    std::vector<Pair> m_pairs;
    std::vector<QByteArray> m_sent;
};
