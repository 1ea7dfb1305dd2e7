/*
 * Tests the pure reply-reading and request-building functions of the account sign-in, onboarding
 * profile and interview profile code, with no network involved. Most tests are tables of cases,
 * and each failure message prints the body or status that failed. The rules covered include: which
 * start replies carry a usable code and address; how the poll interval is clamped; how poll
 * statuses map to decisions; which fields are required, defaulted or rejected by type; how HTTP
 * status and error bodies become error texts; how a profile body is built; and the size limit on
 * CV files.
 */
#include <gtest/gtest.h>

#include "Services/Veskel/InterviewProfileStore.h"
#include "Services/Veskel/OnboardingAPI.h"
#include "Services/Veskel/VeskelAccount.h"

#include <QJsonArray>
#include <QTemporaryDir>

// Reading of the account-server replies, independent of the transport.

TEST(VeskelAccountReplies, StartReplyNeedsCodeAndAnOpenableAddress)
{
    struct Case {
        const char* body;
        bool usable;
    };
    // Any https address is usable. Plain http is accepted only for the three loopback host forms.
    // Other schemes, a malformed host, an empty or non-string address, and a missing or non-string
    // deviceCode are all refused, as are an array, non-JSON or empty body.
    const Case cases[] = {
        { R"({"deviceCode":"c1","verificationUrl":"https://brinvo.example/device?c=1"})", true },
        { R"({"deviceCode":"c1","verificationUrl":"http://127.0.0.1:8793/device"})", true },
        { R"({"deviceCode":"c1","verificationUrl":"http://localhost/device"})", true },
        { R"({"deviceCode":"c1","verificationUrl":"http://[::1]:9/device"})", true },
        { R"({"deviceCode":"c1","verificationUrl":"http://brinvo.example/device"})", false },
        { R"({"deviceCode":"c1","verificationUrl":"file:///etc/passwd"})", false },
        { R"({"deviceCode":"c1","verificationUrl":"javascript:void"})", false },
        { R"({"deviceCode":"c1","verificationUrl":"https://[broken"})", false },
        { R"({"deviceCode":"c1","verificationUrl":""})", false },
        { R"({"deviceCode":"c1","verificationUrl":42})", false },
        { R"({"verificationUrl":"https://brinvo.example/device"})", false },
        { R"({"deviceCode":7,"verificationUrl":"https://brinvo.example/device"})", false },
        { R"(["deviceCode"])", false },
        { "not json", false },
        { "", false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(VeskelAccount::parseStartReply(c.body).has_value(), c.usable) << c.body;
}

TEST(VeskelAccountReplies, PollIntervalIsTheServicesButNeverUnderTwoSeconds)
{
    struct Case {
        const char* interval; // the "pollIntervalSeconds" member, or nullptr when absent
        double expected;
    };
    // Pairs of the raw member text and the resulting interval. Absent or string-typed gives the
    // default of 3. Values 0, 1 and -4 are raised to the floor of 2. Values 2.5 and 5 pass as
    // given, fractions included.
    const Case cases[] = { { nullptr, 3 }, { "\"5\"", 3 }, { "0", 2 }, { "1", 2 }, { "-4", 2 }, { "2.5", 2.5 }, { "5", 5 } };
    for (const auto& c : cases) {
        QByteArray body = R"({"deviceCode":"c","verificationUrl":"https://x.example/")";
        if (c.interval)
            body += QByteArray(R"(,"pollIntervalSeconds":)") + c.interval;
        body += "}";
        const auto reply = VeskelAccount::parseStartReply(body);
        ASSERT_TRUE(reply) << body.constData();
        // The raw parsed interval and the clamp are separate steps: parseStartReply keeps what was
        // sent, and effectivePollInterval applies the default and the floor.
        EXPECT_DOUBLE_EQ(VeskelAccount::effectivePollInterval(reply->pollInterval), c.expected) << body.constData();
    }
}

TEST(VeskelAccountReplies, PollStatusesAreComparedExactly)
{
    using K = VeskelAccount::PollDecision::Kind;
    struct Case {
        const char* body;
        K kind;
    };
    // Status strings match case-sensitively. Approved also needs a non-empty string token, or the
    // poll goes on. Denied maps to denied. Expired, claimed and any other unknown string all end
    // as expired. Pending, a non-string status, a missing status or a non-JSON body keep polling.
    const Case cases[] = {
        { R"({"status":"approved","token":"tok"})", K::approved },
        { R"({"status":"approved"})", K::keepPolling },
        { R"({"status":"approved","token":""})", K::keepPolling },
        { R"({"status":"approved","token":5})", K::keepPolling },
        { R"({"status":"Approved","token":"tok"})", K::keepPolling },
        { R"({"status":"denied"})", K::denied },
        { R"({"status":"expired"})", K::expired },
        { R"({"status":"claimed"})", K::expired },
        { R"({"status":"unknown"})", K::expired },
        { R"({"status":"pending"})", K::keepPolling },
        { R"({"status":1})", K::keepPolling },
        { R"({})", K::keepPolling },
        { "<html>", K::keepPolling },
    };
    for (const auto& c : cases)
        EXPECT_EQ(VeskelAccount::parsePollReply(c.body).kind, c.kind) << c.body;
    // The token of an approved reply is carried through unchanged.
    EXPECT_EQ(VeskelAccount::parsePollReply(R"({"status":"approved","token":"tok"})").token, QStringLiteral("tok"));
}

TEST(VeskelAccountReplies, AccountInfoNeedsAnEmailAndDefaultsTheRest)
{
    using Info = VeskelAccount::AccountInfo;
    // A string email is the only required member. A non-string name becomes empty, and a
    // non-boolean isAdmin becomes false.
    EXPECT_EQ(VeskelAccount::parseAccountInfo(R"({"email":"a@b.c","name":"Ann","isAdmin":true})"),
        (Info { "a@b.c", "Ann", true }));
    EXPECT_EQ(VeskelAccount::parseAccountInfo(R"({"email":"a@b.c","name":3,"isAdmin":"yes"})"),
        (Info { "a@b.c", "", false }));
    // An error-only reply, a null email and an empty body each give no account.
    EXPECT_FALSE(VeskelAccount::parseAccountInfo(R"({"error":"boom"})"));
    EXPECT_FALSE(VeskelAccount::parseAccountInfo(R"({"email":null})"));
    EXPECT_FALSE(VeskelAccount::parseAccountInfo(""));
}

TEST(VeskelAccountReplies, DeviceNameNamesTheHost)
{
    // Only the prefix is fixed. The size check proves some host text follows it.
    EXPECT_TRUE(VeskelAccount::deviceName().startsWith(QStringLiteral("Brinvo on ")));
    EXPECT_GT(VeskelAccount::deviceName().size(), QStringLiteral("Brinvo on ").size());
}

TEST(OnboardingAPIReplies, MimeTypeByExtension)
{
    // Extensions match regardless of case ("PDF", "Rtf"). Unlisted and empty extensions fall back
    // to the generic binary type.
    const std::pair<const char*, const char*> cases[] = {
        { "pdf", "application/pdf" },
        { "PDF", "application/pdf" },
        { "doc", "application/msword" },
        { "docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document" },
        { "txt", "text/plain" },
        { "md", "text/markdown" },
        { "Rtf", "application/rtf" },
        { "pages", "application/octet-stream" },
        { "", "application/octet-stream" },
    };
    for (const auto& [ext, mime] : cases)
        EXPECT_EQ(OnboardingAPI::mimeType(QString::fromLatin1(ext)), QString::fromLatin1(mime)) << ext;
}

TEST(OnboardingAPIReplies, ProfileCallErrorTexts)
{
    struct Case {
        int status;
        const char* body;
        const char* error; // nullptr for success
    };
    // Any 2xx status succeeds whatever the body is, even non-JSON. Otherwise a string "error"
    // member is shown as it stands, even when empty (302). An object error, a missing body or
    // status 0 gives the generic text with the status code. Every failure is of kind server.
    const Case cases[] = {
        { 200, "", nullptr },
        { 204, "not json", nullptr },
        { 201, R"({"ok":true})", nullptr },
        { 403, R"({"error":"Profile locked"})", "Profile locked" },
        { 403, "", "Brinvo server error (403)." },
        { 500, R"({"error":{"message":"nested"}})", "Brinvo server error (500)." },
        { 302, R"({"error":""})", "" },
        { 0, "", "Brinvo server error (0)." },
    };
    for (const auto& c : cases) {
        const auto r = OnboardingAPI::profileCallResult(c.status, c.body);
        ASSERT_EQ(r.ok(), c.error == nullptr) << c.status << " " << c.body;
        if (c.error) {
            EXPECT_EQ(r.error().kind, OnboardingAPI::APIError::Kind::server);
            EXPECT_EQ(r.error().description(), QString::fromUtf8(c.error));
        }
    }
}

TEST(OnboardingAPIReplies, ProfileFetchDecodesStrictly)
{
    const QString loadFailed = QStringLiteral("Could not load your profile from the Brinvo server.");
    // The unknown "extra" member is ignored. A null positionText and an absent cvUploadedAt both
    // leave their optionals empty.
    const auto full = OnboardingAPI::profileFetchResult(200,
        R"({"profile":{"targetRole":"Engineer","hardSkills":["C++","Qt"],"softSkills":[],"cvFilename":"cv.pdf",
            "positionText":null,"promptStatus":"ready","interviewPrompt":"Be calm","extra":1}})");
    ASSERT_TRUE(full.ok());
    ASSERT_TRUE(full.value().has_value());
    const auto& p = *full.value();
    EXPECT_EQ(p.targetRole, QStringLiteral("Engineer"));
    EXPECT_EQ(p.hardSkills, (QStringList { "C++", "Qt" }));
    EXPECT_EQ(p.softSkills, QStringList());
    EXPECT_EQ(p.cvFilename, QStringLiteral("cv.pdf"));
    EXPECT_FALSE(p.positionText);
    EXPECT_FALSE(p.cvUploadedAt);
    EXPECT_EQ(p.promptStatus, QStringLiteral("ready"));

    struct Case {
        int status;
        const char* body;
        bool hasProfile;
        bool ok;
    };
    // A null or missing profile is a success with no profile. An empty profile object is a profile
    // with defaults. One wrongly typed field, a non-object profile, a non-object top level, an
    // empty body, or any non-2xx status fails the whole decode. Every failure uses the same
    // load-failed text, even a 403 whose error string is not passed through.
    const Case cases[] = {
        { 200, R"({"profile":null})", false, true },
        { 200, R"({})", false, true },
        { 200, R"({"profile":{}})", true, true },
        { 200, R"({"profile":{"hardSkills":"C++"}})", false, false },
        { 200, R"({"profile":{"softSkills":["a",1]}})", false, false },
        { 200, R"({"profile":{"targetRole":5}})", false, false },
        { 200, R"({"profile":"text"})", false, false },
        { 200, R"([])", false, false },
        { 200, "", false, false },
        { 403, R"({"error":"denied"})", false, false },
        { 500, R"({"profile":null})", false, false },
    };
    for (const auto& c : cases) {
        const auto r = OnboardingAPI::profileFetchResult(c.status, c.body);
        ASSERT_EQ(r.ok(), c.ok) << c.status << " " << c.body;
        if (c.ok)
            EXPECT_EQ(r.value().has_value(), c.hasProfile) << c.body;
        else
            EXPECT_EQ(r.error().description(), loadFailed) << c.body;
    }
}

TEST(OnboardingAPIReplies, MeetingNotesPromptPayloadAndErrors)
{
    const QString unexpected = QStringLiteral("The server returned an unexpected prompt payload.");
    struct Case {
        int status;
        const char* body;
        const char* error; // nullptr for success
        bool isOverride;
    };
    // Both prompt and default_prompt must be strings. is_override is true only for a JSON boolean
    // true. On an error status, the message is taken from error.message, so a plain string error
    // falls back to the generic status text. This is the reverse of profileCallResult.
    const Case cases[] = {
        { 200, R"({"prompt":"p","default_prompt":"d","is_override":true})", nullptr, true },
        { 200, R"({"prompt":"p","default_prompt":"d"})", nullptr, false },
        { 200, R"({"prompt":"p","default_prompt":"d","is_override":"true"})", nullptr, false },
        { 200, R"({"prompt":"p"})", "The server returned an unexpected prompt payload.", false },
        { 200, R"({"prompt":"p","default_prompt":null})", "The server returned an unexpected prompt payload.", false },
        { 200, "", "The server returned an unexpected prompt payload.", false },
        { 403, R"({"error":{"message":"Admins only"}})", "Admins only", false },
        { 403, R"({"error":"Admins only"})", "Brinvo server error (403).", false },
        { 502, "<html>bad gateway</html>", "Brinvo server error (502).", false },
    };
    for (const auto& c : cases) {
        const auto r = OnboardingAPI::notePromptResult(c.status, c.body);
        ASSERT_EQ(r.ok(), c.error == nullptr) << c.status << " " << c.body;
        if (c.error) {
            EXPECT_EQ(r.error().description(), QString::fromUtf8(c.error)) << c.body;
        } else {
            // A successful result is compared field by field against prompt "p", default "d" and
            // the expected override flag.
            EXPECT_EQ(r.value(), (OnboardingAPI::NotePrompt { "p", "d", c.isOverride })) << c.body;
        }
    }
}

TEST(OnboardingAPIReplies, ProfileBodyCarriesTheCVAndAnEmptyPositionText)
{
    // The explicit length 6 keeps the leading zero byte, which would otherwise end a C-string
    // construction early.
    OnboardingAPI::CVFile cv { "cv.PDF", "application/pdf", QByteArray("\x00\xff%PDF", 6) };
    const QJsonObject body = OnboardingAPI::profileBody("Engineer", { "C++", "Qt" }, { "Calm" }, cv, QString());
    EXPECT_EQ(body.value("targetRole").toString(), QStringLiteral("Engineer"));
    EXPECT_EQ(body.value("hardSkills").toArray(), QJsonArray({ "C++", "Qt" }));
    EXPECT_EQ(body.value("softSkills").toArray(), QJsonArray({ "Calm" }));
    const QJsonObject cvObject = body.value("cv").toObject();
    EXPECT_EQ(cvObject.value("filename").toString(), QStringLiteral("cv.PDF"));
    EXPECT_EQ(cvObject.value("mime").toString(), QStringLiteral("application/pdf"));
    // The expected text is the base64 of all six bytes, zero byte included, so the encoding covers
    // binary data.
    EXPECT_EQ(cvObject.value("dataBase64").toString(), QStringLiteral("AP8lUERG"));
    // An empty but present position text is still sent. Passing std::nullopt instead, as below,
    // omits the member entirely.
    ASSERT_TRUE(body.contains("positionText"));
    EXPECT_EQ(body.value("positionText").toString(), QString());

    const QJsonObject bare = OnboardingAPI::profileBody("", {}, {}, std::nullopt, std::nullopt);
    EXPECT_FALSE(bare.contains("cv"));
    EXPECT_FALSE(bare.contains("positionText"));
    // Skill arrays are always present, empty when no skills are given.
    EXPECT_EQ(bare.value("hardSkills").toArray(), QJsonArray());
}

TEST(OnboardingAPIReplies, CVIsReadWhenSmallAndRefusedOtherwise)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    // The mixed-case extension checks that the MIME lookup ignores case while the filename keeps
    // its spelling.
    const QString small = dir.filePath("Resume.Docx");
    {
        QFile f(small);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("hello");
    }
    const auto ok = OnboardingAPI::readCV(small);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value().filename, QStringLiteral("Resume.Docx"));
    EXPECT_EQ(ok.value().mime, QStringLiteral("application/vnd.openxmlformats-officedocument.wordprocessingml.document"));
    EXPECT_EQ(ok.value().data, QByteArray("hello"));

    const QString atLimit = dir.filePath("limit.pdf");
    const QString big = dir.filePath("big.pdf");
    // Files of exactly maxCVBytes and one byte more are made with resize, without writing content.
    // This pins the limit as inclusive.
    for (const auto& [path, size] : { std::pair { atLimit, OnboardingAPI::maxCVBytes }, std::pair { big, OnboardingAPI::maxCVBytes + 1 } }) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(size));
    }
    EXPECT_TRUE(OnboardingAPI::readCV(atLimit).ok());
    const auto tooBig = OnboardingAPI::readCV(big);
    ASSERT_FALSE(tooBig.ok());
    // An oversized file is a file error rather than a server error, and its text names the limit.
    EXPECT_EQ(tooBig.error().kind, OnboardingAPI::APIError::Kind::file);
    EXPECT_TRUE(tooBig.error().description().contains("larger than 8 MB"));

    // A missing file and a directory both fail with the same read-error prefix.
    for (const QString& path : { dir.filePath("missing.pdf"), dir.path() }) {
        const auto r = OnboardingAPI::readCV(path);
        ASSERT_FALSE(r.ok()) << path.toStdString();
        EXPECT_TRUE(r.error().description().startsWith("Could not read the CV file"));
    }
}

TEST(InterviewProfileReplies, PromptsAreTrimmedAndStatusDefaultsToNone)
{
    using S = InterviewProfileStore::Snapshot;
    struct Case {
        const char* body;
        std::optional<S> expected;
    };
    // Prompts are trimmed, and a whitespace-only prompt becomes absent. Wrongly typed fields, a
    // null profile or a missing profile give a default snapshot. Only a non-object top level or an
    // empty body gives no snapshot at all.
    const Case cases[] = {
        { R"({"profile":{"promptStatus":"ready","interviewPrompt":"  Interview \n","assistantPrompt":"\tAssist "}})",
            S { "Interview", "Assist", "ready" } },
        { R"({"profile":{"promptStatus":"ready","interviewPrompt":"Interview","assistantPrompt":"  \n"}})",
            S { "Interview", std::nullopt, "ready" } },
        { R"({"profile":{"promptStatus":3,"interviewPrompt":7}})", S {} },
        { R"({"profile":null})", S {} },
        { R"({})", S {} },
        { "[]", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(InterviewProfileStore::parseReply(c.body), c.expected) << c.body;
}
