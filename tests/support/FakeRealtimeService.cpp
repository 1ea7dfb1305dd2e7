#include "FakeRealtimeService.h"

#include <QHostAddress>
#include <QJsonDocument>
#include <QTcpSocket>
#include <QUrlQuery>
#include <QWebSocket>

#include <chrono>

namespace {

qint64 steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct ParsedHead {
    QString method;
    QString target;
    QMap<QString, QString> headers;
    qsizetype headerBytes = 0;
};

std::optional<ParsedHead> parseHead(const QByteArray& bytes)
{
    const qsizetype end = bytes.indexOf("\r\n\r\n");
    if (end < 0)
        return std::nullopt;
    ParsedHead head;
    head.headerBytes = end + 4;
    const QList<QByteArray> lines = bytes.left(end).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    head.method = QString::fromLatin1(requestLine.value(0));
    head.target = QString::fromLatin1(requestLine.value(1));
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon > 0)
            head.headers.insert(QString::fromLatin1(line.left(colon).trimmed()).toLower(),
                QString::fromUtf8(line.mid(colon + 1).trimmed()));
    }
    return head;
}

} // namespace

QJsonObject FakeRealtimeService::HttpRequest::json() const
{
    return QJsonDocument::fromJson(body).object();
}

FakeRealtimeService::FakeRealtimeService(QObject* parent)
    : QObject(parent)
    , m_ws(QStringLiteral("FakeRealtimeService"), QWebSocketServer::NonSecureMode)
{
    m_tcp.listen(QHostAddress::LocalHost, 0);
    connect(&m_tcp, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* socket = m_tcp.nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onTcpReadable(socket); });
        }
    });
    connect(&m_ws, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* socket = m_ws.nextPendingConnection())
            onWebSocket(socket);
    });
}

FakeRealtimeService::~FakeRealtimeService()
{
    for (const auto& s : std::as_const(m_sockets))
        if (s) {
            s->disconnect(this);
            s->abort();
        }
}

QUrl FakeRealtimeService::wsURL(const QString& path) const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(port()).arg(path));
}

QUrl FakeRealtimeService::httpURL(const QString& path) const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(port()).arg(path));
}

void FakeRealtimeService::setSessionUpdateReply(SessionUpdateReply reply, QJsonObject errorEvent)
{
    m_updateReply = reply;
    m_errorEvent = std::move(errorEvent);
}

void FakeRealtimeService::onTcpReadable(QTcpSocket* socket)
{
    const QByteArray peeked = socket->peek(socket->bytesAvailable());
    const auto head = parseHead(peeked);
    if (!head)
        return;
    const QString path = head->target.section(QLatin1Char('?'), 0, 0);
    const QString query = head->target.contains(QLatin1Char('?')) ? head->target.section(QLatin1Char('?'), 1) : QString();

    if (head->headers.value(QStringLiteral("upgrade")).toLower() == QLatin1String("websocket")) {
        Handshake h { path, query, head->headers, false, -1 };
        const QString expected = QStringLiteral("Bearer ") + m_bearer;
        if (!m_bearer.isEmpty() && head->headers.value(QStringLiteral("authorization")) != expected) {
            m_handshakes.append(h);
            socket->disconnect(this);
            socket->write("HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            socket->disconnectFromHost();
            return;
        }
        h.accepted = true;
        m_handshakeByPeerPort.insert(socket->peerPort(), int(m_handshakes.size()));
        m_handshakes.append(h);
        socket->disconnect(this);
        socket->setParent(nullptr);
        m_ws.handleConnection(socket);
        return;
    }

    const qsizetype length = head->headers.value(QStringLiteral("content-length")).toLongLong();
    if (peeked.size() < head->headerBytes + length)
        return;
    const QByteArray all = socket->read(head->headerBytes + length);
    HttpRequest request { head->method, path, head->headers, all.mid(head->headerBytes) };
    m_requests.append(request);
    const QString key = request.method + QLatin1Char(' ') + request.path;
    const Route route = m_routes.value(key);
    if (!route) {
        answerHttp(socket, HttpReply { 404, QByteArrayLiteral("{\"error\":{\"message\":\"not found\"}}") });
        return;
    }
    const HttpReply reply = route(request);
    if (reply.hold) {
        m_held.append({ socket, [route, request] { HttpReply r = route(request); r.hold = false; return r; } });
        return;
    }
    answerHttp(socket, reply);
}

void FakeRealtimeService::answerHttp(QTcpSocket* socket, const HttpReply& reply)
{
    QByteArray out = QByteArrayLiteral("HTTP/1.1 ") + QByteArray::number(reply.status) + " Scripted\r\n"
        + "Content-Type: application/json\r\nContent-Length: " + QByteArray::number(reply.body.size())
        + "\r\nConnection: close\r\n\r\n" + reply.body;
    socket->write(out);
    socket->disconnectFromHost();
}

void FakeRealtimeService::releaseHeld()
{
    const auto held = std::exchange(m_held, {});
    for (const auto& [socket, make] : held)
        if (socket)
            answerHttp(socket, make());
}

void FakeRealtimeService::setRoute(const QString& method, const QString& path, Route route)
{
    m_routes.insert(method + QLatin1Char(' ') + path, std::move(route));
}

QList<FakeRealtimeService::HttpRequest> FakeRealtimeService::requests(const QString& pathPrefix) const
{
    QList<HttpRequest> out;
    for (const auto& r : m_requests)
        if (r.path.startsWith(pathPrefix))
            out.append(r);
    return out;
}

void FakeRealtimeService::onWebSocket(QWebSocket* socket)
{
    socket->setParent(this);
    const int connection = int(m_sockets.size());
    m_sockets.append(socket);
    const int handshake = m_handshakeByPeerPort.value(socket->peerPort(), -1);
    if (handshake >= 0)
        m_handshakes[handshake].connection = connection;
    connect(socket, &QWebSocket::textMessageReceived, this,
        [this, connection](const QString& text) { onFrame(connection, text.toUtf8(), false); });
    connect(socket, &QWebSocket::binaryMessageReceived, this,
        [this, connection](const QByteArray& data) { onFrame(connection, data, true); });
    connect(socket, &QWebSocket::disconnected, this, [this, connection, socket] {
        if (!m_closures.contains(connection))
            m_closures.insert(connection, Closure { int(socket->closeCode()), socket->closeReason() });
    });
    if (m_sendSessionCreated)
        sendEvent(connection, QJsonObject { { QStringLiteral("type"), QStringLiteral("session.created") } });
}

void FakeRealtimeService::onFrame(int connection, const QByteArray& data, bool binary)
{
    Frame frame { connection, steadyNs(), binary, data, QJsonDocument::fromJson(data).object(), {} };
    frame.type = frame.json.value(QStringLiteral("type")).toString();
    if (frame.type == QLatin1String("input_audio_buffer.append"))
        m_audio += QByteArray::fromBase64(frame.json.value(QStringLiteral("audio")).toString().toLatin1());
    m_frames.append(frame);

    if (frame.type == QLatin1String("session.update")) {
        switch (m_updateReply) {
        case SessionUpdateReply::immediately:
            answerSessionUpdate(connection);
            break;
        case SessionUpdateReply::error:
            sendEvent(connection, m_errorEvent);
            break;
        case SessionUpdateReply::late:
        case SessionUpdateReply::never:
            break;
        }
    } else if (frame.type == QLatin1String("input_audio_buffer.commit") && m_commitTranscript) {
        sendEvent(connection, QJsonObject {
                                  { QStringLiteral("type"), QStringLiteral("conversation.item.input_audio_transcription.completed") },
                                  { QStringLiteral("transcript"), *m_commitTranscript },
                                  { QStringLiteral("item_id"), QStringLiteral("item_%1").arg(++m_items) },
                              });
    }
    Q_EMIT frameReceived(connection, frame.type);
}

QList<FakeRealtimeService::Frame> FakeRealtimeService::frames(const QString& type, int connection) const
{
    QList<Frame> out;
    for (const auto& f : m_frames)
        if ((type.isEmpty() || f.type == type) && (connection < 0 || f.connection == connection))
            out.append(f);
    return out;
}

bool FakeRealtimeService::isOpen(int connection) const
{
    const auto s = m_sockets.value(connection);
    return s && s->state() == QAbstractSocket::ConnectedState;
}

std::optional<FakeRealtimeService::Closure> FakeRealtimeService::closure(int connection) const
{
    if (!m_closures.contains(connection))
        return std::nullopt;
    return m_closures.value(connection);
}

void FakeRealtimeService::answerSessionUpdate(int connection)
{
    sendEvent(connection, QJsonObject { { QStringLiteral("type"), QStringLiteral("session.updated") } });
}

void FakeRealtimeService::sendEvent(int connection, const QJsonObject& event, bool binary)
{
    sendRaw(connection, QJsonDocument(event).toJson(QJsonDocument::Compact), binary);
}

void FakeRealtimeService::sendRaw(int connection, const QByteArray& data, bool binary)
{
    const auto s = m_sockets.value(connection);
    if (!s)
        return;
    if (binary)
        s->sendBinaryMessage(data);
    else
        s->sendTextMessage(QString::fromUtf8(data));
}

void FakeRealtimeService::closeConnection(int connection, int code, const QString& reason)
{
    if (const auto s = m_sockets.value(connection))
        s->close(QWebSocketProtocol::CloseCode(code), reason);
}

void FakeRealtimeService::dropConnection(int connection)
{
    if (const auto s = m_sockets.value(connection))
        s->abort();
}
