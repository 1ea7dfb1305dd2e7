/*
 * Drives a realtime transcription client end to end against fakes on loopback. A fake HTTP service
 * answers the mint, heartbeat and session-end calls, a fake WebSocket service records handshakes,
 * frames and appended audio, and an optional relay between them can freeze, throttle or measure
 * the byte stream. Time moves only through a manual clock, so every timer the client arms
 * (batching, pings, back-off, rotation, the stop's bound) falls due only when a test advances it.
 * The fixture rebuilds the services and shared settings before each test and tears down client,
 * relay, fake and service in that order. The later tests call the client's static rules, the
 * watchdog, the delivery ledger and the commit pacing directly, with no socket.
 */
#include <gtest/gtest.h>

#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "FreezableTcpRelay.h"
#include "LogCapture.h"
#include "ManualClock.h"
#include "Foundation/MainThread.h"
#include "RealtimeTestSupport.h"
#include "SelfSignedTlsServer.h"
#include "Services/VoiceTranscription/Realtime/RealtimeCommitPacing.h"
#include "Services/VoiceTranscription/Realtime/RealtimeTranscriptionClient.h"
#include "Services/VoiceTranscription/AudioFiles/SpoolAudioReader.h"
#include "Services/VoiceTranscription/AudioFiles/WavFileWriter.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/Settings.h"

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QtEndian>

#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

namespace {

using State = RealtimeTranscriptionClient::State;
using UpdateReply = FakeRealtimeService::SessionUpdateReply;

// The device token that configure() stores and that setAcceptedBearer() makes the fake insist on,
// so a ready socket proves the client sent exactly this value as its bearer.
const QString kToken = QStringLiteral("device-token-1");
// The mint call's path; resetService() answers it with proxy mode by default, and tests install
// their own handler to hand out direct sessions or errors.
const QByteArray kMintPath = "/v1/realtime/client_secrets";

// A chunk of 16-bit PCM: a square wave of the given amplitude, tagged by its first sample.
QByteArray chunk(int bytes, qint16 amplitude, qint16 tag = 0)
{
    // Every byte pair is written below, so for an even size nothing stays uninitialised. At 24000
    // samples a second, 16-bit mono, 960 bytes are 480 samples or 20 ms, and 48000 bytes are one
    // second.
    QByteArray out(bytes, Qt::Uninitialized);
    // The first sample carries the tag so a test can tell chunks apart; the rest alternate
    // +amplitude and -amplitude, giving an RMS equal to the amplitude. Example: chunk(6, 8000, 3)
    // holds the samples 3, 8000, -8000.
    for (int i = 0; i + 1 < bytes; i += 2)
        qToLittleEndian<qint16>(i == 0 ? tag : ((i / 2) % 2 ? amplitude : qint16(-amplitude)), out.data() + i);
    return out;
}

// The audio of handed-over pieces, each as it was held.
std::vector<QByteArray> chunksOf(const std::vector<RealtimeAudioDelivery::Piece>& pieces)
{
    // Copies only the audio of each piece so a result can be compared with the plain chunks a test
    // sent.
    std::vector<QByteArray> out;
    for (const auto& p : pieces)
        out.push_back(p.chunk);
    return out;
}

// Builds a direct-mode mint answer whose socket address is the fake's /direct/<id> path and whose
// secret is "secret-<id>"; the expiry is cut to whole seconds. Example: id 7 leads to a handshake
// on /direct/7 carrying "Bearer secret-7". The extra text is pasted just before the closing brace,
// so it has to start with a comma.
QByteArray directMintReply(const FakeRealtimeService& fake, qint64 id, double expiresAt, const QString& extra = {})
{
    return QStringLiteral(R"({"mode":"direct","session_id":%1,"client_secret":{"value":"secret-%1","expires_at":%2},)"
                          R"("ws_url":"%3","model":"gpt-live-transcribe-1"%4})")
        .arg(id)
        .arg(qint64(expiresAt))
        .arg(fake.wsURL("/direct/" + QString::number(id)).toString(), extra)
        .toUtf8();
}

// Collects what the client reports through its callbacks. The callbacks hold their own shared_ptr
// to it, so it outlives a client the test has reset, and its mutex guards the lists against
// writers on other threads.
struct Recorder {
    std::mutex mutex;
    std::vector<State> states;
    std::vector<RealtimeTranscriptionError> errors;
    QStringList partials;
    QStringList completed;

    // Counts how often the client entered one exact state, compared with State's equality, so
    // reconnecting(1) and reconnecting(2) count apart.
    int count(const State& s)
    {
        std::lock_guard lock(mutex);
        return int(std::count(states.begin(), states.end(), s));
    }
    // Returns a copy taken under the lock, so a test can walk it while callbacks keep appending.
    std::vector<State> stateList()
    {
        std::lock_guard lock(mutex);
        return states;
    }
    std::vector<RealtimeTranscriptionError> errorList()
    {
        std::lock_guard lock(mutex);
        return errors;
    }
};

// Owns the fakes, the manual clock and the client under test; each test builds its client through
// make() or startReady().
class RealtimeClientTest : public ::testing::Test {
protected:
    void SetUp() override { resetService(); }

    // The client goes first so it stops touching the relay and the fakes, the relay before the
    // fake it forwards to, and the fake before the service it was built on.
    void TearDown() override
    {
        client.reset();
        relay.reset();
        fake.reset();
        service.reset();
    }

    // A JSON answer with the given status, for mint, heartbeat and end handlers.
    static FakeAnswer json(int status, const QByteArray& body) { return FakeAnswer::raw(status, body, "application/json"); }

    // A fresh fake service whose mint answers "proxy", with the cache on "proxy".
    void resetService(std::optional<QString> mode = QStringLiteral("proxy"), int maxAge = 1500)
    {
        // The old client is dropped before its fakes so it never outlives them; the fake is
        // dropped before the service it holds a reference to is replaced.
        client.reset();
        fake.reset();
        service = std::make_unique<FakeBrinvoService>();
        fake = std::make_unique<FakeRealtimeService>(*service);
        // With this default any mint or probe keeps the client on the proxy unless a test installs
        // another handler.
        service->setDefault("POST", kMintPath, json(200, R"({"mode":"proxy"})"));
        // A mode of nullopt leaves the cache empty so the client mints before it connects; maxAge
        // is the session age after which a ready socket rotates, and 0 turns rotation off.
        configure(kToken, service->rootURL(), mode, maxAge);
    }

    // Writes the process-wide settings singleton, which the client reads at start; since it
    // outlives each test, every reset writes all four values again.
    static void configure(const QString& token, const QUrl& root, std::optional<QString> mode, int maxAge)
    {
        Settings& settings = Settings::shared();
        settings.setVeskelDeviceToken(token);
        settings.setVeskelServerURLString(root.toString());
        settings.setVeskelRealtimeMode(mode);
        settings.defaults().setInteger(QStringLiteral("voiceSessionMaxAgeSeconds"), maxAge);
    }

    // Points the whole service root at another loopback port (a relay, or nothing at all).
    void useServiceRoot(quint16 port, std::optional<QString> mode = QStringLiteral("proxy"))
    {
        // Points both the mint calls and the proxy socket at one loopback port, such as a relay's
        // or closedPort() where nothing listens.
        configure(kToken, QUrl(QStringLiteral("http://127.0.0.1:%1").arg(port)), mode, 1500);
    }

    // The POST calls the fake HTTP service recorded for a path, in arrival order.
    QList<FakeRequest> requests(const QByteArray& path) const { return service->requests("POST", path); }
    // Example: sessionPath(7, "end") is "/v1/realtime/sessions/7/end".
    static QByteArray sessionPath(int id, const char* what) { return "/v1/realtime/sessions/" + QByteArray::number(id) + "/" + what; }

    // A fresh Recorder per client, so state counts and error lists start empty for each case of a
    // looped test.
    void make(std::optional<QString> group = std::nullopt, const QString& model = QStringLiteral("gpt-realtime-whisper"))
    {
        rec = std::make_shared<Recorder>();
        // The timings are passed at creation, so a test changes them (withoutPings(), ping
        // intervals) before calling make().
        client = RealtimeTranscriptionClient::create(RealtimeTranscriptionSource::mic, model, std::nullopt, 24000, group,
            std::make_shared<DirectRealtimeSessionAPI>(), clock, timings);
        // The callbacks capture the recorder by value rather than this, so a client still
        // finishing after the owner let go writes into a live recorder.
        auto r = rec;
        client->setOnStateChange([r](const State& s) { std::lock_guard l(r->mutex); r->states.push_back(s); });
        client->setOnError([r](const RealtimeTranscriptionError& e) { std::lock_guard l(r->mutex); r->errors.push_back(e); });
        client->setOnPartial([r](const QString& t) { std::lock_guard l(r->mutex); r->partials << t; });
        client->setOnCompleted([r](const QString& t) { std::lock_guard l(r->mutex); r->completed << t; });
    }

    // Polls in real time (5 s by default) because the client works on its own queue and sockets;
    // the manual clock does not move meanwhile.
    bool waitState(const State& s, int ms = 5000)
    {
        return waitUntil([&] { return client->state() == s; }, ms);
    }

    // Leaves the client ready on its first socket, failing the test at once otherwise.
    void startReady(std::optional<QString> group = std::nullopt, const QString& model = QStringLiteral("gpt-realtime-whisper"))
    {
        make(group, model);
        client->start();
        ASSERT_TRUE(waitState(State::ready()));
    }

    // Sends chunks and waits until the client has taken the first one in (its batch timer runs).
    void sendAndAwaitBatchTimer(const std::vector<QByteArray>& chunks)
    {
        // sendAudio only queues the chunks; the rise in pending timers shows the client has taken
        // them in and armed its batch timer. Callers pass fewer than three chunks so no batch goes
        // out at once.
        const int before = clock.pendingTimers();
        for (const auto& c : chunks)
            client->sendAudio(c);
        ASSERT_TRUE(waitUntil([&] { return clock.pendingTimers() > before; }));
    }

    // One decoded payload per append frame, in the order the fake recorded them, so a test can
    // check how the audio was batched.
    QList<QByteArray> appendPayloads(int connection = -1)
    {
        QList<QByteArray> out;
        for (const auto& f : fake->frames("input_audio_buffer.append", connection))
            out << QByteArray::fromBase64(f.json.value("audio").toString().toLatin1());
        return out;
    }

    // Moves the clock; what fell due on the client's queue has run when this returns.
    void advance(double seconds)
    {
        // Timers fall due inside clock.advance; settle(30) lets their work run.
        clock.advance(seconds);
        settle(30);
        // The null check lets tests advance time after the owner has reset the client.
        if (client)
            client->delivery();
    }

    // Waits for exactly n errors, so an extra error makes the wait time out.
    bool waitErrors(size_t n)
    {
        return waitUntil([&] { return rec->errorList().size() == n; });
    }

    // Loud chunks tagged from..to sent while ready; waits until the first socket has taken them all.
    std::vector<QByteArray> streamSpeech(qint16 from, qint16 to)
    {
        // Loud 960-byte chunks, so the watchdog and the ledger count them as speech. Example: tags
        // 1 to 9 give 8640 bytes, 0.18 s.
        std::vector<QByteArray> said;
        QByteArray all;
        for (qint16 i = from; i <= to; ++i) {
            said.push_back(chunk(960, 8000, i));
            all += said.back();
            client->sendAudio(said.back());
        }
        // Comparing the whole concatenation checks order as well as count before the caller
        // disturbs the socket.
        EXPECT_TRUE(waitUntil([&] { return fake->appendedAudio(0) == all; }));
        return said;
    }

    // Long jumps of a manual clock would fire pings and their time-outs in one burst; tests that
    // do not look at pings keep them out of the way.
    void withoutPings() { timings.pingInterval = 1e9; }

    // Declared before the client, so it is destroyed after it and the client's timers never refer
    // to a dead clock.
    ManualClock clock;
    // Copied into each client at make(); tests adjust it beforehand.
    RealtimeTranscriptionTimings timings;
    std::unique_ptr<FakeBrinvoService> service;
    std::unique_ptr<FakeRealtimeService> fake;
    // Set only by tests that need to freeze or meter the bytes between client and fake.
    std::unique_ptr<FreezableTcpRelay> relay;
    std::shared_ptr<Recorder> rec;
    std::shared_ptr<RealtimeTranscriptionClient> client;
};

} // namespace

// MARK: connection

TEST_F(RealtimeClientTest, ProxyHandshakeCarriesSourceEncodedGroupAndDeviceToken)
{
    // Each pair is a group and the exact handshake query expected; an empty group and a missing
    // group both leave the group parameter out. Example: the space becomes %20, "&" %26, "=" %3D,
    // "/" %2F and "é" its two UTF-8 bytes %C3%A9.
    const std::pair<std::optional<QString>, QString> cases[] = {
        // Qt's URL class always decodes percent-encoded unreserved characters ("%2D" is "-"),
        // which is the same URL; everything else outside letters and digits stays encoded.
        { QStringLiteral("ab-cd 1&x=y/é"), QStringLiteral("intent=transcription&source=mic&group=ab-cd%201%26x%3Dy%2F%C3%A9") },
        { QString(), QStringLiteral("intent=transcription&source=mic") },
        { std::nullopt, QStringLiteral("intent=transcription&source=mic") },
    };
    for (const auto& [group, query] : cases) {
        SCOPED_TRACE(query.toStdString());
        // A fresh service per case keeps handshake 0 this case's own.
        resetService();
        // The fake accepts no other bearer, so reaching ready already proves the authorization
        // header.
        fake->setAcceptedBearer(kToken);
        startReady(group);
        const auto h = fake->handshakes().value(0);
        EXPECT_EQ(h.path, QStringLiteral("/v1/realtime"));
        EXPECT_EQ(h.query.toStdString(), query.toStdString());
        EXPECT_EQ(h.headers.value("authorization"), QStringLiteral("Bearer ") + kToken);
    }
}

// The model and the group carry percent sequences, which would come out changed if the client
// decoded them or used them as format placeholders.
TEST_F(RealtimeClientTest, ConnectLogShowsTheAddressWithoutQueryAndOutsideTextAsItIs)
{
    LogCapture log;
    // With the proxy the group goes in the query, so it must not reach the log line at all.
    startReady(QStringLiteral("group%2Did"), QStringLiteral("model-%1%2"));
    const QStringList lines = log.linesContaining(QStringLiteral("connecting to "));
    ASSERT_EQ(lines.size(), 1);
    // The expected tail: the socket address, the token's length (14 characters for kToken) rather
    // than the token, the model as given and the sample rate.
    const QString expected = QStringLiteral("connecting to ws://127.0.0.1:") + QString::number(service->rootURL().port())
        + QStringLiteral("/v1/realtime (apiKey length=") + QString::number(kToken.size())
        + QStringLiteral(", model=model-%1%2, sampleRate=24000)");
    EXPECT_TRUE(lines.first().endsWith(expected)) << qPrintable(lines.first());
    EXPECT_FALSE(lines.first().contains(QStringLiteral("group")));

    // A direct session's address as the service sent it, query and all.
    resetService(std::nullopt);
    // A direct session whose address carries its own query; the log is expected to show it
    // unchanged.
    const QString direct = QStringLiteral("ws://127.0.0.1:%1/v1/realtime").arg(fake->port());
    // The answer has no expires_at, so the client must cope without an expiry.
    service->setHandler("POST", kMintPath, [direct](const FakeRequest&) {
        return json(200, (QStringLiteral(R"({"mode":"direct","session_id":5,"client_secret":{"value":"s"},"ws_url":")") + direct
                             + QStringLiteral(R"(?key=s%2D1","model":"m-%1"})")).toUtf8());
    });
    startReady();
    const QStringList directLines = log.linesContaining(QStringLiteral("connecting direct to "));
    ASSERT_EQ(directLines.size(), 1);
    // Direct sessions log their session id instead of a token length.
    EXPECT_TRUE(directLines.first().endsWith(QStringLiteral("connecting direct to ") + direct
        + QStringLiteral(" (session_id=5, model=m-%1, sampleRate=24000)"))) << qPrintable(directLines.first());
}

// Each socket gets two session.update frames, yet the recorded states show one connecting and one
// ready.
TEST_F(RealtimeClientTest, SessionIsConfiguredTwicePerSocketAndReadyOnce)
{
    startReady(std::nullopt, QStringLiteral("whisper-1"));
    ASSERT_TRUE(waitUntil([&] { return fake->frames("session.update", 0).size() == 2; }));
    settle(100);
    EXPECT_EQ(rec->count(State::ready()), 1);
    EXPECT_EQ(rec->count(State::connecting()), 1);
    // The first update is exactly what the static builder makes for whisper-1, no language, 24000
    // Hz.
    const QJsonObject update = fake->frames("session.update", 0).value(0).json;
    EXPECT_EQ(update, RealtimeTranscriptionClient::makeSessionUpdateEvent("whisper-1", std::nullopt, 24000));

    // A server-side refresh while ready configures again without a state change.
    fake->sendEvent(0, QJsonObject { { "type", "transcription_session.created" } });
    // A third update, sent for the server's created event, proves the client configures again
    // while ready.
    ASSERT_TRUE(waitUntil([&] { return fake->frames("session.update", 0).size() == 3; }));
    settle(100);
    EXPECT_EQ(rec->count(State::ready()), 1);
    EXPECT_EQ(client->state(), State::ready());
}

// With no token the client fails before any network call.
TEST_F(RealtimeClientTest, NoDeviceTokenFailsWithoutAnyRequest)
{
    configure(QString(), service->rootURL(), std::nullopt, 1500);
    make();
    client->start();
    // The state carries the short message, while the error below carries the longer one with code
    // 401 that tells the user where to sign in.
    ASSERT_TRUE(waitState(State::failed("Not signed in to Brinvo.")));
    ASSERT_TRUE(waitErrors(1));
    EXPECT_EQ(rec->errorList()[0], (RealtimeTranscriptionError { 401, "Not signed in to Brinvo. Sign in from Preferences → Account." }));
    // A second start and a cancel on a failed client change nothing.
    client->start();
    client->cancel();
    settle(100);
    EXPECT_EQ(client->state(), State::failed("Not signed in to Brinvo."));
    // No HTTP request and no handshake were made.
    EXPECT_TRUE(service->requests().isEmpty());
    EXPECT_TRUE(fake->handshakes().isEmpty());
}

// Checks which road the client takes first for each cached mode and what the cache holds
// afterwards.
TEST_F(RealtimeClientTest, ModeCacheDecidesBetweenProxyMintAndProbe)
{
    struct Case {
        const char* name;
        // The mode stored in settings before start; nullopt means no cache.
        std::optional<QString> cachedMode;
        int mintStatus;
        bool mintDirect;
        QString expectedPath;
        std::optional<QString> cacheAfter;
        // The empty string stands for no end report.
        QString expectedEndReason; // empty: no end report
    };
    // With proxy cached the client connects on the proxy at once and mints in the background as a
    // probe; a direct answer to that probe is ended with reason "probe" and the cache learns
    // "direct". With direct cached it mints first and connects to session 7.
    const Case cases[] = {
        { "cached proxy: proxy first, probe learns direct", QStringLiteral("proxy"), 200, true, "/v1/realtime", QStringLiteral("direct"), "probe" },
        { "cached proxy: probe confirms proxy", QStringLiteral("proxy"), 200, false, "/v1/realtime", QStringLiteral("proxy"), {} },
        { "no cache: mint says proxy", std::nullopt, 200, false, "/v1/realtime", QStringLiteral("proxy"), {} },
        { "cached direct: mint first", QStringLiteral("direct"), 200, true, "/direct/7", QStringLiteral("direct"), {} },
        { "mint unavailable: proxy, cache kept", std::nullopt, 503, false, "/v1/realtime", std::nullopt, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The mode cache and the fakes are set up fresh for each case.
        resetService(c.cachedMode);
        auto* f = fake.get();
        // The handler copies the case and uses this only for the clock; the direct answer is
        // session 7, valid for 600 s.
        service->setHandler("POST", kMintPath, [f, c, this](const FakeRequest&) {
            if (c.mintStatus != 200)
                return json(c.mintStatus, {});
            return json(200, c.mintDirect ? directMintReply(*f, 7, clock.now() + 600) : QByteArray(R"({"mode":"proxy"})"));
        });
        startReady(QStringLiteral("g1"));
        EXPECT_EQ(fake->handshakes().value(0).path, c.expectedPath);
        // Exactly one mint in each case, whether real or probe.
        ASSERT_TRUE(waitUntil([&] { return requests(kMintPath).size() == 1; }));
        const auto mintBody = requests(kMintPath).value(0).json();
        EXPECT_EQ(mintBody.value("source").toString(), QStringLiteral("mic"));
        // The probe mints without the group; a real mint carries it.
        EXPECT_EQ(mintBody.contains("group"), c.cachedMode != QStringLiteral("proxy"));
        // Only the probe case expects an end report, and it checks the reason given.
        if (!c.expectedEndReason.isEmpty()) {
            ASSERT_TRUE(waitUntil([&] { return !requests(sessionPath(7, "end")).isEmpty(); }));
            EXPECT_EQ(requests(sessionPath(7, "end")).value(0).json().value("reason").toString(), c.expectedEndReason);
        }
        // Polled, because the probe may update the cache after the socket is already ready.
        ASSERT_TRUE(waitUntil([&] { return Settings::shared().veskelRealtimeMode() == c.cacheAfter; }));
        // A direct socket carries the session secret, not the device token.
        if (c.expectedPath.startsWith("/direct"))
            EXPECT_EQ(fake->handshakes().value(0).headers.value("authorization"), QStringLiteral("Bearer secret-7"));
    }
}

// A failed mint leaves the client on the proxy for its later reconnects, without asking again.
TEST_F(RealtimeClientTest, UnavailableMintKeepsThisClientOnTheProxyForLaterReconnects)
{
    resetService(std::nullopt);
    // Every mint answers 500.
    service->setHandler("POST", kMintPath, [](const FakeRequest&) { return json(500, R"({"error":{"message":"down"}})"); });
    startReady();
    fake->dropConnection(0);
    ASSERT_TRUE(waitState(State::reconnecting(1)));
    // The first back-off is 1 s, so this advance lets the reconnect fire.
    advance(1);
    ASSERT_TRUE(waitUntil([&] { return fake->handshakes().size() == 2 && client->state() == State::ready(); }));
    EXPECT_EQ(fake->handshakes().value(1).path, QStringLiteral("/v1/realtime"));
    // Still one mint after the reconnect, and the cache stays empty since nothing was learned.
    EXPECT_EQ(requests(kMintPath).size(), 1);
    EXPECT_EQ(Settings::shared().veskelRealtimeMode(), std::nullopt);
}

// A cached direct session is reused on reconnect only while its secret has more than 30 s left; at
// exactly 30 s a fresh one is minted.
TEST_F(RealtimeClientTest, CachedDirectSessionIsReusedOnlyWithMoreThanThirtySecondsLeft)
{
    for (const double remaining : { 31.0, 30.0 }) {
        SCOPED_TRACE(remaining);
        resetService(QStringLiteral("direct"));
        // The handler stays installed until the next reset, so the counter lives in a shared_ptr
        // rather than on this iteration's stack.
        auto mints = std::make_shared<std::atomic<int>>(0); // the handler may outlive this iteration
        auto* f = fake.get();
        service->setHandler("POST", kMintPath, [f, mints, remaining, this](const FakeRequest&) {
            const int n = ++*mints;
            // Each mint returns session n with an expiry `remaining` + 3 s ahead of the clock at
            // mint time.
            return json(200, directMintReply(*f, n, clock.now() + remaining + 3));
        });
        startReady();
        // The reconnect fires 1 s after the drop; the secret then has `remaining` + 1 s left.
        clock.advance(2);
        fake->dropConnection(0);
        ASSERT_TRUE(waitState(State::reconnecting(1)));
        advance(1);
        ASSERT_TRUE(waitUntil([&] { return fake->handshakes().size() == 2; }));
        // With 31 s left the first session is reused (one mint); with 30 s a second mint is made
        // and its session used.
        EXPECT_EQ(mints->load(), remaining > 30 ? 1 : 2);
        EXPECT_EQ(fake->handshakes().value(1).path, QStringLiteral("/direct/%1").arg(mints->load()));
    }
}

// The fake takes only "secret-2", so the first minted secret is refused.
TEST_F(RealtimeClientTest, RejectedDirectSecretIsReplacedByOneFreshMint)
{
    resetService(QStringLiteral("direct"));
    fake->setAcceptedBearer(QStringLiteral("secret-2"));
    auto mints = std::make_shared<std::atomic<int>>(0); // the handler may outlive the test body
    auto* f = fake.get();
    service->setHandler("POST", kMintPath, [f, mints, this](const FakeRequest&) {
        return json(200, directMintReply(*f, ++*mints, clock.now() + 600));
    });
    make();
    client->start();
    // The refused handshake leads to reconnecting(1), not to failure.
    ASSERT_TRUE(waitState(State::reconnecting(1)));
    advance(1);
    ASSERT_TRUE(waitState(State::ready()));
    // The reconnect minted once more instead of reusing the refused session.
    EXPECT_EQ(mints->load(), 2);
    const auto handshakes = fake->handshakes();
    ASSERT_EQ(handshakes.size(), 2);
    EXPECT_FALSE(handshakes[0].accepted);
    EXPECT_TRUE(handshakes[1].accepted);
    // The replaced session was reported as rotated.
    ASSERT_TRUE(waitUntil([&] { return requests(sessionPath(1, "end")).size() == 1; }));
    // The refused session 1 is reported ended with reason "rotated".
    EXPECT_EQ(requests(sessionPath(1, "end")).value(0).json().value("reason").toString(), QStringLiteral("rotated"));
}

// A socket refused for the server's certificate reconnects saying so (the owner tells the user);
// a connection that merely dropped does not.
TEST_F(RealtimeClientTest, AReconnectAfterARefusedCertificateSaysSo)
{
    // A TLS server with a self-signed certificate that the client refuses.
    SelfSignedTlsServer tls;
    resetService(std::nullopt);
    const QString url = QStringLiteral("wss://127.0.0.1:%1/v1/realtime").arg(tls.port());
    service->setHandler("POST", kMintPath, [url](const FakeRequest&) {
        return json(200, QStringLiteral(R"({"mode":"direct","session_id":5,"client_secret":{"value":"s"},"ws_url":"%1","model":"m"})").arg(url).toUtf8());
    });
    make();
    client->start();
    // Up to 20 s of real time, since the TLS handshake has to fail first.
    ASSERT_TRUE(waitUntil([&] { return client->state().kind == State::Kind::reconnecting; }, 20000));
    EXPECT_TRUE(client->state().certificateRefused);
    // At least one connection reached the server, so the refusal came from the TLS handshake.
    EXPECT_GE(tls.connectionCount(), 1);

    // A plain proxy socket that merely drops: the flag must then be false.
    resetService();
    startReady();
    fake->dropConnection(0);
    ASSERT_TRUE(waitState(State::reconnecting(1)));
    EXPECT_FALSE(client->state().certificateRefused);
}

// A mint answered after the stop still leads to an end report for the session it created, and to
// no socket.
TEST_F(RealtimeClientTest, MintAnsweredAfterStopEndsTheFreshSession)
{
    resetService(std::nullopt);
    FakeAnswer late = json(200, directMintReply(*fake, 9, clock.now() + 600));
    // The answer is held back 400 ms, long enough to stop the client while the mint is in flight.
    late.delayMs = 400;
    service->setDefault("POST", kMintPath, late);
    make();
    client->start();
    ASSERT_TRUE(waitUntil([&] { return requests(kMintPath).size() == 1; }));
    // The stop comes after the mint request left but before its answer arrived.
    client->stop();
    ASSERT_TRUE(waitState(State::stopped()));
    ASSERT_TRUE(waitUntil([&] { return !requests(sessionPath(9, "end")).isEmpty(); }));
    // The late session is ended with reason "stop".
    EXPECT_EQ(requests(sessionPath(9, "end")).value(0).json().value("reason").toString(), QStringLiteral("stop"));
    settle(100);
    // No socket was opened for the late session.
    EXPECT_TRUE(fake->handshakes().isEmpty());
}

// A remote service root over plain HTTP is refused outright, so the device token is never sent
// unencrypted.
TEST_F(RealtimeClientTest, UnusableAddressesFailClearlyAndUnencryptedOnesAreNotUsed)
{
    // The device token never goes unencrypted to a remote host.
    resetService();
    configure(kToken, QUrl("http://transcribe.invalid"), QStringLiteral("proxy"), 1500);
    make();
    client->start();
    ASSERT_TRUE(waitUntil([&] { return client->state().kind == State::Kind::failed; }));
    ASSERT_TRUE(waitErrors(1));
    // The error code for an unusable address is -1, with a message present.
    EXPECT_EQ(rec->errorList()[0].code, -1);
    EXPECT_FALSE(rec->errorList()[0].message.isEmpty());

    // A direct address that is not a WebSocket address fails; an unencrypted remote one is
    // not used: its session is ended and the client takes the proxy.
    const std::pair<QString, bool> directCases[] = {
        { QStringLiteral("https://127.0.0.1:9/x"), true },
        { QStringLiteral("ws://transcribe.invalid/x"), false },
    };
    // Each case mints session 5 with the given address: an https address is not a WebSocket one
    // and fails with -1, while a remote ws address is left for the proxy.
    for (const auto& [wsURL, fails] : directCases) {
        SCOPED_TRACE(wsURL.toStdString());
        resetService(std::nullopt);
        const QString url = wsURL;
        service->setHandler("POST", kMintPath, [url](const FakeRequest&) {
            return json(200, QStringLiteral(R"({"mode":"direct","session_id":5,"client_secret":{"value":"s"},"ws_url":"%1","model":"m"})").arg(url).toUtf8());
        });
        make();
        client->start();
        // The test expects the two outcomes to differ: failure for the wrong scheme, a ready proxy
        // socket for the unencrypted host.
        if (fails) {
            ASSERT_TRUE(waitUntil([&] { return client->state().kind == State::Kind::failed; }));
            ASSERT_TRUE(waitErrors(1));
            EXPECT_EQ(rec->errorList()[0].code, -1);
        } else {
            ASSERT_TRUE(waitState(State::ready()));
            EXPECT_EQ(fake->handshakes().value(0).path, QStringLiteral("/v1/realtime"));
        }
        // Either way session 5 is reported ended.
        ASSERT_TRUE(waitUntil([&] { return !requests(sessionPath(5, "end")).isEmpty(); }));
    }
}

// MARK: audio

TEST_F(RealtimeClientTest, BatchesByThreeChunksOrByTime)
{
    // Three chunks fill a batch and go out at once as one append.
    startReady();
    const QByteArray a = chunk(960, 100, 1), b = chunk(960, 100, 2), c = chunk(960, 100, 3);
    client->sendAudio(a);
    client->sendAudio(b);
    client->sendAudio(c);
    ASSERT_TRUE(waitUntil([&] { return appendPayloads().size() == 1; }));
    // The three payloads are joined in order into that one append.
    EXPECT_EQ(appendPayloads()[0], a + b + c);
    // Half a second later there is still one append, so no batch timer was left running after the
    // full batch.
    advance(0.5);
    EXPECT_EQ(appendPayloads().size(), 1); // no delayed send left behind

    // Two chunks wait for the batch timer.
    sendAndAwaitBatchTimer({ a, b });
    // At 0.11 s the timer has not fired; at 0.121 s it has, so the batch window lies between them.
    advance(0.11);
    EXPECT_EQ(appendPayloads().size(), 1);
    clock.advance(0.011);
    ASSERT_TRUE(waitUntil([&] { return appendPayloads().size() == 2; }));
    EXPECT_EQ(appendPayloads()[1], a + b);
    // The socket received the five chunks once each, in order.
    EXPECT_EQ(fake->appendedAudio(), a + b + c + a + b);
}

// Audio sent before the session is ready is held and goes out first, ahead of live audio.
TEST_F(RealtimeClientTest, HeldAudioGoesFirstOnceReady)
{
    // The fake answers the session update only when the test calls answerSessionUpdate.
    fake->setSessionUpdateReply(UpdateReply::late);
    make();
    client->start();
    ASSERT_TRUE(waitUntil([&] { return fake->frames("session.update", 0).size() == 2; }));
    std::vector<QByteArray> held;
    for (qint16 i = 1; i <= 7; ++i) {
        held.push_back(chunk(960, 100, i));
        client->sendAudio(held.back());
    }
    settle(100);
    // Nothing went out while the session was not ready.
    EXPECT_TRUE(appendPayloads().isEmpty());
    fake->answerSessionUpdate(0);
    ASSERT_TRUE(waitState(State::ready()));
    const QByteArray live = chunk(960, 100, 99);
    client->sendAudio(live);
    // Timers armed around readiness make the batch timer hard to tell apart: move the clock on in
    // batch-window steps until the live chunk has gone (a few steps, far from any ping).
    bool sent = false;
    // Twenty steps of 0.12 s at most, each waiting up to 500 ms real time for the fourth append.
    for (int step = 0; step < 20 && !sent; ++step) {
        clock.advance(0.12);
        sent = waitUntil([&] { return appendPayloads().size() == 4; }, 500);
    }
    ASSERT_TRUE(sent);
    const auto p = appendPayloads();
    // The seven held chunks go out as batches of three, three and one, then the live chunk on its
    // own.
    EXPECT_EQ(p[0], held[0] + held[1] + held[2]);
    EXPECT_EQ(p[1], held[3] + held[4] + held[5]);
    EXPECT_EQ(p[2], held[6]);
    EXPECT_EQ(p[3], live);
}

// The held buffer stops at exactly 90 seconds of audio.
TEST_F(RealtimeClientTest, PendingBufferHoldsExactlyNinetySeconds)
{
    // The session never gets ready, so all audio stays held.
    fake->setSessionUpdateReply(UpdateReply::never);
    make();
    client->start();
    ASSERT_TRUE(waitUntil([&] { return fake->frames("session.update", 0).size() == 2; }));
    QByteArray expected;
    // 90 chunks of 48000 bytes, each one second, 4,320,000 bytes in all.
    for (int i = 0; i < 90; ++i) {
        const QByteArray c = chunk(48000, 100, qint16(i));
        expected += c;
        client->sendAudio(c);
    }
    // Even two bytes more are refused, so the cap is exact.
    client->sendAudio(chunk(2, 100, 1000)); // one byte pair over the cap: dropped
    settle(100);
    fake->answerSessionUpdate(0);
    // Up to 10 s real time to push 4.32 MB through the socket.
    ASSERT_TRUE(waitUntil([&] { return fake->appendedAudio().size() >= 4'320'000; }, 10000));
    settle(100);
    EXPECT_EQ(fake->appendedAudio().size(), 4'320'000);
    // The bytes are compared as a whole, which also checks their order.
    EXPECT_TRUE(fake->appendedAudio() == expected);
}

// The stop flushes the waiting batch, commits, and waits up to 4 s for an answer before closing.
TEST_F(RealtimeClientTest, StopSendsTheLastBatchThenCommitsAndEndsAfterFourSecondsWithoutAnswer)
{
    startReady();
    const QByteArray last = chunk(960, 100, 5);
    // One chunk waits in the batch when stop() is called.
    sendAndAwaitBatchTimer({ last });
    client->stop();
    ASSERT_TRUE(waitUntil([&] { return !fake->frames("input_audio_buffer.commit").isEmpty(); }));
    client->delivery(); // the client has seen its commit leave
    const auto frames = fake->frames();
    ASSERT_GE(frames.size(), 2);
    // The frame before the commit is the append that carried the waiting chunk.
    EXPECT_EQ(frames[frames.size() - 2].type, QStringLiteral("input_audio_buffer.append"));
    EXPECT_EQ(appendPayloads().value(0), last);
    // Still stopping: the commit has gone but no answer came.
    EXPECT_EQ(client->state(), State::stopping());

    // Audio given after the stop is not sent.
    client->sendAudio(chunk(960, 100, 6)); // held, never sent
    // At 3.9 s after the commit the client still waits; at 4.0 s it stops.
    advance(3.9);
    EXPECT_EQ(client->state(), State::stopping());
    clock.advance(0.1);
    ASSERT_TRUE(waitState(State::stopped()));
    ASSERT_TRUE(waitUntil([&] { return fake->closure(0).has_value(); }));
    // The socket closes normally with code 1000.
    EXPECT_EQ(fake->closure(0)->code, 1000);
    // Only the flushed chunk was ever appended.
    EXPECT_EQ(appendPayloads().size(), 1);
}

// The owner may drop its pointer right after stop(); the client keeps itself alive until its stop
// finishes.
TEST_F(RealtimeClientTest, StoppingClientFinishesOnItsOwnAfterTheOwnerLetsGo)
{
    fake->setCommitTranscript(QStringLiteral(" last words "));
    startReady();
    std::weak_ptr<RealtimeTranscriptionClient> weak = client;
    client->stop();
    client.reset();
    // The weak pointer expiring shows the client did finish and free itself.
    ASSERT_TRUE(waitUntil([&] { return weak.expired(); }));
    // Exactly one commit was sent, and the close was normal.
    EXPECT_EQ(fake->frames("input_audio_buffer.commit").size(), 1);
    ASSERT_TRUE(waitUntil([&] { return fake->closure(0).has_value(); }));
    EXPECT_EQ(fake->closure(0)->code, 1000);
}

// A stop before readiness waits up to 8 s for the session: when it becomes ready the held audio
// goes out and is committed, otherwise the client gives up.
TEST_F(RealtimeClientTest, AStopBeforeReadinessSendsTheHeldAudioOnceReadyOrGivesUpAfterEightSeconds)
{
    for (const bool becomesReady : { true, false }) {
        SCOPED_TRACE(becomesReady ? "ready after the stop" : "never ready");
        resetService();
        // The loop moves the clock up to 8 s, which would otherwise fire pings.
        withoutPings();
        // The session update is answered only on request, so readiness is in the test's hands.
        fake->setSessionUpdateReply(UpdateReply::late);
        fake->setCommitTranscript(QStringLiteral("every word"));
        make();
        client->start();
        ASSERT_TRUE(waitUntil([&] { return fake->frames("session.update", 0).size() == 2; }));
        QByteArray held;
        // Four chunks, 3840 bytes, held while not ready.
        for (qint16 i = 1; i <= 4; ++i) {
            held += chunk(960, 100, i);
            client->sendAudio(chunk(960, 100, i));
        }
        std::weak_ptr<RealtimeTranscriptionClient> weak = client;
        client->stop();
        if (!becomesReady) {
            client.reset(); // the owner may let go at once: the waiting client keeps itself
            settle(100);
            // The client is still alive though its owner let go.
            ASSERT_FALSE(weak.expired());
        }
        settle(100);
        // A stop before readiness does not end the client at once.
        EXPECT_EQ(rec->count(State::stopped()), 0);
        if (becomesReady) {
            // 7.9 s after the stop the session is made ready, within the 8 s bound.
            advance(7.9);
            fake->answerSessionUpdate(0);
            ASSERT_TRUE(waitUntil([&] { return rec->count(State::stopped()) == 1; }));
            // The held audio went out whole and in order, followed by one commit.
            EXPECT_EQ(fake->appendedAudio(), held);
            EXPECT_EQ(fake->frames("input_audio_buffer.commit").size(), 1);
            // The text reaches the owner on the main thread, after the end on the client's queue.
            EXPECT_TRUE(waitUntil([&] { return rec->completed == QStringList { "every word" }; }));
        } else {
            // Never ready: at 7.9 s the client has not failed yet.
            advance(7.9);
            EXPECT_TRUE(rec->stateList().back().kind != State::Kind::failed);
            clock.advance(0.1);
            // At 8.0 s it ends in a failed state.
            ASSERT_TRUE(waitUntil([&] { return !rec->stateList().empty() && rec->stateList().back().kind == State::Kind::failed; }));
            // Nothing was appended or committed.
            EXPECT_TRUE(fake->appendedAudio().isEmpty());
            EXPECT_TRUE(fake->frames("input_audio_buffer.commit").isEmpty());
            EXPECT_TRUE(rec->errorList().empty()) << "the owner decides what to tell the user";
        }
        client.reset();
        // Once the owner lets go the client frees itself in both cases.
        ASSERT_TRUE(waitUntil([&] { return weak.expired(); }));
    }
}

// takeHeldAudio() gives the owner every held chunk in order, and the client then ends without
// sending any of it.
TEST_F(RealtimeClientTest, HeldAudioIsHandedOverInOrderAndTheClientEnds)
{
    fake->setSessionUpdateReply(UpdateReply::never);
    make();
    client->start();
    ASSERT_TRUE(waitUntil([&] { return fake->frames("session.update", 0).size() == 2; }));
    std::vector<QByteArray> sent;
    for (qint16 i = 1; i <= 5; ++i) {
        sent.push_back(chunk(960, 100, i));
        client->sendAudio(sent.back());
    }
    // All five chunks come back exactly as sent.
    EXPECT_EQ(chunksOf(client->takeHeldAudio()), sent);
    ASSERT_TRUE(waitState(State::stopped()));
    // A second call returns nothing: the audio was handed over only once.
    EXPECT_TRUE(client->takeHeldAudio().empty());
    EXPECT_TRUE(fake->appendedAudio().isEmpty());
}

// Under a model with turn detection, the stop waits for the answer to its own commit's item, not
// for items committed earlier.
TEST_F(RealtimeClientTest, WithTurnDetectionTheStopWaitsForTheItemsUpToTheCommitsOwn)
{
    // Builds an item event; only completed events get a transcript.
    const auto event = [](const char* type, const char* item) {
        QJsonObject e { { "type", type }, { "item_id", item } };
        if (QByteArray(type).endsWith("completed"))
            e.insert("transcript", QStringLiteral("words of %1").arg(item));
        return e;
    };
    // The last event ends the stop: the commit's own item, transcribed or failed.
    for (const char* last : { "conversation.item.input_audio_transcription.completed",
             "conversation.item.input_audio_transcription.failed" }) {
        // Each pass ends the stop with one of the two final events for its own item.
        SCOPED_TRACE(last);
        resetService();
        withoutPings();
        // This model is not a native streaming one, so the session uses server turn detection.
        startReady(std::nullopt, QStringLiteral("gpt-4o-transcribe"));
        // The earlier item was committed before the stop: the client has taken that in.
        LogCapture log;
        fake->sendEvent(0, event("input_audio_buffer.committed", "earlier"));
        // The log line shows the client has taken in the earlier commit before the stop.
        ASSERT_TRUE(waitUntil([&] { return !log.linesContaining(QStringLiteral("recv buffer.committed")).isEmpty(); }));
        client->stop();
        ASSERT_TRUE(waitUntil([&] { return !fake->frames("input_audio_buffer.commit").isEmpty(); }));
        // The commit sent by the stop is announced as item "own".
        fake->sendEvent(0, event("input_audio_buffer.committed", "own"));
        fake->sendEvent(0, event("conversation.item.input_audio_transcription.completed", "earlier"));
        ASSERT_TRUE(waitUntil([&] { return rec->completed.size() == 1; }));
        settle(100);
        // The earlier item's transcript reaches the owner but leaves the client stopping.
        EXPECT_EQ(client->state(), State::stopping()) << "an earlier utterance's text does not end the stop";
        fake->sendEvent(0, event(last, "own"));
        ASSERT_TRUE(waitState(State::stopped()));
    }
}

// An "empty commit" error answering the stop's commit counts all audio as answered and ends the
// stop.
TEST_F(RealtimeClientTest, WithTurnDetectionACommitRefusedAsEmptyLeavesNothingUnanswered)
{
    withoutPings();
    startReady(std::nullopt, QStringLiteral("gpt-4o-transcribe"));
    // Six loud chunks, 120 ms.
    for (qint16 i = 1; i <= 6; ++i)
        client->sendAudio(chunk(960, 8000, i));
    ASSERT_TRUE(waitUntil([&] { return fake->appendedAudio(0).size() == 6 * 960; }));
    // The first item's speech ends at 60 ms.
    fake->sendEvent(0, QJsonObject { { "type", "input_audio_buffer.speech_stopped" }, { "item_id", "one" }, { "audio_end_ms", 60 } });
    fake->sendEvent(0, QJsonObject { { "type", "input_audio_buffer.committed" }, { "item_id", "one" } });
    fake->sendEvent(0, QJsonObject { { "type", "conversation.item.input_audio_transcription.completed" }, { "item_id", "one" }, { "transcript", "words" } });
    ASSERT_TRUE(waitUntil([&] { return rec->completed.size() == 1; }));
    // 60 ms at 48 bytes a millisecond is 2880 bytes, 3 chunks: only the audio up to the speech end
    // is counted as answered.
    EXPECT_EQ(client->delivery().answeredBytes, 3 * 960) << "the item ends where its speech stopped";
    client->stop();
    ASSERT_TRUE(waitUntil([&] { return !fake->frames("input_audio_buffer.commit").isEmpty(); }));
    // The service refuses the stop's commit as empty.
    fake->sendEvent(0, QJsonObject { { "type", "error" },
                           { "error", QJsonObject { { "code", "input_audio_buffer_commit_empty" }, { "message", "buffer too small" } } } });
    ASSERT_TRUE(waitState(State::stopped()));
    // After that refusal all six chunks count as answered and no speech is left unanswered.
    EXPECT_EQ(client->delivery().answeredBytes, 6 * 960);
    EXPECT_FALSE(client->delivery().hasUnansweredSpeech());
}

// Qt words a 401 differently by version and by the challenge it comes with (none, one it cannot
// answer, one it could answer with credentials nobody gives).
TEST_F(RealtimeClientTest, AProxyHandshakeRefusedWith401FailsAsARejectedSignInWithoutRetrying)
{
    // The loop moves the clock by 60 s, which would otherwise fire pings.
    withoutPings();
    // No challenge, a Bearer challenge, and a Basic challenge with a realm.
    for (const QByteArray challenge : { QByteArray(), QByteArray("Bearer"), QByteArray("Basic realm=\"brinvo\"") }) {
        SCOPED_TRACE(challenge.toStdString());
        resetService();
        // The fake refuses the client's token with a 401, sending the given challenge header.
        fake->setAcceptedBearer(QStringLiteral("another-token"), challenge);
        make();
        client->start();
        ASSERT_TRUE(waitErrors(1));
        const auto error = rec->errorList()[0];
        EXPECT_EQ(error.code, 401);
        // The error is flagged as a rejected device token, with a message asking the user to sign
        // in again.
        EXPECT_TRUE(error.deviceTokenRejected);
        EXPECT_TRUE(error.message.contains(QStringLiteral("Sign in again"))) << qPrintable(error.message);
        EXPECT_EQ(client->state().kind, State::Kind::failed);
        // A minute later there is still one handshake: a rejected sign-in is not retried.
        advance(60);
        EXPECT_EQ(fake->handshakes().size(), 1);
    }
}

// Text events reach the owner on the main thread; empty deltas and blank transcripts are dropped,
// and failed items become errors.
TEST_F(RealtimeClientTest, TextEventsReachTheOwnerOnTheMainThread)
{
    startReady();
    std::vector<bool> onMain;
    auto r = rec;
    // Replaces the partial callback to also record whether it ran on the main thread.
    client->setOnPartial([r, &onMain](const QString& t) { onMain.push_back(MainThread::isCurrent()); r->partials << t; });
    // Deltas with text, empty text or no text; a blank transcript and one with trailing space;
    // failed items with and without a message.
    const QJsonObject events[] = {
        { { "type", "conversation.item.input_audio_transcription.delta" }, { "delta", "Hel" } },
        { { "type", "conversation.item.input_audio_transcription.delta" }, { "delta", "" } },
        { { "type", "conversation.item.input_audio_transcription.delta" } },
        { { "type", "conversation.item.input_audio_transcription.completed" }, { "transcript", " \n" } },
        { { "type", "conversation.item.input_audio_transcription.completed" }, { "transcript", "Hello. " } },
        { { "type", "conversation.item.input_audio_transcription.failed" }, { "error", QJsonObject { { "message", "bad audio" } } } },
        { { "type", "conversation.item.input_audio_transcription.failed" } },
    };
    for (const auto& e : events)
        fake->sendEvent(0, e, &e == &events[4]); // one as a binary frame
    // A text frame that is not JSON and a binary frame of raw bytes; the count below shows neither
    // becomes an error.
    fake->sendRaw(0, "not json", false);
    fake->sendRaw(0, "\xff\xfe", true);
    // The two errors are those of the two failed items.
    ASSERT_TRUE(waitUntil([&] { return rec->errorList().size() == 2; }));
    settle(50);
    // Only the delta with text became a partial.
    EXPECT_EQ(rec->partials, QStringList { "Hel" });
    EXPECT_EQ(onMain, std::vector<bool> { true });
    // The blank transcript was dropped; the other keeps its trailing space.
    EXPECT_EQ(rec->completed, QStringList { "Hello. " });
    EXPECT_EQ(rec->errorList()[0], (RealtimeTranscriptionError { -2, "bad audio" }));
    // A failed item without a message gets this fallback text, and both use code -2.
    EXPECT_EQ(rec->errorList()[1], (RealtimeTranscriptionError { -2, "Realtime transcription failed." }));
    // None of these events disturbs the socket.
    EXPECT_EQ(client->state(), State::ready());
}

// Control, format and direction characters are stripped from deltas and transcripts before they
// reach the owner.
TEST_F(RealtimeClientTest, TranscriptTextArrivesWithoutControlAndBidiCharacters)
{
    startReady();
    const QJsonObject events[] = {
        { { "type", "conversation.item.input_audio_transcription.delta" }, { "delta", u"\u202E\u0007"_qs } },
        { { "type", "conversation.item.input_audio_transcription.delta" }, { "delta", u"gnp\u202E.exe\u001B[2J\u0003"_qs } },
        { { "type", "conversation.item.input_audio_transcription.completed" },
            { "transcript", u"\uFEFFgnp\u2067.exe\u0000 \u009Bnext\n"_qs } },
    };
    for (const auto& e : events)
        fake->sendEvent(0, e);
    ASSERT_TRUE(waitUntil([&] { return !rec->completed.isEmpty(); }));
    // ESC is removed but the printable "[2J" after it stays.
    EXPECT_EQ(rec->partials, QStringList { "gnp.exe[2J" }) << "a delta of nothing but such characters is no delta";
    // The byte-order mark, U+2067, NUL and U+009B are removed; the space and the newline stay.
    EXPECT_EQ(rec->completed, QStringList { "gnp.exe next\n" });
}

// A frame larger than the client's incoming limit closes the socket without being read, and the
// client reconnects.
TEST_F(RealtimeClientTest, AnEventPastTheLimitClosesTheSocketUnreadAndTheClientReconnects)
{
    startReady();
    const QByteArray head = R"({"type":"conversation.item.input_audio_transcription.delta","delta":")";
    const QByteArray tail = R"("})";
    // Chosen so the whole frame is exactly one byte over maxIncomingMessageBytes.
    const qsizetype fill = qsizetype(RealtimeTranscriptionClient::maxIncomingMessageBytes) - head.size() - tail.size() + 1;
    fake->sendRaw(0, head + QByteArray(fill, 'a') + tail, false);
    ASSERT_TRUE(waitState(State::reconnecting(1)));
    // The oversized delta never reached the owner.
    EXPECT_TRUE(rec->partials.isEmpty());
}

// MARK: server errors

TEST_F(RealtimeClientTest, ServerErrorsAreClassifiedByReadinessCodeMessageAndRoad)
{
    // fail401 and failMinus3 end in a failed state with code 401 or -3; reconnect reconnects on
    // the same road; remint also mints a new direct session.
    enum class Outcome { fail401, failMinus3, reconnect, remint };
    struct Case {
        const char* name;
        bool direct;
        bool afterReady;
        // Without an error object the message falls back to "Realtime API error".
        std::optional<QJsonObject> error; // none: an "error" event without an error object
        Outcome outcome;
    };
    const auto err = [](const char* code, const char* message) {
        return QJsonObject { { "code", code }, { "message", message }, { "event_id", "ev1" } };
    };
    // Before readiness any proxy error is fatal; an invalid key, or a message naming an API key,
    // fails with 401. After readiness only key and authorization errors are fatal, code "401"
    // giving -3 while "4011" only reconnects. On the direct road a key error or an error before
    // readiness remints instead.
    const Case cases[] = {
        { "proxy, before ready, anything", false, false, err("server_error", "Busy"), Outcome::failMinus3 },
        { "proxy, before ready, invalid key", false, false, err("invalid_api_key", "nope"), Outcome::fail401 },
        { "proxy, before ready, message names an API key", false, false, err("", "Incorrect API key provided"), Outcome::fail401 },
        { "proxy, after ready, recoverable", false, true, err("server_error", "Internal"), Outcome::reconnect },
        { "proxy, after ready, invalid key", false, true, err("invalid_api_key", "nope"), Outcome::fail401 },
        { "proxy, after ready, code 401", false, true, err("401", "nope"), Outcome::failMinus3 },
        { "proxy, after ready, code 4011", false, true, err("4011", "nope"), Outcome::reconnect },
        { "proxy, after ready, unauthorized message", false, true, err("", "Unauthorized request"), Outcome::failMinus3 },
        { "proxy, after ready, no error object", false, true, std::nullopt, Outcome::reconnect },
        { "direct, before ready", true, false, err("server_error", "Busy"), Outcome::remint },
        { "direct, after ready, invalid key", true, true, err("invalid_api_key", "nope"), Outcome::remint },
        { "direct, after ready, recoverable", true, true, err("server_error", "Internal"), Outcome::reconnect },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetService(c.direct ? std::optional<QString>() : QStringLiteral("proxy"));
        // The service outlives this iteration until the next reset: its handler owns what it uses.
        auto mints = std::make_shared<std::atomic<int>>(0);
        auto* f = fake.get();
        service->setHandler("POST", kMintPath, [f, mints, direct = c.direct, this](const FakeRequest&) {
            const int n = ++*mints;
            return json(200, direct ? directMintReply(*f, n, clock.now() + 600) : QByteArray(R"({"mode":"proxy"})"));
        });
        // Before readiness the session update stays unanswered, so the error arrives while the
        // client is still configuring.
        if (!c.afterReady)
            fake->setSessionUpdateReply(UpdateReply::never);
        make();
        client->start();
        if (c.afterReady)
            ASSERT_TRUE(waitState(State::ready()));
        else
            ASSERT_TRUE(waitUntil([&] { return fake->frames("session.update", 0).size() == 2; }));
        QJsonObject event { { "type", "error" } };
        if (c.error)
            event.insert("error", *c.error);
        fake->sendEvent(0, event);
        // The message expected in the failed state and the error, taken from the case's error
        // object.
        const QString message = c.error ? c.error->value("message").toString() : QStringLiteral("Realtime API error");
        switch (c.outcome) {
        case Outcome::fail401:
        case Outcome::failMinus3:
            ASSERT_TRUE(waitState(State::failed(message)));
            ASSERT_TRUE(waitErrors(1));
            // 401 for key errors, -3 for other fatal ones.
            EXPECT_EQ(rec->errorList()[0], (RealtimeTranscriptionError { c.outcome == Outcome::fail401 ? 401 : -3, message }));
            break;
        case Outcome::reconnect:
        case Outcome::remint:
            ASSERT_TRUE(waitState(State::reconnecting(1)));
            // A recoverable error reports nothing to the owner.
            EXPECT_TRUE(rec->errorList().empty());
            // The first back-off delay is 1 s.
            advance(1);
            ASSERT_TRUE(waitUntil([&] { return fake->handshakes().size() == 2; }));
            // A remint means a second mint; a plain reconnect reuses the first session.
            if (c.direct)
                EXPECT_EQ(mints->load(), c.outcome == Outcome::remint ? 2 : 1);
            break;
        }
    }
}

// MARK: recovery

TEST_F(RealtimeClientTest, BackoffDoublesUpToThirtySecondsAndTheThirteenthAttemptFails)
{
    // Nothing listens there, so every connection attempt fails.
    useServiceRoot(closedPort());
    make();
    client->start();
    ASSERT_TRUE(waitState(State::reconnecting(1)));
    // The back-off doubles from 1 s and stays at 30 s from the sixth wait on; the attempt after
    // the twelfth wait fails.
    const double delays[] = { 1, 2, 4, 8, 16, 30, 30, 30, 30, 30, 30, 30 };
    for (int n = 1; n <= 12; ++n) {
        SCOPED_TRACE(n);
        ASSERT_TRUE(waitState(State::reconnecting(n)));
        // 0.01 s before each delay ends the client still waits; at the delay it tries again.
        advance(delays[n - 1] - 0.01);
        EXPECT_EQ(client->state(), State::reconnecting(n));
        clock.advance(0.01);
        if (n < 12)
            ASSERT_TRUE(waitState(State::reconnecting(n + 1)));
    }
    // After the twelfth wait the client gives up for good.
    ASSERT_TRUE(waitUntil([&] { return client->state().kind == State::Kind::failed; }));
    ASSERT_TRUE(waitErrors(1));
    const auto error = rec->errorList()[0];
    EXPECT_EQ(error.code, -1);
    EXPECT_FALSE(error.message.isEmpty());
    // The failed state wraps the last connection error's message.
    EXPECT_EQ(client->state(), State::failed("Lost realtime transcription connection: " + error.message));
    // The whole run entered connecting once; later attempts show only as reconnecting.
    EXPECT_EQ(rec->count(State::connecting()), 1);
}

// A dropped socket reconnects after 1 s, and the attempt count starts again once ready.
TEST_F(RealtimeClientTest, DroppedConnectionReconnectsOnceAndTheCountRestartsWhenReady)
{
    startReady();
    fake->dropConnection(0);
    ASSERT_TRUE(waitState(State::reconnecting(1)));
    settle(100);
    // At 0.99 s there is still only the first handshake; at 1.00 s the second follows.
    advance(0.99);
    EXPECT_EQ(fake->handshakes().size(), 1);
    clock.advance(0.01);
    ASSERT_TRUE(waitUntil([&] { return fake->handshakes().size() == 2 && client->state() == State::ready(); }));
    // A close with code 4000 on the second socket.
    fake->closeConnection(1, 4000, QString());
    ASSERT_TRUE(waitState(State::reconnecting(1)));
    // The count started again from 1 after readiness, so reconnecting(2) never appeared.
    EXPECT_EQ(rec->count(State::reconnecting(2)), 0);
}

// The close log names the code, with 1006 for a drop without a close frame.
TEST_F(RealtimeClientTest, CloseLogNamesTheCodeAnd1006WithoutACloseFrame)
{
    const struct {
        // The other cases close with that code.
        int code; // 0: the connection drops without a Close frame
        const char* logged;
    } cases[] = { { 0, "WebSocket closed: code=1006" }, { 1000, "WebSocket closed: code=1000" }, { 4001, "WebSocket closed: code=4001" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.logged);
        resetService();
        startReady();
        LogCapture log;
        if (c.code == 0)
            fake->dropConnection(0);
        else
            fake->closeConnection(0, c.code, QString());
        ASSERT_TRUE(waitState(State::reconnecting(1)));
        // One close line per socket, and it carries the code.
        EXPECT_EQ(log.linesContaining(QStringLiteral("WebSocket closed")).size(), 1);
        EXPECT_EQ(log.linesContaining(QString::fromLatin1(c.logged)).size(), 1);
    }
}

// Before the socket opens only the open time-out runs, and it is 60 s.
TEST_F(RealtimeClientTest, PingsWaitForTheOpenSocketAndTheHandshakeHasSixtySeconds)
{
    relay = std::make_unique<FreezableTcpRelay>(fake->port());
    useServiceRoot(relay->port());
    // The relay forwards nothing, so the HTTP upgrade never gets its answer.
    relay->setFrozen(true); // the handshake gets no answer
    make();
    client->start();
    ASSERT_TRUE(waitState(State::connecting()));
    ASSERT_TRUE(waitUntil([&] { return clock.pendingTimers() > 0; }));
    settle(50);
    // One pending timer: no ping timer is armed before the socket opens.
    EXPECT_EQ(clock.pendingTimers(), 1) << "only the open time-out runs before the socket is open";
    // At 59.9 s still connecting; at 60 s it reconnects.
    advance(59.9);
    EXPECT_EQ(client->state(), State::connecting());
    clock.advance(0.1);
    ASSERT_TRUE(waitState(State::reconnecting(1)));
}

// Rotation after 1500 s of readiness commits on the old socket, closes it normally once answered,
// and opens a new one; a max age of 0 turns rotation off.
TEST_F(RealtimeClientTest, RotationCommitsClosesNormallyOnceAnsweredAndReconnects)
{
    withoutPings();
    fake->setCommitTranscript(QStringLiteral("so far"));
    startReady();
    // One second short of the 1500 s age: still one socket.
    advance(1499);
    EXPECT_EQ(fake->connectionCount(), 1);
    clock.advance(1);
    ASSERT_TRUE(waitUntil([&] { return fake->connectionCount() == 2 && client->state() == State::ready(); }));
    // The old socket closes with 1000 after its commit was answered.
    ASSERT_TRUE(waitUntil([&] { return fake->closure(0).has_value(); }));
    EXPECT_EQ(fake->closure(0)->code, 1000);
    EXPECT_EQ(fake->frames("input_audio_buffer.commit", 0).size(), 1);
    // The rotation commit's transcript reaches the owner.
    EXPECT_TRUE(waitUntil([&] { return rec->completed == QStringList { "so far" }; }));
    const auto states = rec->stateList();
    const std::vector<State> tail(states.end() - 3, states.end());
    // A rotation shows as reconnecting(0) between two readies.
    EXPECT_EQ(tail, (std::vector<State> { State::ready(), State::reconnecting(0), State::ready() }));

    // Max age 0: no rotation even after 3000 s.
    resetService(QStringLiteral("proxy"), 0);
    startReady();
    advance(3000);
    EXPECT_EQ(fake->connectionCount(), 1);
    EXPECT_EQ(client->state(), State::ready());
}

// The watchdog reconnects when loud audio goes out for about 10 s with no text back; quiet audio
// never counts, and a delta starts the count again.
TEST_F(RealtimeClientTest, WatchdogReconnectsOnLoudAudioWithoutText)
{
    startReady();
    const QByteArray loud = chunk(960, 8000);
    const QByteArray quiet = chunk(960, 160); // RMS 0.005: never speech
    int appends = 0;
    // Each feed sends one full batch of three chunks, waits for its append and then moves the
    // clock 0.5 s, so 20 feeds are 10 s of clock.
    auto feed = [&](const QByteArray& c) {
        client->sendAudio(c);
        client->sendAudio(c);
        client->sendAudio(c);
        ++appends;
        ASSERT_TRUE(waitUntil([&] { return appendPayloads().size() == appends; }));
        advance(0.5);
    };
    // 15 s of quiet audio with no text does not trip the watchdog.
    for (int i = 0; i < 30; ++i)
        feed(quiet);
    EXPECT_EQ(client->state(), State::ready());

    // Speech from here on, and a delta in the middle that starts the count again.
    for (int i = 0; i < 12; ++i)
        feed(loud);
    // After 6 s of speech a delta resets the count.
    fake->sendEvent(0, QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" }, { "delta", "hi" } });
    ASSERT_TRUE(waitUntil([&] { return rec->partials.size() == 1; }));
    // 9.5 s of speech since the delta: still ready.
    for (int i = 0; i < 19; ++i)
        feed(loud);
    EXPECT_EQ(client->state(), State::ready());
    // A few more half seconds cross the 10 s bound and the client reconnects.
    for (int i = 0; i < 4 && client->state() == State::ready(); ++i)
        feed(loud);
    EXPECT_EQ(client->state(), State::reconnecting(1));
}

// Declared here so this test can use it; the definition follows the frame parser below.
int socketConnection(const FreezableTcpRelay& relay, int n);

// A ping answered keeps the socket; once the relay freezes, the next ping goes unanswered and the
// socket is lost 20 s after it left.
TEST_F(RealtimeClientTest, PingWithoutPongThroughAFrozenRelayReconnects)
{
    relay = std::make_unique<FreezableTcpRelay>(fake->port());
    useServiceRoot(relay->port());
    startReady();
    // The relay's connection carrying the WebSocket, as opposed to the mint call.
    const int socket = socketConnection(*relay, 0);
    ASSERT_GE(socket, 0);

    const qint64 before = relay->serverByteCount(socket);
    // The clock reaches 25 s and the first ping leaves; bytes coming back from the server show the
    // pong.
    advance(25); // ping answered through the open relay
    ASSERT_TRUE(waitUntil([&] { return relay->serverByteCount(socket) > before; })) << "no pong";
    client->delivery(); // queued behind the socket's notice of the pong
    // At 45 s, 20 s after that ping, the client is still ready.
    advance(20);
    EXPECT_EQ(client->state(), State::ready());

    // The next ping, at 50 s, gets nothing back at all: lost 20 s after it left.
    relay->setFrozen(true);
    // At 50 s the next ping goes into the frozen relay.
    advance(5);
    // At 69.9 s still ready; at 70 s, 20 s after the ping, it reconnects.
    advance(19.9);
    EXPECT_EQ(client->state(), State::ready());
    clock.advance(0.1);
    ASSERT_TRUE(waitState(State::reconnecting(1)));
}

// MARK: decisions

namespace {

// Opcodes and close codes of the client's frames in a raw byte stream after the handshake.
QList<std::pair<int, int>> clientFrames(const QByteArray& raw)
{
    // Reads WebSocket frames from what the client wrote, skipping the HTTP upgrade request up to
    // its blank line.
    QList<std::pair<int, int>> out;
    qsizetype i = raw.indexOf("\r\n\r\n");
    if (i < 0)
        return out;
    i += 4;
    const auto* b = reinterpret_cast<const uchar*>(raw.constData());
    while (i + 2 <= raw.size()) {
        // The low four bits of the first byte are the opcode; 8 is a close frame.
        const int opcode = b[i] & 0x0f;
        // The 7-bit length, where 126 means a 16-bit and 127 a 64-bit big-endian length follows.
        quint64 len = b[i + 1] & 0x7f;
        qsizetype p = i + 2;
        if (len == 126) {
            len = qFromBigEndian<quint16>(b + p);
            p += 2;
        } else if (len == 127) {
            len = qFromBigEndian<quint64>(b + p);
            p += 8;
        }
        // Frames from a client are masked with a 4-byte key that precedes the payload.
        const bool masked = b[i + 1] & 0x80;
        const uchar* mask = b + p;
        p += masked ? 4 : 0;
        // Stops at a frame whose payload has not all arrived.
        if (p + qsizetype(len) > raw.size())
            break;
        int code = 0;
        // A close frame's first two payload bytes, unmasked, are its code. Example: unmasked bytes
        // 0x03 0xE8 give 1000.
        if (opcode == 8 && len >= 2)
            code = ((b[p] ^ (masked ? mask[0] : 0)) << 8) | (b[p + 1] ^ (masked ? mask[1] : 0));
        out.append({ opcode, code });
        // The next frame starts right after this payload.
        i = p + qsizetype(len);
    }
    return out;
}

} // namespace

// The relay's connection that is the client's n-th WebSocket (the relay also carries the HTTP
// calls); -1 while there is none.
int socketConnection(const FreezableTcpRelay& relay, int n)
{
    // The relay also carries the mint calls as separate connections; only WebSocket upgrades start
    // with "GET ". n counts down at each of them, so n = 1 finds the second.
    for (int i = 0; i < relay.connectionCount(); ++i)
        if (relay.clientBytes(i).startsWith("GET ") && n-- == 0)
            return i;
    return -1;
}

// The bytes the client sent on its n-th WebSocket connection through the relay.
QByteArray socketBytes(const FreezableTcpRelay& relay, int n)
{
    // Empty when the client has not opened that many sockets.
    const int connection = socketConnection(relay, n);
    return connection < 0 ? QByteArray() : relay.clientBytes(connection);
}

// A socket given up after an error is aborted without a close frame, while a cancel closes with
// 1000.
TEST_F(RealtimeClientTest, AbnormalEndsAbortWithoutACloseFrame)
{
    relay = std::make_unique<FreezableTcpRelay>(fake->port());
    useServiceRoot(relay->port());
    startReady();
    // A recoverable server error after readiness.
    fake->sendEvent(0, QJsonObject { { "type", "error" }, { "error", QJsonObject { { "code", "server_error" }, { "message", "x" } } } });
    ASSERT_TRUE(waitState(State::reconnecting(1)));
    ASSERT_TRUE(waitUntil([&] { return fake->closure(0).has_value(); }));
    const auto first = clientFrames(socketBytes(*relay, 0));
    ASSERT_FALSE(first.isEmpty());
    // No frame on the first socket is a close frame.
    for (const auto& [opcode, code] : first)
        EXPECT_NE(opcode, 8) << "close frame with code " << code;

    advance(1);
    ASSERT_TRUE(waitState(State::ready()));
    // Cancel on a ready socket.
    client->cancel();
    ASSERT_TRUE(waitState(State::stopped()));
    ASSERT_TRUE(waitUntil([&] { return fake->closure(1).has_value(); }));
    const auto frames = clientFrames(socketBytes(*relay, 1));
    ASSERT_FALSE(frames.isEmpty());
    // The last frame on the second socket is a close with code 1000.
    EXPECT_EQ(frames.back(), (std::pair<int, int> { 8, 1000 }));
}

// A stopped or failed client stays so: no start or timer brings it back.
TEST_F(RealtimeClientTest, StoppedAndFailedClientsStayThere)
{
    startReady();
    fake->dropConnection(0);
    ASSERT_TRUE(waitState(State::reconnecting(1)));
    // Stopping while reconnecting ends at once, since there is no socket to commit on.
    client->stop(); // not ready: at once
    ASSERT_TRUE(waitState(State::stopped()));
    advance(60);
    // A minute later a start changes nothing, and no new handshake is made.
    client->start();
    settle(100);
    EXPECT_EQ(client->state(), State::stopped());
    EXPECT_EQ(fake->handshakes().size(), 1);

    resetService();
    // The fake answers the session update with an error "denied".
    fake->setSessionUpdateReply(UpdateReply::error, QJsonObject { { "type", "error" }, { "error", QJsonObject { { "message", "denied" } } } });

    make();
    client->start();
    ASSERT_TRUE(waitState(State::failed("denied")));
    // Cancel after failure leaves the failed state as it is.
    client->cancel();
    advance(60);
    EXPECT_EQ(client->state(), State::failed("denied"));
    EXPECT_EQ(fake->handshakes().size(), 1);
}

// When the socket closes or drops while stopping, the direct session is ended with reason "stop"
// and its heartbeats stop.
TEST_F(RealtimeClientTest, EndOfSocketWhileStoppingEndsTheDirectSessionAndItsHeartbeat)
{
    for (const bool close : { true, false }) {
        SCOPED_TRACE(close ? "close" : "drop");
        resetService(std::nullopt);
        auto* f = fake.get();
        service->setHandler("POST", kMintPath, [f, this](const FakeRequest&) {
            // Session 3 asks for a heartbeat every 10 s.
            return json(200, directMintReply(*f, 3, clock.now() + 600, R"(,"heartbeat_interval_seconds":10)"));
        });
        service->setHandler("POST", "/v1/realtime/sessions/3/heartbeat", [](const FakeRequest&) { return json(200, "{}"); });
        startReady();
        advance(10);
        // One heartbeat after the first 10 s.
        ASSERT_TRUE(waitUntil([&] { return requests(sessionPath(3, "heartbeat")).size() == 1; }));
        client->stop();
        ASSERT_TRUE(waitState(State::stopping()));
        if (close)
            fake->closeConnection(0, 1001, QStringLiteral("going away"));
        else
            fake->dropConnection(0);
        ASSERT_TRUE(waitState(State::stopped()));
        ASSERT_TRUE(waitUntil([&] { return !requests(sessionPath(3, "end")).isEmpty(); }));
        // The end reason is "stop" whether the socket closed or dropped.
        EXPECT_EQ(requests(sessionPath(3, "end")).value(0).json().value("reason").toString(), QStringLiteral("stop"));
        advance(30);
        // 30 s later there is still one heartbeat.
        EXPECT_EQ(requests(sessionPath(3, "heartbeat")).size(), 1);
    }
}

// Session 4 keeps transcripts, so heartbeats carry completed items, at most 200 per call.
TEST_F(RealtimeClientTest, HeartbeatsDeliverTranscriptMessagesTwoHundredAtATime)
{
    resetService(std::nullopt);
    auto* f = fake.get();
    service->setHandler("POST", kMintPath, [f, this](const FakeRequest&) {
        return json(200, directMintReply(*f, 4, clock.now() + 600, R"(,"heartbeat_interval_seconds":10,"store_transcript":true)"));
    });
    service->setHandler("POST", "/v1/realtime/sessions/4/heartbeat", [](const FakeRequest&) { return json(200, "{}"); });
    startReady();
    // 250 completed items, each with 2 input and 1 output tokens.
    for (int i = 0; i < 250; ++i)
        fake->sendEvent(0, QJsonObject { { "type", "conversation.item.input_audio_transcription.completed" },
                               { "transcript", QStringLiteral("t%1").arg(i) }, { "item_id", QStringLiteral("i%1").arg(i) },
                               { "usage", QJsonObject { { "type", "tokens" }, { "input_tokens", 2 }, { "output_tokens", 1 } } } });
    ASSERT_TRUE(waitUntil([&] { return rec->completed.size() == 250; }));
    const auto heartbeats = [&] { return requests(sessionPath(4, "heartbeat")); };
    advance(10);
    ASSERT_TRUE(waitUntil([&] { return heartbeats().size() == 1; }));
    // Waits before the second interval so the first heartbeat has been fully answered.
    settle(100);
    advance(10);
    ASSERT_TRUE(waitUntil([&] { return heartbeats().size() == 2; }));
    const QJsonObject first = heartbeats()[0].json(), second = heartbeats()[1].json();
    // The first heartbeat carries 200 messages, the second the other 50 starting at "t200".
    ASSERT_EQ(first.value("messages").toArray().size(), 200);
    // Each message holds the transcript as content and its item id.
    EXPECT_EQ(first.value("messages").toArray()[0].toObject(), (QJsonObject { { "content", "t0" }, { "item_id", "i0" } }));
    ASSERT_EQ(second.value("messages").toArray().size(), 50);
    EXPECT_EQ(second.value("messages").toArray()[0].toObject().value("content").toString(), QStringLiteral("t200"));
    // All 250 items had arrived before the first heartbeat, so it reports 500 input and 250 output
    // tokens.
    EXPECT_EQ(first.value("input_audio_tokens").toInt(), 500);
    EXPECT_EQ(first.value("output_text_tokens").toInt(), 250);
    // The model is the one the mint named, not the client's.
    EXPECT_EQ(first.value("model").toString(), QStringLiteral("gpt-live-transcribe-1"));
}

// MARK: rules

TEST(RealtimeSessionRules, SessionUpdateFollowsTheModel)
{
    // A native streaming model: the model name is kept as given, leading space and case included,
    // the empty language is left out, and turn detection is sent as null.
    const QJsonObject native = RealtimeTranscriptionClient::makeSessionUpdateEvent(" GPT-Live-Transcribe-2", QStringLiteral(""), 24000);
    const QJsonObject input = native["session"].toObject()["audio"].toObject()["input"].toObject();
    EXPECT_EQ(native["type"].toString(), QStringLiteral("session.update"));
    EXPECT_EQ(native["session"].toObject()["type"].toString(), QStringLiteral("transcription"));
    EXPECT_EQ(input["format"].toObject(), (QJsonObject { { "type", "audio/pcm" }, { "rate", 24000 } }));
    EXPECT_EQ(input["transcription"].toObject(), (QJsonObject { { "model", " GPT-Live-Transcribe-2" }, { "delay", "minimal" } }));
    ASSERT_TRUE(input.contains("turn_detection"));
    // turn_detection is present with a null value, not absent.
    EXPECT_TRUE(input["turn_detection"].isNull());

    // A non-native model gets the language and server turn detection with these fixed values.
    const QJsonObject vad = RealtimeTranscriptionClient::makeSessionUpdateEvent("whisper-1", QStringLiteral("fr"), 16000)
                                ["session"].toObject()["audio"].toObject()["input"].toObject();
    EXPECT_EQ(vad["transcription"].toObject(), (QJsonObject { { "model", "whisper-1" }, { "language", "fr" } }));
    EXPECT_EQ(vad["turn_detection"].toObject(),
        (QJsonObject { { "type", "server_vad" }, { "threshold", 0.5 }, { "prefix_padding_ms", 300 }, { "silence_duration_ms", 500 } }));
    EXPECT_EQ(vad["format"].toObject()["rate"].toInt(), 16000);

    // The test expects a native model to start with one of the two names after trimming and
    // ignoring case; a name that only contains one does not match.
    const std::pair<const char*, bool> models[] = {
        { "gpt-realtime-whisper", true }, { "GPT-LIVE-TRANSCRIBE-x", true }, { "  gpt-realtime-whisper-2\n", true },
        { "my-gpt-realtime-whisper", false }, { "", false }, { "gpt-4o-transcribe", false },
    };
    for (const auto& [model, isNative] : models)
        EXPECT_EQ(RealtimeTranscriptionClient::isNativeStreamingModel(model), isNative) << model;
}

TEST(RealtimeSessionRules, FatalServerErrors)
{
    struct Case {
        const char* code;
        const char* message;
        bool configured;
        bool fatal;
    };
    // Before the session is configured every error is fatal. Afterwards the cases make key and
    // authorization errors fatal whether named in the code or the message, and "401" as a code but
    // not "4011".
    const Case cases[] = {
        { "anything", "anything", false, true }, { "server_error", "Busy", true, false },
        { "INVALID_API_KEY", "", true, true }, { "x_unauthorized", "", true, true }, { "401", "", true, true },
        { "4011", "", true, false }, { "", "Your Api Key expired", true, true }, { "", "UNAUTHORIZED", true, true },
    };
    for (const auto& c : cases)
        EXPECT_EQ(RealtimeTranscriptionClient::isFatalServerError(c.code, c.message, c.configured), c.fatal) << c.code << " / " << c.message;
}

TEST(RealtimeAudioResponseWatchdog, CountsSpeechSpansAndStalls)
{
    const QByteArray loud = chunk(960, 8000);
    // Amplitude 164 stays below the 0.01 speech threshold, while 8000 gives an RMS of about
    // 8000/32767, near 0.244.
    EXPECT_LT(RealtimeAudioResponseWatchdog::pcm16RMS(chunk(960, 164)), 0.01f);
    EXPECT_NEAR(RealtimeAudioResponseWatchdog::pcm16RMS(loud), 8000.0 / 32767.0, 0.01);
    // A single byte holds no whole sample, so the RMS is 0.
    EXPECT_EQ(RealtimeAudioResponseWatchdog::pcm16RMS(QByteArray(1, 'x')), 0.0f);

    // 20 s of quiet audio never starts a speech span.
    RealtimeAudioResponseWatchdog w;
    for (double t = 0; t <= 20; t += 0.5)
        w.noteOutgoingAudio(chunk(960, 164), t);
    EXPECT_FALSE(w.activeAudioStartedAt);

    // Exactly 10 s of speech and 10 s without text since ready: a stall.
    for (double t = 100; t <= 110; t += 0.5)
        w.noteOutgoingAudio(loud, t);
    // Speech from 100 s to 110 s, ready at 100 s: at 109.9 s no stall, at 110 s a stall with 10 s
    // of speech and 10 s without text.
    EXPECT_FALSE(w.stalled(109.9, 100));
    const auto stall = w.stalled(110, 100);
    ASSERT_TRUE(stall);
    EXPECT_EQ(stall->activeAudioSeconds, 10);
    EXPECT_EQ(stall->secondsWithoutText, 10);

    // A pause of 2 s keeps the span, 2.5 s starts a new one, and a stalled check after a long
    // pause clears it.
    w.reset();
    // Gaps of 2 s keep one span; a 2.5 s gap starts a new span at 4.5 s.
    w.noteOutgoingAudio(loud, 0);
    w.noteOutgoingAudio(loud, 2);
    EXPECT_EQ(w.activeAudioStartedAt, 0.0);
    w.noteOutgoingAudio(loud, 4.5);
    EXPECT_EQ(w.activeAudioStartedAt, 4.5);
    // 3 s after that span's last audio, a stall check finds no stall and clears the span.
    EXPECT_FALSE(w.stalled(7.5, std::nullopt));
    EXPECT_FALSE(w.activeAudioStartedAt);

    // Text ends the span and becomes the reference.
    w.noteOutgoingAudio(loud, 10);
    // Text at 11 s ends the span and becomes the time text was last seen.
    w.noteTextResponse(11);
    EXPECT_FALSE(w.activeAudioStartedAt);
    EXPECT_EQ(w.lastTextReceivedAt, 11.0);

    // Speech sent 2 s ago with no event since asks for a probe, pauses or not; any event ends it.
    w.reset();
    // Loud audio at 51 s and no event since: a probe is due from 53 s, not at 52.9... the test
    // checks 51.9 false and 52 true, so the 2 s count from the first of these loud chunks, 50 s.
    w.noteOutgoingAudio(loud, 50);
    w.noteOutgoingAudio(loud, 51);
    EXPECT_FALSE(w.needsProbe(51.9));
    EXPECT_TRUE(w.needsProbe(52));
    // Any server event clears the need for a probe.
    w.noteServerEvent();
    EXPECT_FALSE(w.needsProbe(60));
    // Quiet audio does not ask for a probe even 9 s later.
    w.noteOutgoingAudio(chunk(960, 164), 61);
    EXPECT_FALSE(w.needsProbe(70)) << "silence asks for no answer";
}

// MARK: delivery

namespace {

// An item event with a transcript only when one is given.
QJsonObject itemEvent(const char* type, const QString& item, const QString& transcript = {})
{
    QJsonObject e { { "type", type }, { "item_id", item } };
    if (!transcript.isEmpty())
        e.insert("transcript", transcript);
    return e;
}

// The chunks joined in order, to compare with a socket's appended audio.
QByteArray joined(const std::vector<QByteArray>& chunks)
{
    QByteArray out;
    for (const auto& c : chunks)
        out += c;
    return out;
}

} // namespace

// A memo whose socket is disturbed half-way: speech A has been streamed (and shown as a partial),
// one more chunk waits in the batch, then the disturbance, then speech B and the stop. Audio
// counts as delivered only when the service answered it; what a socket took without answering
// goes out again on the next one.
TEST_F(RealtimeClientTest, AudioCountsAsDeliveredOnlyOnceTheServiceAnsweredIt)
{
    // The disturbance hits the first socket after speech A and the waiting chunk b1.
    enum class Disturbance { none, stall, drop, rotation };
    // How the service answers the stop's commit: a transcript, only from a later socket, a failed
    // item, nothing, or a session refresh instead of an answer.
    enum class Answer { transcript, notOnTheFirstSocket, failed, nothing, sessionRefresh };
    struct Case {
        const char* name;
        Disturbance disturbance;
        Answer answer;
        // How many sockets the fake should have seen in the end.
        int sockets;
        bool firstPartResent;  // A and the batched chunk reach the last socket again
        // Whether all captured audio counts as answered after the stop.
        bool delivered;
        bool endsAtOnce; // false: at the stop's bound
    };
    // A transcript answer settles everything; without an answer, or with a failed item, the
    // captured audio stays unanswered. Only the rotation whose old socket answers leaves A and b1
    // settled there, so just B reaches the new socket.
    const Case cases[] = {
        { "stalled socket, the user pauses", Disturbance::stall, Answer::transcript, 2, true, true, true },
        { "dropped connection with a batch waiting", Disturbance::drop, Answer::transcript, 2, true, true, true },
        { "rotation", Disturbance::rotation, Answer::transcript, 2, false, true, true },
        { "rotation whose old socket does not answer", Disturbance::rotation, Answer::notOnTheFirstSocket, 2, true, true, true },
        { "commit answered with nothing", Disturbance::none, Answer::nothing, 1, true, false, false },
        { "commit's item failed", Disturbance::none, Answer::failed, 1, true, false, true },
        { "session refreshed while stopping", Disturbance::none, Answer::sessionRefresh, 1, true, false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetService();
        // Long clock jumps (1500 s for rotation) would otherwise fire pings.
        withoutPings();
        // A relay so the stall case can freeze the socket.
        relay = std::make_unique<FreezableTcpRelay>(fake->port());
        useServiceRoot(relay->port());
        // A raw pointer for the handlers; the fake outlives them since each case resets it.
        FakeRealtimeService* f = fake.get();
        switch (c.answer) {
        case Answer::transcript:
            fake->setCommitTranscript(QStringLiteral("every word"));
            break;
        case Answer::notOnTheFirstSocket:
            fake->setCommitHandler([f](int connection, const QString& item) {
                if (connection > 0)
                    f->sendEvent(connection, itemEvent("conversation.item.input_audio_transcription.completed", item, "every word"));
            });
            break;
        case Answer::failed:
            fake->setCommitHandler([f](int connection, const QString& item) {
                f->sendEvent(connection, itemEvent("conversation.item.input_audio_transcription.failed", item));
            });
            break;
        case Answer::nothing:
            break;
        case Answer::sessionRefresh:
            fake->setCommitHandler([f](int connection, const QString&) {
                f->sendEvent(connection, QJsonObject { { "type", "session.created" } });
            });
            break;
        }
        startReady();

        // A: nine loud chunks, 8640 bytes.
        const std::vector<QByteArray> a = streamSpeech(1, 9);
        const QByteArray b1 = chunk(960, 8000, 10);
        std::vector<QByteArray> b;
        for (qint16 i = 11; i <= 13; ++i)
            b.push_back(chunk(960, 8000, i));
        // Text is shown for A, so A cannot simply be forgotten.
        fake->sendEvent(0, QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" }, { "delta", "alpha" } });
        ASSERT_TRUE(waitUntil([&] { return rec->partials.size() == 1; }));
        // b1 waits in the batch when the disturbance comes.
        sendAndAwaitBatchTimer({ b1 });

        switch (c.disturbance) {
        case Disturbance::none:
            break;
        case Disturbance::stall: {
            // The batched chunk is written into the frozen relay.
            relay->setFrozen(true);
            // The batched chunk goes into the frozen socket; then the user pauses.
            const double sentAt = clock.monotonicNow();
            // Quarter-second steps, up to 25 s, until the client gives up on the socket.
            for (int step = 0; step < 100 && client->state() == State::ready(); ++step)
                advance(0.25);
            ASSERT_EQ(client->state().kind, State::Kind::reconnecting);
            // Probed 2 s after the speech, then 20 s with nothing at all back.
            EXPECT_GE(clock.monotonicNow() - sentAt, 21.5) << "a late answer is given its time";
            EXPECT_LE(clock.monotonicNow() - sentAt, 23.0) << "a silent socket is found within 23 s";
            // The relay thaws so the reconnect can go through after the 1 s back-off.
            relay->setFrozen(false);
            advance(1);
            ASSERT_TRUE(waitState(State::ready()));
            break;
        }
        case Disturbance::drop:
            fake->dropConnection(0);
            ASSERT_TRUE(waitState(State::reconnecting(1)));
            advance(1);
            ASSERT_TRUE(waitState(State::ready()));
            break;
        case Disturbance::rotation:
            // The batch timer fires and b1 leaves on the first socket.
            advance(0.2); // the batch goes on the first socket
            ASSERT_TRUE(waitUntil([&] { return fake->appendedAudio(0) == joined(a) + b1; }));
            fake->sendEvent(0, QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" }, { "delta", " beta" } });
            ASSERT_TRUE(waitUntil([&] { return rec->partials.size() == 2; }));
            // The rotation time is reached and the old socket commits.
            advance(1500);
            ASSERT_TRUE(waitUntil([&] { return !fake->frames("input_audio_buffer.commit", 0).isEmpty(); }));
            // Here the old socket never answers, so the new socket opens only once the old one's 4
            // s bound has run out.
            if (c.answer == Answer::notOnTheFirstSocket) {
                settle(100);
                EXPECT_EQ(fake->connectionCount(), 1) << "the old socket has its stop's bound to answer";
                advance(4);
            }
            ASSERT_TRUE(waitUntil([&] { return fake->connectionCount() == 2 && client->state() == State::ready(); }));
            // The first socket saw only the rotation's commit.
            EXPECT_EQ(fake->frames("input_audio_buffer.commit", 0).size(), 1);
            break;
        }

        // B: three chunks on the last socket, then the stop.
        for (const auto& x : b)
            client->sendAudio(x);
        client->stop();
        if (c.endsAtOnce) {
            ASSERT_TRUE(waitState(State::stopped()));
        } else {
            ASSERT_TRUE(waitState(State::stopping()));
            ASSERT_TRUE(waitUntil([&] { return !fake->frames("input_audio_buffer.commit").isEmpty(); }));
            settle(100);
            // No answer: at 3.9 s after the commit still stopping, at 4.0 s stopped.
            advance(3.9);
            EXPECT_EQ(client->state(), State::stopping());
            advance(0.1);
            ASSERT_TRUE(waitState(State::stopped())) << "a stopping client ends within its bound";
        }

        // After the stop the fake has seen the expected number of sockets.
        EXPECT_EQ(fake->connectionCount(), c.sockets);
        const int last = c.sockets - 1;
        // Either all captured audio in order on the last socket, or only B when the first socket
        // had answered the rest.
        EXPECT_TRUE(fake->appendedAudio(last) == (c.firstPartResent ? joined(a) + b1 + joined(b) : joined(b)))
            << "nothing dropped at a seam, in order";
        // Each reconnecting state says whether unanswered audio is to be sent again.
        for (const State& s : rec->stateList()) {
            if (s.kind == State::Kind::reconnecting)
                EXPECT_EQ(s.resendsUnanswered, c.firstPartResent) << qPrintable(s.description());
        }
        const auto d = client->delivery();
        // 8640 + 960 + 2880 = 12480 bytes.
        const qint64 captured = joined(a).size() + b1.size() + joined(b).size();
        EXPECT_EQ(d.capturedBytes, captured);
        if (c.delivered) {
            EXPECT_EQ(d.answeredBytes, captured);
            EXPECT_FALSE(d.hasUnansweredSpeech());
        } else {
            EXPECT_EQ(d.unansweredSpeechBytes, captured);
            // 12480 bytes at 48000 bytes a second is 0.26 s.
            EXPECT_NEAR(d.unansweredSpeechSeconds, captured / 48000.0, 1e-9);
        }
        EXPECT_EQ(d.failedItems, c.answer == Answer::failed ? 1 : 0);
        const auto states = rec->stateList();
        // From the first stopping state on, the client never becomes ready again.
        const auto stopping = std::find(states.begin(), states.end(), State::stopping());
        EXPECT_EQ(std::count(stopping, states.end(), State::ready()), 0) << "a stopping client never becomes ready again";
        // No rotation or reconnect after the client stopped.
        advance(1500);
        EXPECT_EQ(fake->connectionCount(), c.sockets);
    }
}

// takeHeldAudio() returns every chunk not yet answered, in order, whether the socket is up with a
// batch waiting or down.
TEST_F(RealtimeClientTest, HandedOverAudioIsEverythingUnansweredInOrder)
{
    for (const bool reconnecting : { false, true }) {
        SCOPED_TRACE(reconnecting ? "while reconnecting" : "while ready, a batch waiting");
        resetService();
        withoutPings();
        startReady();
        // Six chunks already sent, a seventh waiting in the batch.
        std::vector<QByteArray> sent = streamSpeech(1, 6);
        sent.push_back(chunk(960, 8000, 7));
        sendAndAwaitBatchTimer({ sent.back() });
        if (reconnecting) {
            fake->dropConnection(0);
            ASSERT_TRUE(waitState(State::reconnecting(1)));
            // An eighth said while the socket is down.
            sent.push_back(chunk(960, 8000, 8));
            client->sendAudio(sent.back());
        }
        EXPECT_EQ(chunksOf(client->takeHeldAudio()), sent);
        ASSERT_TRUE(waitState(State::stopped()));
        const auto d = client->delivery();
        EXPECT_EQ(d.handedOverBytes, joined(sent).size());
        // Of the handed-over bytes, 5760 (six chunks) had already gone out.
        EXPECT_EQ(d.handedOverSentBytes, 6 * 960);
        EXPECT_FALSE(d.hasUnansweredSpeech());
    }
}

// A stop while reconnecting still reconnects to send what the lost socket took, commits, and then
// stops.
TEST_F(RealtimeClientTest, AStopWhileReconnectingSendsWhatTheLostSocketTookOnceReady)
{
    withoutPings();
    fake->setCommitTranscript(QStringLiteral("every word"));
    startReady();
    const std::vector<QByteArray> said = streamSpeech(1, 3);
    fake->dropConnection(0);
    ASSERT_TRUE(waitState(State::reconnecting(1)));
    // The stop waits for the reconnect rather than ending at once.
    client->stop(); // nothing new was said: what the lost socket took is all there is
    ASSERT_TRUE(waitUntil([&] { return fake->connectionCount() == 2; }));
    ASSERT_TRUE(waitState(State::stopped()));
    // The second socket receives the three chunks the first had taken.
    EXPECT_EQ(fake->appendedAudio(1), joined(said));
    EXPECT_EQ(fake->frames("input_audio_buffer.commit", 1).size(), 1);
    EXPECT_FALSE(client->delivery().hasUnansweredSpeech());
    EXPECT_TRUE(waitUntil([&] { return rec->completed == QStringList { "every word" }; }));
}

// A stop while the rotation's commit waits for its answer ends with its own commit's answer, on
// the same socket.
TEST_F(RealtimeClientTest, AStopWhileTheRotationsCommitWaitsEndsWithTheStopsOwnAnswer)
{
    withoutPings();
    // The service answers the rotation's commit only when the stop's has come, then both in turn.
    FakeRealtimeService* f = fake.get();
    auto commits = std::make_shared<QStringList>();
    // The service answers nothing until two commits have come, then both in order on that socket.
    fake->setCommitHandler([f, commits](int connection, const QString& item) {
        *commits << item;
        if (commits->size() < 2)
            return;
        for (const QString& answered : *commits)
            f->sendEvent(connection, itemEvent("conversation.item.input_audio_transcription.completed", answered, "words of " + answered));
    });
    startReady();
    streamSpeech(1, 3);
    fake->sendEvent(0, QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" }, { "delta", "words" } });
    ASSERT_TRUE(waitUntil([&] { return rec->partials.size() == 1; }));
    // The rotation commits on socket 0.
    advance(1500);
    ASSERT_TRUE(waitUntil([&] { return fake->frames("input_audio_buffer.commit", 0).size() == 1; }));
    // Sent after the rotation's commit but still on the old socket.
    client->sendAudio(chunk(960, 8000, 4)); // after the rotation's commit, on the old socket
    client->stop();
    ASSERT_TRUE(waitState(State::stopped()));
    EXPECT_TRUE(waitUntil([&] { return rec->completed == QStringList { "words of item_1", "words of item_2" }; }));
    // No second socket: the stop took over the old one.
    EXPECT_EQ(fake->connectionCount(), 1);
    const auto d = client->delivery();
    // Both items answered, so all four chunks count as answered.
    EXPECT_EQ(d.answeredBytes, 4 * 960);
    EXPECT_FALSE(d.hasUnansweredSpeech());
}

// 93 s of speech the service has not answered, 3 s more than the client holds in memory: taken by
// a socket that then drops, or said while the socket is down. The spool, written as the audio
// router writes it, gives back what the client no longer holds; only what neither keeps is lost.
// The stop comes as the last socket is ready, while most of it has yet to go out.
TEST_F(RealtimeClientTest, UnansweredAudioBeyondTheHoldIsSentAgainFromTheSpool)
{
    // How much of the audio the spool can give back: none, all, or only its first second.
    enum class Spool { none, whole, cutAfterOneSecond };
    const struct {
        const char* name;
        Spool spool;
        bool whileDown;
        // Seconds of speech that reach no later socket.
        std::vector<int> lost; // the seconds that reach no later socket
        bool nextDropsToo = false; // the next socket drops as it is sent the audio again
    } cases[] = {
        { "without a spool, a socket took it", Spool::none, false, { 0, 1, 2 } },
        { "a socket took it", Spool::whole, false, {} },
        { "said while the socket was down", Spool::whole, true, {} },
        { "the spool lost what came after its first second", Spool::cutAfterOneSecond, false, { 1, 2 } },
        { "the next socket drops while it is sent it again", Spool::whole, false, {}, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        resetService();
        withoutPings();
        fake->setCommitTranscript(QStringLiteral("every word"));
        QTemporaryDir folder;
        ASSERT_TRUE(folder.isValid());
        std::optional<WavFileWriter> spool;
        // A model that answers only at the stop's commit: the whole memo waits for its answer.
        startReady({}, QStringLiteral("gpt-4o-transcribe"));
        if (c.spool != Spool::none) {
            // A spool at 24000 Hz, one channel, in the temporary folder.
            spool.emplace(24000, 1, folder.path());
            // The client reads back from the spool what it no longer holds.
            client->readBackFrom(SpoolAudioReader::open(spool->fileURL()), 0);
        }
        if (c.whileDown) {
            fake->dropConnection(0);
            ASSERT_TRUE(waitState(State::reconnecting(1)));
        }
        std::vector<QByteArray> said;
        // 93 s, one second per chunk, written to the spool as the client is given it.
        for (int i = 0; i < 93; ++i) {
            said.push_back(chunk(48000, 8000, qint16(i)));
            if (spool)
                spool->append(said.back());
            client->sendAudio(said.back());
        }
        if (!c.whileDown) {
            // Up to 10 s real time for 4,464,000 bytes to reach the fake.
            ASSERT_TRUE(waitUntil([&] { return fake->appendedAudio(0).size() == 93 * 48000; }, 10000));
            fake->dropConnection(0);
            ASSERT_TRUE(waitState(State::reconnecting(1)));
            EXPECT_FALSE(rec->stateList().back().resendsUnanswered) << "no text was shown: none waits to be replaced";
        }
        // A last 20 ms chunk said while the socket is down.
        const QByteArray after = chunk(960, 8000, 93);
        if (spool)
            spool->append(after);
        client->sendAudio(after);
        if (c.spool == Spool::cutAfterOneSecond)
            ASSERT_TRUE(QFile::resize(spool->fileURL(), WavFileWriter::headerSize + 48000));
        FakeRealtimeService* f = fake.get();
        // Drops socket 1 on its first append, so a third socket is needed.
        if (c.nextDropsToo)
            QObject::connect(f, &FakeRealtimeService::frameReceived, f, [f](int connection, const QString& type) {
                if (connection == 1 && type == QLatin1String("input_audio_buffer.append") && f->isOpen(1))
                    f->dropConnection(1);
            });
        // The stop comes on the last ready socket: the second, or the third when socket 1 drops.
        const int lastReady = c.nextDropsToo ? 2 : 1;
        // Replaces the state callback so the stop is called the moment that ready arrives, while
        // the resend is still going out; the recording continues.
        client->setOnStateChange([r = rec, stopping = client.get(), readies = std::make_shared<int>(0), lastReady](const State& s) {
            std::lock_guard l(r->mutex);
            r->states.push_back(s);
            if (s == State::ready() && ++*readies == lastReady)
                stopping->stop();
        });
        LogCapture log;
        advance(1);
        if (c.nextDropsToo) {
            ASSERT_TRUE(waitUntil([&] {
                const auto states = rec->stateList();
                return std::count_if(states.begin(), states.end(), [](const State& s) { return s.kind == State::Kind::reconnecting; }) == 2;
            }));
            advance(1);
        }
        ASSERT_TRUE(waitState(State::stopped(), 10000));
        EXPECT_EQ(fake->connectionCount(), lastReady + 1);
        // The log shows exactly one stop that came while held audio was still going out.
        EXPECT_EQ(log.linesContaining(QStringLiteral("stop while held audio is still going out")).size(), 1);

        const int last = fake->connectionCount() - 1;
        QByteArray expected;
        for (int i = 0; i < 93; ++i)
            if (std::find(c.lost.begin(), c.lost.end(), i) == c.lost.end())
                expected += said[size_t(i)];
        expected += after;
        // The last socket received every second not lost, in order, then the last chunk.
        EXPECT_TRUE(fake->appendedAudio(last) == expected) << fake->appendedAudio(last).size() << " bytes of " << expected.size();
        const auto frames = fake->frames({}, last);
        ASSERT_FALSE(frames.isEmpty());
        // The commit comes after all the resent audio.
        EXPECT_EQ(frames.back().type, "input_audio_buffer.commit") << "the stop commits once all of it went out";
        const auto d = client->delivery();
        // Each lost second counts as 48000 unanswered bytes.
        EXPECT_EQ(d.unansweredSpeechBytes, qint64(c.lost.size()) * 48000);
        EXPECT_EQ(d.answeredBytes, expected.size());
        EXPECT_EQ(d.capturedBytes, 93 * 48000 + after.size());
        EXPECT_TRUE(waitUntil([&] { return rec->completed == QStringList { "every word" }; }));
    }
}

// A wall-clock jump does not trip the watchdog or move the rotation: both run on the monotonic
// clock.
TEST_F(RealtimeClientTest, WatchdogAndRotationRunOnTheMonotonicClock)
{
    withoutPings();
    startReady();
    // Speech with the service's events coming back, and the wall clock set an hour on half-way.
    for (int i = 0; i < 16; ++i) {
        // Halfway through, the wall clock jumps an hour ahead.
        if (i == 8)
            clock.stepWallClock(3600);
        client->sendAudio(chunk(960, 8000));
        client->sendAudio(chunk(960, 8000));
        client->sendAudio(chunk(960, 8000));
        ASSERT_TRUE(waitUntil([&] { return fake->frames("input_audio_buffer.append").size() == i + 1; }));
        // Each batch is followed by a server event, so no probe is asked for.
        fake->sendEvent(0, QJsonObject { { "type", "input_audio_buffer.speech_started" } });
        settle(20);
        advance(0.5);
    }
    EXPECT_EQ(client->state(), State::ready());
    EXPECT_EQ(fake->connectionCount(), 1);

    // The rotation comes 1500 s after readiness, and says so.
    fake->setCommitTranscript(QStringLiteral("words"));
    fake->sendEvent(0, QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" }, { "delta", "words" } });
    ASSERT_TRUE(waitUntil([&] { return rec->partials.size() == 1; }));
    LogCapture log;
    // 8 s have passed since ready, so 1500 - 8 - 0.1 s leaves the rotation 0.1 s away.
    advance(1500 - 8 - 0.1);
    EXPECT_EQ(fake->connectionCount(), 1);
    advance(0.1);
    ASSERT_TRUE(waitUntil([&] { return fake->connectionCount() == 2 && client->state() == State::ready(); }));
    // The rotation's log line names the 1500 s of readiness.
    EXPECT_EQ(log.linesContaining(QStringLiteral("after 1500 s of .ready")).size(), 1);
}

// Six chunks, 120 ms, have gone out.
TEST_F(RealtimeClientTest, AnImpossibleSpeechEndIsLoggedAndTheItemEndsWhereTheSocketsAudioDoes)
{
    // 120 ms were sent; the service names where the first utterance's speech stopped.
    const struct {
        // The audio_end_ms value the service sends for the first item.
        QJsonValue end;
        qint64 answered;
        bool logged;
    } cases[] = {
        { 60, 3 * 960, false },
        { 1100, 6 * 960, false }, // within a second of rounding beyond the socket's audio
        { 1e15, 6 * 960, true },
        { 1e300, 6 * 960, true },
        { -5, 6 * 960, true },
        { "60", 6 * 960, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.end.toVariant().toString().toStdString());
        resetService();
        withoutPings();
        startReady(std::nullopt, QStringLiteral("gpt-4o-transcribe"));
        for (qint16 i = 1; i <= 6; ++i)
            client->sendAudio(chunk(960, 8000, i));
        ASSERT_TRUE(waitUntil([&] { return fake->appendedAudio(0).size() == 6 * 960; }));
        LogCapture log;
        fake->sendEvent(0, QJsonObject { { "type", "input_audio_buffer.speech_stopped" }, { "item_id", "one" }, { "audio_end_ms", c.end } });
        fake->sendEvent(0, QJsonObject { { "type", "input_audio_buffer.committed" }, { "item_id", "one" } });
        fake->sendEvent(0, itemEvent("conversation.item.input_audio_transcription.completed", "one", "words"));
        ASSERT_TRUE(waitUntil([&] { return rec->completed.size() == 1; }));
        // How many bytes the item settled.
        EXPECT_EQ(client->delivery().answeredBytes, c.answered);
        // Whether the value was logged as ignored.
        EXPECT_EQ(log.linesContaining(QStringLiteral("ignoring audio_end_ms")).size(), c.logged ? 1 : 0);
    }
}

TEST(RealtimeAudioDelivery, AnswersSettleTheirOwnItemInAnyOrder)
{
    const QByteArray loud = chunk(960, 8000), quiet = chunk(960, 100);
    // A ledger holding three chunks in memory.
    RealtimeAudioDelivery d(24000, 3 * 960);
    // Speech-stopped positions end the service's own items; a later item's answer settles its own audio.
    for (int i = 0; i < 3; ++i) {
        d.noteCaptured(loud, i);
        d.noteSent(loud);
    }
    // Item "one" ends at 20 ms, 960 bytes: the first chunk.
    d.noteSpeechStopped("one", 20);  // the first chunk
    d.noteCommitted("one");
    // Item "two" gets the rest sent so far.
    d.noteCommitted("two");          // the rest sent so far
    d.noteItemFinished("two", false);
    // Two's answer settles its own two chunks, though one is still open.
    EXPECT_EQ(d.summary().answeredBytes, 2 * 960);
    // One failing settles nothing and leaves its 960 bytes unanswered from time 0.
    d.noteItemFinished("one", true);
    EXPECT_EQ(d.summary().answeredBytes, 2 * 960);
    EXPECT_EQ(d.summary().unansweredSpeechBytes, 960);
    EXPECT_EQ(d.summary().firstUnansweredSpeechAt, 0.0);
    EXPECT_EQ(d.summary().failedItems, 1);

    // Within the hold, a new socket gets it all, and the own commit's answer settles it.
    d.noteCaptured(loud, 20);
    d.noteSent(loud);
    // A new socket gets one piece again.
    ASSERT_EQ(d.takeForResend().size(), 1u);
    d.noteSent(loud);
    // The resend is committed, and an answer for any item settles through that commit.
    d.noteCommitSent();
    EXPECT_FALSE(d.answeredThroughLastCommit());
    d.noteItemFinished("unannounced", false);
    EXPECT_TRUE(d.answeredThroughLastCommit());
    EXPECT_EQ(d.summary().answeredBytes, 3 * 960);
    // Sent bytes: three, the new chunk, and its resend.
    EXPECT_EQ(d.summary().sentBytes, 5 * 960);

    // The sentence names only speech that went without words: stretches given in any order, merged
    // where they meet, silence adding no seconds.
    RealtimeAudioDelivery::Summary s;
    // Stretches given as start, length and whether speech; the silent one extends the end to 119 s
    // but adds no seconds, so 3.6 s of speech from 112.4 s.
    s.addWordless(114.4, 1.6, true);
    s.addWordless(112.4, 2.0, true);
    s.addWordless(116.0, 3.0, false);
    ASSERT_EQ(s.wordless.size(), 1u);
    EXPECT_EQ(s.wordless[0], (RealtimeAudioDelivery::Summary::Stretch { 112.4, 119.0, 3.6 }));
    // 112.4 s against a start of 100 s is 0:12, and 3.6 s rounds to 4.
    EXPECT_EQ(RealtimeAudioDelivery::unansweredSentence(s, 100), "About 4 seconds of speech from 0:12 on could not be transcribed.");
}

// Text streamed for an item the service has not announced waits behind the items it has, and an
// item left without an answer ends as a failed one does: its streamed text is given on, then its
// end, before the answers after it.
TEST(RealtimeAudioDelivery, TextOfAnUnannouncedItemWaitsAndAnItemWithoutAnswerEndsItsText)
{
    using Answer = RealtimeAudioDelivery::Answer;
    // A hold large enough to keep everything.
    RealtimeAudioDelivery d(24000, 1 << 20);
    QStringList given;
    d.setOnAnswer([&given](Answer answer, const QString& text) {
        given << (answer == Answer::delta ? "delta " : answer == Answer::transcript ? "transcript " : "failure ") + text;
    });
    const QByteArray loud = chunk(960, 8000);
    const auto speak = [&] {
        d.noteCaptured(loud, 0);
        d.noteSent(loud);
    };
    speak();
    d.noteCommitted("one");
    // A delta for "two" before two was announced waits.
    d.noteDelta("two", "early");
    speak();
    d.noteSpeechStopped("two", std::nullopt);
    d.noteCommitted("two");
    d.noteDelta("two", " words");
    speak();
    d.noteCommitted("three");
    // Three answered before one: nothing goes to the owner yet.
    d.noteItemFinished("three", false, "last");
    EXPECT_TRUE(given.isEmpty()) << qPrintable(given.join(" | "));
    // One's answer releases it, then two's deltas in order; three still waits behind two.
    d.noteItemFinished("one", false, "first");
    EXPECT_EQ(given, QStringList({ "transcript first", "delta early", "delta  words" }));

    // Abandoning gives two a failure after its deltas, then releases three.
    d.abandon(); // the stop's bound: "two" has no answer
    EXPECT_EQ(given.mid(3), QStringList({ QStringLiteral("failure ") + RealtimeAudioDelivery::unansweredMessage, "transcript last" }));
    EXPECT_EQ(d.summary().answeredBytes, 2 * 960);
    // One and three settle 1920 bytes; two's 960 stay unanswered.
    EXPECT_EQ(d.summary().unansweredSpeechBytes, 960);
}

// Audio that left the hold stays the audio of its own item: an answer settles it, and a new socket
// is given it again from the spool, in stretches of at most a second that never cross an item's
// end; without a place in the spool it is unanswered there.
TEST(RealtimeAudioDelivery, AudioOutOfTheHoldIsSettledByItsOwnItemAndSentAgainFromTheSpool)
{
    using Piece = RealtimeAudioDelivery::Piece;
    const QByteArray loud = chunk(960, 8000), quiet = chunk(960, 100);
    for (const bool spooled : { false, true }) {
        SCOPED_TRACE(spooled ? "the spool keeps it" : "no spool");
        // A hold of one chunk, so older audio lives only in the spool.
        RealtimeAudioDelivery d(24000, 960); // one chunk in memory
        const auto say = [&](int i, const QByteArray& c) {
            // The spool position, or -1 when there is no spool.
            d.noteCaptured(c, i, spooled ? i * 960 : -1);
            d.noteSent(c);
        };
        for (int i = 0; i < 3; ++i)
            say(i, loud);
        // Item one's speech ends at the three chunks sent so far.
        d.noteSpeechStopped("one", std::nullopt); // the three chunks sent so far
        // Three more, the last quiet.
        for (int i = 3; i < 6; ++i)
            say(i, i == 5 ? quiet : loud);
        d.noteCommitSent(); // the rest
        d.noteItemFinished("one", false);
        // One's answer settles its three chunks, though they have left the hold.
        EXPECT_EQ(d.summary().answeredBytes, 3 * 960) << "its own audio, out of the hold";
        EXPECT_FALSE(d.summary().hasUnansweredSpeech());

        const std::vector<Piece> resent = d.takeForResend();
        // With a spool, chunks 3 and 4 come back as one stretch read from the spool, and the quiet
        // chunk as itself.
        if (spooled) {
            ASSERT_EQ(resent.size(), 2u);
            Piece stretch { {}, 2 * 960, 3 * 960, false, true, 3.0 };
            stretch.sentBefore = true;
            EXPECT_EQ(resent[0], stretch) << "one stretch of the spool";
            EXPECT_EQ(resent[1].chunk, quiet);
            EXPECT_FALSE(d.summary().hasUnansweredSpeech());
        } else {
            ASSERT_EQ(resent.size(), 1u) << "what is still held";
            EXPECT_EQ(resent[0].chunk, quiet);
            EXPECT_EQ(d.summary().unansweredSpeechBytes, 2 * 960);
            EXPECT_EQ(d.summary().firstUnansweredSpeechAt, 3.0);
        }
    }
}

// A stretch of the spool sent in one piece is settled by the answers that cover it, to the byte:
// an answer ending inside it leaves only the rest to be sent again, and the answer of the item
// after it never settles the part before.
TEST(RealtimeAudioDelivery, AStretchJoinedInTheSpoolIsSettledToTheByteByTheAnswersThatCoverIt)
{
    const QByteArray loud = chunk(960, 8000);
    for (const bool firstAnswered : { true, false }) {
        SCOPED_TRACE(firstAnswered ? "the item ending inside the stretch is answered" : "only the item after it is");
        // A one-chunk hold.
        RealtimeAudioDelivery d(24000, 960);
        for (int i = 0; i < 4; ++i) {
            d.noteCaptured(loud, i * 0.02, i * 960);
            d.noteSent(loud); // the first three leave the hold as one stretch of the spool
        }
        // 30 ms is 1440 bytes, inside the first three chunks.
        d.noteSpeechStopped("one", 30); // 1440 bytes: inside the stretch
        d.noteCommitted("one");
        d.noteCommitSent();
        d.noteCommitted("two");
        d.noteItemFinished(firstAnswered ? "one" : "two", false, QStringLiteral("words"));
        // Answering one settles 1440 bytes; answering two settles the 2400 after it.
        EXPECT_EQ(d.summary().answeredBytes, firstAnswered ? 1440 : 4 * 960 - 1440);

        const std::vector<RealtimeAudioDelivery::Piece> resent = d.takeForResend();
        qint64 bytes = 0;
        for (const auto& p : resent)
            bytes += p.bytes;
        // The rest is sent again from the spool, starting at the first unanswered byte.
        EXPECT_EQ(bytes, firstAnswered ? 4 * 960 - 1440 : 1440) << "only what is unanswered goes again";
        ASSERT_FALSE(resent.empty());
        EXPECT_EQ(resent.front().spoolAt, firstAnswered ? 1440 : 0);
        EXPECT_FALSE(d.summary().hasUnansweredSpeech());
    }
}

// Text shown for audio that cannot all be sent again stands: the answer to later audio never
// replaces it, and the rest of its audio is not sent again (its words would land twice); whether
// the audio was beyond the hold without a spool, or the spool could not give part of it back.
TEST(RealtimeAudioDelivery, ShownTextWhoseAudioCannotAllGoAgainStandsAndTheRestIsNotSent)
{
    using Answer = RealtimeAudioDelivery::Answer;
    const QByteArray loud = chunk(960, 8000);
    for (const bool spooled : { false, true }) {
        SCOPED_TRACE(spooled ? "the spool cannot give part of it back" : "beyond the hold, no spool");
        // A one-chunk hold.
        RealtimeAudioDelivery d(24000, 960);
        QStringList given;
        d.setOnAnswer([&given](Answer answer, const QString& text) {
            given << (answer == Answer::delta ? "delta " : answer == Answer::transcript ? "transcript " : "failure ") + text;
        });
        for (int i = 0; i < 3; ++i) {
            d.noteCaptured(loud, i, spooled ? i * 960 : -1);
            d.noteSent(loud);
        }
        // Text shown for an item not yet announced.
        d.noteDelta({}, "shown words");
        std::vector<RealtimeAudioDelivery::Piece> resent = d.takeForResend();
        if (spooled) {
            // With a spool the stretch and the held chunk come back, both marked as worded.
            ASSERT_EQ(resent.size(), 2u);
            EXPECT_TRUE(d.shownTextGoesAgain());
            EXPECT_TRUE(resent[0].worded && resent[1].worded);
            // The spool cannot give the stretch back.
            d.noteUnreadable(0); // the spool's stretch
            // The held chunk is dropped too, so its words do not land twice.
            EXPECT_TRUE(d.dropsUnsent(0)) << "the held chunk it was shown for too";
        } else {
            EXPECT_TRUE(resent.empty());
        }
        EXPECT_FALSE(d.shownTextGoesAgain());
        // The shown delta stands, followed by the unanswered message.
        EXPECT_EQ(given, QStringList({ "delta shown words", QStringLiteral("failure ") + RealtimeAudioDelivery::unansweredMessage }));
        EXPECT_EQ(d.summary().unansweredSpeechBytes, 3 * 960);
        // Its words were shown, so it is not counted as speech without words.
        EXPECT_FALSE(d.summary().hasWordlessSpeech()) << "its words were shown";
    }
}

// A hand-over while an answer waits behind an earlier item without one: the answer goes with the
// audio, and the replacement gives it on after the answer to that audio.
TEST(RealtimeAudioDelivery, AnAnswerHeldBehindHandedOverAudioFollowsItsAnswer)
{
    using Answer = RealtimeAudioDelivery::Answer;
    const QByteArray loud = chunk(960, 8000);
    // The old ledger holds everything.
    RealtimeAudioDelivery old(24000, 1 << 20);
    QStringList given;
    old.setOnAnswer([&given](Answer answer, const QString& text) { given << text; });
    for (int i = 0; i < 2; ++i) {
        old.noteCaptured(loud, i);
        old.noteSent(loud);
    }
    // One ends after the first chunk; two gets the rest.
    old.noteSpeechStopped("one", 20);
    old.noteCommitted("one");
    old.noteSpeechStopped("two", std::nullopt);
    old.noteCommitted("two");
    // Two answered before one: its answer waits.
    old.noteItemFinished("two", false, QStringLiteral("bravo"));
    // The hand-over carries the unanswered chunk with a commit after it and bravo's answer to
    // follow.
    std::vector<RealtimeAudioDelivery::Piece> pieces = old.takeForHandOver({});
    EXPECT_TRUE(given.isEmpty()) << "held for the answer to the audio before it";
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_TRUE(pieces[0].commitAfter);
    EXPECT_EQ(pieces[0].answeredAfter, QStringList { "bravo" });

    RealtimeAudioDelivery next(24000, 1 << 20);
    next.setOnAnswer([&given](Answer answer, const QString& text) { given << text; });
    // The next ledger takes the piece, sends it and commits.
    next.noteHandedOver(pieces[0]);
    next.noteSent(pieces[0].chunk);
    next.noteResendCommitSent();
    next.noteCommitted("first");
    next.noteItemFinished("first", false, QStringLiteral("alpha"));
    // Alpha, the answer to the handed-over audio, comes before bravo.
    EXPECT_EQ(given, QStringList({ "alpha", "bravo" }));
    EXPECT_TRUE(next.answeredThroughLastCommit());
}

// MARK: answers as the memo goes on

TEST(RealtimeCommitPacing, CommitsAtThePauseAfterEnoughAudioOrAtTheLatestBound)
{
    // Batches of (seconds, loud); the batch after which the first commit is asked for (-1: none).
    struct Batch {
        // Seconds of audio in the batch.
        double seconds;
        bool loud;
    };
    struct Case {
        const char* name;
        std::vector<Batch> batches;
        int commitAfter;
    };
    // The pacer commits at a pause of at least 0.3 s once 1 s has gone out, and at 2 s without a
    // pause. Example: 0.16 s and 0.16 s of quiet make a 0.32 s pause, so the commit comes after
    // the third batch.
    const Case cases[] = {
        { "a pause before enough audio", { { 0.6, true }, { 0.3, false } }, -1 },
        { "a pause once enough audio went out", { { 1.0, true }, { 0.3, false } }, 1 },
        { "too short a pause", { { 1.0, true }, { 0.2, false }, { 0.3, true } }, -1 },
        { "a pause over two batches", { { 1.0, true }, { 0.16, false }, { 0.16, false } }, 2 },
        { "a pause broken by a word", { { 1.0, true }, { 0.2, false }, { 0.02, true }, { 0.2, false } }, -1 },
        { "no pause: at the latest bound", { { 1.0, true }, { 0.5, true }, { 0.5, true } }, 2 },
        { "only quiet", { { 0.6, false }, { 0.6, false } }, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Enough audio 1 s, latest bound 2 s, pause 0.3 s, as the cases bear out.
        RealtimeCommitPacing pacing(24000, 1.0, 2.0, 0.3);
        int asked = -1;
        for (size_t i = 0; i < c.batches.size() && asked < 0; ++i) {
            // Whole samples only: 0.16 s is 7680 bytes.
            const int bytes = int(std::lround(c.batches[i].seconds * 48000)) & ~1;
            if (pacing.noteSent(chunk(bytes, c.batches[i].loud ? 8000 : 50)))
                asked = int(i);
        }
        EXPECT_EQ(asked, c.commitAfter);
    }
    // After a commit the count starts again.
    RealtimeCommitPacing pacing(24000, 1.0, 2.0, 0.3);
    // 96000 bytes is 2 s of loud audio, reaching the latest bound at once.
    EXPECT_TRUE(pacing.noteSent(chunk(96000, 8000)));
    pacing.reset();
    // After reset, 1.875 s of loud audio is short of the 2 s bound.
    EXPECT_FALSE(pacing.noteSent(chunk(90000, 8000)));
}

namespace {

// One second at 24000 Hz, 16-bit mono.
constexpr int secondBytes = 48000;

// The tags of the one-second chunks in audio, as "c3-c7".
QString secondsNamed(const QByteArray& audio)
{
    // Shorter than a second, there is no whole second to name.
    if (audio.size() < secondBytes)
        return {};
    const auto tag = [&](qsizetype at) { return qFromLittleEndian<qint16>(audio.constData() + at); };
    // The tag of the first and the last whole second. Example: 30 s starting at c30 gives
    // "c30-c59".
    return QStringLiteral("c%1-c%2").arg(tag(0)).arg(tag(audio.size() / secondBytes * secondBytes - secondBytes));
}

} // namespace

TEST_F(RealtimeClientTest, UnderTheDefaultModelALateReconnectSendsAgainOnlyWhatTheServiceHadNotAnswered)
{
    withoutPings();
    // The service answers each commit with the seconds its socket was sent since the last one.
    std::map<int, qsizetype> committed;
    FakeRealtimeService* f = fake.get();
    fake->setCommitHandler([f, &committed](int connection, const QString& item) {
        const QByteArray audio = f->appendedAudio(connection);
        const qsizetype from = std::exchange(committed[connection], audio.size());
        f->sendEvent(connection, itemEvent("conversation.item.input_audio_transcription.completed", item, secondsNamed(audio.mid(from))));
    });
    // The default, native model: the client paces its own commits.
    startReady();
    // A memo of 159 s of speech without a pause; the service has answered 150 s of it.
    for (qint16 second = 0; second < 159; ++second)
        client->sendAudio(chunk(secondBytes, 8000, second));
    // 159 seconds of loud audio, 7.6 MB, up to a minute of real time.
    ASSERT_TRUE(waitUntil([&] { return fake->appendedAudio(0).size() == 159 * secondBytes; }, 60000));
    // Five answers of 30 s each, c0-c149, before the drop.
    ASSERT_TRUE(waitUntil([&] { return rec->completed.size() == 5; }, 60000)) << rec->completed.join(' ').toStdString();
    EXPECT_LE(fake->frames("input_audio_buffer.commit", 0).size(), 5);

    fake->dropConnection(0);
    ASSERT_TRUE(waitState(State::reconnecting(1)));
    advance(1);
    ASSERT_TRUE(waitState(State::ready()));
    ASSERT_TRUE(waitUntil([&] { return fake->appendedAudio(1).size() >= 9 * secondBytes; }));
    settle();
    // The new socket gets only the nine unanswered seconds, c150-c158.
    EXPECT_EQ(fake->appendedAudio(1).size(), 9 * secondBytes) << "sent again: " << secondsNamed(fake->appendedAudio(1)).toStdString();

    client->stop();
    ASSERT_TRUE(waitState(State::stopped()));
    ASSERT_TRUE(waitUntil([&] { return rec->completed.size() == 6; }));
    // The last answer covers exactly those nine seconds.
    EXPECT_EQ(rec->completed.join(' '), QStringLiteral("c0-c29 c30-c59 c60-c89 c90-c119 c120-c149 c150-c158"));
    const auto summary = client->delivery();
    // Nothing is left unanswered, and every byte is answered once.
    EXPECT_EQ(summary.unansweredBytes, 0);
    EXPECT_EQ(summary.answeredBytes, 159 * secondBytes);
}

TEST_F(RealtimeClientTest, ASocketStillSendingItsBacklogIsNotDeclaredDeadByItsPingsUntilItStopsWriting)
{
    // The first ping early; the silent-socket probe waits long enough for the bursts in which
    // the system lets a full socket write on.
    timings.pingInterval = 3;
    // The probe gives 6 s for a full socket to write on.
    timings.silentSocketProbeTimeout = 6;
    relay = std::make_unique<FreezableTcpRelay>(fake->port());
    // The relay reads at most 64 KiB ahead, so most of the audio waits in the client's socket.
    relay->limitReadAhead(64 * 1024);
    useServiceRoot(relay->port());
    startReady();
    // The link takes the audio slowly: what the client writes waits in its socket.
    relay->setFrozen(true);
    // 420 s, about 20 MB.
    constexpr int seconds = 420;
    for (qint16 second = 0; second < seconds; ++second)
        client->sendAudio(chunk(secondBytes, 8000, second));
    // All of it handed to the socket, though most has not left.
    ASSERT_TRUE(waitUntil([&] { return client->delivery().sentBytes == seconds * secondBytes; }, 30000));

    // Past the probe's 2 + 6 s and the ping's 3 + 10 s, the link passing a megabyte a second. The
    // client's other call (its mode probe) can reach the frozen relay late: it gets none of that.
    const int socket = socketConnection(*relay, 0);
    ASSERT_GE(socket, 0);
    for (int step = 0; step < 20; ++step) {
        const qsizetype before = relay->clientBytes(socket).size();
        // One MiB passes per clock second.
        relay->pass(socket, 1 << 20);
        ASSERT_TRUE(waitUntil([&] { return relay->clientBytes(socket).size() >= before + (1 << 20); }, 30000)) << "step " << step;
        client->delivery(); // the client has taken in what its socket wrote meanwhile
        advance(1);
        // While the socket is still writing, missing pongs do not lose it.
        ASSERT_EQ(client->state(), State::ready()) << "at " << step + 1 << " s";
    }
    // The link takes nothing more: the socket is dead. What the loopback still takes in after the
    // last step the socket writes at whatever time the clock shows then, and a wait it renews falls
    // due only on a later advance: the clock goes on a second at a time.
    int quiet = 0;
    // Up to 20 s after writing stops, the socket is lost.
    while (client->state() != State::reconnecting(1) && quiet < 20) {
        advance(1);
        client->delivery(); // the client has run what fell due
        ++quiet;
    }
    ASSERT_EQ(client->state(), State::reconnecting(1)) << "after " << quiet << " s";
}

// The stop's 4 s bound starts when the commit leaves, not when stop() is called.
TEST_F(RealtimeClientTest, TheStopsBoundCountsFromWhenTheCommitHasLeft)
{
    withoutPings();
    relay = std::make_unique<FreezableTcpRelay>(fake->port());
    // The relay reads at most 64 KiB ahead.
    relay->limitReadAhead(64 * 1024);
    useServiceRoot(relay->port());
    fake->setCommitTranscript(QStringLiteral("every word"));
    startReady({}, QStringLiteral("gpt-4o-transcribe"));
    relay->setFrozen(true);
    // 198 s is 66 batches of three, so no partial batch waits.
    constexpr int seconds = 198; // whole batches
    for (qint16 second = 0; second < seconds; ++second)
        client->sendAudio(chunk(secondBytes, 50, second));
    ASSERT_TRUE(waitUntil([&] { return client->delivery().sentBytes == seconds * secondBytes; }, 20000));

    client->stop();
    ASSERT_TRUE(waitState(State::stopping()));
    // 5 s past the stop the commit still waits behind the audio, so the client keeps stopping.
    advance(5); // the commit waits behind the audio still going out
    EXPECT_EQ(client->state(), State::stopping());
    // Once the audio flows, the commit leaves, is answered, and the client stops.
    relay->setFrozen(false);
    ASSERT_TRUE(waitState(State::stopped(), 20000));
    EXPECT_TRUE(waitUntil([&] { return rec->completed == QStringList({ "every word" }); })) << rec->completed.join('|').toStdString();
    // All of it reached the fake.
    EXPECT_EQ(fake->appendedAudio(0).size(), seconds * secondBytes);
}
