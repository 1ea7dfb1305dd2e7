/*
 * Tests the interview profile store against the fake service. The tests cover which prompt the
 * store exposes, how it treats failed, malformed and null replies, when reads start refreshes, and
 * how overlapping refreshes and credential changes are handled. Every test starts signed in with
 * the token "tok", and refreshAndWait blocks until the refresh completion reports whether the
 * cache was updated.
 */
#include "AccountServiceFixture.h"

#include "Services/Http/ServiceSession.h"
#include "Services/Veskel/InterviewProfileStore.h"
#include "Services/Veskel/VeskelAccount.h"

#include <QJsonObject>

#include <atomic>

namespace {

// Wraps a profile under the "profile" key of a 200 JSON reply; delayMs holds the answer back so
// that a refresh stays outstanding.
FakeAnswer profileAnswer(const QJsonValue& profile, int delayMs = 0)
{
    FakeAnswer a = FakeAnswer::json(200, { { "profile", profile } });
    a.delayMs = delayMs;
    return a;
}

// Both prompts carry surrounding whitespace so the tests can check that the store trims them.
const QJsonObject readyProfile {
    { "promptStatus", "ready" },
    { "interviewPrompt", "  Interview prompt\n" },
    { "assistantPrompt", "\tAssistant prompt " },
};

class InterviewProfileStoreTest : public AccountServiceTest {
protected:
    void SetUp() override
    {
        AccountServiceTest::SetUp();
        signInAs("tok");
    }

    int fetches() const { return fake.requestCount("GET", "/api/device/profile"); }

    // Refreshes and answers the completion's value (-1 when it never came).
    int refreshAndWait()
    {
        // The completion owns a share of the result, so the result stays valid even if the
        // completion runs after a timed-out wait has returned; -1 means not yet called.
        auto got = std::make_shared<std::atomic<int>>(-1);
        store.refresh([got](bool updated) { *got = updated ? 1 : 0; });
        TestWait::until([&] { return *got >= 0; });
        return *got;
    }

    InterviewProfileStore store { clock };
};

} // namespace

TEST_F(InterviewProfileStoreTest, AssistantPromptComesBeforeTheInterviewPrompt)
{
    fake.enqueue("GET", "/api/device/profile", profileAnswer(readyProfile));
    EXPECT_EQ(refreshAndWait(), 1);
    // The assistant prompt is chosen when present, with its tab and spaces trimmed.
    EXPECT_EQ(store.currentPrompt(), QStringLiteral("Assistant prompt"));
    EXPECT_EQ(store.promptStatus(), QStringLiteral("ready"));
    const auto sent = fake.requests("GET", "/api/device/profile").first();
    EXPECT_EQ(sent.header("Authorization"), QByteArray("Bearer tok"));

    // A whitespace-only assistant prompt counts as absent, so the interview prompt is used
    // instead.
    QJsonObject blankAssistant = readyProfile;
    blankAssistant["assistantPrompt"] = " \n ";
    fake.enqueue("GET", "/api/device/profile", profileAnswer(blankAssistant));
    EXPECT_EQ(refreshAndWait(), 1);
    EXPECT_EQ(store.currentPrompt(), QStringLiteral("Interview prompt"));
}

TEST_F(InterviewProfileStoreTest, NullProfileEmptiesAndFailureKeeps)
{
    fake.enqueue("GET", "/api/device/profile", profileAnswer(readyProfile));
    ASSERT_EQ(refreshAndWait(), 1);

    // A 500 is a failure even with a profile body, so the completion reports 0 and the cached
    // values stay.
    fake.enqueue("GET", "/api/device/profile", FakeAnswer::json(500, { { "profile", QJsonObject { { "promptStatus", "x" } } } }));
    EXPECT_EQ(refreshAndWait(), 0);
    EXPECT_EQ(store.currentPrompt(), QStringLiteral("Assistant prompt"));
    EXPECT_EQ(store.promptStatus(), QStringLiteral("ready"));

    fake.enqueue("GET", "/api/device/profile", FakeAnswer::raw(200, "<html>"));
    EXPECT_EQ(refreshAndWait(), 0);
    EXPECT_EQ(store.promptStatus(), QStringLiteral("ready"));

    // A null profile is a successful update that empties the cache, and the status falls back to
    // "none".
    fake.enqueue("GET", "/api/device/profile", profileAnswer(QJsonValue::Null));
    EXPECT_EQ(refreshAndWait(), 1);
    EXPECT_EQ(store.promptStatus(), QStringLiteral("none"));
    // Freshly fetched (empty) data is not fetched again.
    const int before = fetches();
    EXPECT_EQ(store.currentPrompt(), std::nullopt);
    // Gives any refresh that the read might have started time to reach the fake.
    TestWait::spin(50);
    EXPECT_EQ(fetches(), before);
}

TEST_F(InterviewProfileStoreTest, SignOutEmptiesTheCacheWithoutARequest)
{
    fake.enqueue("GET", "/api/device/profile", profileAnswer(readyProfile));
    ASSERT_EQ(refreshAndWait(), 1);
    fake.setDefault("POST", "/api/device/signout", FakeAnswer::raw(204, ""));

    VeskelAccount account(clock, [](const QUrl&) { return true; });
    // Signing out empties the store at once; the fetch count staying at 1 shows that no refresh
    // followed.
    account.signOut();
    EXPECT_EQ(store.currentPrompt(), std::nullopt);
    EXPECT_EQ(store.promptStatus(), QStringLiteral("none"));
    TestWait::spin(80);
    EXPECT_EQ(fetches(), 1);
}

TEST_F(InterviewProfileStoreTest, OverlappingRefreshesSendOneRequest)
{
    // The 200 ms delay keeps the first refresh outstanding while the second one is made.
    fake.enqueue("GET", "/api/device/profile", profileAnswer(readyProfile, 200));
    auto first = std::make_shared<std::atomic<int>>(-1);
    std::optional<bool> second;
    store.refresh([first](bool updated) { *first = updated ? 1 : 0; });
    // A refresh made while another is out is refused with false rather than queued, so only one
    // request is sent.
    store.refresh([&](bool updated) { second = updated; });
    EXPECT_EQ(second, false); // at once, on the calling thread
    ASSERT_TRUE(TestWait::until([&] { return *first >= 0; }));
    EXPECT_EQ(*first, 1);
    EXPECT_EQ(fetches(), 1);
}

TEST_F(InterviewProfileStoreTest, ReadsRefreshOnlyWhenOlderThanFiveMinutes)
{
    fake.setDefault("GET", "/api/device/profile", profileAnswer(readyProfile));
    store.currentPrompt(); // never fetched: starts a refresh
    ASSERT_TRUE(TestWait::until([&] { return store.promptStatus() == "ready"; }));

    // 299 is one under the 300-second limit, so this read starts no second fetch.
    clock.setNow(clock.now() + 299);
    store.currentPrompt();
    TestWait::spin(60);
    EXPECT_EQ(fetches(), 1);

    // Two more seconds make 301, past the limit, so this read starts a second fetch.
    clock.setNow(clock.now() + 2);
    store.currentPrompt();
    EXPECT_TRUE(TestWait::until([&] { return fetches() == 2; }));
}

TEST_F(InterviewProfileStoreTest, ANewCredentialRefreshesAtOnceWhileTheOldRefreshIsOut)
{
    // The first answer is delayed 300 ms and carries a distinct status, so it would be visible if
    // it were applied.
    fake.enqueue("GET", "/api/device/profile", profileAnswer(QJsonObject { { "promptStatus", "old" } }, 300));
    fake.enqueue("GET", "/api/device/profile", profileAnswer(readyProfile));
    auto first = std::make_shared<std::atomic<int>>(-1);
    auto second = std::make_shared<std::atomic<int>>(-1);
    store.refresh([first](bool updated) { *first = updated; });
    // Waits until the first request has reached the fake, so the old refresh is really
    // outstanding.
    ASSERT_TRUE(fake.waitForRequests(1));
    {
        // The old refresh cannot end before the new one is asked for.
        TestWait::ThreadStall stall(ServiceSession::shared().context());
        signInAs("new-token");
        ServiceSession::shared().credentialsChanged();
        store.refresh([second](bool updated) { *second = updated; });
    }
    ASSERT_TRUE(TestWait::until([&] { return *first >= 0 && *second >= 0; }));
    // The overtaken refresh reports no update, and its "old" status is never applied.
    EXPECT_EQ(*first, 0);
    EXPECT_EQ(*second, 1);
    EXPECT_EQ(store.promptStatus(), QStringLiteral("ready"));
    ASSERT_EQ(fetches(), 2);
    // The later request carries the new token, so the refresh read the credential after the
    // change.
    EXPECT_EQ(fake.requests("GET", "/api/device/profile").last().header("Authorization"), QByteArray("Bearer new-token"));
}
