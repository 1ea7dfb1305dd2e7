/*
 * Tests the client's audio transcription and pending-notes requests against a local fake service,
 * with a manual clock driving the pauses between polls and the job deadline. The fixture writes an
 * audio file, points the shared settings at the fake and stores a device token, then builds the
 * client on its own session, clock and model config. Each test queues canned answers on the fake
 * by method and path, calls the client with an Outcome, waits until the callback fills it, and
 * checks the result and the requests the fake recorded. Recordings over 60 seconds run as a server
 * job that nextPoll steps through one poll at a time.
 */
#include <gtest/gtest.h>

#include "FakeBrinvoService.h"
#include "ManualClock.h"
#include "ScopedSettings.h"
#include "TestWait.h"
#include "Services/AI/AIUsageLedger.h"
#include "Services/AI/OpenAIClient.h"
#include "Services/Http/ServiceSession.h"
#include "Services/Veskel/ServerModelConfig.h"
#include "Utilities/Settings.h"

#include <QTemporaryDir>

namespace {

// Callback target that keeps the result it is given. Tests pass it as std::ref(o), so the client
// calls the test's own object, and waitFor watches result.has_value().
template <typename T>
struct Outcome {
    std::optional<Result<T, OpenAIFailure>> result;
    void operator()(const Result<T, OpenAIFailure>& r) { result = r; }
};

// Canned reply to a one-shot upload: one segment and meeting notes "N", which the first test reads
// back.
const QByteArray kTranscript = R"({"text":"A: hi","segments":[{"speaker":"A","text":"hi","start":0,"end":1}],"meeting_notes":"N"})";

class TranscriptionRequestsTest : public ::testing::Test {
protected:
    // The audio file is written before the client exists, and the upload tests compare the bytes
    // the fake received with audioBytes.
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        audioPath = dir.filePath("meeting.m4a");
        QFile f(audioPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(audioBytes);
        f.close();
        // The token "tok" is the one the tests expect to see as "Bearer tok" in every request
        // sent.
        Settings::shared().setVeskelServerURLString(fake.rootURL().toString());
        Settings::shared().setVeskelDeviceToken(QStringLiteral("tok"));
        // The client is declared last, so it is destroyed before the session, clock and model
        // config handed to it here.
        client = std::make_unique<OpenAIClient>(session, clock, models, AIUsageLedger::shared());
    }

    // Moves the clock past one poll pause and waits for that poll to reach the service.
    void nextPoll(int expectedPolls)
    {
        ASSERT_TRUE(TestWait::until([&] { return clock.pendingTimers() > 0; })) << "no pause scheduled";
        // Three seconds is one poll pause, which is what the job test's name promises.
        clock.advance(3);
        // The job id "job/7" reaches the fake as one encoded path segment, job%2F7.
        ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("GET", "/v1/audio/diarize/jobs/job%2F7") >= expectedPolls; }));
    }

    template <typename T>
    static void waitFor(Outcome<T>& o) { ASSERT_TRUE(TestWait::until([&] { return o.result.has_value(); })); }

    ScopedSettings settings;
    QTemporaryDir dir;
    QString audioPath;
    // Both the file's contents and the expected upload body.
    const QByteArray audioBytes = QByteArray(100000, '\x42');
    ManualClock clock;
    FakeBrinvoService fake;
    // A session and model config of its own: the shared config would follow account changes after
    // the test.
    ServiceSession session;
    // Built on the fixture's own session and manual clock, so its timing follows clock.advance.
    ServerModelConfig models { session, clock };
    std::unique_ptr<OpenAIClient> client;
};

// The extra text goes in just before the closing brace, so it must begin with a comma:
// jobStatus("failed", R"(,"error":"bad audio")") gives
// {"job_id":"job/7","status":"failed","error":"bad audio"}.
FakeAnswer jobStatus(const QByteArray& status, const QByteArray& extra = {})
{
    return FakeAnswer::raw(200, R"({"job_id":"job/7","status":")" + status + "\"" + extra + "}", "application/json");
}

} // namespace

// A duration of exactly 60.0 still takes the one-shot path: no query string, and the raw file as
// the body.
TEST_F(TranscriptionRequestsTest, SixtySecondsOrLessIsOneUploadOfTheRawFile)
{
    fake.enqueue("POST", "/v1/audio/diarize", FakeAnswer::raw(200, kTranscript, "application/json"));
    Outcome<DiarizedTranscription> o;
    client->diarizeAudioSmart(audioPath, "audio/mp4", 60.0, std::ref(o));
    waitFor(o);
    ASSERT_TRUE(o.result->ok());
    EXPECT_EQ(o.result->value().meetingNotes, QStringLiteral("N"));
    const FakeRequest r = fake.requests().first();
    EXPECT_TRUE(r.query.isEmpty());
    EXPECT_EQ(r.header("Content-Type"), "audio/mp4");
    EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    EXPECT_EQ(r.body, audioBytes);
}

TEST_F(TranscriptionRequestsTest, LongerRecordingsRunAsAJobPolledEveryThreeSeconds)
{
    fake.enqueue("POST", "/v1/audio/diarize", jobStatus("queued"));
    fake.enqueue("GET", "/v1/audio/diarize/jobs/job%2F7", jobStatus("running"));
    // A poll whose connection is dropped does not end the job: the client keeps polling, and the
    // fourth poll returns done.
    fake.enqueue("GET", "/v1/audio/diarize/jobs/job%2F7", FakeAnswer::drop("{\"job_id\"", 3));
    fake.enqueue("GET", "/v1/audio/diarize/jobs/job%2F7", jobStatus("running"));
    fake.enqueue("GET", "/v1/audio/diarize/jobs/job%2F7",
        jobStatus("done", R"(,"text":"A: hi","segments":[{"speaker":"A","text":"hi","start":0,"end":1}])"));
    Outcome<DiarizedTranscription> o;
    // At 60.1 seconds the upload becomes a job, marked by the async=1 query.
    client->diarizeAudioSmart(audioPath, "audio/wav", 60.1, std::ref(o));
    ASSERT_TRUE(fake.waitForRequests(1));
    EXPECT_EQ(fake.requests().first().query, "async=1");
    EXPECT_EQ(fake.requests().first().body, audioBytes);
    // Lets the queued reply to the upload be handled before the first check that no result has
    // arrived yet.
    TestWait::spin(20);
    // Four polls answer running, dropped, running and done. Before each of them the result must
    // still be empty.
    for (int poll = 1; poll <= 4; ++poll) {
        EXPECT_FALSE(o.result) << "poll " << poll;
        nextPoll(poll);
    }
    waitFor(o);
    ASSERT_TRUE(o.result->ok()) << o.result->error().description().toStdString();
    EXPECT_EQ(o.result->value().segments.size(), 1u);
}

// Each row pairs the answer to the single poll with the error the client must report. A failed job
// with no error text gets a default message under 500, and an empty 502 becomes "HTTP 502".
TEST_F(TranscriptionRequestsTest, JobEndingsTable)
{
    const struct {
        FakeAnswer poll;
        OpenAIError error;
    } cases[] = {
        { jobStatus("failed"), OpenAIError::httpError(500, "Transcription failed.") },
        { jobStatus("failed", R"(,"error":"bad audio")"), OpenAIError::httpError(500, "bad audio") },
        { FakeAnswer::error(404, "no such job"), OpenAIError::httpError(404, "no such job") },
        { FakeAnswer::raw(502, ""), OpenAIError::httpError(502, "HTTP 502") },
        { jobStatus("done", R"(,"text":"x")"), OpenAIError::decodingFailed() }, // no segments
    };
    for (const auto& c : cases) {
        // Clearing the recorded requests lets nextPoll(1) count only this row's poll.
        fake.clearRequests();
        fake.enqueue("POST", "/v1/audio/diarize", jobStatus("queued"));
        fake.enqueue("GET", "/v1/audio/diarize/jobs/job%2F7", c.poll);
        Outcome<DiarizedTranscription> o;
        // 300 seconds is over the 60-second boundary, so this takes the job path.
        client->diarizeAudioSmart(audioPath, "audio/mp4", 300, std::ref(o));
        ASSERT_TRUE(fake.waitForRequests(1));
        nextPoll(1);
        waitFor(o);
        ASSERT_FALSE(o.result->ok());
        ASSERT_TRUE(o.result->error().openAIError());
        EXPECT_EQ(*o.result->error().openAIError(), c.error);
    }
}

// A 3600-second recording polled forever must end with a 408. With 3 seconds for the first poll
// and 2700 more, the deadline falls between 3 and 2703 seconds of clock time after the upload.
TEST_F(TranscriptionRequestsTest, AJobThatNeverFinishesEndsAtTheDeadline)
{
    fake.enqueue("POST", "/v1/audio/diarize", jobStatus("queued"));
    fake.setDefault("GET", "/v1/audio/diarize/jobs/job%2F7", jobStatus("running"));
    Outcome<DiarizedTranscription> o;
    client->diarizeAudioSmart(audioPath, "audio/mp4", 3600, std::ref(o));
    ASSERT_TRUE(fake.waitForRequests(1));
    TestWait::spin(20);
    // The clock is set a day ahead while the job runs: the deadline does not move.
    ASSERT_TRUE(TestWait::until([&] { return clock.pendingTimers() > 0; }));
    // Only wall time jumps here. The deadline follows the clock that advance moves, so the first
    // poll must not end the job.
    clock.stepWallClock(86400);
    nextPoll(1);
    ASSERT_TRUE(TestWait::until([&] { return clock.pendingTimers() > 0; })) << "the first poll ended the job";
    EXPECT_FALSE(o.result);
    clock.advance(2700); // the second poll finds the job still running
    ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("GET", "/v1/audio/diarize/jobs/job%2F7") >= 2; }));
    waitFor(o);
    EXPECT_EQ(*o.result->error().openAIError(), OpenAIError::httpError(408,
        "Transcription is taking unusually long — the result will appear in the server console."));
}

// With an empty token, every call fails with apiKeyMissing and nothing reaches the fake. Durations
// 10 and 100 cover both the one-shot and the job paths.
TEST_F(TranscriptionRequestsTest, SignedOutUploadsAndListingSendNothing)
{
    Settings::shared().setVeskelDeviceToken(QString());
    Outcome<DiarizedTranscription> shortOne, longOne;
    Outcome<std::vector<PendingNote>> list;
    client->diarizeAudioSmart(audioPath, "audio/mp4", 10, std::ref(shortOne));
    client->diarizeAudioSmart(audioPath, "audio/mp4", 100, std::ref(longOne));
    Outcome<Unit> deleted;
    client->fetchPendingNotes(std::ref(list));
    client->deletePendingNote("a", std::ref(deleted));
    waitFor(shortOne);
    waitFor(longOne);
    waitFor(list);
    waitFor(deleted);
    // Points at each of the four errors, so one check covers them all.
    for (const auto* f : { &shortOne.result->error(), &longOne.result->error(), &list.result->error(), &deleted.result->error() })
        EXPECT_EQ(*f->openAIError(), OpenAIError::apiKeyMissing());
    EXPECT_TRUE(fake.requests().isEmpty());
}

// In the second listing one note lacks "notes", and the whole list then fails to decode instead of
// coming back partial.
TEST_F(TranscriptionRequestsTest, PendingNotesListAndAcknowledge)
{
    fake.enqueue("GET", "/v1/notes/pending", FakeAnswer::raw(200, R"({"notes":[{"id":"a","notes":"N1"},{"id":"b","notes":"N2"}]})", "application/json"));
    fake.enqueue("GET", "/v1/notes/pending", FakeAnswer::raw(200, R"({"notes":[{"id":"a","notes":"N1"},{"id":"b"}]})", "application/json"));
    Outcome<std::vector<PendingNote>> ok, bad;
    client->fetchPendingNotes(std::ref(ok));
    waitFor(ok);
    ASSERT_TRUE(ok.result->ok());
    EXPECT_EQ(ok.result->value().size(), 2u);
    client->fetchPendingNotes(std::ref(bad));
    waitFor(bad);
    EXPECT_EQ(*bad.result->error().openAIError(), OpenAIError::decodingFailed());

    // The id "n 1/2" must arrive as one encoded segment, with its space and slash escaped.
    fake.enqueue("DELETE", "/v1/notes/pending/n%201%2F2", FakeAnswer::raw(204, ""));
    fake.enqueue("DELETE", "/v1/notes/pending/gone", FakeAnswer::raw(404, ""));
    Outcome<Unit> deleted, missing, refused;
    client->deletePendingNote("n 1/2", std::ref(deleted));
    client->deletePendingNote("gone", std::ref(missing));
    // The id ".." ends in an error and sends no request; the last check confirms nothing was sent.
    client->deletePendingNote("..", std::ref(refused));
    waitFor(deleted);
    waitFor(missing);
    waitFor(refused);
    EXPECT_TRUE(deleted.result->ok());
    // A 404 with an empty body gets the generic message "HTTP 404".
    EXPECT_EQ(*missing.result->error().openAIError(), OpenAIError::httpError(404, "HTTP 404"));
    EXPECT_FALSE(refused.result->ok());
    EXPECT_EQ(fake.requestCount("DELETE", "/v1/notes/pending/.."), 0);
}

TEST_F(TranscriptionRequestsTest, ACredentialChangeEndsARunningJob)
{
    // The change comes while a poll is under way, or during the pause before the next one (with
    // the token of another account stored by then).
    for (const bool duringPoll : { true, false }) {
        SCOPED_TRACE(duringPoll ? "during a poll" : "during the pause");
        // Reset on every pass, because the pause case stores a different token.
        Settings::shared().setVeskelDeviceToken(QStringLiteral("tok"));
        fake.clearRequests();
        fake.enqueue("POST", "/v1/audio/diarize", jobStatus("queued"));
        FakeAnswer slow = jobStatus("running");
        // The delay keeps the poll in flight while credentialsChanged runs.
        slow.delayMs = 2000;
        fake.enqueue("GET", "/v1/audio/diarize/jobs/job%2F7", duringPoll ? slow : jobStatus("running"));
        Outcome<DiarizedTranscription> o;
        client->diarizeAudioSmart(audioPath, "audio/mp4", 300, std::ref(o));
        ASSERT_TRUE(fake.waitForRequests(1));
        nextPoll(1);
        if (!duringPoll) {
            ASSERT_TRUE(TestWait::until([&] { return clock.pendingTimers() > 0; }));
            Settings::shared().setVeskelDeviceToken(QStringLiteral("other-account"));
        }
        // Starts a new credential generation, which must cancel the running job whichever moment
        // it hits.
        session.credentialsChanged();
        // In the pause case the pause must end before the client notices the change. It must then
        // report cancelled rather than poll with the new token.
        if (!duringPoll)
            clock.advance(3);
        waitFor(o);
        ASSERT_FALSE(o.result->ok());
        EXPECT_TRUE(o.result->error().isCancelled()) << o.result->error().description().toStdString();
        TestWait::spin(50);
        // No poll pause may stay scheduled once the job has been cancelled.
        EXPECT_EQ(clock.pendingTimers(), 0);
        // Every request carried the old token, so no poll went out with the other account's token.
        for (const FakeRequest& r : fake.requests())
            EXPECT_EQ(r.header("Authorization"), "Bearer tok");
    }
}
