#pragma once

#include "Services/Http/ServiceRequest.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QUrl>

#include <functional>
#include <memory>
#include <optional>

class QObject;
class QTcpSocket;
class QThread;

// One request as the fake service received it.
struct FakeRequest {
    QByteArray method;
    QByteArray rawPath; // as sent, percent-encoding kept, without the query
    QByteArray path; // rawPath below the mount prefix
    QByteArray query; // without the "?"
    HeaderList headers;
    QByteArray body;

    std::optional<QByteArray> header(const QByteArray& name) const;
    QJsonObject json() const; // the body as a JSON object (empty when it is not one)
};

// One scripted answer.
struct FakeAnswer {
    enum class Ending {
        complete, // the whole answer is sent; the connection stays usable
        hang, // the connection stays open after what was sent until the client closes it
        drop, // the connection is closed after what was sent
    };

    int status = 200;
    HeaderList headers;
    QByteArray body;
    int delayMs = 0; // before anything is written
    // When not empty the body is sent with chunked transfer encoding, one write per chunk, and
    // body is ignored.
    QList<QByteArray> chunks;
    int chunkIntervalMs = 5;
    Ending ending = Ending::complete;
    bool sendHead = true; // false: nothing is written at all (with hang or drop)
    int dropAfterBytes = 0; // with drop and no chunks: bytes of body written before the close

    static FakeAnswer json(int status, const QJsonObject& body);
    static FakeAnswer raw(int status, const QByteArray& body, const QByteArray& contentType = "text/plain");
    // {"error": {"message": message}}
    static FakeAnswer error(int status, const QString& message);
    // A text/event-stream body written as these pieces (any split, down to single bytes).
    static FakeAnswer events(const QList<QByteArray>& pieces, bool keepOpen = false);
    // One event of a chat completion stream carrying text as the content of its delta.
    static QByteArray chatDelta(const QString& text);
    // Nothing is ever written; the connection stays open until the client gives up.
    static FakeAnswer hang();
    // A Content-Length reply whose connection closes after afterBytes bytes of body.
    static FakeAnswer drop(const QByteArray& body, int afterBytes);
};

// An HTTP/1.1 server on 127.0.0.1 with a free port, standing in for the Brinvo service. It runs
// on its own thread, so tests wait for client results with an event loop (TestWait::until).
//
// Routes are method + path below the mount prefix ("/v1/notes/polish"). Each route answers from
// its queue first, then from its default or handler; anything else gets 404 with an error object.
class FakeBrinvoService {
public:
    using Handler = std::function<FakeAnswer(const FakeRequest&)>;
    // Takes over a connection whose request asks for "Upgrade: websocket". The socket has moved to
    // the context's thread, unread (its request bytes are still in the socket's buffer), and now
    // belongs to the handler; the handler runs on that thread.
    using UpgradeHandler = std::function<void(QTcpSocket* socket, const FakeRequest& request)>;

    explicit FakeBrinvoService(const QString& mountPrefix = {});
    ~FakeBrinvoService();
    FakeBrinvoService(const FakeBrinvoService&) = delete;
    FakeBrinvoService& operator=(const FakeBrinvoService&) = delete;

    quint16 port() const;
    QUrl rootURL() const; // "http://127.0.0.1:<port>" + the mount prefix
    QUrl url(const QString& path) const; // rootURL with path appended

    void enqueue(const QByteArray& method, const QByteArray& path, const FakeAnswer& answer);
    void setDefault(const QByteArray& method, const QByteArray& path, const FakeAnswer& answer);
    // The handler runs on the service's thread for every request of the route whose queue is empty.
    void setHandler(const QByteArray& method, const QByteArray& path, Handler handler);
    void setUpgradeHandler(QObject* context, UpgradeHandler handler);

    QList<FakeRequest> requests() const;
    QList<FakeRequest> requests(const QByteArray& method, const QByteArray& path) const;
    int requestCount(const QByteArray& method, const QByteArray& path) const;
    void clearRequests();
    bool waitForRequests(int total, int timeoutMs = 5000) const;

    // Connections left hanging (Ending::hang) that the client has since closed.
    int closedHangs() const;
    bool waitForClosedHangs(int count, int timeoutMs = 5000) const;

    QThread* thread() const;

private:
    struct State;
    class Worker;
    std::shared_ptr<State> m_state;
    QThread* m_thread = nullptr;
    Worker* m_worker = nullptr;
    quint16 m_port = 0;
};
