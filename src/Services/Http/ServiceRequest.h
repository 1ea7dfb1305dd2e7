#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

// The head of a reply: the HTTP status and the headers as received.
struct ServiceResponseHead {
    int statusCode = 0;
    HeaderList headers;

    // The first header of that name (compared without case), or nothing.
    std::optional<QByteArray> header(const QByteArray& name) const;
    bool isSuccess() const { return statusCode >= 200 && statusCode <= 299; }
};

// A complete reply. body is empty when the request streamed its body through onChunk.
struct ServiceResponse : ServiceResponseHead {
    QByteArray body;
};

// One request to the service. The body is either bytes or a device opened on the session's
// thread (a file streamed from disk); a request with onChunk receives the body as it arrives.
struct ServiceRequest {
    QByteArray method = "GET";
    QUrl url;
    HeaderList headers;
    QByteArray body;
    // Called on the session's thread when the request is sent; the device must be open for
    // reading. The session owns it until the request finishes.
    std::function<std::unique_ptr<QIODevice>()> bodyDevice;

    // The device token; when set the request carries "Authorization: Bearer <token>", may go only
    // to https or to http on a loopback host, and follows no redirect to another origin.
    std::optional<QString> bearerToken;

    // Longest silence allowed while waiting for data, in seconds.
    double timeoutSeconds = 60;

    // The most body bytes taken from a reply, streamed or not; a longer reply is cut off and fails
    // with replyTooLarge. Far above any real answer of a route.
    static constexpr qint64 defaultMaxReplyBytes = 8 << 20;
    qint64 maxReplyBytes = defaultMaxReplyBytes;

    // Credential generation the request was built with; stamped with the current one at send time
    // when left empty. A credential change cancels requests of older generations.
    std::optional<quint64> credentialGeneration;
    // Not cancelled by a credential change (the sign-out request).
    bool survivesCredentialChange = false;

    // Deliver callbacks on the main thread instead of the session's thread.
    bool deliverOnMainThread = false;

    // Streaming: onHead once, when the status and headers are known, then onChunk for every piece
    // of the body in order. Both run where the completion runs, before it.
    std::function<void(const ServiceResponseHead&)> onHead;
    std::function<void(const QByteArray&)> onChunk;

    void setHeader(const QByteArray& name, const QByteArray& value);
    void setJsonBody(const QByteArray& json);
    // Streams the file at path as the body.
    void setBodyFile(const QString& path);
};

// Why a request produced no HTTP reply.
struct ServiceError {
    enum class Kind {
        cancelled, // cancelled by the caller or by a credential change
        timedOut, // the time-out passed without data
        insecureDestination, // the token would go to a non-https, non-loopback address
        invalidRequest, // no URL, or the body device could not be opened
        transport, // connection refused, dropped, DNS failure, TLS failure ...
        replyTooLarge, // the reply's body went past the request's maxReplyBytes
    };
    Kind kind = Kind::transport;
    QString message;
    int networkError = 0; // QNetworkReply::NetworkError when the network layer reported one
    // A transport failure because the server's certificate was not trusted; message then holds
    // the reasons the certificate was refused.
    bool certificateRefused = false;

    bool isCancelled() const { return kind == Kind::cancelled; }
};
