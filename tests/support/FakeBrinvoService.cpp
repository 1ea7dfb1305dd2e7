/*
 * Runs a scripted HTTP/1.1 server on a loopback port inside its own thread. The service object
 * owns a Worker moved to that thread and a State shared with it, guarded by one mutex. Test-thread
 * calls fill the routes and read the request log. The Worker parses each request off its socket's
 * buffer, logs it, gets a FakeAnswer from State::answerFor and writes it, possibly delayed or
 * chunked. One connection answers its requests strictly one after another, and a first request
 * that asks for a websocket upgrade can instead be handed, unread, to the upgrade handler's
 * thread.
 */
#include "FakeBrinvoService.h"

#include "TestWait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <deque>
#include <map>
#include <mutex>

std::optional<QByteArray> FakeRequest::header(const QByteArray& name) const
{
    // Linear, case-insensitive scan where the first match wins, so a repeated header only ever
    // yields its first value.
    for (const auto& [key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return std::nullopt;
}

QJsonObject FakeRequest::json() const
{
    // A body that is not a JSON object, such as an array or invalid text, gives an empty object.
    return QJsonDocument::fromJson(body).object();
}

FakeAnswer FakeAnswer::json(int status, const QJsonObject& body)
{
    return raw(status, QJsonDocument(body).toJson(QJsonDocument::Compact), "application/json");
}

FakeAnswer FakeAnswer::raw(int status, const QByteArray& body, const QByteArray& contentType)
{
    FakeAnswer a;
    a.status = status;
    a.body = body;
    // Only Content-Type is preset here; write() adds the Content-Length or Transfer-Encoding
    // framing header itself.
    a.headers.append(qMakePair(QByteArray("Content-Type"), contentType));
    return a;
}

FakeAnswer FakeAnswer::error(int status, const QString& message)
{
    // For example error(404, "x") sends the compact body {"error":{"message":"x"}} with status
    // 404.
    return json(status, QJsonObject { { "error", QJsonObject { { "message", message } } } });
}

FakeAnswer FakeAnswer::events(const QList<QByteArray>& pieces, bool keepOpen)
{
    FakeAnswer a;
    a.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("text/event-stream")));
    a.chunks = pieces;
    // Status stays 200 and body stays empty; write() sends the pieces as chunks because the chunk
    // list is not empty.
    a.ending = keepOpen ? Ending::hang : Ending::complete;
    return a;
}

QByteArray FakeAnswer::chatDelta(const QString& text)
{
    const QJsonObject delta { { "content", text } };
    const QJsonObject event { { "choices", QJsonArray { QJsonObject { { "delta", delta } } } } };
    // The blank line ends the event, so each delta is one complete server-sent event:
    // chatDelta("hi") gives data: {"choices":[{"delta":{"content":"hi"}}]} followed by two
    // newlines.
    return "data: " + QJsonDocument(event).toJson(QJsonDocument::Compact) + "\n\n";
}

FakeAnswer FakeAnswer::hang()
{
    FakeAnswer a;
    // With no head, write() goes straight to end(), which only marks the connection as hanging.
    a.sendHead = false;
    a.ending = Ending::hang;
    return a;
}

FakeAnswer FakeAnswer::drop(const QByteArray& body, int afterBytes)
{
    // write() still declares the full body length in Content-Length, so the client sees a body cut
    // short when the socket closes.
    FakeAnswer a = raw(200, body, "application/octet-stream");
    a.ending = Ending::drop;
    a.dropAfterBytes = afterBytes;
    return a;
}

// Shared by the test thread and the worker thread. Every field except prefix is touched only under
// mutex; prefix is set in the constructor before the worker exists and is only read afterwards.
struct FakeBrinvoService::State {
    struct Route {
        // Order of use: each queued answer once, in order, then the fallback for every later
        // request, then the handler.
        std::deque<FakeAnswer> queue;
        std::optional<FakeAnswer> fallback;
        Handler handler;
    };
    mutable std::mutex mutex;
    QByteArray prefix;
    std::map<QByteArray, Route> routes;
    QList<FakeRequest> requests;
    int closedHangs = 0;
    // Held as QPointer so a destroyed context is noticed, either refusing the hand-over or
    // deleting the socket.
    QPointer<QObject> upgradeContext;
    UpgradeHandler upgradeHandler;

    // The path is the one below the mount prefix, giving keys such as "POST /v1/notes/polish".
    static QByteArray key(const QByteArray& method, const QByteArray& path) { return method + ' ' + path; }

    FakeAnswer answerFor(const FakeRequest& request)
    {
        // The handler is copied out and called after the lock is released, so a handler that calls
        // back into locking service methods such as requests() cannot deadlock the non-recursive
        // mutex.
        Handler handler;
        {
            std::lock_guard lock(mutex);
            auto it = routes.find(key(request.method, request.path));
            if (it != routes.end()) {
                Route& route = it->second;
                if (!route.queue.empty()) {
                    FakeAnswer a = route.queue.front();
                    route.queue.pop_front();
                    return a;
                }
                // The fallback is returned by copy and never consumed, so it answers every request
                // once the queue is empty.
                if (route.fallback)
                    return *route.fallback;
                handler = route.handler;
            }
        }
        if (handler)
            return handler(request);
        // Reached for an unknown route and for a route whose queue is drained with no default or
        // handler; the message uses rawPath, the path as sent including the prefix.
        return FakeAnswer::error(404, QStringLiteral("no route for %1 %2")
                                          .arg(QString::fromLatin1(request.method), QString::fromLatin1(request.rawPath)));
    }
};

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    // Any status not listed above still gets a well-formed status line, with the generic phrase
    // "Status".
    default: return "Status";
    }
}

// Parses one request head ("GET /p?q HTTP/1.1\r\nName: value\r\n..."), without the blank line.
bool parseHead(const QByteArray& head, FakeRequest& out)
{
    // Splitting on '\n' leaves a '\r' at each line end, which the trimmed() calls remove.
    const QList<QByteArray> lines = head.split('\n');
    if (lines.isEmpty())
        return false;
    const QList<QByteArray> parts = lines.first().trimmed().split(' ');
    // The request line needs method, target and version; "GET /" alone fails the parse, and extra
    // parts are ignored.
    if (parts.size() < 3)
        return false;
    out.method = parts[0];
    const QByteArray target = parts[1];
    // Only the first '?' splits: "/a?b?c" gives rawPath "/a" and query "b?c".
    const qsizetype q = target.indexOf('?');
    out.rawPath = q < 0 ? target : target.left(q);
    out.query = q < 0 ? QByteArray() : target.mid(q + 1);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines[i].trimmed();
        const qsizetype colon = line.indexOf(':');
        // Lines without a colon, or starting with one, are skipped rather than failing the whole
        // head.
        if (colon <= 0)
            continue;
        out.headers.append({ line.left(colon).trimmed(), line.mid(colon + 1).trimmed() });
    }
    return true;
}

bool isUpgrade(const FakeRequest& r)
{
    const auto upgrade = r.header("Upgrade");
    // Lower-cased substring test, so "WebSocket" and lists containing "websocket" both count.
    return upgrade && upgrade->toLower().contains("websocket");
}

} // namespace

// Lives on the service thread; every slot and timer lambda below runs there.
class FakeBrinvoService::Worker final : public QObject {
public:
    explicit Worker(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }

    // Port 0 lets the system choose a free port. Called through a blocking invoke from the
    // constructor, so the server is created on the worker thread; failure ends the test process
    // via qFatal.
    quint16 listen()
    {
        m_server = new QTcpServer(this);
        if (!m_server->listen(QHostAddress::LocalHost, 0))
            qFatal("FakeBrinvoService: cannot listen on 127.0.0.1");
        connect(m_server, &QTcpServer::newConnection, this, [this] {
            // Drains every pending connection in one signal.
            while (QTcpSocket* socket = m_server->nextPendingConnection())
                adopt(socket);
        });
        return m_server->serverPort();
    }

private:
    // Per-connection state shared by the socket's lambdas through shared_ptr, so it lives as long
    // as those connections do.
    struct Connection {
        QByteArray buffer;
        bool busy = false; // an answer is being written
        // Set once an answer ends with hang; a later client disconnect then counts toward
        // closedHangs.
        bool hanging = false;
        bool fresh = true; // nothing read yet
    };

    void adopt(QTcpSocket* socket)
    {
        auto conn = std::make_shared<Connection>();
        // The socket is the receiver context, so these lambdas stop firing once it is deleted.
        connect(socket, &QTcpSocket::readyRead, socket, [this, socket, conn] { onReadyRead(socket, conn); });
        connect(socket, &QTcpSocket::disconnected, socket, [this, socket, conn] {
            if (conn->hanging) {
                std::lock_guard lock(m_state->mutex);
                ++m_state->closedHangs;
            }
            socket->deleteLater();
        });
    }

    void onReadyRead(QTcpSocket* socket, const std::shared_ptr<Connection>& conn)
    {
        // Only the first head of a connection is peeked, so a later request on a kept-alive
        // connection cannot be upgraded.
        if (conn->fresh) {
            // Look at the first head without consuming it, so an upgrade can be handed over intact.
            const QByteArray peeked = socket->peek(socket->bytesAvailable());
            const qsizetype end = peeked.indexOf("\r\n\r\n");
            // Head still incomplete: nothing is consumed and fresh stays true, so the next
            // readyRead peeks again.
            if (end < 0)
                return;
            FakeRequest request;
            // A non-upgrade request or a refused hand-over falls through to normal processing, and
            // clearing fresh stops further peeking.
            if (parseHead(peeked.left(end), request) && isUpgrade(request) && handOver(socket, request))
                return;
            conn->fresh = false;
        }
        conn->buffer += socket->readAll();
        process(socket, conn);
    }

    // Returns false when no handler is set or the context is gone, leaving the socket to ordinary
    // routing. The request is logged like any other before the socket leaves.
    bool handOver(QTcpSocket* socket, FakeRequest request)
    {
        QPointer<QObject> context;
        UpgradeHandler handler;
        {
            std::lock_guard lock(m_state->mutex);
            context = m_state->upgradeContext;
            handler = m_state->upgradeHandler;
        }
        if (!context || !handler)
            return false;
        request.path = relativePath(request.rawPath);
        {
            std::lock_guard lock(m_state->mutex);
            m_state->requests.append(request);
        }
        // Drops both the worker's and the socket-context lambdas, so this file neither reads the
        // socket nor deletes it on disconnect from now on.
        disconnect(socket, nullptr, this, nullptr);
        disconnect(socket, nullptr, socket, nullptr);
        // The socket moves once its readyRead has returned: the socket still touches its read
        // notifier after the signal, which must happen on the thread that owns it.
        QMetaObject::invokeMethod(this, [socket = QPointer<QTcpSocket>(socket), context, handler, request] {
            // The socket may have been destroyed between the queued call and now.
            if (!socket)
                return;
            if (!context) {
                // With the context gone, the socket is deleted on this thread.
                socket->deleteLater();
                return;
            }
            // moveToThread needs a parentless object, and the server was the socket's parent.
            socket->setParent(nullptr);
            socket->moveToThread(context->thread());
            // Second hop: the handler runs on the context's thread once the socket lives there,
            // and the socket is checked again because it may be gone by then.
            QMetaObject::invokeMethod(context, [socket, handler, request] {
                if (socket)
                    handler(socket, request);
            });
        }, Qt::QueuedConnection);
        return true;
    }

    // With prefix "/api": "/api" gives "/", "/api/v1/x" gives "/v1/x", and both "/apix" and
    // "/other" give an empty path, since the added '/' stops partial-segment matches. An empty
    // prefix returns the path unchanged.
    QByteArray relativePath(const QByteArray& rawPath) const
    {
        const QByteArray& prefix = m_state->prefix;
        if (prefix.isEmpty())
            return rawPath;
        if (rawPath == prefix)
            return "/";
        if (rawPath.startsWith(prefix + '/'))
            return rawPath.mid(prefix.size());
        return QByteArray(); // outside the mount: matches no route
    }

    // Takes complete requests off the buffer, one at a time.
    void process(QTcpSocket* socket, const std::shared_ptr<Connection>& conn)
    {
        // busy halts parsing while an answer is pending, so pipelined requests wait in the buffer
        // and are answered in order; end() clears it and resumes this loop.
        while (!conn->busy) {
            const qsizetype end = conn->buffer.indexOf("\r\n\r\n");
            if (end < 0)
                return;
            FakeRequest request;
            // A malformed head aborts the connection at once.
            if (!parseHead(conn->buffer.left(end), request)) {
                socket->abort();
                return;
            }
            // Adds 4 to skip the blank line that closes the head.
            qsizetype consumed = end + 4;
            const auto length = request.header("Content-Length");
            const auto encoding = request.header("Transfer-Encoding");
            // Chunked framing is checked first, so it wins over any Content-Length.
            if (encoding && encoding->toLower().contains("chunked")) {
                qsizetype pos = consumed;
                QByteArray body;
                // Each chunk is a hex size line, its data, then CRLF. Any incomplete part returns
                // without consuming anything, so the whole request is parsed again on the next
                // readyRead.
                for (;;) {
                    const qsizetype lineEnd = conn->buffer.indexOf("\r\n", pos);
                    if (lineEnd < 0)
                        return;
                    bool ok = false;
                    // Chunk extensions after ';' are dropped: "1a;x=1" gives 0x1a, that is 26
                    // bytes.
                    const qsizetype size = conn->buffer.mid(pos, lineEnd - pos).split(';').first().trimmed().toLongLong(&ok, 16);
                    if (!ok) {
                        socket->abort();
                        return;
                    }
                    // Waits for the data plus its trailing CRLF; for size 0 this requires the
                    // final empty line, lineEnd + 4 bytes.
                    if (conn->buffer.size() < lineEnd + 2 + size + 2)
                        return;
                    if (size == 0) {
                        // Skips the CRLF after "0" and the empty line that ends the body.
                        pos = lineEnd + 4;
                        break;
                    }
                    body += conn->buffer.mid(lineEnd + 2, size);
                    pos = lineEnd + 2 + size + 2;
                }
                request.body = body;
                consumed = pos;
            } else if (length) {
                const qsizetype size = length->toLongLong();
                if (conn->buffer.size() < consumed + size)
                    return;
                request.body = conn->buffer.mid(consumed, size);
                consumed += size;
            }
            // The request leaves the buffer only once its body is complete.
            conn->buffer.remove(0, consumed);
            // The relative path is set before logging, so requests(method, path) matches on it.
            request.path = relativePath(request.rawPath);
            {
                std::lock_guard lock(m_state->mutex);
                m_state->requests.append(request);
            }
            conn->busy = true;
            // May run the test's handler on this thread.
            const FakeAnswer answer = m_state->answerFor(request);
            QPointer<QTcpSocket> guard = socket;
            auto respond = [this, guard, conn, answer] {
                if (guard)
                    write(guard, conn, answer);
            };
            if (answer.delayMs > 0)
                QTimer::singleShot(answer.delayMs, socket, respond);
            else
                respond();
        }
    }

    void write(QTcpSocket* socket, const std::shared_ptr<Connection>& conn, const FakeAnswer& answer)
    {
        if (!answer.sendHead) {
            end(socket, conn, answer);
            return;
        }
        // A non-empty chunk list selects chunked framing, and body is then ignored.
        const bool chunked = !answer.chunks.isEmpty();
        QByteArray head = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
        for (const auto& [name, value] : answer.headers)
            head += name + ": " + value + "\r\n";
        if (chunked)
            head += "Transfer-Encoding: chunked\r\n";
        else
            head += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
        head += "\r\n";
        socket->write(head);
        if (!chunked) {
            // drop("abcdef", 2) sends Content-Length: 6, then "ab", then closes; left() beyond the
            // body's size sends the whole body.
            socket->write(answer.ending == FakeAnswer::Ending::drop ? answer.body.left(answer.dropAfterBytes) : answer.body);
            socket->flush();
            end(socket, conn, answer);
            return;
        }
        socket->flush();
        writeChunk(socket, conn, answer, 0);
    }

    // A piece such as "hello" goes out as "5\r\nhello\r\n", then the next piece follows
    // chunkIntervalMs later. After the last piece, only complete writes the terminator; hang
    // leaves the body open, and drop closes without it.
    void writeChunk(QTcpSocket* socket, const std::shared_ptr<Connection>& conn, const FakeAnswer& answer, int index)
    {
        if (index >= answer.chunks.size()) {
            if (answer.ending == FakeAnswer::Ending::complete)
                socket->write("0\r\n\r\n");
            socket->flush();
            end(socket, conn, answer);
            return;
        }
        const QByteArray& piece = answer.chunks[index];
        // Empty pieces write nothing, since a zero-size chunk would end the body early, but the
        // interval still passes.
        if (!piece.isEmpty()) {
            socket->write(QByteArray::number(piece.size(), 16) + "\r\n" + piece + "\r\n");
            socket->flush();
        }
        QPointer<QTcpSocket> guard = socket;
        QTimer::singleShot(answer.chunkIntervalMs, socket, [this, guard, conn, answer, index] {
            if (guard)
                writeChunk(guard, conn, answer, index + 1);
        });
    }

    // Only complete makes the connection usable again; after hang or drop busy stays true, so
    // further requests on that connection are never answered.
    void end(QTcpSocket* socket, const std::shared_ptr<Connection>& conn, const FakeAnswer& answer)
    {
        switch (answer.ending) {
        case FakeAnswer::Ending::complete:
            conn->busy = false;
            process(socket, conn);
            break;
        case FakeAnswer::Ending::hang:
            conn->hanging = true;
            break;
        case FakeAnswer::Ending::drop:
            // disconnectFromHost closes after pending writes are sent, unlike abort().
            socket->disconnectFromHost();
            break;
        }
    }

    std::shared_ptr<State> m_state;
    QTcpServer* m_server = nullptr;
};

FakeBrinvoService::FakeBrinvoService(const QString& mountPrefix)
    : m_state(std::make_shared<State>())
{
    // The prefix is normalised to a leading slash with no trailing one: "api/" gives "/api", "/"
    // gives an empty prefix.
    QByteArray prefix = mountPrefix.toUtf8();
    while (prefix.endsWith('/'))
        prefix.chop(1);
    if (!prefix.isEmpty() && !prefix.startsWith('/'))
        prefix.prepend('/');
    m_state->prefix = prefix;

    m_thread = new QThread;
    m_thread->setObjectName(QStringLiteral("fake-brinvo-service"));
    m_thread->start();
    m_worker = new Worker(m_state);
    m_worker->moveToThread(m_thread);
    // Blocks until the server listens on the worker thread, so port() and rootURL() are valid once
    // construction returns.
    QMetaObject::invokeMethod(m_worker, [this] { m_port = m_worker->listen(); }, Qt::BlockingQueuedConnection);
}

FakeBrinvoService::~FakeBrinvoService()
{
    // The worker is deleted on its own thread, taking its server and the server's child sockets
    // with it, before the thread is stopped.
    QMetaObject::invokeMethod(m_worker, [this] { delete m_worker; }, Qt::BlockingQueuedConnection);
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

quint16 FakeBrinvoService::port() const
{
    return m_port;
}

QUrl FakeBrinvoService::rootURL() const
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(m_port).arg(QString::fromUtf8(m_state->prefix)));
}

QUrl FakeBrinvoService::url(const QString& path) const
{
    QUrl u = rootURL();
    u.setPath(u.path(QUrl::FullyEncoded) + (path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path), QUrl::TolerantMode);
    return u;
}

void FakeBrinvoService::enqueue(const QByteArray& method, const QByteArray& path, const FakeAnswer& answer)
{
    std::lock_guard lock(m_state->mutex);
    // operator[] creates the route on first use.
    m_state->routes[State::key(method, path)].queue.push_back(answer);
}

void FakeBrinvoService::setDefault(const QByteArray& method, const QByteArray& path, const FakeAnswer& answer)
{
    std::lock_guard lock(m_state->mutex);
    // Replaces any earlier default; while a default is set, a route handler is never reached.
    m_state->routes[State::key(method, path)].fallback = answer;
}

void FakeBrinvoService::setHandler(const QByteArray& method, const QByteArray& path, Handler handler)
{
    std::lock_guard lock(m_state->mutex);
    auto& route = m_state->routes[State::key(method, path)];
    // The default is cleared so the handler takes over once the queue is empty.
    route.fallback.reset();
    route.handler = std::move(handler);
}

void FakeBrinvoService::setUpgradeHandler(QObject* context, UpgradeHandler handler)
{
    std::lock_guard lock(m_state->mutex);
    // Applies to connections whose first head is peeked after this call.
    m_state->upgradeContext = context;
    m_state->upgradeHandler = std::move(handler);
}

QList<FakeRequest> FakeBrinvoService::requests() const
{
    std::lock_guard lock(m_state->mutex);
    // Returns a copy, in the order requests finished parsing across all connections.
    return m_state->requests;
}

QList<FakeRequest> FakeBrinvoService::requests(const QByteArray& method, const QByteArray& path) const
{
    QList<FakeRequest> matched;
    std::lock_guard lock(m_state->mutex);
    for (const auto& r : m_state->requests) {
        // Matches on the path below the mount, which is empty for requests outside it.
        if (r.method == method && r.path == path)
            matched.append(r);
    }
    return matched;
}

int FakeBrinvoService::requestCount(const QByteArray& method, const QByteArray& path) const
{
    return int(requests(method, path).size());
}

void FakeBrinvoService::clearRequests()
{
    std::lock_guard lock(m_state->mutex);
    m_state->requests.clear();
}

bool FakeBrinvoService::waitForRequests(int total, int timeoutMs) const
{
    // Counts all logged requests, not per route; clearRequests() resets what this waits for.
    return TestWait::until([this, total] { return requests().size() >= total; }, timeoutMs);
}

int FakeBrinvoService::closedHangs() const
{
    std::lock_guard lock(m_state->mutex);
    // Never reset, so it counts every hanging connection closed during the service's life.
    return m_state->closedHangs;
}

bool FakeBrinvoService::waitForClosedHangs(int count, int timeoutMs) const
{
    return TestWait::until([this, count] { return closedHangs() >= count; }, timeoutMs);
}

QThread* FakeBrinvoService::thread() const
{
    return m_thread;
}
