#pragma once

#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QUrl>
#include <QWebSocketServer>

#include <functional>
#include <optional>

class QTcpSocket;
class QWebSocket;

// The realtime side of the service for tests, on 127.0.0.1: WebSocket connections (handshake log,
// timestamped frames, appended audio decoded into one stream, scripted answers to session.update
// and commit, injected events, chosen close codes, dropped TCP, bearer check) and small scripted
// HTTP routes for the direct-session calls. Runs on the thread that created it.
class FakeRealtimeService : public QObject {
    Q_OBJECT
public:
    enum class SessionUpdateReply { immediately, late, never, error };

    struct Handshake {
        QString path;
        QString query;                  // raw, as sent
        QMap<QString, QString> headers; // names lower-cased
        bool accepted = false;
        int connection = -1;            // index of the accepted connection
    };
    struct Frame {
        int connection = 0;
        qint64 receivedAtNs = 0; // steady clock
        bool binary = false;
        QByteArray data;
        QJsonObject json;
        QString type;
    };
    struct Closure {
        int code = 0;      // the code of the client's Close frame, 0 when it sent none
        QString reason;
    };
    struct HttpRequest {
        QString method;
        QString path;
        QMap<QString, QString> headers; // names lower-cased
        QByteArray body;
        QJsonObject json() const;
    };
    struct HttpReply {
        int status = 200;
        QByteArray body;
        bool hold = false; // answered only at releaseHeld()
    };
    using Route = std::function<HttpReply(const HttpRequest&)>;

    explicit FakeRealtimeService(QObject* parent = nullptr);
    ~FakeRealtimeService() override;

    quint16 port() const { return m_tcp.serverPort(); }
    QUrl wsURL(const QString& path = {}) const;
    QUrl httpURL(const QString& path = {}) const;

    // WebSocket behaviour
    void setAcceptedBearer(const QString& token) { m_bearer = token; } // empty accepts any
    void setSendSessionCreated(bool send) { m_sendSessionCreated = send; }
    void setSessionUpdateReply(SessionUpdateReply reply, QJsonObject errorEvent = {});
    void setCommitTranscript(std::optional<QString> transcript) { m_commitTranscript = std::move(transcript); }

    QList<Handshake> handshakes() const { return m_handshakes; }
    QList<Frame> frames(const QString& type = {}, int connection = -1) const;
    QByteArray appendedAudio() const { return m_audio; }
    int connectionCount() const { return int(m_sockets.size()); }
    bool isOpen(int connection) const;
    std::optional<Closure> closure(int connection) const;

    void answerSessionUpdate(int connection);
    void sendEvent(int connection, const QJsonObject& event, bool binary = false);
    void sendRaw(int connection, const QByteArray& data, bool binary);
    void closeConnection(int connection, int code, const QString& reason);
    void dropConnection(int connection);

    // HTTP routes ("POST", "/v1/realtime/client_secrets"); unknown routes answer 404.
    void setRoute(const QString& method, const QString& path, Route route);
    QList<HttpRequest> requests(const QString& pathPrefix = {}) const;
    void releaseHeld();

Q_SIGNALS:
    void frameReceived(int connection, const QString& type);

private:
    void onTcpReadable(QTcpSocket* socket);
    void onWebSocket(QWebSocket* socket);
    void onFrame(int connection, const QByteArray& data, bool binary);
    void answerHttp(QTcpSocket* socket, const HttpReply& reply);

    QTcpServer m_tcp;
    QWebSocketServer m_ws;
    QString m_bearer;
    bool m_sendSessionCreated = true;
    SessionUpdateReply m_updateReply = SessionUpdateReply::immediately;
    QJsonObject m_errorEvent;
    std::optional<QString> m_commitTranscript;

    QList<Handshake> m_handshakes;
    QMap<quint16, int> m_handshakeByPeerPort;
    QList<QPointer<QWebSocket>> m_sockets;
    QMap<int, Closure> m_closures;
    QList<Frame> m_frames;
    QByteArray m_audio;
    int m_items = 0;

    QMap<QString, Route> m_routes;
    QList<HttpRequest> m_requests;
    QList<QPair<QPointer<QTcpSocket>, std::function<HttpReply()>>> m_held;
};
