/*
 * Tests DirectRealtimeSessionAPI in two ways. Static tests cover parsing of mint replies into
 * direct, proxy or unavailable outcomes, heartbeat-interval and token-reuse rules, and the usage
 * body with its saturating token totals. Network tests run mint, heartbeat and end against a fake
 * service or a flooding server. They check headers and bodies, refusal of oversized replies,
 * refusal to send without a token or to an unencrypted remote root, and cancellation of in-flight
 * calls when credentials change. The API reads its token and root from Settings::shared(), so
 * configure runs before each API is used.
 */
#include <gtest/gtest.h>

#include "FakeBrinvoService.h"
#include "FloodingHttpServer.h"
#include "Foundation/NotificationCenter.h"
#include "RealtimeTestSupport.h"
#include "Services/VoiceTranscription/Realtime/DirectRealtimeSessionAPI.h"
#include "Services/Http/ServiceURL.h"
#include "Utilities/Settings.h"

#include <QJsonArray>

namespace {

using Kind = DirectRealtimeMintOutcome::Kind;

QByteArray directReply(const QString& extra = {})
{
    // %1 puts extra fields just before the closing brace, so each extra must begin with a comma.
    return QStringLiteral(R"({"mode":"direct","session_id":42,"client_secret":{"value":"cs-1","expires_at":1700000100},)"
                          R"("ws_url":"wss://rt.example/v1/realtime?x=1","model":"gpt-realtime-whisper"%1})")
        .arg(extra)
        .toUtf8();
}

void configure(const QString& token, const QUrl& root)
{
    // Writes the shared settings from which the API takes its token and root.
    Settings::shared().setVeskelDeviceToken(token);
    Settings::shared().setVeskelServerURLString(root.toString());
}

FakeAnswer json(int status, const QByteArray& body)
{
    // A raw answer lets bodies that are malformed or not JSON be served as they are.
    return FakeAnswer::raw(status, body, "application/json");
}

} // namespace

TEST(DirectRealtimeSessionAPI, ParsesMintRepliesAndTheirFailures)
{
    struct Case {
        const char* name;
        int status;
        QByteArray body;
        Kind kind;
        QString message;
    };
    // The mode is checked first. "proxy" wins whatever else is present, and a missing or unknown
    // mode is unavailable. A direct reply with an empty secret, a non-integer id or no model is
    // malformed. A failing status uses error.message when it is non-empty and otherwise
    // "client_secrets HTTP <status>", as does a body that is not JSON.
    const Case cases[] = {
        { "proxy wins whatever else", 200, R"({"mode":"proxy","session_id":"x"})", Kind::proxy, {} },
        { "no mode", 200, "{}", Kind::unavailable, "unknown mint mode" },
        { "other mode", 200, R"({"mode":"relay"})", Kind::unavailable, "unknown mint mode" },
        { "empty secret", 200, R"({"mode":"direct","session_id":1,"client_secret":{"value":""},"ws_url":"wss://a/b","model":"m"})",
            Kind::unavailable, "malformed direct mint response" },
        { "fractional id", 200, R"({"mode":"direct","session_id":1.5,"client_secret":{"value":"s"},"ws_url":"wss://a/b","model":"m"})",
            Kind::unavailable, "malformed direct mint response" },
        { "no model", 200, R"({"mode":"direct","session_id":1,"client_secret":{"value":"s"},"ws_url":"wss://a/b"})",
            Kind::unavailable, "malformed direct mint response" },
        { "service message", 500, R"({"error":{"message":"quota exhausted"}})", Kind::unavailable, "quota exhausted" },
        { "empty service message", 500, R"({"error":{"message":""}})", Kind::unavailable, "client_secrets HTTP 500" },
        { "empty body", 500, "", Kind::unavailable, "client_secrets HTTP 500" },
        { "not json", 200, "<html>", Kind::unavailable, "client_secrets HTTP 200" },
        { "direct", 200, directReply(), Kind::direct, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto outcome = DirectRealtimeSessionAPI::parseMintResponse(c.status, c.body);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.message, c.message);
    }

    const auto direct = DirectRealtimeSessionAPI::parseMintResponse(200, directReply());
    ASSERT_TRUE(direct.session);
    EXPECT_EQ(direct.session->sessionId, 42);
    EXPECT_EQ(direct.session->clientSecret, QStringLiteral("cs-1"));
    EXPECT_EQ(direct.session->expiresAt, 1700000100.0);
    EXPECT_EQ(direct.session->wsURL.toString(), QStringLiteral("wss://rt.example/v1/realtime?x=1"));
    // With no heartbeat_interval_seconds in the reply, the interval is 60, and storeTranscript is
    // false unless the reply sets it.
    EXPECT_EQ(direct.session->heartbeatInterval, 60);
    EXPECT_FALSE(direct.session->storeTranscript);
}

TEST(DirectRealtimeSessionAPI, HeartbeatIntervalExpiryAndReuse)
{
    // A value under 10 is raised to 10 (5 gives 10), 10 and 25 are used as given, and no value
    // gives 60.
    const std::pair<QString, double> intervals[] = {
        { R"(,"heartbeat_interval_seconds":5)", 10 }, { R"(,"heartbeat_interval_seconds":10)", 10 },
        { R"(,"heartbeat_interval_seconds":25)", 25 }, { QString(), 60 },
    };
    for (const auto& [extra, expected] : intervals)
        EXPECT_EQ(DirectRealtimeSessionAPI::parseMintResponse(200, directReply(extra)).session->heartbeatInterval, expected) << extra.toStdString();

    const auto stored = DirectRealtimeSessionAPI::parseMintResponse(200, directReply(R"(,"store_transcript":true)"));
    EXPECT_TRUE(stored.session->storeTranscript);

    // expires_at at the top level is not the secret's expiry: such a session is never reused.
    const auto topLevel = DirectRealtimeSessionAPI::parseMintResponse(200,
        R"({"mode":"direct","session_id":1,"client_secret":{"value":"s"},"expires_at":1700000100,"ws_url":"wss://a/b","model":"m"})");
    ASSERT_TRUE(topLevel.session);
    EXPECT_FALSE(topLevel.session->expiresAt);
    EXPECT_FALSE(topLevel.session->canReuseToken(0, 30));

    DirectRealtimeSession s;
    s.expiresAt = 1000;
    // With margin 30 and expiry 1000, 970 + 30 reaches the expiry and is refused, while 969 + 30 =
    // 999 is still reusable.
    EXPECT_FALSE(s.canReuseToken(970, 30));
    EXPECT_TRUE(s.canReuseToken(969, 30));
}

TEST(DirectRealtimeSessionAPI, UsageBodyAndAccumulation)
{
    DirectRealtimeUsageTotals totals;
    totals.audioBytesSent = 48000;
    // 48000 bytes at 24000 gives 1.0 s, so the byte count is divided by rate × 2; the body has six
    // keys when a model is given.
    const QJsonObject body = DirectRealtimeSessionAPI::usageBody(totals, 24000, QStringLiteral("m1"));
    EXPECT_EQ(body.value("audio_seconds").toDouble(), 1.0);
    EXPECT_EQ(body.value("model").toString(), QStringLiteral("m1"));
    EXPECT_EQ(body.size(), 6);
    // A rate of 0 gives 0 seconds rather than a division by zero, and an empty model leaves out
    // the model key.
    EXPECT_EQ(DirectRealtimeSessionAPI::usageBody(totals, 0, {}).value("audio_seconds").toDouble(), 0.0);
    EXPECT_FALSE(DirectRealtimeSessionAPI::usageBody(totals, 24000, {}).contains("model"));

    DirectRealtimeUsageTotals t;
    // Without input_token_details, input_tokens counts as audio input.
    t.accumulate(QJsonObject { { "type", "tokens" }, { "input_tokens", 40 }, { "output_tokens", 7 } });
    EXPECT_EQ(t.inputAudioTokens, 40);
    EXPECT_EQ(t.outputTextTokens, 7);
    // With details present, audio_tokens and text_tokens are used and the 99 is not counted: audio
    // becomes 40 + 30 = 70 and text becomes 10.
    t.accumulate(QJsonObject { { "type", "tokens" }, { "input_tokens", 99 },
        { "input_token_details", QJsonObject { { "audio_tokens", 30 }, { "text_tokens", 10 } } } });
    EXPECT_EQ(t.inputAudioTokens, 70);
    EXPECT_EQ(t.inputTextTokens, 10);
    // Entries whose type is not "tokens", or that have no type, add nothing.
    t.accumulate(QJsonObject { { "type", "duration" }, { "input_tokens", 5 } });
    t.accumulate(QJsonObject { { "input_tokens", 5 } });
    // Strings, fractions, negatives and values out of range make the call return false, and none
    // of them are added.
    EXPECT_FALSE(t.accumulate(QJsonObject { { "type", "tokens" }, { "input_tokens", "5" }, { "output_tokens", 1.5 } }));
    EXPECT_FALSE(t.accumulate(QJsonObject { { "type", "tokens" }, { "input_tokens", -5 }, { "output_tokens", 1e300 } }));
    EXPECT_EQ(t.inputAudioTokens, 70);
    EXPECT_EQ(t.outputTextTokens, 7);
    EXPECT_EQ(t.outputAudioTokens, 0);

    // The largest counts the service can send add up to the limit, not past it; a negative one is left out.
    const double most = 9007199254740992.0; // 2^53
    DirectRealtimeUsageTotals big;
    for (int i = 0; i < 1025; ++i)
        big.accumulate(QJsonObject { { "type", "tokens" }, { "output_tokens", most },
            { "input_token_details", QJsonObject { { "audio_tokens", most }, { "text_tokens", -most } } } });
    EXPECT_EQ(big.outputTextTokens, std::numeric_limits<qint64>::max());
    EXPECT_EQ(big.inputAudioTokens, std::numeric_limits<qint64>::max());
    // The negative text_tokens is left out each time, so the total stays 0.
    EXPECT_EQ(big.inputTextTokens, 0);
}

TEST(DirectRealtimeSessionAPI, RequestsCarryTheDeviceTokenAndOnlyGivenFields)
{
    FakeBrinvoService service;
    configure(QStringLiteral("dev-tok"), service.rootURL());
    service.setDefault("POST", "/v1/realtime/client_secrets", json(200, directReply()));
    service.setDefault("POST", "/v1/realtime/sessions/42/heartbeat", json(200, R"({"ok":true})"));
    // Session 43's heartbeat gets a 500, which must come back as an empty result.
    service.setDefault("POST", "/v1/realtime/sessions/43/heartbeat", json(500, R"({"ok":false})"));

    DirectRealtimeSessionAPI api;
    std::optional<DirectRealtimeMintOutcome> outcome;
    // Only the source and the language reach the request body; the two null strings are left out.
    api.mint("mic", QString(), QString(), QStringLiteral("de"), [&](DirectRealtimeMintOutcome o) { outcome = o; });
    ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }));
    EXPECT_EQ(outcome->kind, Kind::direct);
    const auto mint = service.requests("POST", "/v1/realtime/client_secrets").value(0);
    EXPECT_EQ(mint.header("Authorization"), QByteArray("Bearer dev-tok"));
    EXPECT_EQ(mint.json(), (QJsonObject { { "source", "mic" }, { "language", "de" } }));

    int answered = 0;
    std::optional<DirectRealtimeHeartbeatResult> ok, refused;
    api.heartbeat(42, QJsonObject { { "audio_seconds", 1 } }, [&](auto r) { ok = r; ++answered; });
    api.heartbeat(43, QJsonObject {}, [&](auto r) { refused = r; ++answered; });
    // Both callbacks must run, each with its own result.
    ASSERT_TRUE(waitUntil([&] { return answered == 2; }));
    EXPECT_TRUE(ok);
    EXPECT_FALSE(refused);

    // The reason argument replaces "reason" in the given body, and the other fields are sent
    // unchanged.
    api.end(42, QJsonObject { { "reason", "old" }, { "audio_seconds", 2 } }, QStringLiteral("stop"));
    ASSERT_TRUE(waitUntil([&] { return service.requestCount("POST", "/v1/realtime/sessions/42/end") == 1; }));
    const QJsonObject end = service.requests("POST", "/v1/realtime/sessions/42/end").value(0).json();
    EXPECT_EQ(end.value("reason").toString(), QStringLiteral("stop"));
    EXPECT_EQ(end.value("audio_seconds").toInt(), 2);
}

// A client secret or heartbeat answer that never ends, framed any way, is refused at the limit
// and its connection closed, instead of being read to its end.
TEST(DirectRealtimeSessionAPI, AnEndlessAnswerIsRefusedAndItsConnectionClosed)
{
    using Framing = FloodingHttpServer::Framing;
    for (const Framing framing : { Framing::contentLength, Framing::chunked, Framing::eventStream }) {
        SCOPED_TRACE(int(framing));
        // The server writes up to 96 MiB, far past the limit, in each of the three framings.
        FloodingHttpServer server(framing, qint64(96) << 20);
        configure(QStringLiteral("dev-tok"), server.url(""));
        DirectRealtimeSessionAPI api;
        std::optional<DirectRealtimeMintOutcome> outcome;
        api.mint("mic", QString(), QString(), QString(), [&](DirectRealtimeMintOutcome o) { outcome = o; });
        ASSERT_TRUE(waitUntil([&] { return outcome.has_value(); }, 60000));
        EXPECT_EQ(outcome->kind, Kind::unavailable);
        EXPECT_EQ(outcome->message.toStdString(), "The Brinvo server's reply was larger than 8 MB and was refused.");
        bool answered = false;
        std::optional<DirectRealtimeHeartbeatResult> heartbeat;
        api.heartbeat(42, QJsonObject {}, [&](auto r) { heartbeat = r; answered = true; });
        ASSERT_TRUE(waitUntil([&] { return answered; }, 60000));
        EXPECT_FALSE(heartbeat);
        // Each of the two connections ends up either closed early or read to its end, and none may
        // be read to its end.
        ASSERT_TRUE(waitUntil([&] { return server.closed() + server.drained() >= 2; }, 60000));
        EXPECT_EQ(server.drained(), 0) << "an answer was read to its end";
        // The limit and the buffers on the way for each of the two; the kernel's grow here to several MB.
        EXPECT_LT(server.written(), 2 * (ServiceRequest::defaultMaxReplyBytes + (qint64(16) << 20))) << "bytes the service wrote";
        std::printf("[ figures  ] framing %d: the service wrote %.1f MiB for two answers refused at 8 MiB\n", int(framing),
            double(server.written()) / (1 << 20));
    }
}

TEST(DirectRealtimeSessionAPI, WithoutTokenOrOnAnUnencryptedRemoteRootNothingIsSent)
{
    FakeBrinvoService service;
    // The first setup has no token with the fake's root; the second has a token with a plain-http
    // remote root, and both must send nothing.
    const std::pair<QString, QUrl> setups[] = {
        { QString(), service.rootURL() },
        { QStringLiteral("dev-tok"), QUrl("http://api.example.invalid") },
    };
    for (const auto& [token, base] : setups) {
        configure(token, base);
        DirectRealtimeSessionAPI api;
        std::optional<DirectRealtimeMintOutcome> outcome;
        bool heartbeatAnswered = false;
        api.mint("mic", std::nullopt, std::nullopt, std::nullopt, [&](auto o) { outcome = o; });
        // With nothing sent, the heartbeat is answered with an empty result.
        api.heartbeat(1, {}, [&](auto r) { heartbeatAnswered = !r; });
        api.end(1, {}, QStringLiteral("stop"));
        ASSERT_TRUE(outcome); // synchronous
        EXPECT_EQ(outcome->kind, Kind::unavailable);
        EXPECT_EQ(outcome->message, QStringLiteral("Not signed in to Brinvo."));
        EXPECT_TRUE(heartbeatAnswered);
    }
    // Waiting lets any queued send happen before the check that none arrived.
    settle(100);
    EXPECT_TRUE(service.requests().isEmpty());
}

TEST(DirectRealtimeSessionAPI, ACredentialChangeCancelsMintAndHeartbeatInFlight)
{
    FakeBrinvoService service;
    configure(QStringLiteral("dev-tok"), service.rootURL());
    // The first mint hangs and the second is answered; the heartbeat to session 42 hangs.
    service.enqueue("POST", "/v1/realtime/client_secrets", FakeAnswer::hang());
    service.enqueue("POST", "/v1/realtime/client_secrets", json(200, directReply()));
    service.setDefault("POST", "/v1/realtime/sessions/42/heartbeat", FakeAnswer::hang());

    DirectRealtimeSessionAPI api;
    std::optional<DirectRealtimeMintOutcome> old, fresh;
    bool heartbeatAnswered = false;
    std::optional<DirectRealtimeHeartbeatResult> heartbeat;
    api.mint("mic", std::nullopt, std::nullopt, std::nullopt, [&](DirectRealtimeMintOutcome o) { old = o; });
    api.heartbeat(42, {}, [&](auto r) {
        heartbeat = r;
        heartbeatAnswered = true;
    });
    // Both hanging requests must reach the server before the change, so the cancellation has
    // something in flight to end.
    ASSERT_TRUE(waitUntil([&] { return service.requests().size() == 2; }));

    // The credential-change notice makes the in-flight mint end as cancelledByCredentialChange and
    // the heartbeat end with an empty result.
    NotificationCenter::shared().post(QString::fromLatin1(NotificationName::tamblixAPIKeyDidChange));
    // Sent after the change, before the cancellation has run: not cancelled.
    api.mint("mic", std::nullopt, std::nullopt, std::nullopt, [&](DirectRealtimeMintOutcome o) { fresh = o; });
    ASSERT_TRUE(waitUntil([&] { return old && heartbeatAnswered && fresh; }));
    EXPECT_EQ(*old, DirectRealtimeMintOutcome::cancelledByCredentialChange());
    EXPECT_FALSE(heartbeat);
    EXPECT_EQ(fresh->kind, Kind::direct);
}
