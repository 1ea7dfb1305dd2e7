/*
 * Tests the onboarding API calls against the fake service. Every completion must arrive later and
 * on the main thread, and calls need a stored token, which they send as a bearer header. Uploads
 * send the CV as single-line base64 with its filename and MIME type, and failures map to error
 * kinds and texts. Outcome captures one completion's result and whether it ran on the main thread,
 * and its wait polls until that result appears. Every test starts signed in with "tok".
 */
#include "AccountServiceFixture.h"

#include "Foundation/MainThread.h"
#include "Services/Veskel/OnboardingAPI.h"
#include "Services/Veskel/VeskelAccount.h"

#include <QJsonArray>
#include <QSemaphore>
#include <QThreadPool>
#include <QTemporaryDir>

#include <memory>

namespace {

using APIError = OnboardingAPI::APIError;

// Collects one completion and where it ran.
template <typename T>
struct Outcome {
    std::optional<Result<T, APIError>> result;
    bool onMain = false;

    OnboardingAPI::Completion<T> completion()
    {
        // The completion captures this, so each Outcome must outlive its call; the tests keep them
        // on the stack until their waits finish.
        return [this](Result<T, APIError> r) {
            onMain = MainThread::isCurrent();
            result.emplace(std::move(r));
        };
    }
    bool wait() { return TestWait::until([this] { return result.has_value(); }, 8000); }
    // Empty both while pending and on success, so comparing it with an expected text also checks
    // that the call failed.
    QString errorText() const { return result && !result->ok() ? result->error().description() : QString(); }
};

class OnboardingAPITest : public AccountServiceTest {
protected:
    void SetUp() override
    {
        AccountServiceTest::SetUp();
        signInAs("tok");
    }
};

} // namespace

TEST_F(OnboardingAPITest, EveryCallNeedsATokenAndCompletesLaterOnMain)
{
    // With the token cleared, every call must fail as not signed in before any request is made.
    signInAs(QString());
    Outcome<std::optional<OnboardingAPI::Profile>> fetch;
    Outcome<Unit> upload, regenerate, update;
    Outcome<OnboardingAPI::NotePrompt> notes, saveNotes;
    OnboardingAPI::fetchProfile(fetch.completion());
    OnboardingAPI::uploadProfile("Role", {}, {}, std::nullopt, std::nullopt, upload.completion());
    OnboardingAPI::regeneratePrompt(regenerate.completion());
    OnboardingAPI::updatePrompt("p", update.completion());
    OnboardingAPI::fetchMeetingNotesPrompt(notes.completion());
    OnboardingAPI::updateMeetingNotesPrompt("p", saveNotes.completion());
    // None has completed yet: even an immediate failure is delivered asynchronously, not inside
    // the call.
    EXPECT_FALSE(fetch.result || upload.result || regenerate.result || update.result || notes.result || saveNotes.result);

    EXPECT_TRUE(fetch.wait() && fetch.onMain);
    EXPECT_TRUE(upload.wait() && upload.onMain);
    EXPECT_TRUE(regenerate.wait() && regenerate.onMain);
    EXPECT_TRUE(update.wait() && update.onMain);
    EXPECT_TRUE(notes.wait() && notes.onMain);
    EXPECT_TRUE(saveNotes.wait() && saveNotes.onMain);
    for (const QString& text : { fetch.errorText(), upload.errorText(), regenerate.errorText(), update.errorText(),
             notes.errorText(), saveNotes.errorText() })
        EXPECT_EQ(text, QStringLiteral("Not signed in to Brinvo."));
    EXPECT_EQ(regenerate.result->error().kind, APIError::Kind::notSignedIn);
    TestWait::spin(50);
    // The fake saw no request at all, so the sign-in check comes before any network work.
    EXPECT_TRUE(fake.requests().isEmpty());
}

TEST_F(OnboardingAPITest, UploadSendsTheProfileWithTheCVInBase64)
{
    QTemporaryDir dir;
    // The space and upper-case extension check that the filename is sent unchanged.
    const QString path = dir.filePath("My CV.PDF");
    // The explicit size of 13 keeps the bytes after the embedded zero byte, which the C-string
    // constructor would stop at.
    const QByteArray bytes("%PDF-1.4\n\x00\x01\xfe\xff", 13);
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    fake.enqueue("POST", "/api/device/profile", FakeAnswer::raw(200, "")); // an empty 2xx body is success
    Outcome<Unit> upload;
    OnboardingAPI::uploadProfile("Engineer", { "C++", "Qt" }, { "Patience" }, path, QString(), upload.completion());
    ASSERT_TRUE(upload.wait());
    EXPECT_TRUE(upload.result->ok());
    EXPECT_TRUE(upload.onMain);

    const auto sent = fake.requests("POST", "/api/device/profile").first();
    EXPECT_EQ(sent.header("Authorization"), QByteArray("Bearer tok"));
    EXPECT_EQ(sent.header("Content-Type"), QByteArray("application/json"));
    const QJsonObject body = sent.json();
    EXPECT_EQ(body.value("targetRole").toString(), QStringLiteral("Engineer"));
    EXPECT_EQ(body.value("hardSkills").toArray(), QJsonArray({ "C++", "Qt" }));
    EXPECT_EQ(body.value("softSkills").toArray(), QJsonArray({ "Patience" }));
    // An empty position text is still sent as an empty string rather than left out.
    EXPECT_EQ(body.value("positionText"), QJsonValue(QString()));
    const QJsonObject cv = body.value("cv").toObject();
    EXPECT_EQ(cv.value("filename").toString(), QStringLiteral("My CV.PDF"));
    EXPECT_EQ(cv.value("mime").toString(), QStringLiteral("application/pdf"));
    EXPECT_EQ(QByteArray::fromBase64(cv.value("dataBase64").toString().toLatin1()), bytes);
    EXPECT_FALSE(cv.value("dataBase64").toString().contains('\n'));
}

TEST_F(OnboardingAPITest, AnUploadOvertakenByACredentialChangeIsNotSentWithTheNextToken)
{
    QTemporaryDir dir;
    const QString path = dir.filePath("cv.txt");
    {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("CV of the first account");
    }
    // Hold every pool thread so the upload's CV read waits until the account has changed.
    QThreadPool* pool = QThreadPool::globalInstance();
    // A holder may start only after the test body is done: it owns its semaphore.
    auto release = std::make_shared<QSemaphore>();
    // One blocking task per pool thread fills the pool, so the upload's CV read cannot run until
    // they are released.
    const int threads = pool->maxThreadCount();
    for (int i = 0; i < threads; ++i)
        pool->start([release] { release->acquire(); });
    Outcome<Unit> upload;
    // The upload starts under the first token; the token is then switched and the change announced
    // before the read can run.
    OnboardingAPI::uploadProfile("Role", {}, {}, path, std::nullopt, upload.completion());
    signInAs("next-account");
    NotificationCenter::shared().post(QString::fromLatin1(NotificationName::tamblixAPIKeyDidChange));
    // Releasing every holder at once lets the queued CV read run only now, after the credential
    // change.
    release->release(threads);

    // The upload must fail and send nothing, rather than send the first account's CV under the new
    // token.
    ASSERT_TRUE(upload.wait());
    EXPECT_FALSE(upload.result->ok());
    TestWait::spin(50);
    EXPECT_EQ(fake.requestCount("POST", "/api/device/profile"), 0);
}

TEST_F(OnboardingAPITest, UploadRefusesAnOversizedCVAndSendsTheRestWithoutAnUnreadableOne)
{
    QTemporaryDir dir;
    const QString big = dir.filePath("huge.docx");
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // One byte over the limit; resize sets the length without writing any data.
        ASSERT_TRUE(f.resize(OnboardingAPI::maxCVBytes + 1));
    }
    Outcome<Unit> oversized;
    OnboardingAPI::uploadProfile("Engineer", {}, {}, big, std::nullopt, oversized.completion());
    ASSERT_TRUE(oversized.wait());
    ASSERT_FALSE(oversized.result->ok());
    // An oversized CV is a file error and is reported before any request is made.
    EXPECT_EQ(oversized.result->error().kind, APIError::Kind::file);
    EXPECT_TRUE(oversized.onMain);
    TestWait::spin(50);
    EXPECT_TRUE(fake.requests().isEmpty());

    // A CV that cannot be read is left out; role and skills still go.
    fake.enqueue("POST", "/api/device/profile", FakeAnswer::json(200, {}));
    Outcome<Unit> unreadable;
    // This path names a file that was never created in the temporary directory.
    OnboardingAPI::uploadProfile("Engineer", { "Go" }, {}, dir.filePath("gone.pdf"), std::nullopt, unreadable.completion());
    ASSERT_TRUE(unreadable.wait());
    EXPECT_TRUE(unreadable.result->ok());
    ASSERT_EQ(fake.requestCount("POST", "/api/device/profile"), 1);
    const QJsonObject body = fake.requests("POST", "/api/device/profile").first().json();
    EXPECT_EQ(body.value("targetRole").toString(), QStringLiteral("Engineer"));
    EXPECT_EQ(body.value("hardSkills").toArray(), QJsonArray({ "Go" }));
    EXPECT_FALSE(body.contains("cv"));
}

TEST_F(OnboardingAPITest, ProfileCallsSendTheirBodiesAndReadTheErrorText)
{
    fake.enqueue("POST", "/api/device/profile/regenerate", FakeAnswer::json(403, { { "error", "Upgrade required" } }));
    Outcome<Unit> regenerate;
    OnboardingAPI::regeneratePrompt(regenerate.completion());
    ASSERT_TRUE(regenerate.wait());
    EXPECT_EQ(regenerate.errorText(), QStringLiteral("Upgrade required"));
    // A call with nothing to send still posts an empty JSON object as its body.
    EXPECT_EQ(fake.requests("POST", "/api/device/profile/regenerate").first().body, QByteArray("{}"));

    fake.enqueue("PUT", "/api/device/profile/prompt", FakeAnswer::raw(403, ""));
    Outcome<Unit> update;
    OnboardingAPI::updatePrompt("  as typed \n", update.completion());
    ASSERT_TRUE(update.wait());
    // With no error text in the reply, the description falls back to a generic message that
    // includes the status code.
    EXPECT_EQ(update.errorText(), QStringLiteral("Brinvo server error (403)."));
    // The prompt is sent exactly as typed, untrimmed.
    EXPECT_EQ(fake.requests("PUT", "/api/device/profile/prompt").first().json().value("prompt").toString(),
        QStringLiteral("  as typed \n"));

    // A refused connection is a transport error, in the words sign-in uses for it.
    Settings::shared().setVeskelServerURLString("http://127.0.0.1:1");
    Outcome<Unit> refused;
    OnboardingAPI::regeneratePrompt(refused.completion());
    ASSERT_TRUE(refused.wait());
    ASSERT_FALSE(refused.result->ok());
    EXPECT_EQ(refused.result->error().kind, APIError::Kind::transport);
    EXPECT_EQ(refused.result->error().description(), VeskelAccount::connectionFailedMessage);
}

TEST_F(OnboardingAPITest, FetchProfileDecodesTheReply)
{
    fake.enqueue("GET", "/api/device/profile",
        FakeAnswer::json(200, { { "profile", QJsonObject { { "targetRole", "Engineer" }, { "hardSkills", QJsonArray { "Go" } } } } }));
    Outcome<std::optional<OnboardingAPI::Profile>> fetch;
    OnboardingAPI::fetchProfile(fetch.completion());
    ASSERT_TRUE(fetch.wait());
    ASSERT_TRUE(fetch.result->ok());
    ASSERT_TRUE(fetch.result->value());
    EXPECT_EQ(fetch.result->value()->targetRole, QStringLiteral("Engineer"));
    EXPECT_EQ(fetch.result->value()->hardSkills, QStringList { "Go" });
    EXPECT_EQ(fake.requests("GET", "/api/device/profile").first().header("Authorization"), QByteArray("Bearer tok"));

    // A string where an array is expected makes the decode fail with the generic load message
    // instead of producing a partial profile.
    fake.enqueue("GET", "/api/device/profile", FakeAnswer::json(200, { { "profile", QJsonObject { { "hardSkills", "Go" } } } }));
    Outcome<std::optional<OnboardingAPI::Profile>> wrongType;
    OnboardingAPI::fetchProfile(wrongType.completion());
    ASSERT_TRUE(wrongType.wait());
    EXPECT_EQ(wrongType.errorText(), QStringLiteral("Could not load your profile from the Brinvo server."));
}

TEST_F(OnboardingAPITest, MeetingNotesPromptLoadsAndSaves)
{
    fake.enqueue("GET", "/v1/notes/prompts/meeting_notes",
        FakeAnswer::json(200, { { "prompt", "Mine" }, { "default_prompt", "Default" } }));
    Outcome<OnboardingAPI::NotePrompt> load;
    OnboardingAPI::fetchMeetingNotesPrompt(load.completion());
    ASSERT_TRUE(load.wait());
    ASSERT_TRUE(load.result->ok());
    EXPECT_EQ(load.result->value(), (OnboardingAPI::NotePrompt { "Mine", "Default", false }));
    const auto get = fake.requests("GET", "/v1/notes/prompts/meeting_notes").first();
    // A GET sends no body and therefore no Content-Type header.
    EXPECT_TRUE(get.body.isEmpty());
    EXPECT_FALSE(get.header("Content-Type"));

    fake.enqueue("PUT", "/v1/notes/prompts/meeting_notes", FakeAnswer::error(403, "Admins only"));
    Outcome<OnboardingAPI::NotePrompt> save;
    OnboardingAPI::updateMeetingNotesPrompt("New", save.completion());
    ASSERT_TRUE(save.wait());
    // The error text carried by the reply becomes the completion's error description.
    EXPECT_EQ(save.errorText(), QStringLiteral("Admins only"));
    const auto put = fake.requests("PUT", "/v1/notes/prompts/meeting_notes").first();
    EXPECT_EQ(put.json().value("prompt").toString(), QStringLiteral("New"));
    EXPECT_EQ(put.header("Content-Type"), QByteArray("application/json"));
}
