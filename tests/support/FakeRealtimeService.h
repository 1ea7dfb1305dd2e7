#pragma once

#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QWebSocketServer>

#include <functional>
#include <optional>

class FakeBrinvoService;
class QTcpSocket;
class QWebSocket;

// The realtime side of the fake service: it takes over every WebSocket upgrade that reaches the
// fake service's origin and logs the handshake, timestamps every frame, decodes the appended audio
// into one stream, answers session.update and the commit as scripted, injects events, closes with
// chosen codes, drops TCP connections and rejects a wrong bearer token. Runs on the thread that
// created it; the HTTP routes (mint, heartbeat, end) are scripted on the fake service itself.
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

    explicit FakeRealtimeService(FakeBrinvoService& service, QObject* parent = nullptr);
    ~FakeRealtimeService() override;

    quint16 port() const { return m_port; }
    QUrl wsURL(const QString& path = {}) const;

    // WebSocket behaviour
    // Empty accepts any; another is refused with a 401 carrying the challenge, if one is given.
    void setAcceptedBearer(const QString& token, const QByteArray& challenge = QByteArray())
    {
        m_bearer = token;
        m_challenge = challenge;
    }
    // The next count handshakes are refused with 503, as a route that is down.
    void refuseHandshakes(int count) { m_refusals = count; }
    void setSendSessionCreated(bool send) { m_sendSessionCreated = send; }
    void setSessionUpdateReply(SessionUpdateReply reply, QJsonObject errorEvent = {});
    void setCommitTranscript(std::optional<QString> transcript) { m_commitTranscript = std::move(transcript); }
    // Answers each commit in place of the scripted transcript: the connection and the item id the
    // commit would get.
    void setCommitHandler(std::function<void(int connection, const QString& itemId)> handler) { m_commitHandler = std::move(handler); }

    // Turn detection as the service runs it for a model that ends utterances at pauses: loud audio
    // (an RMS of at least threshold over 20 ms) starts an utterance, silenceMs of quiet ends it. Its
    // end is announced (speech_started, speech_stopped with audio_end_ms, committed) and answered
    // with transcribe(its audio). A commit takes what is left: answered the same way, or refused as
    // empty when it holds less than 100 ms. In place of the commit transcript and handler.
    struct TurnDetection {
        int silenceMs = 500;
        double threshold = 0.01;
        std::function<QString(const QByteArray& audio)> transcribe;
        // When set, runs for every item once it is committed (at a pause or by a commit: atStop)
        // and may answer it in place of transcribe: true when it did.
        std::function<bool(int connection, const QString& itemId, bool atStop)> answer;
    };
    void setTurnDetection(std::optional<TurnDetection> detection) { m_turnDetection = std::move(detection); }
    // The transcripts sent so far by turn detection, in order.
    QStringList answeredTranscripts() const { return m_answered; }

    // Pings the client on the connection; pongs() counts its answers. A pong comes once the client
    // has read everything sent on the connection before the ping.
    void ping(int connection);
    int pongs(int connection) const { return m_pongs.value(connection); }

    QList<Handshake> handshakes() const { return m_handshakes; }
    QList<Frame> frames(const QString& type = {}, int connection = -1) const;
    QByteArray appendedAudio() const { return m_audio; }
    QByteArray appendedAudio(int connection) const;
    int connectionCount() const { return int(m_sockets.size()); }
    bool isOpen(int connection) const;
    std::optional<Closure> closure(int connection) const;

    void answerSessionUpdate(int connection);
    void sendEvent(int connection, const QJsonObject& event, bool binary = false);
    void sendRaw(int connection, const QByteArray& data, bool binary);
    void closeConnection(int connection, int code, const QString& reason);
    void dropConnection(int connection);

Q_SIGNALS:
    void frameReceived(int connection, const QString& type);

private:
    void onUpgrade(QTcpSocket* socket, const QString& path, const QString& query, const QMap<QString, QString>& headers);
    void onWebSocket(QWebSocket* socket);
    void onFrame(int connection, const QByteArray& data, bool binary);
    void detectTurns(int connection);
    void answerItem(int connection, qint64 from, qint64 to, const QString& itemId, bool atStop = false);
    void commitTurn(int connection);

    // Where turn detection stands on one connection (byte offsets in its audio).
    struct Turns {
        QByteArray audio; // all the connection was appended
        qint64 itemStart = 0;
        qint64 scanned = 0;
        bool speaking = false;
        qint64 lastLoudEnd = 0;
    };

    quint16 m_port = 0;
    QWebSocketServer m_ws;
    QString m_bearer;
    QByteArray m_challenge;
    int m_refusals = 0;
    bool m_sendSessionCreated = true;
    SessionUpdateReply m_updateReply = SessionUpdateReply::immediately;
    QJsonObject m_errorEvent;
    std::optional<QString> m_commitTranscript;
    std::function<void(int, const QString&)> m_commitHandler;

    QList<Handshake> m_handshakes;
    QMap<quint16, int> m_handshakeByPeerPort;
    QList<QPointer<QWebSocket>> m_sockets;
    QMap<int, Closure> m_closures;
    QList<Frame> m_frames;
    QByteArray m_audio;
    int m_items = 0;
    std::optional<TurnDetection> m_turnDetection;
    QMap<int, Turns> m_turns;
    QStringList m_answered;
    QMap<int, int> m_pongs;
};
