#include <gtest/gtest.h>

#include <malloc.h>

#include "FakeBrinvoService.h"
#include "FloodingHttpServer.h"
#include "Services/Http/ServiceSession.h"
#include "TestWait.h"

#include <QFile>
#include <QRegularExpression>

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

// This process's resident memory in MiB.
// The bytes the allocator has handed out and not had back, mapped chunks included.
qint64 inUseMiB()
{
    const struct mallinfo2 info = mallinfo2();
    return qint64((info.uordblks + info.hblkhd) >> 20);
}

qint64 residentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const auto match = QRegularExpression(QStringLiteral("VmRSS:\\s+(\\d+) kB")).match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() / 1024 : 0;
}

struct Completed {
    std::mutex mutex;
    std::optional<ServiceResult> result;
    ServiceSession::Completion completion()
    {
        return [this](const ServiceResult& r) {
            std::lock_guard lock(mutex);
            result = r;
        };
    }
    bool done()
    {
        std::lock_guard lock(mutex);
        return result.has_value();
    }
};

} // namespace

// A service that sends far more than a route takes, framed any way: the request fails as too
// large at the route's limit, the connection is closed instead of read to its end (the service
// gets no further than the limit plus what the buffers on the way hold), the memory goes back, and
// another request meanwhile is answered.
TEST(ServiceSessionReplyBounds, AnEndlessReplyIsRefusedAtTheLimitAndItsConnectionClosed)
{
    using Framing = FloodingHttpServer::Framing;
    struct Route {
        const char* name;
        qint64 limit;
        bool streamed;
    };
    // The limits the routes use: the default of the account, model, notes and profile replies,
    // and the larger one of transcripts and the streamed chat.
    const Route routes[] = { { "default", ServiceRequest::defaultMaxReplyBytes, false },
        { "streamed", qint64(32) << 20, true }, { "transcript", qint64(32) << 20, false } };
    const std::pair<Framing, const char*> framings[] = {
        { Framing::contentLength, "Content-Length" }, { Framing::chunked, "chunked" }, { Framing::eventStream, "event stream" } };
    // The socket buffers between the two ends: Qt's read buffer and the kernel's on both sides,
    // whose receive side grows to several MiB on loopback when the reader falls behind.
    constexpr qint64 kBuffersOnTheWay = qint64(8) << 20;
    constexpr qint64 kBody = qint64(160) << 20;

    FakeBrinvoService fake;
    fake.setDefault("GET", "/other", FakeAnswer::raw(200, "fine"));
    ServiceSession session;
    for (const Route& route : routes) {
        for (const auto& [framing, framingName] : framings) {
            SCOPED_TRACE(std::string(route.name) + " / " + framingName);
            const qint64 before = residentMiB();
            const qint64 heldBefore = inUseMiB();
            FloodingHttpServer server(framing, kBody);
            ServiceRequest flood;
            flood.url = server.url("/flood");
            flood.maxReplyBytes = route.limit;
            std::atomic<qint64> delivered { 0 };
            if (route.streamed)
                flood.onChunk = [&](const QByteArray& chunk) { delivered += chunk.size(); };
            Completed refused, other;
            session.send(flood, refused.completion());
            ServiceRequest meanwhile;
            meanwhile.url = fake.url("/other");
            meanwhile.timeoutSeconds = 30;
            session.send(meanwhile, other.completion());

            ASSERT_TRUE(TestWait::until([&] { return refused.done() && other.done(); }, 120000));
            ASSERT_FALSE(refused.result->ok());
            EXPECT_EQ(refused.result->error().kind, ServiceError::Kind::replyTooLarge) << refused.result->error().message.toStdString();
            EXPECT_EQ(refused.result->error().message,
                QStringLiteral("The Brinvo server's reply was larger than %1 MB and was refused.").arg(route.limit >> 20));
            EXPECT_TRUE(other.result->ok() && other.result->value().body == "fine") << "the other request was not answered";
            EXPECT_LE(delivered.load(), route.limit);

            ASSERT_TRUE(TestWait::until([&] { return server.closed() + server.drained() > 0; }, 120000)) << "the connection stays open";
            EXPECT_EQ(server.drained(), 0) << "the reply was read to its end";
            EXPECT_LT(server.written(), route.limit + kBuffersOnTheWay) << "bytes the service wrote";
            // What the refused reply held is given back once the session's thread has dropped it.
            // Counted as the allocator's bytes in use: the free pages glibc keeps in a thread's
            // arena for reuse stay in the resident size, though nothing holds them.
            TestWait::until([&] { return inUseMiB() - heldBefore < 20; }, 30000);
            const qint64 after = residentMiB();
            const qint64 heldAfter = inUseMiB();
            std::printf("[ figures  ] %s / %s: service wrote %.1f MiB of %lld MiB, limit %lld MiB, RSS %lld -> %lld MiB, in use %lld -> %lld MiB\n",
                route.name, framingName, double(server.written()) / (1 << 20), kBody >> 20, route.limit >> 20, before, after, heldBefore, heldAfter);
            EXPECT_LT(heldAfter - heldBefore, 20) << "MiB more in use than before the reply";
            EXPECT_EQ(session.requestsInFlight(), 0);
        }
    }
}
