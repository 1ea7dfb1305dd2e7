/*
 * Runs one streaming transcription session over a WebSocket: audio chunks arrive from any thread,
 * are batched and sent as base64 append events, and the service's transcript events are routed
 * through the outbox's delivery tracker to callbacks posted to main. All work runs on a private
 * serial queue; public calls, timers and socket handlers reach the client through weak pointers,
 * so a released client is never touched, while stop and a pending stop hold it strongly until a
 * final state. The connection helper performs the connect step and opens sockets here, the
 * liveness helper pings and watches each socket, and the client reacts to socket signals and
 * session events. When a socket is lost or rotated, unanswered audio is held and sent again on the
 * next socket, with reconnects backed off exponentially up to a budget. Stopping commits the
 * buffer and closes once every item up to the commit is answered or a grace timer fires.
 */
#include "Services/VoiceTranscription/Realtime/RealtimeTranscriptionClient.h"

#include "Foundation/Json.h"
#include "Foundation/MainThread.h"
#include "Foundation/SerialQueue.h"
#include "Utilities/Settings.h"
#include "Utilities/TextSanitizing.h"

#include <QJsonDocument>
#include <QLoggingCategory>
#include <QStringDecoder>
#include <QWebSocket>

#include <cmath>
#include <utility>


namespace {

const QString kType = QStringLiteral("type");

// Stateless, so each binary frame is decoded on its own; a frame with invalid UTF-8 yields an
// empty string, which handle() then fails to parse as JSON and logs.
QString decodeUtf8(const QByteArray& bytes)
{
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(bytes);
    return decoder.hasError() ? QString() : text;
}

// A whitespace-only transcript is blank, so it does not count as text for the audio response
// watchdog.
bool isBlank(const QString& text)
{
    return text.trimmed().isEmpty();
}

// Resetting after cancel lets later `if (timer)` checks see that nothing is armed; an empty timer
// is left as it is.
void cancelTimer(Timer& timer)
{
    if (timer) {
        timer->cancel();
        timer.reset();
    }
}

// QWebSocket tells neither the handshake's status nor an error code of its own for it, so a 401
// shows only in the error text. Qt 6.4 names the status; later Qt answers a 401 itself and, when
// it cannot, names the WWW-Authenticate challenge it could not meet or says that the host requires
// authentication.
bool isHandshakeRefusedWith401(const QWebSocket& socket)
{
    const QString text = socket.errorString();
    return text.contains(QLatin1String("status code: 401")) || text.contains(QLatin1String("WWW-Authenticate challenge"))
        || text.contains(QLatin1String("Host requires authentication"));
}

} // namespace

// MARK: construction

std::shared_ptr<RealtimeTranscriptionClient> RealtimeTranscriptionClient::create(Source source, const QString& model,
    const std::optional<QString>& language, int sampleRate, const std::optional<QString>& groupId,
    std::shared_ptr<DirectRealtimeSessionAPI> sessionAPI, Clock& clock, Timings timings)
{
    // The client must be owned by a shared_ptr: every queued step, timer and socket handler relies
    // on weak_from_this(), which is empty for an object not owned that way.
    return std::shared_ptr<RealtimeTranscriptionClient>(
        new RealtimeTranscriptionClient(source, model, language, sampleRate, groupId, std::move(sessionAPI), clock, timings));
}

// m_connection and m_liveness receive the queue and its context, so m_queue has to be constructed
// before them; C++ initializes members in declaration order, not in the order of this list.
RealtimeTranscriptionClient::RealtimeTranscriptionClient(Source source, const QString& model,
    const std::optional<QString>& language, int sampleRate, const std::optional<QString>& groupId,
    std::shared_ptr<DirectRealtimeSessionAPI> sessionAPI, Clock& clock, Timings timings)
    : m_source(source)
    , m_model(model)
    , m_language(language)
    , m_sampleRate(sampleRate)
    , m_clock(clock)
    , m_timings(timings)
    , m_queue(std::make_unique<SerialQueue>(QStringLiteral("com.veskel.realtime-transcription")))
    , m_connection(*this, source, model, language, sampleRate, groupId, std::move(sessionAPI), clock, *m_queue,
          timings.tokenReuseMargin)
    , m_liveness(*this, clock, m_queue->context(),
          { timings.pingInterval, timings.pingTimeout, timings.watchdogInterval, timings.silentSocketProbeTimeout })
    , m_outbox(sampleRate, maxPendingAudioBytes, maxShipBatch)
    , m_commitPacing(sampleRate, timings.answerAfter, timings.answerBy, timings.answerPause)
{
    // Until takeHeldAudio() hands the session over, every answer goes to main; afterwards only
    // transcripts are kept, for takeHeldText(), and other answers are dropped.
    m_outbox.delivery().setOnAnswer([this](RealtimeAudioDelivery::Answer answer, const QString& text) {
        if (!m_handedOverText)
            emitOnMain(answer, text);
        else if (answer == RealtimeAudioDelivery::Answer::transcript)
            m_handedOverText->append(text);
    });
}

RealtimeTranscriptionClient::~RealtimeTranscriptionClient()
{
    // Socket, timers and the session API's network manager belong to the queue's thread.
    m_queue->sync([this] {
        // Runs synchronously on the queue, so no step or timer of this client can still be working
        // when its members are destroyed.
        cancelSocketTimers();
        for (Timer* t : { &m_reconnectTimer, &m_stopCheck, &m_readyWait, &m_pendingShipFlush, &m_rotationGrace })
            cancelTimer(*t);
        m_connection.clearDirectSession(QStringLiteral("stop"));
        if (m_socket) {
            // Disconnecting every signal first means the abort below cannot call back into a
            // client already being destroyed.
            m_socket->disconnect();
            m_socket->abort();
            m_socket->deleteLater();
        }
        // The session API goes only after the socket and direct session are cleared, since
        // clearing may still need it.
        m_connection.releaseSessionAPI();
    });
    // The queue goes last, once nothing else needs its thread.
    m_queue.reset();
}

template <typename F>
void RealtimeTranscriptionClient::onQueue(F&& step)
{
    // The step holds the client only weakly: a client released before the step runs simply skips
    // it.
    std::weak_ptr<RealtimeTranscriptionClient> weak = weak_from_this();
    m_queue->async([weak, step = std::forward<F>(step)]() mutable {
        if (auto self = weak.lock())
            step(*self);
    });
}

Timer RealtimeTranscriptionClient::after(double seconds, void (RealtimeTranscriptionClient::*step)())
{
    std::weak_ptr<RealtimeTranscriptionClient> weak = weak_from_this();
    // Timers follow the same rule as queued steps: a timer firing after the client is gone does
    // nothing.
    return m_clock.schedule(seconds, m_queue->context(), [weak, step] {
        if (auto self = weak.lock())
            (self.get()->*step)();
    });
}

// MARK: public operations

void RealtimeTranscriptionClient::start()
{
    onQueue([](RealtimeTranscriptionClient& c) {
        // Only an idle client connects, so a second start, or a start after a stop, does nothing.
        if (c.m_state.kind == State::Kind::idle)
            c.m_connection.connectStep();
    });
}

void RealtimeTranscriptionClient::sendAudio(const QByteArray& chunk)
{
    onQueue([chunk](RealtimeTranscriptionClient& c) { c.handleChunk(chunk); });
}

void RealtimeTranscriptionClient::readBackFrom(std::shared_ptr<const SpoolAudioReader> spool, qint64 at)
{
    onQueue([spool = std::move(spool), at](RealtimeTranscriptionClient& c) mutable { c.m_outbox.readBackFrom(std::move(spool), at); });
}

void RealtimeTranscriptionClient::sendHeldAudio(const Piece& piece)
{
    onQueue([piece](RealtimeTranscriptionClient& c) {
        // Audio handed over after a final state is dropped; before the session is ready it stays
        // held and goes out from flushPendingAudio() once markSessionReady() runs.
        if (c.m_state.isFinal())
            return;
        c.m_outbox.holdHandedOver(piece);
        if (c.m_state.kind == State::Kind::ready)
            c.pumpHeldAudio();
    });
}

void RealtimeTranscriptionClient::stop()
{
    // The step holds the client strongly so that an owner may release it right after stop().
    m_queue->async([self = shared_from_this()] { self->stopStep(); });
}

void RealtimeTranscriptionClient::cancel()
{
    // Ends at once, without a commit: held audio is abandoned and the socket closed.
    onQueue([](RealtimeTranscriptionClient& c) { c.shutdown(); });
}

std::vector<RealtimeTranscriptionClient::Piece> RealtimeTranscriptionClient::takeHeldAudio()
{
    std::vector<Piece> held;
    // Runs after every chunk queued before this call.
    m_queue->sync([this, &held] {
        // The flush timer must not fire on a session that is being given up.
        clearPendingShipBatch();
        // Transcripts answered before the hand-over that main has not been given yet come first.
        m_handedOverText = m_callbacks.takeTranscriptsOnTheWay();
        held = m_outbox.takeAll();
        shutdown();
    });
    return held;
}

QStringList RealtimeTranscriptionClient::takeHeldText()
{
    QStringList text;
    m_queue->sync([this, &text] {
        // Exchanging empties the list, so each transcript is returned once; before takeHeldAudio()
        // there is no list and the result is empty.
        if (m_handedOverText)
            text = std::exchange(*m_handedOverText, {});
    });
    return text;
}

RealtimeAudioDelivery::Summary RealtimeTranscriptionClient::delivery() const
{
    RealtimeAudioDelivery::Summary summary;
    // Read on the queue, so the summary never mixes values from before and after a step that
    // changes it.
    m_queue->sync([this, &summary] { summary = m_outbox.delivery().summary(); });
    return summary;
}

// MARK: state and callbacks

void RealtimeTranscriptionClient::setState(const State& state)
{
    // Equal states are ignored, so observers get one stateChanged per real change.
    if (m_state == state)
        return;
    m_state = state;
    m_callbacks.stateChanged(state);
    // The hold is dropped in a later step: dropping the last reference here could destroy the
    // client while its own method is still running.
    if (state.isFinal() && m_selfRetain) {
        // Let go of the stopping client's hold on itself once the current step has finished.
        m_queue->async([keep = std::move(m_selfRetain)]() mutable { keep.reset(); });
    }
}

void RealtimeTranscriptionClient::fail(const QString& stateMessage, int code, const QString& description,
    bool deviceTokenRejected)
{
    // The failed state is set first: shutdown() then keeps it instead of moving to stopped.
    setState(State::failed(stateMessage));
    m_callbacks.emitError(code, description, deviceTokenRejected);
    shutdown();
}

void RealtimeTranscriptionClient::emitOnMain(RealtimeAudioDelivery::Answer answer, const QString& text)
{
    m_callbacks.queueForMain(answer, text);
    // The answer is queued on the client and only the drain is posted; a client gone by then
    // delivers nothing.
    std::weak_ptr<RealtimeTranscriptionClient> weak = weak_from_this();
    MainThread::post([weak] {
        if (auto self = weak.lock())
            self->m_callbacks.deliverOnMain();
    });
}

// MARK: logging

const QLoggingCategory& RealtimeTranscriptionClient::logger()
{
    // A function-local static, created once on first use.
    static const QLoggingCategory category("RealtimeTranscription");
    return category;
}

void RealtimeTranscriptionClient::log(const QString& message) const
{
    qCInfo(logger).noquote() << QStringLiteral("[RealtimeTranscription:%1] %2").arg(rawValue(m_source), message);
}

void RealtimeTranscriptionClient::logVerbose(const QString& message) const
{
    qCDebug(logger).noquote() << QStringLiteral("[RealtimeTranscription:%1] %2").arg(rawValue(m_source), message);
}

void RealtimeTranscriptionClient::logOnce(const QString& message, const QString& key)
{
    // Keyed by the key, not the text: once a key has logged, later messages under it are silent
    // for the life of the client.
    if (m_oncePool.contains(key))
        return;
    m_oncePool.insert(key);
    log(message);
}

void RealtimeTranscriptionClient::openSocket(const QNetworkRequest& request)
{
    // A socket still present is aborted rather than closed gracefully before its replacement
    // opens.
    if (m_socket)
        closeSocket(true);
    // The liveness counts start from zero for the new socket, before anything is queued on it.
    m_liveness.socketOpening();
    // Parented to the queue's context so that a socket still closing goes away with the queue;
    // the handlers hold the client weakly, so such a socket never reaches a released client.
    auto* socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, m_queue->context());
    // A larger event closes the socket (1009) instead of being read into memory.
    socket->setMaxAllowedIncomingMessageSize(maxIncomingMessageBytes);
    // Both limits are set, so neither one large frame nor a message built from many frames can
    // exceed the bound.
    socket->setMaxAllowedIncomingFrameSize(maxIncomingMessageBytes);
    std::weak_ptr<RealtimeTranscriptionClient> weakClient = weak_from_this();
    // Each handler receives the socket it was bound to, so it can compare that socket with
    // m_socket and ignore events from a replaced one; using the socket as context also ends the
    // connection when the socket is deleted.
    const auto bind = [socket, weakClient](void (RealtimeTranscriptionClient::*handler)(QWebSocket*)) {
        return [socket, weakClient, handler] {
            if (auto self = weakClient.lock())
                (self.get()->*handler)(socket);
        };
    };
    QObject::connect(socket, &QWebSocket::connected, socket, bind(&RealtimeTranscriptionClient::onSocketOpened));
    // Message handlers are wired before open(), so no early frame is missed.
    receiveLoop(socket);
    QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), socket,
        bind(&RealtimeTranscriptionClient::onSocketError));
    QObject::connect(socket, &QWebSocket::disconnected, socket, bind(&RealtimeTranscriptionClient::onSocketClosed));
    QObject::connect(socket, &QWebSocket::pong, socket, bind(&RealtimeTranscriptionClient::onSocketPong));
    QObject::connect(socket, &QWebSocket::bytesWritten, socket, bind(&RealtimeTranscriptionClient::onSocketBytesWritten));

    m_socket = socket;
    // A new socket starts a new session: session.update is sent on open and readiness waits for
    // its session.updated.
    m_sessionConfigurationSent = false;
    m_sessionConfigured = false;
    m_sessionReadyAt.reset();
    // During a reconnect the reconnecting state, with its attempt count, stays until the session
    // is ready.
    if (m_state.kind != State::Kind::reconnecting)
        setState(State::connecting());

    std::weak_ptr<RealtimeTranscriptionClient> weak = weak_from_this();
    QPointer<QWebSocket> guarded = socket;
    // The timeout is tied to this one socket: a timer outliving it, or firing after it was
    // replaced, does nothing; otherwise an open that took too long is retried through
    // attemptReconnect().
    m_openTimeout = m_clock.schedule(m_timings.socketOpenTimeout, m_queue->context(), [weak, guarded] {
        auto self = weak.lock();
        if (!self || !guarded || guarded != self->m_socket)
            return;
        self->attemptReconnect(QStringLiteral("The request timed out."));
    });
    // Opening comes last, once every handler and the timeout are in place.
    socket->open(request);
}

QWebSocket* RealtimeTranscriptionClient::currentSocket() const
{
    return m_socket.data();
}

void RealtimeTranscriptionClient::receiveLoop(QWebSocket* socket)
{
    std::weak_ptr<RealtimeTranscriptionClient> weakClient = weak_from_this();
    // Both text and binary frames go to onSocketText() together with the socket that received
    // them.
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [socket, weakClient](const QString& text) {
        if (auto self = weakClient.lock())
            self->onSocketText(socket, text);
    });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket, [socket, weakClient](const QByteArray& data) {
        if (auto self = weakClient.lock())
            self->onSocketText(socket, decodeUtf8(data));
    });
}

void RealtimeTranscriptionClient::closeSocket(bool abnormal)
{
    // m_socket is cleared before the socket is touched, so any signal the abort or close emits
    // reaches handlers as a stale socket and is ignored.
    cancelTimer(m_openTimeout);
    m_liveness.socketClosing();
    // The commit's byte mark counts the old socket's bytes and means nothing on the next one.
    m_commitLeavesAt.reset();
    QWebSocket* socket = m_socket.data();
    m_socket = nullptr;
    if (!socket)
        return;
    // A socket not yet connected has no Close handshake to perform, so it is aborted as well.
    if (abnormal || socket->state() != QAbstractSocket::ConnectedState) {
        // 1006 may never be sent in a Close frame: an abnormal end drops the connection.
        socket->abort();
        socket->deleteLater();
        return;
    }
    // Let the Close frame go out; the socket goes away once it has disconnected, or is aborted
    // when its connection could not drain in time (a peer that reads nothing more).
    QObject::connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
    socket->close(QWebSocketProtocol::CloseCodeNormal);
    QPointer<QWebSocket> closing = socket;
    // The drain bound uses the socket as its context; the QPointer also covers a socket deleted
    // before the bound fires.
    m_clock.schedule(m_timings.gracefulCloseTimeout, socket, [closing] {
        if (!closing)
            return;
        closing->abort();
        closing->deleteLater();
    });
}

// MARK: socket events

void RealtimeTranscriptionClient::onSocketOpened(QWebSocket* socket)
{
    // Events of a replaced socket are ignored here and in every handler below.
    if (socket != m_socket)
        return;
    cancelTimer(m_openTimeout);
    log(QStringLiteral("WebSocket opened"));
    // Pings start only once the socket is open; session.update goes out at once on the same
    // socket.
    m_liveness.schedulePing();
    configureSession();
}

void RealtimeTranscriptionClient::onSocketText(QWebSocket* socket, const QString& text)
{
    // A stale socket's frames are not even counted as signs of life.
    if (socket != m_socket) {
        log(QStringLiteral("ignoring message from stale socket"));
        return;
    }
    // Any frame, even one that cannot be read, shows the socket alive.
    m_liveness.noteServerEvent();
    handle(text);
}

void RealtimeTranscriptionClient::onSocketError(QWebSocket* socket)
{
    // Read before the stale check so the log names the failure of the old socket too.
    const QString description = socket->errorString();
    if (socket != m_socket) {
        log(QStringLiteral("ignoring receive failure from stale socket: ") + description);
        return;
    }
    // On the proxy road a 401 on the handshake rejects the device token itself: reconnecting
    // cannot help. A rejected direct secret is re-minted once instead.
    if (!m_connection.directSession() && !m_sessionConfigurationSent && isHandshakeRefusedWith401(*socket)) {
        log(QStringLiteral("the service rejected the device token (401)"));
        fail(QStringLiteral("The service rejected the sign-in."), 401,
            QStringLiteral("Brinvo is no longer signed in. Sign in again from Preferences → Account."), true);
        return;
    }
    if (socket->error() == QAbstractSocket::SslHandshakeFailedError) {
        // attemptReconnect() consumes this flag into the reconnecting state it reports.
        m_certificateRefused = true; // the reason of the reconnect below
        attemptReconnect(QStringLiteral("the server's certificate was refused (") + description + QLatin1Char(')'));
        return;
    }
    attemptReconnect(description);
}

void RealtimeTranscriptionClient::onSocketClosed(QWebSocket* socket)
{
    // A connection that ended without a Close frame keeps the default code 1000 but reports the
    // socket error that ended it: that is 1006, abnormal closure.
    const bool closeFrameSeen = socket->error() == QAbstractSocket::UnknownSocketError
        || socket->closeCode() != QWebSocketProtocol::CloseCodeNormal;
    const int code = closeFrameSeen ? int(socket->closeCode()) : int(QWebSocketProtocol::CloseCodeAbnormalDisconnection);
    const QString reasonText = socket->closeReason().isEmpty() ? QStringLiteral("code=%1").arg(code) : socket->closeReason();
    // Logged before the stale check, so closes of old sockets appear in the log too.
    log(QStringLiteral("WebSocket closed: ") + reasonText);
    if (socket != m_socket) {
        log(QStringLiteral("ignoring close from stale socket"));
        return;
    }
    // While stopping, the close itself ends the stop.
    if (m_state.kind == State::Kind::stopping) {
        shutdown();
        return;
    }
    if (m_state.isFinal())
        return;
    attemptReconnect(reasonText);
}

void RealtimeTranscriptionClient::onSocketPong(QWebSocket* socket)
{
    if (socket != m_socket)
        return;
    m_liveness.notePong();
}

void RealtimeTranscriptionClient::onSocketBytesWritten(QWebSocket* socket)
{
    if (socket != m_socket)
        return;
    // The commit has left once the count of written bytes reaches the queued total recorded at the
    // commit; only then does the stop's grace period start, since no answer can come before.
    const qint64 written = m_liveness.noteWritten(socket->bytesToWrite());
    if (m_commitLeavesAt && written >= *m_commitLeavesAt) {
        m_commitLeavesAt.reset();
        if (m_state.kind == State::Kind::stopping)
            armStopBound();
    }
    // Each write frees room in the window, so more held audio can be queued.
    if (m_state.kind == State::Kind::ready && m_outbox.hasHeld())
        pumpHeldAudio();
}

// MARK: wire protocol

QJsonObject RealtimeTranscriptionClient::makeSessionUpdateEvent(const QString& model, const std::optional<QString>& language, int sampleRate)
{
    // Streaming models ask for minimal delay and no turn detection, since paceCommits() commits
    // for them; other models use server VAD with the fixed threshold, padding and silence values
    // below. An empty language is left out.
    const bool native = isNativeStreamingModel(model);
    QJsonObject transcription { { QStringLiteral("model"), model } };
    if (language && !language->isEmpty())
        transcription.insert(QStringLiteral("language"), *language);
    if (native)
        transcription.insert(QStringLiteral("delay"), QStringLiteral("minimal"));
    const QJsonValue turnDetection = native ? QJsonValue(QJsonValue::Null)
                                            : QJsonValue(QJsonObject {
                                                { QStringLiteral("type"), QStringLiteral("server_vad") },
                                                { QStringLiteral("threshold"), 0.5 },
                                                { QStringLiteral("prefix_padding_ms"), 300 },
                                                { QStringLiteral("silence_duration_ms"), 500 },
                                            });
    const QJsonObject input {
        { QStringLiteral("format"), QJsonObject { { QStringLiteral("type"), QStringLiteral("audio/pcm") }, { QStringLiteral("rate"), sampleRate } } },
        { QStringLiteral("transcription"), transcription },
        { QStringLiteral("turn_detection"), turnDetection },
    };
    return QJsonObject {
        { kType, QStringLiteral("session.update") },
        { QStringLiteral("session"), QJsonObject {
                                         { kType, QStringLiteral("transcription") },
                                         { QStringLiteral("audio"), QJsonObject { { QStringLiteral("input"), input } } },
                                     } },
    };
}

bool RealtimeTranscriptionClient::isNativeStreamingModel(const QString& model)
{
    // The prefix match ignores case and surrounding whitespace, so " GPT-Realtime-Whisper-x "
    // matches.
    const QString name = model.trimmed().toLower();
    return name.startsWith(QLatin1String("gpt-realtime-whisper")) || name.startsWith(QLatin1String("gpt-live-transcribe"));
}

bool RealtimeTranscriptionClient::isFatalServerError(const QString& code, const QString& message, bool sessionConfigured)
{
    // Any error before the session is configured is fatal; afterwards only errors whose code or
    // message read as a credential problem are, and every other error leads to a reconnect.
    if (!sessionConfigured)
        return true;
    const QString c = code.toLower();
    const QString m = message.toLower();
    return c.contains(QLatin1String("invalid_api_key")) || c.contains(QLatin1String("unauthorized"))
        || c == QLatin1String("401") || m.contains(QLatin1String("api key")) || m.contains(QLatin1String("unauthorized"));
}

void RealtimeTranscriptionClient::configureSession()
{
    // The flag stops a second session.update; it is cleared on a new socket, on session.created,
    // on shutdown and on rotation.
    if (!m_socket || m_sessionConfigurationSent)
        return;
    const QString model = sessionModel();
    log(QStringLiteral("sending session.update (model=%1, rate=%2)").arg(model, QString::number(m_sampleRate)));
    send(makeSessionUpdateEvent(model, m_language, m_sampleRate), m_socket);
    m_sessionConfigurationSent = true;
}

void RealtimeTranscriptionClient::markSessionReady()
{
    // Duplicate session.updated events do nothing.
    if (m_sessionConfigured)
        return;
    if (m_state.kind == State::Kind::stopping || m_state.isFinal()) {
        // A session refreshed after the commit: the stop goes on and ends within its bound.
        m_sessionConfigured = true;
        log(QStringLiteral("session refreshed while stopping — the stop goes on"));
        return;
    }
    m_sessionConfigured = true;
    // The reconnect budget and the single re-mint count only failures since the last ready
    // session.
    m_reconnectAttempts = 0;
    m_didRetryMintAfterAuthError = false;
    // Read back through sessionReadyAt() and by the rotation log.
    m_sessionReadyAt = m_clock.monotonicNow();
    // Timers first, so that whoever sees the new state sees them armed.
    scheduleRotation();
    m_liveness.scheduleAudioResponseWatchdog();
    setState(State::ready());
    log(QStringLiteral("state -> ready"));
    // Commit pacing starts from zero on each ready session.
    m_commitPacing.reset();
    // Held audio goes out now, the resent part first as the outbox orders it.
    flushPendingAudio();
}

void RealtimeTranscriptionClient::send(const QJsonObject& event, QWebSocket* socket)
{
    sendText(QJsonDocument(event).toJson(QJsonDocument::Compact), socket);
}

void RealtimeTranscriptionClient::commitAudioBuffer(QWebSocket* socket)
{
    send(QJsonObject { { kType, QStringLiteral("input_audio_buffer.commit") } }, socket);
}

void RealtimeTranscriptionClient::sendText(const QByteArray& json, QWebSocket* socket)
{
    // A send on a socket that is not connected is only logged; nothing is queued or counted.
    if (!socket || socket->state() != QAbstractSocket::ConnectedState) {
        log(QStringLiteral("send error: the socket is not connected"));
        return;
    }
    // The growth of bytesToWrite across the send is the framed size queued on the socket, which
    // the liveness helper tracks; it is clamped at zero in case the socket wrote part of it during
    // the call, and only the current socket's sends are counted.
    const qint64 waiting = socket->bytesToWrite();
    const qint64 sent = socket->sendTextMessage(QString::fromUtf8(json));
    if (socket == m_socket)
        m_liveness.noteQueued(std::max<qint64>(0, socket->bytesToWrite() - waiting));
    // A failed send is only logged; a lost socket is noticed through its signals and pings.
    if (sent <= 0 && !json.isEmpty())
        log(QStringLiteral("send error: ") + socket->errorString());
}

void RealtimeTranscriptionClient::handle(const QString& text)
{
    // A frame that is not a JSON object, or has no string type, is logged with its first 200
    // characters and dropped.
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    const QJsonObject event = document.object();
    const auto type = document.isObject() ? Json::string(event, kType) : std::nullopt;
    if (!type) {
        log(QStringLiteral("recv: failed to parse JSON (%1)").arg(text.left(200)));
        return;
    }
    if (*type == QLatin1String("session.created") || *type == QLatin1String("transcription_session.created")) {
        log(QStringLiteral("recv ") + *type);
        // A session.created on a configured socket means the service started a new session: it is
        // configured again, and the rotation timer is re-armed when its session.updated arrives.
        if (m_sessionConfigured) {
            log(QStringLiteral("re-configuring after server-side session refresh"));
            m_sessionConfigured = false;
            m_sessionReadyAt.reset();
            cancelTimer(m_rotationTimer);
        }
        m_sessionConfigurationSent = false;
        configureSession();
    } else if (*type == QLatin1String("session.updated") || *type == QLatin1String("transcription_session.updated")) {
        log(QStringLiteral("recv ") + *type);
        markSessionReady();
    } else if (*type == QLatin1String("input_audio_buffer.speech_started")) {
        logVerbose(QStringLiteral("recv speech_started"));
    } else if (*type == QLatin1String("input_audio_buffer.speech_stopped")) {
        logVerbose(QStringLiteral("recv speech_stopped"));
        // Recorded only when the event names its item; the end time is checked by
        // audioEndMilliseconds().
        if (const auto item = Json::string(event, QStringLiteral("item_id")))
            m_outbox.delivery().noteSpeechStopped(*item, audioEndMilliseconds(event));
    } else if (*type == QLatin1String("input_audio_buffer.committed")) {
        logVerbose(QStringLiteral("recv buffer.committed"));
        m_outbox.delivery().noteCommitted(Json::string(event, QStringLiteral("item_id")).value_or(QString()));
    } else if (*type == QLatin1String("conversation.item.created")) {
        logVerbose(QStringLiteral("recv conversation.item.created"));
    } else if (*type == QLatin1String("conversation.item.input_audio_transcription.delta")) {
        // Control and other unsafe characters are removed first; a delta left empty is neither
        // delivered nor counted as a response.
        const QString delta = removingUnsafeCharacters(Json::string(event, QStringLiteral("delta")).value_or(QString()));
        if (delta.isEmpty()) {
            logVerbose(QStringLiteral("recv delta: <empty>"));
            return;
        }
        m_liveness.noteTextResponse(m_clock.monotonicNow());
        logVerbose(QStringLiteral("recv delta: %1 chars").arg(delta.size()));
        m_outbox.delivery().noteDelta(Json::string(event, QStringLiteral("item_id")).value_or(QString()), delta);
    } else if (*type == QLatin1String("conversation.item.input_audio_transcription.completed")) {
        const QString transcript = removingUnsafeCharacters(Json::string(event, QStringLiteral("transcript")).value_or(QString()));
        logVerbose(QStringLiteral("recv completed: %1 chars").arg(transcript.size()));
        // The connection helper sees every completion, blank ones included.
        m_connection.noteCompleted(event, transcript);
        if (!isBlank(transcript))
            m_liveness.noteTextResponse(m_clock.monotonicNow());
        // Answers go on in the order of the audio, once every earlier item has its own.
        m_outbox.delivery().noteItemFinished(Json::string(event, QStringLiteral("item_id")).value_or(QString()), false, transcript);
        // This answer may be the last one a stop or a rotation waits for.
        afterAnswer();
    } else if (*type == QLatin1String("conversation.item.input_audio_transcription.failed")) {
        const QJsonObject error = Json::object(event, QStringLiteral("error")).value_or(QJsonObject());
        log(QStringLiteral("recv transcription.failed: ") + QString::fromUtf8(Json::serialize(error)));
        // Marked failed, with the service's message or a default, so the items after it can go on
        // in order.
        m_outbox.delivery().noteItemFinished(Json::string(event, QStringLiteral("item_id")).value_or(QString()), true,
            Json::string(error, QStringLiteral("message")).value_or(QStringLiteral("Realtime transcription failed.")));
        afterAnswer();
    } else if (*type == QLatin1String("error")) {
        handleServerError(event);
    } else {
        // Unknown types are logged with up to 300 characters and otherwise ignored.
        log(QStringLiteral("recv unhandled type=%1 raw=%2").arg(*type, text.left(300)));
    }
}

std::optional<qint64> RealtimeTranscriptionClient::audioEndMilliseconds(const QJsonObject& event) const
{
    // A missing or null value gives no end time and is not logged.
    const QJsonValue value = event.value(QStringLiteral("audio_end_ms"));
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    // The service cannot have heard more than the socket was sent (a second of slack for rounding).
    const double ms = value.toDouble(-1);
    const qint64 heard = m_outbox.delivery().socketMilliseconds();
    // For example, with 5000 ms of audio sent on this socket, 5800 is accepted, 6500 is rejected,
    // and so is "5000" sent as a string or any negative value.
    if (!value.isDouble() || !std::isfinite(ms) || ms < 0 || ms > double(heard + 1000)) {
        log(QStringLiteral("ignoring audio_end_ms %1 of a socket sent %2 ms of audio")
                .arg(value.toVariant().toString())
                .arg(heard));
        return std::nullopt;
    }
    return qint64(ms);
}

void RealtimeTranscriptionClient::handleServerError(const QJsonObject& event)
{
    const QJsonObject error = Json::object(event, QStringLiteral("error")).value_or(QJsonObject());
    const QString message = Json::string(error, QStringLiteral("message")).value_or(QStringLiteral("Realtime API error"));
    const QString code = Json::string(error, QStringLiteral("code")).value_or(QString());
    const QString eventId = Json::string(error, QStringLiteral("event_id")).value_or(QString());
    log(QStringLiteral("recv error: code=%1 eventID=%2 message=%3").arg(code, eventId, message));
    // A commit that found the buffer empty: the service had taken every utterance before it. Any
    // other error answers no audio.
    if (code == QLatin1String("input_audio_buffer_commit_empty") && m_outbox.delivery().noteCommitFoundEmpty()) {
        log(QStringLiteral("the commit found nothing left to transcribe"));
        afterAnswer();
        return;
    }
    // While stopping, errors are left to the stop's grace bound.
    if (m_state.kind == State::Kind::stopping)
        return;
    if (!isFatalServerError(code, message, m_sessionConfigured)) {
        log(QStringLiteral("treating as recoverable server error; attempting reconnect"));
        attemptReconnect(message);
        return;
    }
    // A direct session gets one re-mint per ready cycle: the token is thrown away and the
    // reconnect mints a new one; the flag is cleared again in markSessionReady().
    if (m_connection.directSession() && !m_didRetryMintAfterAuthError) {
        m_didRetryMintAfterAuthError = true;
        m_connection.rejectDirectToken();
        log(QStringLiteral("direct auth error — discarding token and re-minting once"));
        attemptReconnect(message);
        return;
    }
    // A credential error is reported as 401, any other fatal error as -3.
    const bool credential = code.contains(QLatin1String("invalid_api_key")) || message.toLower().contains(QLatin1String("api key"));
    fail(message, credential ? 401 : -3, message);
}

// MARK: audio

void RealtimeTranscriptionClient::handleChunk(const QByteArray& chunk)
{
    // Audio arriving after a final state is dropped.
    if (m_state.isFinal())
        return;
    const double now = m_clock.monotonicNow();
    if (m_state.kind == State::Kind::ready && m_socket) {
        // The watchdog sees all audio sent on a ready socket, including chunks that wait behind
        // held audio.
        m_liveness.noteOutgoingAudio(chunk, now);
        if (!m_outbox.hasHeld()) {
            // Nothing held, so the chunk joins the current batch and order is kept.
            shipAudio(m_outbox.batch(chunk, now), m_socket);
            return;
        }
        // Behind the held audio still going out.
    }
    // A false return means the pending buffer is full; the drop is logged once per client.
    if (!m_outbox.hold(chunk, now))
        logOnce(QStringLiteral("pending audio buffer full — dropping chunks until socket ready"), QStringLiteral("drop-buffer-full"));
}

void RealtimeTranscriptionClient::shipAudio(bool batchFull, QWebSocket* socket)
{
    // A full batch goes out at once; otherwise one flush timer is armed and later chunks join the
    // batch until it fires.
    if (batchFull) {
        flushShipBatch(socket);
        return;
    }
    if (m_pendingShipFlush)
        return;
    std::weak_ptr<RealtimeTranscriptionClient> weak = weak_from_this();
    m_pendingShipFlush = m_clock.schedule(m_timings.maxShipBatchDelay, m_queue->context(), [weak] {
        auto self = weak.lock();
        if (!self)
            return;
        self->m_pendingShipFlush.reset();
        // The flush fires only on a ready socket; otherwise the batch waits for the next explicit
        // flush.
        if (self->m_state.kind == State::Kind::ready && self->m_socket)
            self->flushShipBatch(self->m_socket);
    });
}

void RealtimeTranscriptionClient::clearPendingShipBatch()
{
    cancelTimer(m_pendingShipFlush);
}

void RealtimeTranscriptionClient::flushShipBatch(QWebSocket* socket)
{
    if (!m_outbox.hasBatch())
        return;
    cancelTimer(m_pendingShipFlush);
    qint64 chunkCount = 0;
    qint64 byteCount = 0;
    const QByteArray payload = m_outbox.takeBatch(&chunkCount, &byteCount);

    // Base64 needs no JSON escaping, so the event is written directly.
    static const QByteArray head = QByteArrayLiteral("{\"type\":\"input_audio_buffer.append\",\"audio\":\"");
    const QByteArray encoded = payload.toBase64();
    QByteArray json;
    // Room for the head, the base64 text and the closing quote and brace.
    json.reserve(head.size() + encoded.size() + 2);
    json.append(head).append(encoded).append("\"}");
    sendText(json, socket);
    // Pacing sees the raw audio bytes, not the encoded event.
    paceCommits(payload, socket);

    m_audioChunksSent += chunkCount;
    m_audioBytesSent += byteCount;
    m_connection.noteAudioSent(byteCount);
    // Logs the first batch, where the batch count equals the total, and then whenever ten or more
    // chunks went out since the last log: with four-chunk batches, at 4 and then at 16.
    if (chunkCount == m_audioChunksSent || m_audioChunksSent - m_lastAudioLogChunkCount >= 10) {
        m_lastAudioLogChunkCount = m_audioChunksSent;
        logVerbose(QStringLiteral("sent audio batch (%1 chunks, %2 bytes; total=%3 bytes)")
                       .arg(chunkCount).arg(byteCount).arg(m_audioBytesSent));
    }
}

void RealtimeTranscriptionClient::paceCommits(const QByteArray& written, QWebSocket* socket)
{
    // Only streaming models in a ready session pace their own commits; while a rotation commit is
    // outstanding no new commit is added.
    if (m_state.kind != State::Kind::ready || m_rotationCommitPending || !isNativeStreamingModel(sessionModel()))
        return;
    if (!m_commitPacing.noteSent(written))
        return;
    const qint64 bytes = m_commitPacing.uncommittedBytes();
    commitAudioBuffer(socket);
    m_outbox.delivery().noteCommitSent();
    m_commitPacing.reset();
    // Seconds are bytes over two times the rate, i.e. two bytes per sample: 48000 bytes at 24000
    // Hz log as 1.0 s.
    logVerbose(QStringLiteral("sent buffer.commit after %1 s of audio").arg(double(bytes) / (2.0 * m_sampleRate), 0, 'f', 1));
}

void RealtimeTranscriptionClient::flushPendingAudio()
{
    // The counts are only logged: resent chunks, then new chunks, whose bytes are the held bytes
    // less those resent.
    if (m_socket && m_outbox.hasHeld()) {
        const qsizetype resendChunks = m_outbox.resendChunks();
        const qint64 resendBytes = m_outbox.resendBytes();
        if (resendChunks > 0)
            log(QStringLiteral("sending again %1 unanswered audio chunks (%2 bytes)").arg(resendChunks).arg(resendBytes));
        if (m_outbox.pendingChunks() > 0)
            log(QStringLiteral("flushing %1 buffered audio chunks (%2 bytes)").arg(m_outbox.pendingChunks()).arg(m_outbox.heldBytes() - resendBytes));
    }
    pumpHeldAudio();
}

void RealtimeTranscriptionClient::pumpHeldAudio()
{
    if (!m_socket)
        return;
    // A socket that has not written what it was given waits: the held audio is not all queued
    // up in memory at once.
    while (m_outbox.hasHeld() && m_socket->bytesToWrite() < heldAudioWindowBytes) {
        bool unreadable = false;
        const Piece piece = m_outbox.takeNextHeld(unreadable);
        if (unreadable)
            logOnce(QStringLiteral("audio the recording file could not give back is not sent again"), QStringLiteral("spool-read"));
        else
            shipAudio(m_outbox.rebatch(piece.chunk), m_socket);
        if (piece.commitAfter) {
            // The last socket answered what came after this stretch: it becomes an item of its own.
            flushShipBatch(m_socket);
            commitAudioBuffer(m_socket);
            m_outbox.delivery().noteResendCommitSent();
            m_commitPacing.reset();
            log(QStringLiteral("sent buffer.commit after a stretch answered out of order"));
        }
    }
    // No partial batch is left waiting for the flush timer.
    flushShipBatch(m_socket);
    if (m_outbox.hasHeld())
        return; // the rest as the socket writes what it has
    // A stop waited for the held audio: now that all of it is queued, the commit follows it; the
    // exchange makes this happen once.
    if (std::exchange(m_commitWhenReady, false)) {
        cancelTimer(m_readyWait);
        log(QStringLiteral("the held audio went out after the stop — committing it"));
        commitAndClose();
    }
}

bool RealtimeTranscriptionClient::holdForNextSocket()
{
    clearPendingShipBatch();
    // If unanswered bytes grew, some audio could not be held for the next socket and is logged
    // once as lost.
    const qint64 unanswered = m_outbox.delivery().summary().unansweredBytes;
    m_outbox.holdForNextSocket();
    if (m_outbox.delivery().summary().unansweredBytes > unanswered)
        logOnce(QStringLiteral("unanswered audio that is neither held nor in the recording file cannot be sent again"),
            QStringLiteral("resend-too-long"));
    // The result goes into the reconnecting state, telling whether text already shown will be
    // answered again.
    return m_outbox.delivery().shownTextGoesAgain();
}

// MARK: lifecycle

void RealtimeTranscriptionClient::stopStep()
{
    // Ready with nothing held: commit and close now. Already waiting: nothing more to do. Any
    // other state, or nothing held: end at once. Otherwise wait for the held audio.
    const bool ready = m_socket && m_state.kind == State::Kind::ready;
    if (ready && !m_outbox.hasHeld()) {
        commitAndClose();
        return;
    }
    if (m_commitWhenReady)
        return;
    const bool notYetReady = m_state.kind == State::Kind::connecting || m_state.kind == State::Kind::reconnecting;
    if (!(ready || notYetReady) || !m_outbox.hasHeld()) {
        shutdown();
        return;
    }
    // The held audio is all that was said: it goes out once the session is ready (or, ready,
    // once the socket has taken it), if that comes soon enough.
    log(QStringLiteral("%1 — holding %2 bytes for up to %3 s")
            .arg(ready ? QStringLiteral("stop while held audio is still going out") : QStringLiteral("stop before the session is ready"))
            .arg(m_outbox.heldBytes())
            .arg(m_timings.readyWaitOnStop));
    m_commitWhenReady = true;
    // The hold keeps the client alive while it waits even if its owner lets go; setState() drops
    // it on a final state.
    m_selfRetain = shared_from_this();
    m_readyWait = after(m_timings.readyWaitOnStop, &RealtimeTranscriptionClient::giveUpPendingStop);
    // A pending backoff is skipped so the waiting audio gets the most of the wait.
    if (m_state.kind == State::Kind::reconnecting && m_reconnectTimer && m_reconnectTimer->isActive()) {
        m_certificateRefused = false;
        cancelTimer(m_reconnectTimer);
        m_connection.connectStep();
    }
}

void RealtimeTranscriptionClient::giveUpPendingStop()
{
    // Runs only if the stop is still waiting; pumpHeldAudio() clears the flag once the audio went
    // out.
    if (!std::exchange(m_commitWhenReady, false))
        return;
    log(QStringLiteral("the held audio could not be sent in time — %1 bytes of audio were not sent").arg(m_outbox.heldBytes()));
    setState(State::failed(QStringLiteral("The realtime service did not answer before the recording ended.")));
    shutdown();
}

void RealtimeTranscriptionClient::afterAnswer()
{
    // A commit's answer may come before the answers to earlier items (with turn detection, the
    // service's own): the socket goes once every item up to the last commit has its answer.
    if (!m_outbox.delivery().answeredThroughLastCommit())
        return;
    // A rotation waits on the same condition and takes precedence: its answers end the rotation,
    // not the session.
    if (m_rotationCommitPending) {
        finishRotation();
        return;
    }
    if (m_state.kind != State::Kind::stopping)
        return;
    log(QStringLiteral("every item up to the commit answered while stopping — closing"));
    shutdown();
}

void RealtimeTranscriptionClient::commitAndClose()
{
    m_selfRetain = shared_from_this();
    setState(State::stopping());
    // A final commit supersedes any rotation still waiting for its answers.
    m_rotationCommitPending = false;
    cancelTimer(m_rotationGrace);
    flushShipBatch(m_socket);
    commitAudioBuffer(m_socket);
    m_outbox.delivery().noteCommitSent();
    m_commitPacing.reset();
    log(QStringLiteral("sent buffer.commit"));
    // Audio queued before the commit goes first: its answer can only come once it has left. A
    // socket that stops writing meanwhile fails its ping.
    const qint64 ahead = m_socket ? m_socket->bytesToWrite() : 0;
    if (ahead > 0) {
        m_commitLeavesAt = m_liveness.queuedBytes();
        log(QStringLiteral("the commit waits behind %1 bytes still going out").arg(ahead));
        return;
    }
    armStopBound();
}

void RealtimeTranscriptionClient::armStopBound()
{
    std::weak_ptr<RealtimeTranscriptionClient> weak = weak_from_this();
    // If answers never arrive, the stop ends after stopGrace while still stopping.
    m_stopCheck = m_clock.schedule(m_timings.stopGrace, m_queue->context(), [weak] {
        if (auto self = weak.lock(); self && self->m_state.kind == State::Kind::stopping)
            self->shutdown();
    });
}

void RealtimeTranscriptionClient::cancelSocketTimers()
{
    cancelTimer(m_rotationTimer);
    m_liveness.cancel();
}

void RealtimeTranscriptionClient::shutdown()
{
    // Every timer goes first, so none fires into a half-closed session; the socket is closed
    // gracefully and the session flags cleared.
    cancelSocketTimers();
    for (Timer* t : { &m_reconnectTimer, &m_stopCheck, &m_readyWait, &m_rotationGrace }) {
        cancelTimer(*t);
    }
    m_commitWhenReady = false;
    m_rotationCommitPending = false;
    clearPendingShipBatch();
    m_outbox.abandon();
    m_connection.clearDirectSession(QStringLiteral("stop"));
    closeSocket(false);
    m_sessionConfigurationSent = false;
    m_sessionConfigured = false;
    m_sessionReadyAt.reset();
    // A failed state stays failed; any other state becomes stopped, which also releases a stop's
    // hold on the client.
    if (m_state.kind != State::Kind::failed)
        setState(State::stopped());
}

void RealtimeTranscriptionClient::attemptReconnect(const QString& reason)
{
    // While the backoff delay runs there is no socket to fail; a failure of the socket that the
    // delayed step opened is the next attempt.
    if (m_state.kind == State::Kind::reconnecting && m_reconnectTimer && m_reconnectTimer->isActive()) {
        m_certificateRefused = false;
        log(QStringLiteral("attemptReconnect ignored — already reconnecting (reason=%1)").arg(reason));
        return;
    }
    if (m_state.isFinal())
        return;
    // Consumed each time, so each attempt reports only its own certificate refusal.
    const bool certificateRefused = std::exchange(m_certificateRefused, false);
    log(QStringLiteral("attemptReconnect: ") + reason);
    cancelSocketTimers();
    closeSocket(true);
    // A lost socket while stopping ends the stop instead of reconnecting.
    if (m_state.kind == State::Kind::stopping) {
        shutdown();
        return;
    }
    m_rotationCommitPending = false;
    cancelTimer(m_rotationGrace);
    const bool resends = holdForNextSocket();
    // A direct connection that failed before ready gets one fresh token; the flag keeps it to one
    // re-mint until a session becomes ready.
    if (m_connection.directSession() && !m_sessionConfigured && !m_didRetryMintAfterAuthError) {
        m_didRetryMintAfterAuthError = true;
        m_connection.rejectDirectToken();
        log(QStringLiteral("direct connect failed pre-ready — will re-mint once"));
    }
    // Attempts count up until a session is ready; going over maxReconnectAttempts fails with code
    // -1.
    const int n = ++m_reconnectAttempts;
    if (n > maxReconnectAttempts) {
        log(QStringLiteral("reconnect budget exhausted (%1/%2) — failing").arg(n).arg(maxReconnectAttempts));
        fail(QStringLiteral("Lost realtime transcription connection: ") + reason, -1, reason);
        return;
    }
    // The delay doubles from one second and is capped: attempts 1, 2, 3, 4 wait 1, 2, 4, 8 s,
    // unless maxBackoffSeconds is smaller.
    const double delay = std::min(m_timings.maxBackoffSeconds, std::pow(2.0, n - 1));
    std::weak_ptr<RealtimeTranscriptionClient> weak = weak_from_this();
    m_reconnectTimer = m_clock.schedule(delay, m_queue->context(), [weak] {
        if (auto self = weak.lock()) {
            // Cleared before connecting, so a failure of the new socket is no longer taken for the
            // backoff still running and starts the next attempt.
            self->m_reconnectTimer.reset();
            self->m_connection.connectStep();
        }
    });
    setState(State::reconnecting(n, resends, certificateRefused));
    log(QStringLiteral("reconnect attempt %1/%2 in %3 s").arg(n).arg(maxReconnectAttempts).arg(delay, 0, 'f', 1));
}

void RealtimeTranscriptionClient::scheduleRotation()
{
    cancelTimer(m_rotationTimer);
    // The age is read on every ready session; under one second, rotation is off.
    const int age = Settings::shared().voiceSessionMaxAgeSeconds();
    if (age < 1)
        return;
    m_rotationTimer = after(age, &RealtimeTranscriptionClient::proactivelyRotate);
    log(QStringLiteral("rotation timer armed for %1 s from now").arg(age));
}

void RealtimeTranscriptionClient::proactivelyRotate()
{
    // A rotation timer that fires outside a ready session does nothing.
    if (m_state.kind != State::Kind::ready || !m_socket)
        return;
    const qint64 seconds = m_sessionReadyAt ? qint64(m_clock.monotonicNow() - *m_sessionReadyAt) : 0;
    log(QStringLiteral("proactive rotation: committing, then closing the socket after %1 s of .ready").arg(seconds));
    // What the old socket took is answered there first; audio goes on to it meanwhile and is
    // sent again on the new socket.
    flushShipBatch(m_socket);
    commitAudioBuffer(m_socket);
    m_outbox.delivery().noteCommitSent();
    m_commitPacing.reset();
    // Set after the commit, so paceCommits() adds no commit behind it while the old socket
    // answers.
    m_rotationCommitPending = true;
    // The grace timer finishes the rotation even if not every answer arrives.
    m_rotationGrace = after(m_timings.stopGrace, &RealtimeTranscriptionClient::finishRotation);
}

void RealtimeTranscriptionClient::finishRotation()
{
    // The exchange lets only one of afterAnswer() and the grace timer finish the rotation; a
    // session no longer ready is left alone.
    if (!std::exchange(m_rotationCommitPending, false) || m_state.kind != State::Kind::ready)
        return;
    cancelTimer(m_rotationGrace);
    cancelSocketTimers();
    const bool resends = holdForNextSocket();
    // The old socket closes gracefully after its audio was held for resending.
    closeSocket(false);
    m_sessionConfigurationSent = false;
    m_sessionConfigured = false;
    m_sessionReadyAt.reset();
    // Attempt 0 marks a planned rotation rather than a failure.
    setState(State::reconnecting(0, resends));
    // Connecting runs as a later queue step, after this one has finished closing the old socket.
    onQueue([](RealtimeTranscriptionClient& c) { c.m_connection.connectStep(); });
}
