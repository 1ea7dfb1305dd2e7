#pragma once

#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <deque>
#include <memory>
#include <vector>

class Clock;

// A loopback TCP relay in front of a test server that hands the server's bytes to the client late:
// each read from the server reaches the client lateness seconds of the clock later (never before an
// earlier read), as a slow service whose answers and pongs all come late. What the client sends
// passes at once. Bytes fall due as the clock moves; release() hands over those that have.
class LateTcpRelay : public QObject {
public:
    LateTcpRelay(quint16 targetPort, const Clock& clock, QObject* parent = nullptr);

    quint16 port() const { return m_port; }
    // Bytes read from the server from now on are this late.
    void setLateness(double seconds) { m_lateness = seconds; }
    // Dropping, the server's pongs never reach the client (its other frames do).
    void setDroppingPongs(bool dropping) { m_droppingPongs = dropping; }
    // Hands the client every byte that has fallen due; returns how many.
    qint64 release();
    // Bytes read from the server that are not due yet.
    qint64 heldBytes() const;
    // Every byte read from the server so far.
    qint64 takenBytes() const { return m_taken; }

private:
    struct Held {
        double due = 0;
        QByteArray bytes;
    };
    struct Pair {
        QPointer<QTcpSocket> client;
        QPointer<QTcpSocket> upstream;
        std::deque<Held> held;
        QByteArray unparsed; // the server's bytes after its handshake, not yet whole frames
        bool upgraded = false;
        bool plain = false; // an HTTP call that is not a WebSocket: passed as it is
    };
    void take(Pair& pair);
    // What of the server's bytes goes on to the client: all but the pongs when they are dropped.
    QByteArray passed(Pair& pair, const QByteArray& bytes);

    const Clock& m_clock;
    QTcpServer m_server;
    quint16 m_targetPort;
    quint16 m_port = 0;
    double m_lateness = 0;
    bool m_droppingPongs = false;
    qint64 m_taken = 0;
    std::vector<std::unique_ptr<Pair>> m_pairs;
};
