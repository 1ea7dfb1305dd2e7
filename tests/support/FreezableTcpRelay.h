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

    quint16 port() const { return m_port; }
    void setFrozen(bool frozen);
    // Refusing, the relay drops every connection and takes no new one (its port refuses them),
    // as a network on which no route to the service answers.
    void setRefusing(bool refusing);
    // Frozen, lets this many more bytes of one connection's client through upstream (nothing comes
    // back). Each connection has its own allowance: what another one sends meanwhile takes none of it.
    void pass(int connection, qint64 bytes);
    // Connections made from now on read at most this much ahead from their client (0: no limit),
    // so that a frozen relay holds its clients back instead of taking in all they send.
    void limitReadAhead(qint64 bytes) { m_readAhead = bytes; }
    bool isFrozen() const { return m_frozen; }
    int connectionCount() const { return m_connections; }
    // Every byte the client side of a connection sent upstream.
    QByteArray clientBytes(int connection) const { return connection < int(m_sent.size()) ? m_sent[connection] : QByteArray(); }
    // How many bytes the server side of a connection has passed back to its client.
    qint64 serverByteCount(int connection) const { return connection < int(m_returned.size()) ? m_returned[connection] : 0; }

private:
    struct Pair {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> upstream;
        int index = 0;
    };
    void pump(const Pair& pair);

    QTcpServer m_server;
    quint16 m_targetPort;
    quint16 m_port = 0;
    bool m_frozen = false;
    qint64 m_readAhead = 0;
    int m_connections = 0;
    std::vector<Pair> m_pairs;
    std::vector<QByteArray> m_sent;
    std::vector<QByteArray> m_taken; // read from a client while frozen, not passed yet
    std::vector<qint64> m_passing; // what a frozen connection may still pass upstream
    std::vector<qint64> m_returned;
};
