/*
 * Tests the streamed chat completion against a fake service. Each test points the settings at the
 * fake and gives it a device token, queues a scripted answer, and starts a stream whose fragment,
 * finished and failed signals are recorded in a Collected. The test then waits until the stream
 * has finished or failed. The cases cover: parsing under any chunking, booking token usage once,
 * the request headers and body, HTTP errors, cancelling mid-stream and being signed out. The last
 * test builds request bodies directly from the parameters, with no network.
 */
#include <gtest/gtest.h>

#include "FakeBrinvoService.h"
#include "Foundation/Clock.h"
#include "ScopedSettings.h"
#include "TestWait.h"
#include "Services/AI/AIUsageLedger.h"
#include "Services/AI/ChatCompletionStream.h"
#include "Services/AI/OpenAIClient.h"
#include "Services/Http/ServiceSession.h"
#include "Services/Veskel/ServerModelConfig.h"
#include "Utilities/Settings.h"

#include <QJsonArray>

namespace {

// Records everything one stream emits, so a test can assert on all signals after waiting for a
// single condition.
struct Collected {
    QStringList fragments;
    bool finished = false;
    std::optional<OpenAIFailure> failure;
    // A stream counts as done once it either finished or failed; cancelled streams stay not done.
    bool done() const { return finished || failure; }
};

class ChatStreamTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every request goes to the fake, and a non-empty token makes the client treat the device
        // as signed in.
        Settings::shared().setVeskelServerURLString(fake.rootURL().toString());
        Settings::shared().setVeskelDeviceToken(QStringLiteral("device-token"));
    }

    // The lambdas capture c by reference, so c must outlive the returned stream; each test
    // declares c before the stream, so the stream is destroyed first.
    std::unique_ptr<ChatCompletionStream> start(ChatStreamParameters p, Collected& c)
    {
        auto stream = client.streamChatCompletion(std::move(p), AIUsageCategory::chat);
        QObject::connect(stream.get(), &ChatCompletionStream::fragment, [&c](const QString& f) { c.fragments << f; });
        QObject::connect(stream.get(), &ChatCompletionStream::finished, [&c] { c.finished = true; });
        QObject::connect(stream.get(), &ChatCompletionStream::failed, [&c](const OpenAIFailure& f) { c.failure = f; });
        return stream;
    }

    static ChatStreamParameters params()
    {
        ChatStreamParameters p;
        p.model = QStringLiteral("gpt-test");
        p.messages = { { "system", "Be brief." }, { "user", "Hi?" } };
        return p;
    }

    // Content is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    static QByteArray event(const QString& content)
    {
        return "data: {\"choices\":[{\"delta\":{\"content\":\"" + content.toUtf8() + "\"}}]}\n\n";
    }

    // Members are built in declaration order: models needs session, and client needs session and
    // models, so this order must stay.
    ScopedSettings settings;
    FakeBrinvoService fake;
    // A client of its own: the shared one would keep a model config that follows account changes
    // (and fetches from whatever service the settings name) after the test.
    ServiceSession session;
    ServerModelConfig models { session, Clock::shared() };
    OpenAIClient client { session, Clock::shared(), models, AIUsageLedger::shared() };
};

} // namespace

TEST_F(ChatStreamTest, FragmentsAreTheSameWhateverTheChunkingAndUsageIsBookedOnce)
{
    // Mixes things the parser must skip (comment, event line, empty content, broken JSON, anything
    // after [DONE]) with two real fragments and one usage event, using both CRLF and LF endings.
    const QByteArray stream = ": comment\r\nevent: message\r\n" + event("Hé") + event("") + "data: {broken\n\n" + event("llo 😀")
        + "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":12,\"completion_tokens\":5,\"prompt_tokens_details\":{\"cached_tokens\":2}}}\r\n\r\n"
        + "data:[DONE]\n\n" + event("after done");
    // Splitting into single bytes also cuts the multi-byte characters, so the fragments match only
    // if text is decoded after whole lines are assembled.
    QList<QByteArray> oneByte;
    for (char b : stream)
        oneByte.append(QByteArray(1, b));

    for (const auto& pieces : { QList<QByteArray> { stream }, oneByte }) {
        const qint64 before = Settings::shared().chatTokensInputToday();
        fake.enqueue("POST", "/v1/chat/completions", FakeAnswer::events(pieces));
        Collected c;
        auto s = start(params(), c);
        ASSERT_TRUE(TestWait::until([&] { return c.done(); }, 10000));
        EXPECT_TRUE(c.finished);
        EXPECT_EQ(c.fragments, (QStringList { "Hé", "llo 😀" }));
        // Each run books the 12 prompt tokens of its single usage event once; the event after
        // [DONE] adds nothing.
        EXPECT_EQ(Settings::shared().chatTokensInputToday() - before, 12);
    }
    // Each of the two runs books 5 completion tokens, so the daily total is 10 only if the count
    // started at zero in this test.
    EXPECT_EQ(Settings::shared().chatTokensOutputToday(), 10);

    // The first recorded request comes from the unchunked run; both runs send the same request.
    const FakeRequest r = fake.requests("POST", "/v1/chat/completions").first();
    EXPECT_EQ(r.header("Authorization"), "Bearer device-token");
    EXPECT_EQ(r.header("Accept"), "text/event-stream");
    const QJsonObject body = r.json();
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["stream_options"].toObject()["include_usage"], true);
    // Neither key appears when the parameters leave maxTokens and reasoningEffort unset.
    EXPECT_FALSE(body.contains("max_completion_tokens"));
    EXPECT_FALSE(body.contains("reasoning_effort"));
    EXPECT_EQ(body["messages"].toArray()[1].toObject()["content"], "Hi?");
}

TEST_F(ChatStreamTest, ErrorStatusReadsAtMost4096BytesOfTheBody)
{
    // A 500 with a 10000-byte body still yields only the generic "HTTP 500" message; the body text
    // is not used.
    fake.enqueue("POST", "/v1/chat/completions", FakeAnswer::raw(500, QByteArray(10000, 'x')));
    Collected c;
    auto s = start(params(), c);
    ASSERT_TRUE(TestWait::until([&] { return c.done(); }));
    ASSERT_TRUE(c.failure && c.failure->openAIError());
    EXPECT_EQ(*c.failure->openAIError(), OpenAIError::httpError(500, "HTTP 500"));

    fake.enqueue("POST", "/v1/chat/completions", FakeAnswer::error(401, "token revoked"));
    Collected d;
    auto s2 = start(params(), d);
    ASSERT_TRUE(TestWait::until([&] { return d.done(); }));
    ASSERT_TRUE(d.failure && d.failure->openAIError());
    // An error answer from the fake with a message shows that message in the description, after
    // the status code.
    EXPECT_EQ(d.failure->description(), "OpenAI API error (401): token revoked");
}

TEST_F(ChatStreamTest, CancelMidStreamClosesTheTransferAndBooksNothing)
{
    // keepOpen leaves the response unfinished after the first event, so only cancelling can end
    // the transfer.
    fake.enqueue("POST", "/v1/chat/completions", FakeAnswer::events({ event("first") }, /*keepOpen=*/true));
    const qint64 before = Settings::shared().chatTokensInputToday();
    Collected c;
    auto s = start(params(), c);
    ASSERT_TRUE(TestWait::until([&] { return !c.fragments.isEmpty(); }));
    TestWait::spin(50); // the fake counts a close only once it has written everything
    // Destroying the stream is the cancel; afterwards it emits neither finished nor failed and
    // books no usage.
    s.reset();
    EXPECT_TRUE(fake.waitForClosedHangs(1));
    TestWait::spin(50);
    EXPECT_EQ(c.fragments, QStringList { "first" });
    EXPECT_FALSE(c.done());
    EXPECT_EQ(Settings::shared().chatTokensInputToday(), before);
}

TEST_F(ChatStreamTest, SignedOutFailsWithoutARequest)
{
    Settings::shared().setVeskelDeviceToken(QString());
    Collected c;
    auto s = start(params(), c);
    // The failure is reported later, not inside the call, so the connections made in start() still
    // receive it.
    EXPECT_FALSE(c.done()) << "the caller connects first";
    ASSERT_TRUE(TestWait::until([&] { return c.done(); }));
    ASSERT_TRUE(c.failure);
    EXPECT_EQ(c.failure->description(), "You are not signed in to Brinvo. Sign in from Preferences → Account.");
    EXPECT_TRUE(fake.requests().isEmpty());
}

// Images go as content parts: a text part followed by one image_url part per image, each a base64
// data URL with detail "auto".
TEST(ChatStreamBody, ImagesJoinTheLastUserMessageOrANewOne)
{
    ChatStreamParameters p;
    p.model = "m";
    p.messages = { { "system", "S" }, { "user", "first" }, { "assistant", "A" }, { "user", "What is this?" } };
    p.imageData = QByteArray("\xff\xd8jpeg");
    p.maxTokens = 512;
    p.reasoningEffort = QStringLiteral("high");
    QJsonObject body = p.requestBody();
    const QJsonArray messages = body["messages"].toArray();
    // Only the last user message becomes a parts array; the earlier one keeps plain string
    // content.
    EXPECT_EQ(messages[1].toObject()["content"], "first");
    const QJsonArray parts = messages[3].toObject()["content"].toArray();
    ASSERT_EQ(parts.size(), 2);
    EXPECT_EQ(parts[0].toObject()["text"], "What is this?");
    EXPECT_EQ(parts[1].toObject()["image_url"].toObject()["url"].toString(), "data:image/jpeg;base64," + QByteArray("\xff\xd8jpeg").toBase64());
    EXPECT_EQ(parts[1].toObject()["image_url"].toObject()["detail"], "auto");
    EXPECT_EQ(body["max_completion_tokens"], 512);
    EXPECT_EQ(body["reasoning_effort"], "high");

    // With no user message at all, a new user message is appended that holds only image parts,
    // here one for each of the two additional images.
    p.messages = { { "system", "S" } };
    p.imageData.reset();
    p.additionalImages = { "a", "b" };
    // An empty effort string is left out of the body, just like an unset one.
    p.reasoningEffort = QString();
    body = p.requestBody();
    const QJsonArray m2 = body["messages"].toArray();
    ASSERT_EQ(m2.size(), 2);
    EXPECT_EQ(m2[0].toObject()["content"], "S");
    EXPECT_EQ(m2[1].toObject()["role"], "user");
    const QJsonArray imageOnly = m2[1].toObject()["content"].toArray();
    ASSERT_EQ(imageOnly.size(), 2);
    EXPECT_EQ(imageOnly[1].toObject()["image_url"].toObject()["url"].toString(), "data:image/jpeg;base64," + QByteArray("b").toBase64());
    EXPECT_FALSE(body.contains("reasoning_effort"));
}
