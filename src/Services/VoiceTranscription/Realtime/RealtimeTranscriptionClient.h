#pragma once

#include "Foundation/Clock.h"
#include "Services/VoiceTranscription/Realtime/RealtimeAudioOutbox.h"
#include "Services/VoiceTranscription/Realtime/RealtimeClientCallbacks.h"
#include "Services/VoiceTranscription/Realtime/RealtimeCommitPacing.h"
#include "Services/VoiceTranscription/Realtime/RealtimeConnection.h"
#include "Services/VoiceTranscription/Realtime/RealtimeSocketLiveness.h"
#include "Services/VoiceTranscription/Realtime/RealtimeAudioStreamingClient.h"

#include <QJsonObject>
#include <QLoggingCategory>
#include <QNetworkRequest>
#include <QPointer>
#include <QSet>

#include <memory>
#include <optional>
#include <vector>

class QWebSocket;
class SerialQueue;

// Every delay of a realtime client; tests shorten them or drive them with a manual clock.
struct RealtimeTranscriptionTimings {
    double maxShipBatchDelay = 0.12; // longest wait of a batch's first chunk
    double stopGrace = 4.0;          // stopping ends at the latest this long after the commit has left
    double readyWaitOnStop = 8.0;    // a stop before readiness waits this long to send the held audio
    double pingInterval = 25;
    double pingTimeout = 20;         // a ping followed by nothing at all from the socket for this long of its leaving is a failed ping
    double maxBackoffSeconds = 30;
    double socketOpenTimeout = 60;   // a socket whose handshake has not completed by then has failed
    double gracefulCloseTimeout = 5; // a socket closed normally is aborted when the server has not answered by then
    double watchdogInterval = 1;
    double silentSocketProbeTimeout = 20; // a probing ping followed by nothing at all by then: the socket is lost
    double tokenReuseMargin = 30;    // a cached direct secret must outlive now by more than this
    // A model without turn detection is committed at a pause once this much audio went out
    // uncommitted, and at the latest once answerBy did (seconds of audio).
    double answerAfter = 15;
    double answerBy = 30;
    double answerPause = 0.3;
};


// Streams one audio source to the realtime transcription service over a WebSocket, through the
// service's proxy or straight to a minted direct session, and reports the text that comes back.
// All work runs on the client's own serial queue "com.veskel.realtime-transcription". onPartial,
// onCompleted and error -2 arrive on the main thread; onStateChange and errors 401, -1 and -3 are
// called on the client's queue.
class RealtimeTranscriptionClient final : public RealtimeAudioStreamingClient,
                                          public std::enable_shared_from_this<RealtimeTranscriptionClient>,
                                          private RealtimeConnection::Host,
                                          private RealtimeSocketLiveness::Host {
public:
    using Timings = RealtimeTranscriptionTimings;

    static constexpr int maxReconnectAttempts = 12;
    static constexpr int maxShipBatch = 3;
    static constexpr qsizetype maxPendingAudioBytes = 4'320'000; // 90 s of 24 kHz mono 16-bit
    // Held audio goes to a socket while it has less than this waiting to be written.
    static constexpr qint64 heldAudioWindowBytes = 1 << 20;
    // The largest event taken from the socket: far above any transcript, and above a word of a megabyte.
    static constexpr quint64 maxIncomingMessageBytes = quint64(8) << 20;

    static std::shared_ptr<RealtimeTranscriptionClient> create(Source source, const QString& model,
        const std::optional<QString>& language, int sampleRate, const std::optional<QString>& groupId,
        std::shared_ptr<DirectRealtimeSessionAPI> sessionAPI, Clock& clock = Clock::shared(), Timings timings = {});
    ~RealtimeTranscriptionClient() override;

    Source source() const override { return m_source; }
    void setOnPartial(std::function<void(const QString&)> callback) override { m_callbacks.setOnPartial(std::move(callback)); }
    void setOnCompleted(std::function<void(const QString&)> callback) override { m_callbacks.setOnCompleted(std::move(callback)); }
    void setOnStateChange(std::function<void(const State&)> callback) override { m_callbacks.setOnStateChange(std::move(callback)); }
    void setOnError(std::function<void(const Error&)> callback) override { m_callbacks.setOnError(std::move(callback)); }

    void start() override;
    void sendAudio(const QByteArray& chunk) override;
    void readBackFrom(std::shared_ptr<const SpoolAudioReader> spool, qint64 at) override;
    void sendHeldAudio(const Piece& piece) override;
    void stop() override;
    void cancel() override;
    std::vector<Piece> takeHeldAudio() override;
    QStringList takeHeldText() override;
    RealtimeAudioDelivery::Summary delivery() const override;

    // The current state as last set on the queue (readable from any thread).
    State state() const { return m_callbacks.state(); }

    static QJsonObject makeSessionUpdateEvent(const QString& model, const std::optional<QString>& language, int sampleRate);
    static bool isNativeStreamingModel(const QString& model);
    static bool isFatalServerError(const QString& code, const QString& message, bool sessionConfigured);

private:
    RealtimeTranscriptionClient(Source source, const QString& model, const std::optional<QString>& language,
        int sampleRate, const std::optional<QString>& groupId, std::shared_ptr<DirectRealtimeSessionAPI> sessionAPI,
        Clock& clock, Timings timings);

    template <typename F> void onQueue(F&& step);
    // A timer on the queue that calls a step while the client exists.
    Timer after(double seconds, void (RealtimeTranscriptionClient::*step)());

    // What the connection and the liveness waits use of the client.
    const State& connectionState() const override { return m_state; }
    void setState(const State& state) override;
    void fail(const QString& stateMessage, int code, const QString& description, bool deviceTokenRejected = false) override;
    std::weak_ptr<void> lifetime() override { return weak_from_this(); }
    QWebSocket* currentSocket() const override;
    std::optional<double> sessionReadyAt() const override { return m_sessionReadyAt; }

    void emitOnMain(RealtimeAudioDelivery::Answer answer, const QString& text);

    // Socket
    void openSocket(const QNetworkRequest& request) override;
    // Every frame the socket receives goes to onSocketText, for as long as the socket lives.
    void receiveLoop(QWebSocket* socket);
    void closeSocket(bool abnormal);

    // Socket events
    void onSocketOpened(QWebSocket* socket);
    void onSocketText(QWebSocket* socket, const QString& text);
    void onSocketError(QWebSocket* socket);
    void onSocketClosed(QWebSocket* socket);
    void onSocketPong(QWebSocket* socket);
    void onSocketBytesWritten(QWebSocket* socket);

    // Wire protocol
    void configureSession();
    // The model of the session in use: the direct session's when there is one.
    QString sessionModel() const
    {
        const auto& direct = m_connection.directSession();
        return direct ? direct->model : m_model;
    }
    void markSessionReady();
    void send(const QJsonObject& event, QWebSocket* socket);
    void commitAudioBuffer(QWebSocket* socket);
    void sendText(const QByteArray& json, QWebSocket* socket);
    void handle(const QString& text);
    void handleServerError(const QJsonObject& event);
    // The end of a speech_stopped item in milliseconds of the socket's audio; nothing (logged)
    // when the field holds no possible value.
    std::optional<qint64> audioEndMilliseconds(const QJsonObject& event) const;

    // Audio
    void handleChunk(const QByteArray& chunk);
    // A chunk went to the batch: sent at once when the batch is full, else within the batch delay.
    void shipAudio(bool batchFull, QWebSocket* socket);
    // The batch's delayed send is cancelled; the outbox keeps or drops its chunks.
    void clearPendingShipBatch();
    void flushShipBatch(QWebSocket* socket);
    void flushPendingAudio();
    // Under a model that answers only at a commit: the audio just written is committed when the
    // pacing asks for it.
    void paceCommits(const QByteArray& written, QWebSocket* socket);
    // Sends the held audio in order as the socket takes it; a stop waiting for it is committed
    // once all of it went out.
    void pumpHeldAudio();
    // The socket is going: the unsent batch goes back to the held audio, and the audio the socket
    // took without answering is sent again on the next one. True when the text shown for it waits
    // for the answer to it there.
    bool holdForNextSocket();

    // Lifecycle and recovery
    void stopStep();
    void commitAndClose();
    // The stop's bound runs once the commit has left (the socket wrote what was queued before it).
    void armStopBound();
    void giveUpPendingStop();
    // An item was answered: a rotation or a stop whose commit has all its answers goes on.
    void afterAnswer();
    void shutdown();
    void cancelSocketTimers();
    void attemptReconnect(const QString& reason) override;
    void proactivelyRotate();
    void finishRotation();
    void scheduleRotation();

    // The one logger of every realtime client.
    static const QLoggingCategory& logger();
    void log(const QString& message) const override;
    void logVerbose(const QString& message) const override;
    void logOnce(const QString& message, const QString& key) override;

    const Source m_source;
    const QString m_model;
    const std::optional<QString> m_language;
    const int m_sampleRate;
    Clock& m_clock;
    const Timings m_timings;
    std::unique_ptr<SerialQueue> m_queue;
    RealtimeConnection m_connection;

    RealtimeClientCallbacks m_callbacks;

    // Everything below is touched only on the queue.
    State m_state;
    std::shared_ptr<RealtimeTranscriptionClient> m_selfRetain; // held while stopping
    QPointer<QWebSocket> m_socket;
    Timer m_openTimeout;
    Timer m_rotationTimer;
    Timer m_reconnectTimer;
    Timer m_stopCheck;
    Timer m_readyWait;
    Timer m_pendingShipFlush;
    Timer m_rotationGrace;
    RealtimeSocketLiveness m_liveness;
    RealtimeAudioOutbox m_outbox;
    RealtimeCommitPacing m_commitPacing;
    // The stop's commit: the written count at which it has left.
    std::optional<qint64> m_commitLeavesAt;
    // A rotation's commit waits for its answer on the old socket before the socket goes.
    bool m_rotationCommitPending = false;
    int m_reconnectAttempts = 0;
    bool m_certificateRefused = false; // the reconnect under way follows a refused certificate
    bool m_sessionConfigurationSent = false;
    bool m_sessionConfigured = false;
    std::optional<double> m_sessionReadyAt;
    qint64 m_audioChunksSent = 0;
    qint64 m_audioBytesSent = 0;
    qint64 m_lastAudioLogChunkCount = 0;
    // A stop that came before readiness, or while held audio was still going out: the held audio
    // is sent and committed once ready.
    bool m_commitWhenReady = false;
    // Set while the client hands its audio over: the answered text it held back for the order.
    std::optional<QStringList> m_handedOverText;
    bool m_didRetryMintAfterAuthError = false;
    QSet<QString> m_oncePool;
};
