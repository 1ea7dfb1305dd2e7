/*
 * Tests the HTTP session that carries requests to the service, together with the URL helpers that
 * decide where a token may go and how ids are encoded in paths. Each test builds ServiceRequest
 * values and sends them through a ServiceSession to a local fake service. The completions land in
 * an Outcome, which also records the thread each one ran on. Completions may run on the session's
 * thread, so Outcome guards its fields with a mutex, and TestWait::until polls count() from the
 * test thread. Cancellation tests use the credential generation: a request stamped with a
 * generation older than the session's is cancelled, and a request marked survivesCredentialChange
 * is spared.
 */
#include <gtest/gtest.h>

#include "FakeBrinvoService.h"
#include "Foundation/MainThread.h"
#include "Foundation/NotificationCenter.h"
#include "Services/Http/ServiceSession.h"
#include "Services/Http/ServiceURL.h"
#include "TestWait.h"

#include <QJsonObject>
#include <QTemporaryFile>
#include <QThread>
#include <QWebSocket>
#include <QWebSocketServer>

#include <atomic>
#include <mutex>

namespace {

// Collects the completions of one request.
struct Outcome {
    // Guards every field, because the completion runs on the session's thread unless the request
    // asks for delivery on the main thread.
    std::mutex mutex;
    std::vector<ServiceResult> results;
    // Overwritten by each completion, so this and thread describe the last one.
    bool onMain = false;
    QThread* thread = nullptr;

    // Captures this, so the Outcome must stay alive until its completion has run.
    ServiceSession::Completion completion()
    {
        return [this](const ServiceResult& r) {
            std::lock_guard lock(mutex);
            results.push_back(r);
            onMain = MainThread::isCurrent();
            thread = QThread::currentThread();
        };
    }
    int count()
    {
        std::lock_guard lock(mutex);
        return int(results.size());
    }
    // True once at least one completion has arrived within TestWait's default limit.
    bool wait() { return TestWait::until([this] { return count() > 0; }); }
    // Reads results.front(), so call it only after wait() has returned true.
    ServiceResult first()
    {
        std::lock_guard lock(mutex);
        return results.front();
    }
};

// Sets only the URL. Method, token and limits keep their defaults unless a test sets them.
ServiceRequest get(const QUrl& url)
{
    ServiceRequest r;
    r.url = url;
    return r;
}

} // namespace

TEST(ServiceSession, SendsRequestAndDeliversReplyOnTheSessionThreadOrMain)
{
    FakeBrinvoService fake;
    fake.enqueue("POST", "/v1/things", FakeAnswer::json(201, QJsonObject { { "ok", true } }));
    ServiceSession session;

    ServiceRequest r;
    r.method = "POST";
    // Joining "/v1" and "/things" gives a single slash; the recorded path /v1/things confirms it.
    r.url = ServiceURL::appendingPath(fake.url("/v1"), QStringLiteral("/things"));
    r.url.setQuery(QStringLiteral("async=1"));
    r.bearerToken = QStringLiteral("tok-123");
    r.setJsonBody(R"({"a":1})");
    Outcome out;
    session.send(r, out.completion());
    ASSERT_TRUE(out.wait());
    ASSERT_TRUE(out.first().ok());
    EXPECT_EQ(out.first().value().statusCode, 201);
    EXPECT_EQ(out.first().value().body, QByteArray(R"({"ok":true})"));
    EXPECT_EQ(out.first().value().header("content-type"), QByteArray("application/json"));
    // Without deliverOnMainThread, the completion runs on the thread of the session's context
    // object.
    EXPECT_EQ(out.thread, session.context()->thread());

    const auto recorded = fake.requests("POST", "/v1/things");
    ASSERT_EQ(recorded.size(), 1);
    EXPECT_EQ(recorded[0].query, QByteArray("async=1"));
    EXPECT_EQ(recorded[0].header("Authorization"), QByteArray("Bearer tok-123"));
    EXPECT_EQ(recorded[0].header("Content-Type"), QByteArray("application/json"));
    EXPECT_EQ(recorded[0].body, QByteArray(R"({"a":1})"));

    // Any status is a reply with its body, not an error; delivery on the main thread when asked.
    for (int status : { 400, 401, 403, 404, 409, 429, 500, 502, 503 }) {
        fake.enqueue("POST", "/status", FakeAnswer::error(status, QStringLiteral("status %1").arg(status)));
        Outcome out;
        ServiceRequest m = get(fake.url("/status"));
        m.method = "POST";
        m.bearerToken = QStringLiteral("tok-123");
        // The completion is asked for on the main thread here, and onMain checks that it got
        // there.
        m.deliverOnMainThread = true;
        session.send(m, out.completion());
        ASSERT_TRUE(out.wait()) << status;
        EXPECT_TRUE(out.onMain);
        ASSERT_TRUE(out.first().ok()) << status << out.first().error().message.toStdString();
        EXPECT_EQ(out.first().value().statusCode, status);
        EXPECT_TRUE(out.first().value().body.contains(QStringLiteral("status %1").arg(status).toUtf8()));
    }
    EXPECT_EQ(session.requestsInFlight(), 0);
}

// The token-rejected callback must fire only for a 401 to a request that carried a token, and
// before that request's completion runs.
TEST(ServiceSession, A401ToARequestCarryingTheTokenIsReportedWithItBeforeTheCompletion)
{
    FakeBrinvoService fake;
    ServiceSession session;
    std::mutex mutex;
    QStringList reported;
    session.setOnTokenRejected([&](const QString& token) {
        std::lock_guard lock(mutex);
        reported.append(token);
    });
    struct Case {
        const char* name;
        int status;
        std::optional<QString> token;
        bool reported;
    };
    const std::vector<Case> cases {
        { "401 with the token", 401, QStringLiteral("tok-1"), true },
        { "401 without a token", 401, std::nullopt, false },
        { "403 with the token", 403, QStringLiteral("tok-1"), false },
        { "200 with the token", 200, QStringLiteral("tok-1"), false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            reported.clear();
        }
        fake.enqueue("POST", "/v1/notes/polish", FakeAnswer::error(c.status, QStringLiteral("refused")));
        ServiceRequest r = get(fake.url("/v1/notes/polish"));
        r.method = "POST";
        r.bearerToken = c.token;
        // A copy taken inside the completion, which shows whether the report was already in when
        // the completion started.
        QStringList reportedAtCompletion;
        Outcome out;
        session.send(r, [&](const ServiceResult& result) {
            {
                std::lock_guard lock(mutex);
                reportedAtCompletion = reported;
            }
            out.completion()(result);
        });
        ASSERT_TRUE(out.wait());
        EXPECT_EQ(reportedAtCompletion, c.reported ? QStringList { *c.token } : QStringList());
    }
}

// A dropped connection and a refused connection are both transport errors. A transfer that hangs
// past its time-out is timedOut.
TEST(ServiceSession, TransportFailuresAreToldApart)
{
    FakeBrinvoService fake;
    fake.enqueue("GET", "/drop", FakeAnswer::drop(QByteArray(1000, 'x'), 10));
    fake.enqueue("GET", "/hang", FakeAnswer::hang());
    ServiceSession session;

    Outcome dropped;
    session.send(get(fake.url("/drop")), dropped.completion());
    ASSERT_TRUE(dropped.wait());
    ASSERT_FALSE(dropped.first().ok());
    EXPECT_EQ(dropped.first().error().kind, ServiceError::Kind::transport);

    // The transfer time-out is reported as such, not as a cancellation.
    Outcome timedOut;
    ServiceRequest h = get(fake.url("/hang"));
    h.timeoutSeconds = 0.2;
    session.send(h, timedOut.completion());
    ASSERT_TRUE(timedOut.wait());
    ASSERT_FALSE(timedOut.first().ok());
    EXPECT_EQ(timedOut.first().error().kind, ServiceError::Kind::timedOut);

    // The fake is destroyed at the end of the block, so its port is known and has nothing
    // listening on it.
    quint16 closedPort = 0;
    {
        FakeBrinvoService gone;
        closedPort = gone.port();
    }
    Outcome refused;
    session.send(get(QUrl(QStringLiteral("http://127.0.0.1:%1/x").arg(closedPort))), refused.completion());
    ASSERT_TRUE(refused.wait());
    ASSERT_FALSE(refused.first().ok());
    EXPECT_EQ(refused.first().error().kind, ServiceError::Kind::transport);
}

// A reply past its request's limit, announced or streamed, is cut off with a clear error: the
// endless ones would otherwise wait for their time-out.
TEST(ServiceSession, RepliesPastTheirLimitAreRefusedAndTheConnectionIsClosed)
{
    // The default limit must be at least 8 MiB.
    EXPECT_GE(ServiceRequest::defaultMaxReplyBytes, qint64(8) << 20);
    constexpr qint64 limit = 1000;
    FakeBrinvoService fake;
    // The limit is inclusive: 1000 bytes pass, and 1001 announced bytes are refused.
    fake.enqueue("GET", "/exact", FakeAnswer::raw(200, QByteArray(limit, 'x')));
    fake.enqueue("GET", "/announced", FakeAnswer::raw(200, QByteArray(limit + 1, 'x')));
    // Forty chunks of 100 bytes, 4000 in all, followed by a hang. The reply crosses 1000 bytes
    // partway through, so the refusal must come from the size check and not from a time-out.
    FakeAnswer endless;
    for (int i = 0; i < 40; ++i)
        endless.chunks << QByteArray(100, 'y');
    endless.ending = FakeAnswer::Ending::hang;
    fake.enqueue("GET", "/chunked", endless);
    fake.enqueue("GET", "/streamed", endless);
    ServiceSession session;
    const auto request = [&](const QByteArray& path) {
        ServiceRequest r = get(fake.url(QString::fromLatin1(path)));
        r.maxReplyBytes = limit;
        return r;
    };

    Outcome exact;
    session.send(request("/exact"), exact.completion());
    ASSERT_TRUE(exact.wait());
    ASSERT_TRUE(exact.first().ok());
    EXPECT_EQ(exact.first().value().body.size(), limit);

    const QString message = QStringLiteral("The Brinvo server's reply was larger than 1000 bytes and was refused.");
    for (const QByteArray path : { "/announced", "/chunked" }) {
        Outcome refused;
        session.send(request(path), refused.completion());
        ASSERT_TRUE(refused.wait()) << path.constData();
        ASSERT_FALSE(refused.first().ok()) << path.constData();
        EXPECT_EQ(refused.first().error().kind, ServiceError::Kind::replyTooLarge) << path.constData();
        EXPECT_EQ(refused.first().error().message, message);
    }

    ServiceRequest streamed = request("/streamed");
    std::atomic<qint64> delivered { 0 };
    // With a chunk callback the body is handed over piece by piece, and no more than the limit may
    // reach the callback.
    streamed.onChunk = [&](const QByteArray& chunk) { delivered += chunk.size(); };
    Outcome cut;
    session.send(streamed, cut.completion());
    ASSERT_TRUE(cut.wait());
    ASSERT_FALSE(cut.first().ok());
    EXPECT_EQ(cut.first().error().kind, ServiceError::Kind::replyTooLarge);
    EXPECT_LE(delivered.load(), limit);
    EXPECT_EQ(session.requestsInFlight(), 0);
}

// Cancelling twice must give exactly one cancelled completion and close the connection, and a
// second request must be left running until cancelAll.
TEST(ServiceSession, CancelFinishesOnceWithCancelledAndClosesTheConnection)
{
    FakeBrinvoService fake;
    fake.setDefault("GET", "/hang", FakeAnswer::hang());
    ServiceSession session;

    Outcome one, two;
    auto task = session.send(get(fake.url("/hang")), one.completion());
    session.send(get(fake.url("/hang")), two.completion());
    ASSERT_TRUE(fake.waitForRequests(2));
    task->cancel();
    task->cancel();
    ASSERT_TRUE(one.wait());
    EXPECT_TRUE(fake.waitForClosedHangs(1));
    // Gives a second completion time to arrive, if one were going to.
    TestWait::spin(50);
    EXPECT_EQ(one.count(), 1);
    EXPECT_TRUE(one.first().error().isCancelled());
    EXPECT_TRUE(task->isFinished());
    EXPECT_EQ(two.count(), 0);

    session.cancelAll();
    ASSERT_TRUE(two.wait());
    EXPECT_TRUE(two.first().error().isCancelled());
}

TEST(ServiceSession, CredentialChangeCancelsOnlyOlderGenerationsAndSparesSignOut)
{
    FakeBrinvoService fake;
    fake.setDefault("GET", "/hang", FakeAnswer::hang());
    // The 300 ms delay keeps sign-out in flight when the credentials change, so the test shows it
    // survives.
    fake.setDefault("POST", "/api/device/signout", FakeAnswer { .delayMs = 300 });
    ServiceSession session;

    Outcome older, signOut, builtBefore, newer;
    session.send(get(fake.url("/hang")), older.completion());
    ServiceRequest so = get(fake.url("/api/device/signout"));
    so.method = "POST";
    so.survivesCredentialChange = true;
    session.send(so, signOut.completion());
    ServiceRequest stale = get(fake.url("/hang"));
    // Stamped with the current generation, then sent after the change. It must be cancelled
    // without reaching the fake.
    stale.credentialGeneration = session.credentialGeneration();
    ASSERT_TRUE(fake.waitForRequests(2));

    session.credentialsChanged();
    session.send(stale, builtBefore.completion()); // built with the old credentials, sent after
    session.send(get(fake.url("/hang")), newer.completion());

    ASSERT_TRUE(older.wait());
    EXPECT_TRUE(older.first().error().isCancelled());
    ASSERT_TRUE(builtBefore.wait());
    EXPECT_TRUE(builtBefore.first().error().isCancelled());
    ASSERT_TRUE(signOut.wait());
    ASSERT_TRUE(signOut.first().ok());
    EXPECT_EQ(signOut.first().value().statusCode, 200);
    ASSERT_TRUE(fake.waitForRequests(3));
    TestWait::spin(50);
    EXPECT_EQ(newer.count(), 0);
    // The two GETs are older and newer: the stale request was cancelled before it was sent.
    EXPECT_EQ(fake.requestCount("GET", "/hang"), 2); // the stale one was never sent

    // Cancelling stale requests again leaves the newer generation alone.
    session.cancelStaleRequests();
    TestWait::spin(50);
    EXPECT_EQ(newer.count(), 0);
}

TEST(ServiceSession, SharedSessionStartsANewGenerationOnTheCredentialNotification)
{
    FakeBrinvoService fake;
    fake.setDefault("GET", "/hang", FakeAnswer::hang());
    ServiceSession& session = ServiceSession::shared();
    const quint64 before = session.credentialGeneration();
    Outcome older;
    session.send(get(fake.url("/hang")), older.completion());
    ASSERT_TRUE(fake.waitForRequests(1));

    NotificationCenter::shared().post(QString::fromLatin1(NotificationName::tamblixAPIKeyDidChange));
    // The notification moves the shared session's generation on by exactly one before post
    // returns.
    EXPECT_EQ(session.credentialGeneration(), before + 1);
    ASSERT_TRUE(older.wait());
    EXPECT_TRUE(older.first().error().isCancelled());

    Outcome newer;
    session.send(get(fake.url("/hang")), newer.completion());
    ASSERT_TRUE(fake.waitForRequests(2));
    TestWait::spin(30);
    EXPECT_EQ(newer.count(), 0);
    // Ends the hanging request, so it does not linger on the shared session after the test.
    session.cancelAll();
    ASSERT_TRUE(newer.wait());
}

TEST(ServiceSession, TokenGoesOnlyToHttpsOrLoopbackAndNeverAcrossOrigins)
{
    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        { "https://api.brinvo.example/v1", true },
        { "http://localhost:8793/", true },
        { "http://LOCALHOST/", true },
        { "http://127.0.0.1:1/", true },
        { "http://127.8.9.10/", true },
        { "http://[::1]:80/", true },
        { "http://api.brinvo.example/", false },
        { "http://0.0.0.0/", false },
        { "http://localhost.evil.example/", false },
        { "ftp://127.0.0.1/", false },
        { "/relative", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ServiceURL::mayCarryCredential(QUrl(QString::fromLatin1(c.url))), c.allowed) << c.url;

    FakeBrinvoService fake, other;
    ServiceSession session;
    // 0.0.0.0 would reach the fake on this machine: the refusal must come before any connection.
    ServiceRequest insecure = get(QUrl(QStringLiteral("http://0.0.0.0:%1/v1/x").arg(fake.port())));
    insecure.bearerToken = QStringLiteral("secret");
    Outcome refused;
    session.send(insecure, refused.completion());
    ASSERT_TRUE(refused.wait());
    ASSERT_FALSE(refused.first().ok());
    EXPECT_EQ(refused.first().error().kind, ServiceError::Kind::insecureDestination);

    FakeAnswer redirect;
    redirect.status = 302;
    // The redirect points at a second fake on another port, which is a different origin.
    redirect.headers.append(qMakePair(QByteArray("Location"), other.url("/landing").toEncoded()));
    fake.setDefault("GET", "/moved", redirect);
    other.setDefault("GET", "/landing", FakeAnswer::raw(200, "landed"));

    ServiceRequest withToken = get(fake.url("/moved"));
    withToken.bearerToken = QStringLiteral("secret");
    Outcome blocked;
    session.send(withToken, blocked.completion());
    ASSERT_TRUE(blocked.wait());
    // With a token, the cross-origin redirect must not end in the landing page's 200, whether the
    // session stops with an error or hands back the 302.
    EXPECT_FALSE(blocked.first().ok() && blocked.first().value().statusCode == 200);

    Outcome followed;
    // Without a token the redirect is followed, and the one request that lands carries no
    // Authorization header.
    session.send(get(fake.url("/moved")), followed.completion());
    ASSERT_TRUE(followed.wait());
    ASSERT_TRUE(followed.first().ok());
    EXPECT_EQ(followed.first().value().body, QByteArray("landed"));
    const auto landed = other.requests();
    ASSERT_EQ(landed.size(), 1);
    EXPECT_FALSE(landed[0].header("Authorization").has_value());
    EXPECT_EQ(fake.requestCount("GET", "/v1/x"), 0); // the refused request never arrived
}

TEST(ServiceSession, StreamsBodyPiecesAndUploadsFromAFile)
{
    FakeBrinvoService fake;
    // Sent one byte per chunk, so the two-byte UTF-8 character is split across chunks. The
    // streamed bytes must still match the text exactly.
    const QByteArray text = "data: {\"t\":\"h\xC3\xA9llo\"}\r\n\r\ndata: [DONE]\r\n\r\n";
    QList<QByteArray> bytes;
    for (char c : text)
        bytes.append(QByteArray(1, c));
    FakeAnswer events = FakeAnswer::events(bytes);
    events.chunkIntervalMs = 1;
    fake.enqueue("POST", "/v1/chat/completions", events);
    ServiceSession session;

    ServiceRequest r = get(fake.url("/v1/chat/completions"));
    r.method = "POST";
    r.deliverOnMainThread = true;
    int heads = 0;
    int status = 0;
    QByteArray streamed;
    int pieces = 0;
    r.onHead = [&](const ServiceResponseHead& head) {
        ++heads;
        status = head.statusCode;
    };
    // onHead must have run exactly once before any chunk arrives.
    r.onChunk = [&](const QByteArray& chunk) {
        EXPECT_EQ(heads, 1);
        streamed += chunk;
        ++pieces;
    };
    Outcome out;
    session.send(r, out.completion());
    ASSERT_TRUE(out.wait());
    ASSERT_TRUE(out.first().ok());
    EXPECT_EQ(status, 200);
    EXPECT_EQ(streamed, text);
    EXPECT_GT(pieces, 1);
    // A streamed reply does not also collect its body into the result.
    EXPECT_TRUE(out.first().value().body.isEmpty());

    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    const QByteArray audio(200'000, 'a');
    file.write(audio);
    file.flush();
    fake.enqueue("POST", "/v1/audio/diarize", FakeAnswer::json(200, {}));
    ServiceRequest upload = get(fake.url("/v1/audio/diarize"));
    upload.method = "POST";
    upload.setHeader("Content-Type", "audio/mp4");
    // The body is read from the file, and the fake must receive all 200000 bytes of it.
    upload.setBodyFile(file.fileName());
    Outcome uploaded;
    session.send(upload, uploaded.completion());
    ASSERT_TRUE(uploaded.wait());
    ASSERT_TRUE(uploaded.first().ok());
    const auto received = fake.requests("POST", "/v1/audio/diarize");
    ASSERT_EQ(received.size(), 1);
    EXPECT_EQ(received[0].body, audio);

    ServiceRequest missingFile = upload;
    // A body file that does not exist fails as invalidRequest.
    missingFile.setBodyFile(file.fileName() + QStringLiteral(".missing"));
    Outcome unreadable;
    session.send(missingFile, unreadable.completion());
    ASSERT_TRUE(unreadable.wait());
    EXPECT_EQ(unreadable.first().error().kind, ServiceError::Kind::invalidRequest);
}

TEST(ServiceURL, ServerIdsBecomeOneEncodedPathSegment)
{
    // Unreserved characters stay as they are, and everything else is percent-encoded, % included.
    // That turns "%2e%2e" into "%252e%252e", so it can never be read as "..".
    const std::pair<const char*, const char*> encoded[] = {
        { "abc-123_x.y~z", "abc-123_x.y~z" },
        { "a/b", "a%2Fb" },
        { "a b?c#d", "a%20b%3Fc%23d" },
        { "%2e%2e", "%252e%252e" },
        { "...", "..." },
    };
    for (const auto& [id, expected] : encoded)
        EXPECT_EQ(ServiceURL::pathSegment(QString::fromUtf8(id)), QString::fromLatin1(expected)) << id;
    // The empty id, "." and ".." give no segment at all.
    for (const char* refused : { "", ".", ".." })
        EXPECT_FALSE(ServiceURL::pathSegment(QString::fromLatin1(refused)).has_value()) << refused;

    // The encoded segment reaches the server as sent, below a mount prefix.
    FakeBrinvoService fake(QStringLiteral("/base"));
    fake.enqueue("DELETE", "/v1/notes/pending/a%2Fb", FakeAnswer::raw(204, {}));
    ServiceSession session;
    ServiceRequest r;
    r.method = "DELETE";
    r.url = ServiceURL::appendingPath(ServiceURL::appendingPath(fake.rootURL(), QStringLiteral("v1/")),
        QStringLiteral("/notes/pending/") + *ServiceURL::pathSegment(QStringLiteral("a/b")));
    Outcome out;
    session.send(r, out.completion());
    ASSERT_TRUE(out.wait());
    ASSERT_TRUE(out.first().ok());
    EXPECT_EQ(out.first().value().statusCode, 204);
    const auto recorded = fake.requests();
    ASSERT_EQ(recorded.size(), 1);
    EXPECT_EQ(recorded[0].rawPath, QByteArray("/base/v1/notes/pending/a%2Fb"));

    Outcome outside;
    // The same path outside the /base mount gets a 404.
    session.send(get(QUrl(QStringLiteral("http://127.0.0.1:%1/v1/notes/pending/a%2Fb").arg(fake.port()))), outside.completion());
    ASSERT_TRUE(outside.wait());
    EXPECT_EQ(outside.first().value().statusCode, 404);
}

TEST(FakeBrinvoService, HandsWebSocketUpgradesToTheInstalledHandler)
{
    FakeBrinvoService fake;
    QWebSocketServer server(QStringLiteral("fake"), QWebSocketServer::NonSecureMode);
    QObject context;
    QString upgradedPath;
    // The handler receives the raw socket and the parsed request. The recorded path has no query
    // string.
    fake.setUpgradeHandler(&context, [&](QTcpSocket* socket, const FakeRequest& request) {
        upgradedPath = QString::fromLatin1(request.path);
        server.handleConnection(socket);
    });
    QObject::connect(&server, &QWebSocketServer::newConnection, [&] {
        QWebSocket* peer = server.nextPendingConnection();
        QObject::connect(peer, &QWebSocket::textMessageReceived, peer,
            [peer](const QString& message) { peer->sendTextMessage(QStringLiteral("echo:") + message); });
    });

    QWebSocket client;
    QString answer;
    QObject::connect(&client, &QWebSocket::connected, [&] { client.sendTextMessage(QStringLiteral("hi")); });
    QObject::connect(&client, &QWebSocket::textMessageReceived, [&](const QString& m) { answer = m; });
    client.open(QUrl(QStringLiteral("ws://127.0.0.1:%1/v1/realtime?intent=transcription").arg(fake.port())));
    ASSERT_TRUE(TestWait::until([&] { return !answer.isEmpty(); }));
    EXPECT_EQ(answer, QStringLiteral("echo:hi"));
    EXPECT_EQ(upgradedPath, QStringLiteral("/v1/realtime"));
    client.close();
}
