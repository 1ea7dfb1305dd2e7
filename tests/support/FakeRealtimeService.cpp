/*
 * Accepts WebSocket upgrades handed over by the fake HTTP service, gates them first by a refusal
 * count and then by a bearer token, and passes accepted sockets to an in-process QWebSocketServer
 * whose connections are numbered in arrival order. Every frame is timestamped and logged, and
 * appended audio is decoded into one overall stream and one stream per connection. Replies to
 * session.update and to commits follow the scripted mode. When turn detection is set, detectTurns
 * scans each connection's audio in 20 ms windows, and answerItem announces and transcribes each
 * utterance. Handshakes are linked to connections through the client's peer port, which onUpgrade
 * stores before the socket reaches the server.
 */
#include "FakeRealtimeService.h"

#include "FakeBrinvoService.h"

#include <QJsonDocument>
#include <QTcpSocket>
#include <QWebSocket>

#include <chrono>
#include <cmath>

namespace {

// Monotonic timestamp for Frame::receivedAtNs, so gaps between frames can be compared without
// being affected by wall-clock jumps.
qint64 steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

FakeRealtimeService::FakeRealtimeService(FakeBrinvoService& service, QObject* parent)
    : QObject(parent)
    , m_port(service.port())
    , m_ws(QStringLiteral("FakeRealtimeService"), QWebSocketServer::NonSecureMode)
{
    // One signal may stand for several queued sockets, so all of them are drained; each gets the
    // next connection index in onWebSocket.
    connect(&m_ws, &QWebSocketServer::newConnection, this, [this] {
        while (QWebSocket* socket = m_ws.nextPendingConnection())
            onWebSocket(socket);
    });
    // Header names are lower-cased here, so onUpgrade and tests can look up "authorization"
    // whatever casing the client used.
    service.setUpgradeHandler(this, [this](QTcpSocket* socket, const FakeRequest& request) {
        QMap<QString, QString> headers;
        for (const auto& [name, value] : request.headers)
            headers.insert(QString::fromLatin1(name).toLower(), QString::fromUtf8(value));
        onUpgrade(socket, QString::fromLatin1(request.rawPath), QString::fromLatin1(request.query), headers);
    });
}

FakeRealtimeService::~FakeRealtimeService()
{
    // Each socket is disconnected from this object's slots before it is aborted, so the
    // disconnected handler does not write closures during destruction; entries whose socket is
    // already gone are skipped.
    for (const auto& s : std::as_const(m_sockets))
        if (s) {
            s->disconnect(this);
            s->abort();
        }
}

QUrl FakeRealtimeService::wsURL(const QString& path) const
{
    return QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(m_port).arg(path));
}

void FakeRealtimeService::setSessionUpdateReply(SessionUpdateReply reply, QJsonObject errorEvent)
{
    m_updateReply = reply;
    m_errorEvent = std::move(errorEvent);
}

void FakeRealtimeService::onUpgrade(QTcpSocket* socket, const QString& path, const QString& query,
    const QMap<QString, QString>& headers)
{
    // The socket is parented here for the refusal paths; the parent is cleared again before
    // handleConnection takes the socket.
    socket->setParent(this);
    // Recorded as not accepted and linked to no connection until the checks below pass.
    Handshake h { path, query, headers, false, -1 };
    // Refusals are checked before the bearer. Each refused attempt uses up one of the count, so
    // refuseHandshakes(2) makes the first two attempts get 503 and lets the third go on.
    if (m_refusals > 0) {
        --m_refusals;
        m_handshakes.append(h);
        socket->write("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    // With a bearer set, the header must equal exactly "Bearer " followed by the token; a missing
    // header reads as empty and is refused too.
    if (!m_bearer.isEmpty() && headers.value(QStringLiteral("authorization")) != QStringLiteral("Bearer ") + m_bearer) {
        m_handshakes.append(h);
        // The WWW-Authenticate line is added only when a challenge was given; otherwise a bare 401
        // is sent.
        const QByteArray challenge = m_challenge.isEmpty() ? QByteArray() : "WWW-Authenticate: " + m_challenge + "\r\n";
        socket->write("HTTP/1.1 401 Unauthorized\r\n" + challenge + "Content-Length: 0\r\nConnection: close\r\n\r\n");
        socket->disconnectFromHost();
        return;
    }
    h.accepted = true;
    // The index this handshake is about to get is stored under the client's port, so onWebSocket
    // can later write the connection number back into this entry.
    m_handshakeByPeerPort.insert(socket->peerPort(), int(m_handshakes.size()));
    m_handshakes.append(h);
    // handleConnection takes over the unparented socket, runs the WebSocket handshake, and then
    // emits newConnection.
    socket->setParent(nullptr);
    m_ws.handleConnection(socket);
}

void FakeRealtimeService::onWebSocket(QWebSocket* socket)
{
    socket->setParent(this);
    // Connection numbers are positions in m_sockets: they start at 0 and are never reused.
    const int connection = int(m_sockets.size());
    m_sockets.append(socket);
    // -1 when no accepted upgrade recorded this port; in that case no handshake is linked.
    const int handshake = m_handshakeByPeerPort.value(socket->peerPort(), -1);
    if (handshake >= 0)
        m_handshakes[handshake].connection = connection;
    connect(socket, &QWebSocket::textMessageReceived, this,
        [this, connection](const QString& text) { onFrame(connection, text.toUtf8(), false); });
    connect(socket, &QWebSocket::binaryMessageReceived, this,
        [this, connection](const QByteArray& data) { onFrame(connection, data, true); });
    connect(socket, &QWebSocket::pong, this, [this, connection] { ++m_pongs[connection]; });
    // Only the first closure per connection is kept. The code is the client's close code, read
    // once the socket is down.
    connect(socket, &QWebSocket::disconnected, this, [this, connection, socket] {
        if (!m_closures.contains(connection))
            m_closures.insert(connection, Closure { int(socket->closeCode()), socket->closeReason() });
    });
    // session.created goes out at once unless setSendSessionCreated(false) was called.
    if (m_sendSessionCreated)
        sendEvent(connection, QJsonObject { { QStringLiteral("type"), QStringLiteral("session.created") } });
}

void FakeRealtimeService::onFrame(int connection, const QByteArray& data, bool binary)
{
    // Data that is not JSON yields an empty object and an empty type, but the frame is still
    // logged.
    Frame frame { connection, steadyNs(), binary, data, QJsonDocument::fromJson(data).object(), {} };
    frame.type = frame.json.value(QStringLiteral("type")).toString();
    if (frame.type == QLatin1String("input_audio_buffer.append")) {
        // Audio arrives base64-encoded in the "audio" field. It is appended to both the overall
        // stream and this connection's stream, and turn detection scans the latter.
        const QByteArray audio = QByteArray::fromBase64(frame.json.value(QStringLiteral("audio")).toString().toLatin1());
        m_audio += audio;
        m_turns[connection].audio += audio;
    }
    m_frames.append(frame);
    // With turn detection on, it alone answers appends and commits; only session.update falls
    // through to the scripted reply. Either way frameReceived is emitted once per frame.
    if (m_turnDetection) {
        if (frame.type == QLatin1String("input_audio_buffer.append"))
            detectTurns(connection);
        else if (frame.type == QLatin1String("input_audio_buffer.commit"))
            commitTurn(connection);
        if (frame.type != QLatin1String("session.update")) {
            Q_EMIT frameReceived(connection, frame.type);
            return;
        }
    }

    if (frame.type == QLatin1String("session.update")) {
        // late and never send nothing here; a test can answer later with answerSessionUpdate.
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
    } else if (frame.type == QLatin1String("input_audio_buffer.commit") && m_commitHandler) {
        m_commitHandler(connection, QStringLiteral("item_%1").arg(++m_items));
    } else if (frame.type == QLatin1String("input_audio_buffer.commit") && m_commitTranscript) {
        sendEvent(connection, QJsonObject {
                                  { QStringLiteral("type"), QStringLiteral("conversation.item.input_audio_transcription.completed") },
                                  { QStringLiteral("transcript"), *m_commitTranscript },
                                  { QStringLiteral("item_id"), QStringLiteral("item_%1").arg(++m_items) },
                              });
    }
    // Emitted after any reply has been queued, so listeners see the frame with its answer already
    // sent.
    Q_EMIT frameReceived(connection, frame.type);
}

namespace {

// 24000 samples per second at 2 bytes each is 48000 bytes per second, so 48 bytes per ms, and a 20
// ms window is 960 bytes.
constexpr qint64 bytesPerMs = 48; // 24 kHz mono 16-bit
constexpr qint64 windowBytes = 20 * bytesPerMs;

QJsonObject itemEvent(const char* type, const QString& itemId)
{
    return QJsonObject { { QStringLiteral("type"), QString::fromLatin1(type) }, { QStringLiteral("item_id"), itemId } };
}

// Normalized RMS of 16-bit samples read in host byte order: 0 for silence or an empty buffer,
// about 1 at full scale. An odd trailing byte is ignored.
double rms(const QByteArray& pcm)
{
    const auto* samples = reinterpret_cast<const qint16*>(pcm.constData());
    const qsizetype count = pcm.size() / 2;
    double sum = 0;
    for (qsizetype i = 0; i < count; ++i)
        sum += double(samples[i]) * samples[i];
    return count ? std::sqrt(sum / count) / 32767.0 : 0;
}

} // namespace

// Consumes only whole 20 ms windows; a partial tail waits for more audio. Example with silenceMs
// 500: a loud window ending at byte 9600 (200 ms), followed by quiet ones, ends the utterance at
// the first window whose end reaches 9600 + 24000 = 33600, which gives audio_end_ms 700.
void FakeRealtimeService::detectTurns(int connection)
{
    Turns& t = m_turns[connection];
    for (; t.scanned + windowBytes <= t.audio.size(); t.scanned += windowBytes) {
        const qint64 end = t.scanned + windowBytes;
        if (rms(t.audio.mid(t.scanned, windowBytes)) >= m_turnDetection->threshold) {
            // speech_started is sent only on the quiet-to-loud edge, with the window's start as
            // audio_start_ms.
            if (!t.speaking)
                sendEvent(connection, QJsonObject { { QStringLiteral("type"), QStringLiteral("input_audio_buffer.speech_started") },
                                          { QStringLiteral("audio_start_ms"), t.scanned / bytesPerMs } });
            t.speaking = true;
            t.lastLoudEnd = end;
        } else if (t.speaking && end - t.lastLoudEnd >= m_turnDetection->silenceMs * bytesPerMs) {
            const QString id = QStringLiteral("item_%1").arg(++m_items);
            QJsonObject stopped = itemEvent("input_audio_buffer.speech_stopped", id);
            stopped.insert(QStringLiteral("audio_end_ms"), end / bytesPerMs);
            sendEvent(connection, stopped);
            t.speaking = false;
            // The item runs from the end of the previous item or commit to the end of this quiet
            // window, so the trailing silence is included.
            answerItem(connection, t.itemStart, end, id);
        }
    }
}

// Called only with turn detection set. It sends committed and then offers the item to the answer
// hook. If the hook is unset or declines, transcribe's text, or an empty one, is sent as completed
// and recorded. In every case the next item starts at to.
void FakeRealtimeService::answerItem(int connection, qint64 from, qint64 to, const QString& itemId, bool atStop)
{
    Turns& t = m_turns[connection];
    sendEvent(connection, itemEvent("input_audio_buffer.committed", itemId));
    if (m_turnDetection->answer && m_turnDetection->answer(connection, itemId, atStop)) {
        t.itemStart = to;
        return;
    }
    const QString transcript = m_turnDetection->transcribe ? m_turnDetection->transcribe(t.audio.mid(from, to - from)) : QString();
    m_answered << transcript;
    QJsonObject completed = itemEvent("conversation.item.input_audio_transcription.completed", itemId);
    completed.insert(QStringLiteral("transcript"), transcript);
    sendEvent(connection, completed);
    t.itemStart = to;
}

// Commits whatever follows the last item and jumps scanning to the end. Example: 4000 bytes is
// about 83 ms, which is under the 4800-byte floor, so input_audio_buffer_commit_empty is sent and
// those bytes are left out of the next item.
void FakeRealtimeService::commitTurn(int connection)
{
    Turns& t = m_turns[connection];
    const qint64 end = t.audio.size();
    t.speaking = false;
    t.scanned = end;
    if (end - t.itemStart < 100 * bytesPerMs) {
        t.itemStart = end;
        sendEvent(connection, QJsonObject { { QStringLiteral("type"), QStringLiteral("error") },
                                  { QStringLiteral("error"), QJsonObject { { QStringLiteral("code"), QStringLiteral("input_audio_buffer_commit_empty") },
                                                                 { QStringLiteral("message"), QStringLiteral("buffer too small") } } } });
        return;
    }
    answerItem(connection, t.itemStart, end, QStringLiteral("item_%1").arg(++m_items), true);
}

void FakeRealtimeService::ping(int connection)
{
    // An unknown index or a destroyed socket is ignored; the same holds for sendRaw,
    // closeConnection and dropConnection.
    if (const auto s = m_sockets.value(connection))
        s->ping();
}

QList<FakeRealtimeService::Frame> FakeRealtimeService::frames(const QString& type, int connection) const
{
    QList<Frame> out;
    // An empty type matches every type, and a negative connection matches every connection.
    for (const auto& f : m_frames)
        if ((type.isEmpty() || f.type == type) && (connection < 0 || f.connection == connection))
            out.append(f);
    return out;
}

QByteArray FakeRealtimeService::appendedAudio(int connection) const
{
    // Empty for a connection that appended nothing.
    return m_turns.value(connection).audio;
}

bool FakeRealtimeService::isOpen(int connection) const
{
    const auto s = m_sockets.value(connection);
    // False for an unknown index, a destroyed socket, or a socket no longer connected.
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
