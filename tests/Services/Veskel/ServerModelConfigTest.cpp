/*
 * Tests ServerModelConfig against an HTTP service that answers GET /v1/models/config from queued
 * replies on `fake`. Each test drives the config through refresh() or model() and checks the model
 * names it answers and how many requests reached the service. Before each test, SetUp points
 * Settings at the fixture's root URL and stores a device token, so refreshes go out signed in.
 * `clock` is a ManualClock, so staleness is tested by advancing it rather than by waiting.
 * refreshNow() turns the asynchronous completion into a bool, and fetches() counts requests to
 * show when refreshes were joined or skipped.
 */
#include <gtest/gtest.h>

#include "FakeBrinvoService.h"
#include "Foundation/NotificationCenter.h"
#include "ManualClock.h"
#include "ScopedSettings.h"
#include "Services/Http/ServiceSession.h"
#include "Services/Veskel/ServerModelConfig.h"
#include "TestWait.h"
#include "Utilities/Settings.h"

#include <QJsonObject>

#include <atomic>

namespace {

class ServerModelConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The config already exists when these run, because members are built before SetUp. The
        // tests rely on the URL and token being read when a request is made; the third test clears
        // the token and no request follows.
        Settings::shared().setVeskelServerURLString(fake.rootURL().toString());
        Settings::shared().setVeskelDeviceToken(QStringLiteral("device-token"));
    }

    // Wraps a role-to-model map in a 200 reply of the form {"models": map}. The second test shows
    // that a map sent without this wrapper is refused.
    static FakeAnswer models(const QJsonObject& map) { return FakeAnswer::json(200, QJsonObject { { "models", map } }); }

    // Runs one refresh to its end and answers whether a map was stored.
    bool refreshNow()
    {
        // -1 means the completion has not run yet. The callback may run on another thread, hence
        // the atomic. It may also run at once on the calling thread, as the third test shows for a
        // refresh that is already out.
        std::atomic<int> result { -1 };
        config.refresh([&](bool stored) { result = stored ? 1 : 0; });
        // EXPECT rather than ASSERT, since gtest's ASSERT only works in functions returning void.
        // On a timeout this records a failure and the function answers false.
        EXPECT_TRUE(TestWait::until([&] { return result.load() >= 0; }));
        return result.load() == 1;
    }

    int fetches() const { return fake.requestCount("GET", "/v1/models/config"); }

    // Members are built in declaration order and destroyed in reverse. `config` is given `session`
    // and `clock`, so it is declared after them and destroyed before them.
    ScopedSettings settings;
    FakeBrinvoService fake;
    ServiceSession session;
    ManualClock clock;
    ServerModelConfig config { session, clock };
};

} // namespace

// model() answers the built-in fallback at once and starts a fetch in the background.
// Transcription is absent from the first reply, so it keeps its fallback. The second reply shows
// that an empty string is stored as an assignment, and that an unknown key such as "other" does
// not make the reply fail.
TEST_F(ServerModelConfigTest, AnswersFallbacksUntilTheServiceAssignsAndKeepsEmptyAssignments)
{
    fake.enqueue("GET", "/v1/models/config", models({ { "chat", "gpt-5.4-mini" } }));
    EXPECT_EQ(config.model(ServerModelConfig::Role::chat), QStringLiteral("gpt-5.4-nano"));
    EXPECT_EQ(config.model(ServerModelConfig::Role::transcription), QStringLiteral("gpt-realtime-whisper"));
    // A single check would race the background fetch that the first model() call started.
    ASSERT_TRUE(TestWait::until([&] { return config.model(ServerModelConfig::Role::chat) == QStringLiteral("gpt-5.4-mini"); }));
    EXPECT_EQ(config.model(ServerModelConfig::Role::transcription), QStringLiteral("gpt-realtime-whisper"));
    // model() was called several times, but only one request went out while the stored map was
    // fresh.
    EXPECT_EQ(fetches(), 1);
    const auto request = fake.requests("GET", "/v1/models/config").first();
    EXPECT_EQ(request.header("Authorization"), QByteArray("Bearer device-token"));

    fake.enqueue("GET", "/v1/models/config", models({ { "chat", "" }, { "transcription", "whisper-1" }, { "other", "x" } }));
    EXPECT_TRUE(refreshNow());
    EXPECT_EQ(config.model(ServerModelConfig::Role::chat), QString(""));
    EXPECT_EQ(config.model(ServerModelConfig::Role::transcription), QStringLiteral("whisper-1"));
}

// One entry of the wrong type makes the whole reply unreadable: with a numeric or null
// transcription, the valid chat value "gpt-5" is not taken either. A reply without the "models"
// wrapper, a body that is not JSON and a 500 each report false and leave the earlier map in place.
TEST_F(ServerModelConfigTest, RejectsUnreadableRepliesAndKeepsThePreviousMap)
{
    fake.enqueue("GET", "/v1/models/config", models({ { "chat", "gpt-4.1" }, { "transcription", "whisper-1" } }));
    ASSERT_TRUE(refreshNow());

    const FakeAnswer rejected[] = {
        models({ { "chat", "gpt-5" }, { "transcription", 1 } }),
        models({ { "chat", "gpt-5" }, { "transcription", QJsonValue::Null } }),
        FakeAnswer::json(200, QJsonObject { { "chat", "gpt-5" } }),
        FakeAnswer::raw(200, "not json"),
        FakeAnswer::error(500, QStringLiteral("down")),
    };
    for (const auto& answer : rejected) {
        fake.enqueue("GET", "/v1/models/config", answer);
        EXPECT_FALSE(refreshNow());
        EXPECT_EQ(config.model(ServerModelConfig::Role::chat), QStringLiteral("gpt-4.1"));
        EXPECT_EQ(config.model(ServerModelConfig::Role::transcription), QStringLiteral("whisper-1"));
    }
}

TEST_F(ServerModelConfigTest, SendsOneRequestForConcurrentRefreshesAndNoneSignedOut)
{
    // The 100 ms delay keeps the first request out while the second refresh is asked for.
    FakeAnswer slow = models({ { "chat", "o3" } });
    slow.delayMs = 100;
    fake.enqueue("GET", "/v1/models/config", slow);
    std::atomic<int> first { -1 };
    int second = -1;
    config.refresh([&](bool stored) { first = stored; });
    config.refresh([&](bool stored) { second = stored; });
    // A refresh asked for while another is out is answered false at once, and no second request is
    // sent.
    EXPECT_EQ(second, 0); // at once, on the calling thread
    ASSERT_TRUE(TestWait::until([&] { return first.load() >= 0; }));
    EXPECT_EQ(first.load(), 1);
    EXPECT_EQ(fetches(), 1);

    // With no device token, refresh() reports false synchronously and sends nothing; the stored
    // map stays.
    Settings::shared().setVeskelDeviceToken(QString());
    int signedOut = -1;
    config.refresh([&](bool stored) { signedOut = stored; });
    EXPECT_EQ(signedOut, 0);
    EXPECT_EQ(config.model(ServerModelConfig::Role::chat), QStringLiteral("o3"));
    // Lets any stray request reach the service before the count is checked.
    TestWait::spin(30);
    EXPECT_EQ(fetches(), 1);
}

TEST_F(ServerModelConfigTest, RefreshesWhenOlderThanThreeHundredSecondsOrTheAccountChanges)
{
    // setDefault answers every request that has no queued reply, so the refresh started by the
    // notification at the end also gets an answer.
    fake.setDefault("GET", "/v1/models/config", models({ { "chat", "gpt-5" } }));
    ASSERT_TRUE(refreshNow());

    // 299 s is still under the 300 s limit, so model() answers the stored value and starts
    // nothing.
    clock.advance(299);
    config.model(ServerModelConfig::Role::chat);
    TestWait::spin(30);
    EXPECT_EQ(fetches(), 1);

    fake.enqueue("GET", "/v1/models/config", models({ { "chat", "gpt-6" } }));
    // With the 2 s added, the map is 301 s old. The next model() call starts a background fetch
    // that the queued "gpt-6" reply answers.
    clock.advance(2);
    config.model(ServerModelConfig::Role::chat);
    ASSERT_TRUE(TestWait::until([&] { return fetches() == 2; }));

    // A change while that refresh is out joins it: wait until its answer is stored.
    ASSERT_TRUE(TestWait::until([&] { return config.model(ServerModelConfig::Role::chat) == QStringLiteral("gpt-6"); }));
    // An account change starts a refresh whatever the map's age, which makes the third fetch.
    NotificationCenter::shared().post(QString::fromLatin1(NotificationName::veskelAccountDidChange));
    EXPECT_TRUE(TestWait::until([&] { return fetches() == 3; }));
}

// Unlike the joined refreshes in the third test, a credential change makes the next refresh send
// its own request. The old refresh then completes with false, and only the reply fetched with the
// new token is stored.
TEST_F(ServerModelConfigTest, ANewCredentialRefreshesAtOnceWhileTheOldRefreshIsOut)
{
    FakeAnswer old = models({ { "chat", "old-model" } });
    old.delayMs = 300;
    fake.enqueue("GET", "/v1/models/config", old);
    fake.enqueue("GET", "/v1/models/config", models({ { "chat", "new-model" } }));
    std::atomic<int> first { -1 }, second { -1 };
    config.refresh([&](bool stored) { first = stored; });
    ASSERT_TRUE(fake.waitForRequests(1));
    {
        // The old refresh cannot end before the new one is asked for.
        TestWait::ThreadStall stall(session.context());
        Settings::shared().setVeskelDeviceToken(QStringLiteral("new-token"));
        // The session is told of the change before the second refresh is asked for. Per the
        // results below, this is what makes that refresh send rather than join the one still out.
        session.credentialsChanged();
        config.refresh([&](bool stored) { second = stored; });
    }
    ASSERT_TRUE(TestWait::until([&] { return first.load() >= 0 && second.load() >= 0; }));
    EXPECT_EQ(first.load(), 0);
    EXPECT_EQ(second.load(), 1);
    EXPECT_EQ(config.model(ServerModelConfig::Role::chat), QStringLiteral("new-model"));
    ASSERT_EQ(fetches(), 2);
    // The later request carries the new token, so it was built after the token changed.
    EXPECT_EQ(fake.requests("GET", "/v1/models/config").last().header("Authorization"), QByteArray("Bearer new-token"));
}
