/*
 * Tests the transcript-polish request and its retry rules against a fake service, with a manual
 * clock that drives the pauses between retries. polish() starts a request whose single result is
 * stored, and each test then either advances the clock through the retry pauses or cancels. The
 * cases cover: 4xx answers failing at once, 5xx answers, 429 and dropped connections retried after
 * 1, 2 and 4 seconds, and cancelling by handle or on a credentials change. They also check the
 * request body, how the reply is read, usage and cost booking, and refusing to send the token.
 */
#include <gtest/gtest.h>

#include "FakeBrinvoService.h"
#include "Foundation/MainThread.h"
#include "ManualClock.h"
#include "Services/AI/AIUsageLedger.h"
#include "Services/AI/OpenAIClient.h"
#include "Services/Http/ServiceSession.h"
#include "Services/Veskel/ServerModelConfig.h"
#include "TestWait.h"
#include "Utilities/Settings.h"

#include <QJsonArray>
#include <QJsonObject>

namespace {

// The only POST path the polish tests count attempts on.
const QByteArray polishPath = "/v1/notes/polish";

// Builds a reply in the chat-completion shape with one choice. An undefined content leaves the key
// out, and usage is added only when given.
QJsonObject reply(const QJsonValue& content, const QJsonObject& usage = {})
{
    QJsonObject message { { "role", "assistant" } };
    if (!content.isUndefined())
        message.insert("content", content);
    QJsonObject r { { "id", "r1" }, { "choices", QJsonArray { QJsonObject { { "message", message } } } } };
    if (!usage.isEmpty())
        r.insert("usage", usage);
    return r;
}

class OpenAIClientTest : public ::testing::Test {
protected:
    using PolishResult = Result<QString, OpenAIFailure>;

    void SetUp() override
    {
        Settings::shared().setVeskelServerURLString(fake.rootURL().toString());
        // The fake's fixed model answer means pricing in these tests follows that model's
        // assignment.
        Settings::shared().setVeskelDeviceToken(QStringLiteral("device-token"));
        // A known model assignment keeps the model fetch out of the way.
        fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject { { "chat", "gpt-5.4-nano" } } } }));
    }

    ServiceTaskRef polish(const QString& text = QStringLiteral("raw text"))
    {
        // Cleared first so that finished() waits for this call's result and not an earlier one.
        result.reset();
        return client.polishTranscript(text, [this](const PolishResult& r) {
            // The callback has to arrive on the main thread and run exactly once, even when
            // retries or cancels happen.
            EXPECT_TRUE(MainThread::isCurrent());
            EXPECT_FALSE(result.has_value()) << "completion ran twice";
            result = r;
        });
    }
    bool finished(int timeoutMs = 5000)
    {
        return TestWait::until([this] { return result.has_value(); }, timeoutMs);
    }
    int attempts() const { return fake.requestCount("POST", polishPath); }
    // A pending timer on the manual clock is how the tests see that a retry pause has started.
    bool waitForPause() { return TestWait::until([this] { return clock.pendingTimers() > 0; }); }
    // Moves the clock just short of the pause, checks nothing was sent, then completes it.
    void expectPause(double seconds, int attemptsBefore)
    {
        ASSERT_TRUE(waitForPause());
        // For example, expectPause(2, 2) advances 1.99 s, checks that the count is still 2, then
        // advances 0.01 s and waits for attempt 3.
        clock.advance(seconds - 0.01);
        TestWait::spin(30);
        EXPECT_EQ(attempts(), attemptsBefore) << "sent before a pause of " << seconds << " s";
        clock.advance(0.01);
        EXPECT_TRUE(TestWait::until([&] { return attempts() == attemptsBefore + 1; }));
    }

    FakeBrinvoService fake;
    ServiceSession session;
    ManualClock clock;
    ServerModelConfig models { session, clock };
    AIUsageLedger ledger { clock };
    OpenAIClient client { session, clock, models, ledger };
    std::optional<PolishResult> result;
};

} // namespace

TEST_F(OpenAIClientTest, ClientErrorsFailAfterOneAttemptWithTheServiceMessage)
{
    struct Case {
        FakeAnswer answer;
        const char* description;
    };
    const Case cases[] = {
        { FakeAnswer::error(404, QStringLiteral("No such route")), "OpenAI API error (404): No such route" },
        { FakeAnswer::json(400, QJsonObject { { "error", "plain" } }), "OpenAI API error (400): HTTP 400" },
        { FakeAnswer::error(401, QString()), "OpenAI API error (401): " },
        { FakeAnswer::raw(403, "<html>denied</html>"), "OpenAI API error (403): HTTP 403" },
    };
    for (const auto& c : cases) {
        fake.clearRequests();
        fake.enqueue("POST", polishPath, c.answer);
        polish();
        bool f = finished(1000);
        if (!f) { for (auto& r : fake.requests()) qDebug() << r.method << r.path; }
        ASSERT_TRUE(f) << c.description;
        ASSERT_FALSE(result->ok());
        EXPECT_EQ(result->error().description(), QString::fromUtf8(c.description));
        EXPECT_EQ(attempts(), 1);
        // No timer may be left behind, which shows that no retry was scheduled.
        EXPECT_EQ(clock.pendingTimers(), 0);
    }
}

TEST_F(OpenAIClientTest, ServerErrorsAreRetriedThreeTimesAfterOneTwoAndFourSeconds)
{
    // setDefault answers every attempt with 503, so all retries fail: 1 attempt plus 3 retries
    // makes 4.
    fake.setDefault("POST", polishPath, FakeAnswer::raw(503, "busy"));
    polish();
    ASSERT_TRUE(TestWait::until([&] { return attempts() == 1; }));
    expectPause(1, 1);
    expectPause(2, 2);
    expectPause(4, 3);
    ASSERT_TRUE(finished());
    ASSERT_FALSE(result->ok());
    ASSERT_NE(result->error().openAIError(), nullptr);
    EXPECT_EQ(*result->error().openAIError(), OpenAIError::httpError(503, QStringLiteral("HTTP 503")));
    EXPECT_EQ(attempts(), 4);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST_F(OpenAIClientTest, RetryableFailuresRecoverOnTheNextAttempt)
{
    const FakeAnswer firsts[] = {
        FakeAnswer::error(429, QStringLiteral("slow down")),
        FakeAnswer::raw(502, "bad gateway"),
        FakeAnswer::drop("{\"id\":\"partial", 5), // no HTTP reply at all
    };
    for (const auto& first : firsts) {
        fake.clearRequests();
        fake.enqueue("POST", polishPath, first);
        fake.enqueue("POST", polishPath, FakeAnswer::json(200, reply("polished")));
        polish();
        ASSERT_TRUE(TestWait::until([&] { return attempts() == 1; }));
        expectPause(1, 1);
        ASSERT_TRUE(finished());
        ASSERT_TRUE(result->ok()) << result->error().description().toStdString();
        EXPECT_EQ(result->value(), QStringLiteral("polished"));
    }

    // Transport failures on every attempt end with the last transport error.
    fake.clearRequests();
    fake.setDefault("POST", polishPath, FakeAnswer::drop("xxxxxxxx", 2));
    polish();
    // Advancing by the full pause each time lets every retry happen, giving the 4 attempts
    // asserted below.
    for (double pause : { 1, 2, 4 }) {
        ASSERT_TRUE(waitForPause());
        clock.advance(pause);
    }
    ASSERT_TRUE(finished());
    ASSERT_NE(result->error().transportError(), nullptr);
    EXPECT_EQ(result->error().transportError()->kind, ServiceError::Kind::transport);
    EXPECT_EQ(attempts(), 4);
}

TEST_F(OpenAIClientTest, CancelledRequestsAreNotRetried)
{
    // In flight when the credentials change.
    fake.enqueue("POST", polishPath, FakeAnswer::hang());
    polish();
    ASSERT_TRUE(TestWait::until([&] { return attempts() == 1; }));
    // A credentials change while the request is in flight ends it as cancelled and schedules no
    // retry.
    session.credentialsChanged();
    ASSERT_TRUE(finished());
    EXPECT_TRUE(result->error().isCancelled());
    EXPECT_EQ(clock.pendingTimers(), 0);

    // Waiting for a retry when they change: the old request is not sent again.
    fake.clearRequests();
    fake.enqueue("POST", polishPath, FakeAnswer::raw(500, "oops"));
    polish();
    ASSERT_TRUE(waitForPause());
    session.credentialsChanged();
    // After these two calls, advancing through the 1-second pause sends nothing more, so the count
    // stays at 1.
    client.cancelAllPendingRequests();
    clock.advance(1);
    ASSERT_TRUE(finished());
    EXPECT_TRUE(result->error().isCancelled());
    EXPECT_EQ(attempts(), 1);
}

TEST_F(OpenAIClientTest, ThePolishHandleCancelsATransferOrAPause)
{
    for (const bool inFlight : { true, false }) {
        SCOPED_TRACE(inFlight ? "transfer" : "pause");
        fake.clearRequests();
        fake.enqueue("POST", polishPath, inFlight ? FakeAnswer::hang() : FakeAnswer::raw(500, "oops"));
        const ServiceTaskRef task = polish();
        ASSERT_TRUE(TestWait::until([&] { return attempts() == 1; }));
        if (!inFlight)
            ASSERT_TRUE(waitForPause());
        EXPECT_FALSE(task->isFinished());
        task->cancel();
        ASSERT_TRUE(finished());
        EXPECT_TRUE(result->error().isCancelled());
        EXPECT_TRUE(task->isFinished());
        // 8 seconds is more than the 1 + 2 + 4 = 7 seconds of all the pauses, so any retry left
        // scheduled would have been sent.
        clock.advance(8);
        TestWait::spin(50);
        EXPECT_EQ(attempts(), 1);
        EXPECT_EQ(clock.pendingTimers(), 0);
    }
}

TEST_F(OpenAIClientTest, PolishSendsTheTranscriptAndTrimmedInstructions)
{
    struct Case {
        QString instructions;
        std::optional<QString> sent;
    };
    const Case cases[] = {
        { QString(), std::nullopt },
        { QStringLiteral("  \n\t \n"), std::nullopt },
        { QStringLiteral("\n\n  Use bullet points.\n  \n"), QStringLiteral("Use bullet points.") },
    };
    fake.setDefault("POST", polishPath, FakeAnswer::json(200, reply("ok")));
    for (const auto& c : cases) {
        fake.clearRequests();
        Settings::shared().setVoiceMemoRewriteInstructions(c.instructions);
        polish(QStringLiteral("  um so hello \n"));
        ASSERT_TRUE(finished());
        const auto sent = fake.requests("POST", polishPath);
        ASSERT_EQ(sent.size(), 1);
        const QJsonObject body = sent[0].json();
        // The transcript is sent as given, without trimming, while the instructions are trimmed.
        EXPECT_EQ(body.value("transcript").toString(), QStringLiteral("  um so hello \n"));
        EXPECT_EQ(body.contains("instructions"), c.sent.has_value());
        if (c.sent)
            EXPECT_EQ(body.value("instructions").toString(), *c.sent);
        EXPECT_EQ(sent[0].header("Authorization"), QByteArray("Bearer device-token"));
        EXPECT_EQ(sent[0].header("Content-Type"), QByteArray("application/json"));
    }
}

TEST_F(OpenAIClientTest, PolishReadsTheFirstChoiceAndBooksUsageFirst)
{
    const QJsonObject usage { { "prompt_tokens", 1000 }, { "completion_tokens", 100 }, { "total_tokens", 1100 },
        { "prompt_tokens_details", QJsonObject { { "cached_tokens", 200 } } } };
    struct Case {
        QJsonObject body;
        std::optional<QString> text; // nothing: fails with the description
        const char* description;
        qint64 bookedInput;
    };
    QJsonObject noId = reply("x", usage);
    noId.remove("id");
    QJsonObject noTotal = reply("x", usage);
    QJsonObject partialUsage = usage;
    partialUsage.remove("total_tokens");
    noTotal.insert("usage", partialUsage);
    QJsonObject empty = reply("x", usage);
    empty.insert("choices", QJsonArray());
    const Case cases[] = {
        { reply(" \n Hello there. \n\n", usage), QStringLiteral("Hello there."), "", 1000 },
        { reply(QJsonValue::Undefined), QString(""), "", 0 },
        { reply(QJsonValue::Null), QString(""), "", 0 },
        { empty, std::nullopt, "OpenAI returned an empty response (no choices).", 1000 },
        { noId, std::nullopt, "Failed to decode the OpenAI API response.", 0 },
        { noTotal, std::nullopt, "Failed to decode the OpenAI API response.", 0 },
    };
    for (const auto& c : cases) {
        const qint64 before = Settings::shared().chatTokensTotalInput();
        const double costBefore = Settings::shared().chatCostTotalUSD();
        fake.enqueue("POST", polishPath, FakeAnswer::json(200, c.body));
        polish();
        ASSERT_TRUE(finished());
        if (c.text) {
            ASSERT_TRUE(result->ok());
            EXPECT_EQ(result->value(), *c.text);
        } else {
            ASSERT_FALSE(result->ok());
            EXPECT_EQ(result->error().description(), QString::fromUtf8(c.description));
        }
        EXPECT_EQ(Settings::shared().chatTokensTotalInput() - before, c.bookedInput);
        // The 800 comes from 1000 prompt tokens minus the 200 cached ones: 160 + 4 + 125 = 289 per
        // million, which gives 0.000289.
        if (c.bookedInput) // gpt-5.4-nano: 800 × 0.20 + 200 × 0.02 + 100 × 1.25 per million
            EXPECT_NEAR(Settings::shared().chatCostTotalUSD() - costBefore, 0.000289, 1e-12);
    }
}

TEST_F(OpenAIClientTest, SignedOutPolishSendsNothing)
{
    Settings::shared().setVeskelDeviceToken(QString());
    polish();
    ASSERT_TRUE(finished());
    ASSERT_FALSE(result->ok());
    EXPECT_EQ(result->error().description(),
        QStringLiteral("You are not signed in to Brinvo. Sign in from Preferences → Account."));
    // The spin gives any late request time to reach the fake before checking that none arrived.
    TestWait::spin(30);
    EXPECT_TRUE(fake.requests().isEmpty());
}

TEST_F(OpenAIClientTest, TokenIsNotSentToAPlainHttpServerElsewhere)
{
    Settings::shared().setVeskelServerURLString(QStringLiteral("http://0.0.0.0:%1").arg(fake.port()));
    polish();
    ASSERT_TRUE(finished());
    ASSERT_NE(result->error().transportError(), nullptr);
    EXPECT_EQ(result->error().transportError()->kind, ServiceError::Kind::insecureDestination);
    EXPECT_EQ(attempts(), 0);
}
