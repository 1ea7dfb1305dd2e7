#pragma once

#include <QTcpServer>

// A loopback TLS server with a self-signed certificate for 127.0.0.1, which a client that checks
// certificates refuses. It counts the connections that reached it and answers nothing.
class SelfSignedTlsServer : public QTcpServer {
public:
    SelfSignedTlsServer();

    quint16 port() const { return serverPort(); }
    int connectionCount() const { return m_connections; }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    int m_connections = 0;
};
