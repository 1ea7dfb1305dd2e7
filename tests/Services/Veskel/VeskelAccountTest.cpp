/*
 * Tests VeskelAccount's device sign-in and account handling against an HTTP service that answers
 * from queued or default replies. signIn() posts to /api/device/start, opens the verification URL
 * it gets back, then polls /api/device/poll on timers run by a ManualClock. Polling goes on until
 * the service approves or refuses, or the attempt's deadline passes. On approval the token is
 * written to Settings, the account info is loaded from /api/device/me and notifications are
 * posted. Sign-out, refused tokens and keyring refusals each clear or keep the stored token in
 * ways these tests pin down. `fake`, `clock`, token() and signInAs() come from the
 * AccountServiceTest base.
 */
#include "AccountServiceFixture.h"

#include "PlatformFakes.h"
#include "ScriptedSecretStore.h"
#include "SelfSignedTlsServer.h"
#include "Services/Http/ServiceSession.h"
#include "Services/Veskel/VeskelAccount.h"
#include "Utilities/KeyValueStore.h"

#include <QJsonObject>
#include <QScopeGuard>

namespace {

using State = VeskelAccount::SignInState;

// Adds pollIntervalSeconds only when an interval is given, so a test can cover the default
// interval with the key absent. For example, startReply("c") gives device code "c" and a
// verification URL ending in "?code=c".
QJsonObject startReply(const QString& code, const QJsonValue& interval = QJsonValue::Undefined)
{
    QJsonObject o { { "deviceCode", code }, { "verificationUrl", "https://brinvo.example/device?code=" + code } };
    if (!interval.isUndefined())
        o.insert("pollIntervalSeconds", interval);
    return o;
}

// A delay keeps a poll reply in flight while the test starts another attempt.
FakeAnswer pollAnswer(const QJsonObject& body, int delayMs = 0)
{
    FakeAnswer a = FakeAnswer::json(200, body);
    a.delayMs = delayMs;
    return a;
}

class VeskelAccountTest : public AccountServiceTest {
protected:
    // Records each URL the account asks to open and reports success. startAttempt() watches this
    // list to know that a start reply was handled.
    VeskelAccount account { clock, [this](const QUrl& url) {
                               opened.append(url);
                               return true;
                           } };
    QList<QUrl> opened;
    NotificationLog log;

    // Counts poll requests that reached the service, not timer firings.
    int polls() const { return fake.requestCount("POST", "/api/device/poll"); }

    // Starts an attempt and waits until its start reply has been handled.
    void startAttempt(const QJsonObject& reply)
    {
        fake.enqueue("POST", "/api/device/start", FakeAnswer::json(200, reply));
        // Taken before signIn(), so pages opened by earlier attempts in the same test are not
        // counted.
        const int before = int(opened.size());
        account.signIn();
        ASSERT_TRUE(TestWait::until([&] { return opened.size() > before; }));
    }

    // Fires the next poll and waits for its reply to arrive and be handled.
    void pollOnceMore(double interval = 2)
    {
        const int before = polls();
        // Advancing the clock fires the poll timer. Seeing the request only shows it was sent, so
        // the spin afterwards gives its reply time to be handled.
        clock.advance(interval);
        ASSERT_TRUE(TestWait::until([&] { return polls() == before + 1; }));
        TestWait::spin(80);
    }
};

} // namespace

// Without pollIntervalSeconds the interval is 3 s. The values 0, -1 and 1 are raised to 2, and 5
// is kept. In each case no poll is sent 0.01 s before the interval ends and exactly one is sent at
// it, carrying the device code.
TEST_F(VeskelAccountTest, PollIntervalFollowsTheServiceWithATwoSecondFloor)
{
    fake.setDefault("POST", "/api/device/poll", pollAnswer({ { "status", "pending" } }));
    // For example, {1, 2}: an interval of 1 s is below the floor, so the first poll comes at 2 s,
    // not 1 s.
    const std::pair<QJsonValue, double> cases[] = {
        { QJsonValue::Undefined, 3 }, { 0, 2 }, { -1, 2 }, { 1, 2 }, { 5, 5 },
    };
    for (const auto& [interval, expected] : cases) {
        startAttempt(startReply("c", interval));
        const int before = polls();
        clock.advance(expected - 0.01);
        TestWait::spin(60);
        EXPECT_EQ(polls(), before) << expected;
        clock.advance(0.01);
        EXPECT_TRUE(TestWait::until([&] { return polls() == before + 1; })) << expected;
        const auto sent = fake.requests("POST", "/api/device/poll").last().json();
        EXPECT_EQ(sent.value("deviceCode").toString(), QStringLiteral("c"));
        // Signing out stops polling and leaves no pending timer, so the next case starts from a
        // clean clock.
        account.signOut();
        EXPECT_EQ(clock.pendingTimers(), 0);
    }
}

// The start request is JSON carrying the device name and has no Authorization header. The state
// then waits on the same URL the account opened.
TEST_F(VeskelAccountTest, StartSendsTheDeviceNameAndOpensTheVerificationPage)
{
    startAttempt(startReply("abc"));
    const auto start = fake.requests("POST", "/api/device/start").first();
    EXPECT_EQ(start.json().value("deviceName").toString(), VeskelAccount::deviceName());
    EXPECT_EQ(start.header("Content-Type"), QByteArray("application/json"));
    EXPECT_FALSE(start.header("Authorization"));
    EXPECT_EQ(account.state(), State::waitingForApproval("https://brinvo.example/device?code=abc"));
    EXPECT_EQ(opened, QList<QUrl> { QUrl("https://brinvo.example/device?code=abc") });
}

// An http verification URL, one that does not parse and a reply without deviceCode each fail with
// connectionFailedMessage. An error status fails with its code between serverFailedPrefix and
// serverFailedSuffix. None of them opens a page or leaves a timer.
TEST_F(VeskelAccountTest, UnusableStartReplyFailsWithItsMessageAndOpensNothing)
{
    // The message for the 500 below is serverFailedPrefix + "500" + serverFailedSuffix.
    const QString serverFailed = VeskelAccount::serverFailedPrefix + QStringLiteral("500") + VeskelAccount::serverFailedSuffix;
    const std::pair<FakeAnswer, QString> answers[] = {
        { FakeAnswer::json(200, { { "deviceCode", "c" }, { "verificationUrl", "http://brinvo.example/device" } }),
            VeskelAccount::connectionFailedMessage },
        { FakeAnswer::json(200, { { "deviceCode", "c" }, { "verificationUrl", "not a url ::" } }), VeskelAccount::connectionFailedMessage },
        { FakeAnswer::json(200, { { "verificationUrl", "https://brinvo.example/device" } }), VeskelAccount::connectionFailedMessage },
        { FakeAnswer::raw(500, "oops"), serverFailed },
    };
    for (const auto& [answer, message] : answers) {
        fake.enqueue("POST", "/api/device/start", answer);
        const int changes = log.count(NotificationName::veskelAccountDidChange);
        account.signIn();
        // The first three cases share one message, so waiting for the failed state would be met at
        // once by the case before. Waiting for a new account-change notification shows this
        // attempt was handled.
        ASSERT_TRUE(TestWait::until([&] { return log.count(NotificationName::veskelAccountDidChange) > changes; }));
        EXPECT_EQ(account.state(), State::failed(message));
    }
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(clock.pendingTimers(), 0);
}

// A request the server never answers is told as such, not as a server that cannot be reached.
TEST_F(VeskelAccountTest, NoReplyIsToldAsATimeOutOrAsAServerOutOfReach)
{
    // hang() keeps the request open without answering, so the 0.2 s timeout below fires.
    fake.setDefault("POST", "/api/device/start", FakeAnswer::hang());
    quint16 closedPort = 0;
    {
        FakeBrinvoService gone;
        // The service is destroyed as the block ends, leaving its port with nothing listening, so
        // a connection there fails at the transport.
        closedPort = gone.port();
    }
    ServiceSession session;
    // Sends a bare request through a new session and returns its error. A success, or no answer at
    // all, is returned as a cancelled error, so the kind checks below fail instead of reading an
    // empty result.
    const auto errorOf = [&](const QUrl& url) {
        ServiceRequest request;
        request.method = "POST";
        request.url = url;
        request.timeoutSeconds = 0.2;
        request.deliverOnMainThread = true;
        std::optional<ServiceResult> result;
        session.send(request, [&](const ServiceResult& r) { result = r; });
        EXPECT_TRUE(TestWait::until([&] { return result.has_value(); }, 10000));
        return result && !result->ok() ? result->error() : ServiceError { ServiceError::Kind::cancelled, {} };
    };
    const ServiceError hung = errorOf(fake.url("/api/device/start"));
    EXPECT_EQ(hung.kind, ServiceError::Kind::timedOut);
    EXPECT_EQ(VeskelAccount::noReplyMessage(hung),
        QStringLiteral("The Brinvo server did not answer in time. Check your connection and try again."));
    const ServiceError refused = errorOf(QUrl(QStringLiteral("http://127.0.0.1:%1/api/device/start").arg(closedPort)));
    EXPECT_EQ(refused.kind, ServiceError::Kind::transport);
    // A transport failure reuses the message for a server out of reach, while a timeout gets its
    // own wording.
    EXPECT_EQ(VeskelAccount::noReplyMessage(refused), VeskelAccount::connectionFailedMessage);
}

// The menu's Sign In shows no state: a server whose certificate is refused is told in a notice.
TEST_F(VeskelAccountTest, ARefusedCertificateAtSignInIsToldInPlainWords)
{
    SelfSignedTlsServer server;
    Settings::shared().setVeskelServerURLString(QStringLiteral("https://127.0.0.1:%1").arg(server.port()));
    QStringList told;
    account.setNotifier([&](const QString& title, const QString& body) { told << title << body; });
    account.signIn();
    ASSERT_TRUE(TestWait::until([&] { return account.state().kind == State::Kind::failed; }));
    // One connection: the refused handshake is not retried.
    EXPECT_EQ(server.connectionCount(), 1);
    const QString message = account.state().text;
    EXPECT_TRUE(message.startsWith(QStringLiteral("The Brinvo server's certificate was refused (the certificate is self-signed")))
        << message.toStdString();
    EXPECT_TRUE(message.endsWith(VeskelAccount::certificateRefusedSuffix)) << message.toStdString();
    // The notice repeats the state's text under signInFailedTitle, so it is the same message the
    // state holds.
    EXPECT_EQ(told, QStringList({ VeskelAccount::signInFailedTitle, message }));
    EXPECT_TRUE(opened.isEmpty());
}

// Whatever ends an attempt, the user is told why in the sign-in notice, in the words the state
// holds: a reply too large, an error status, a server out of reach or not https, a refusal, the
// deadline.
TEST_F(VeskelAccountTest, EverySignInThatFailsIsToldWithItsReason)
{
    QStringList told;
    account.setNotifier([&](const QString& title, const QString& body) { told << title + QStringLiteral(": ") + body; });
    // Waits for the failure, checks the state's text and the single notice, then signs out so the
    // next case starts with no attempt or timer left over.
    const auto failsWith = [&](const QString& message) {
        EXPECT_TRUE(TestWait::until([&] { return account.state().kind == State::Kind::failed; }, 30000));
        EXPECT_EQ(account.state().text.toStdString(), message.toStdString());
        EXPECT_EQ(told.join(QLatin1Char('\n')).toStdString(), (VeskelAccount::signInFailedTitle + QStringLiteral(": ") + message).toStdString());
        told.clear();
        account.signOut();
    };
    const auto startFailsWith = [&](const FakeAnswer& answer, const QString& message) {
        fake.enqueue("POST", "/api/device/start", answer);
        account.signIn();
        failsWith(message);
    };
    // The body is one byte over ServiceRequest::defaultMaxReplyBytes. The expected text names 8
    // MB, so it has to change along with that limit.
    startFailsWith(FakeAnswer::raw(200, QByteArray(ServiceRequest::defaultMaxReplyBytes + 1, ' ')),
        QStringLiteral("The Brinvo server's reply was larger than 8 MB and was refused."));
    startFailsWith(FakeAnswer::raw(503, "busy"), VeskelAccount::serverFailedPrefix + QStringLiteral("503") + VeskelAccount::serverFailedSuffix);
    // A start reply without verificationUrl fails like one from an unreachable server.
    startFailsWith(FakeAnswer::json(200, { { "deviceCode", "c" } }), VeskelAccount::connectionFailedMessage);

    for (const auto& [status, message] : { std::pair { "denied", VeskelAccount::deniedMessage }, { "expired", VeskelAccount::expiredMessage } }) {
        startAttempt(startReply("c"));
        fake.enqueue("POST", "/api/device/poll", pollAnswer({ { "status", status } }));
        // With no interval in the start reply the first poll comes at 3 s, and its refusal ends
        // the attempt.
        clock.advance(3);
        failsWith(message);
    }
    fake.setDefault("POST", "/api/device/poll", pollAnswer({ { "status", "pending" } }));
    startAttempt(startReply("c", 300));
    // With a 300 s interval, 1200 s goes past the 900 s deadline tested below, so the attempt ends
    // with timedOutMessage.
    clock.advance(1200);
    failsWith(VeskelAccount::timedOutMessage);

    quint16 closedPort = 0;
    {
        FakeBrinvoService gone;
        closedPort = gone.port();
    }
    Settings::shared().setVeskelServerURLString(QStringLiteral("http://127.0.0.1:%1").arg(closedPort));
    account.signIn();
    failsWith(VeskelAccount::connectionFailedMessage);
    // A plain http root that is not on this computer is refused as insecure, before any request is
    // sent.
    Settings::shared().setVeskelServerURLString(QStringLiteral("http://brinvo.example"));
    account.signIn();
    failsWith(VeskelAccount::insecureServerMessage);
}

// Both start replies open a page, but only one poll timer is left. The first poll carries the code
// of the page opened last, which is read from the URL rather than assumed to be "second".
TEST_F(VeskelAccountTest, TwoSignInsPollOnlyTheCodeHandledLastWithOneTimer)
{
    fake.enqueue("POST", "/api/device/start", FakeAnswer::json(200, startReply("first")));
    fake.enqueue("POST", "/api/device/start", FakeAnswer::json(200, startReply("second")));
    fake.setDefault("POST", "/api/device/poll", pollAnswer({ { "status", "pending" } }));
    account.signIn();
    account.signIn();
    ASSERT_TRUE(TestWait::until([&] { return opened.size() == 2; }));
    EXPECT_EQ(clock.pendingTimers(), 1);

    clock.advance(3);
    ASSERT_TRUE(TestWait::until([&] { return polls() == 1; }));
    // The query "code=second" split at '=' gives "second".
    const QString lastCode = opened.last().query().section('=', 1);
    EXPECT_EQ(fake.requests("POST", "/api/device/poll").first().json().value("deviceCode").toString(), lastCode);
    // The waiting state's text is the verification URL that was opened last.
    EXPECT_EQ(account.state().text, opened.last().toString());
}

// The old code's poll reply is delayed 1200 ms, so its "approved" answer arrives after the new
// attempt has begun. That answer stores no token, and the account keeps waiting on the new URL
// with a single timer.
TEST_F(VeskelAccountTest, ReplyForAnEarlierAttemptChangesNothing)
{
    startAttempt(startReply("old"));
    // The old code's poll is answered "approved" only after the new attempt has begun.
    fake.enqueue("POST", "/api/device/poll", pollAnswer({ { "status", "approved" }, { "token", "stale" } }, 1200));
    clock.advance(3);
    ASSERT_TRUE(TestWait::until([&] { return polls() == 1; }));
    startAttempt(startReply("new"));
    // Long enough for the delayed reply to arrive and be handled.
    TestWait::spin(1500);

    EXPECT_EQ(token(), QString());
    EXPECT_EQ(account.state(), State::waitingForApproval("https://brinvo.example/device?code=new"));
    EXPECT_EQ(clock.pendingTimers(), 1);
}

// "approved" without a token, "approved" with an empty token, "Approved" in another case and
// "pending" all keep the account waiting with no token. Only the exact status with a non-empty
// token signs in. It then fetches /api/device/me with that token as bearer, and afterwards no
// timer is left.
TEST_F(VeskelAccountTest, ApprovalNeedsANonEmptyTokenAndTheExactStatus)
{
    startAttempt(startReply("c"));
    const QJsonObject ignored[] = {
        { { "status", "approved" } },
        { { "status", "approved" }, { "token", "" } },
        { { "status", "Approved" }, { "token", "wrong-case" } },
        { { "status", "pending" } },
    };
    for (const auto& reply : ignored) {
        fake.enqueue("POST", "/api/device/poll", pollAnswer(reply));
        // A reply that is ignored leaves polling going, so each 3 s step fires the next poll.
        pollOnceMore(3);
        EXPECT_EQ(token(), QString());
        EXPECT_EQ(account.state().kind, State::Kind::waitingForApproval);
    }

    fake.enqueue("POST", "/api/device/poll", pollAnswer({ { "status", "approved" }, { "token", "tok-1" } }));
    fake.enqueue("GET", "/api/device/me", FakeAnswer::json(200, { { "email", "ann@example.com" }, { "name", "Ann" } }));
    // Cleared so the counts below cover only the approval.
    log.names.clear();
    clock.advance(3);
    ASSERT_TRUE(TestWait::until([&] { return account.accountInfo().has_value(); }));

    EXPECT_EQ(token(), QStringLiteral("tok-1"));
    EXPECT_EQ(account.state(), State::signedIn());
    EXPECT_TRUE(account.isSignedIn());
    // The reply has no isAdmin, which is read as false.
    EXPECT_EQ(account.accountInfo(), (VeskelAccount::AccountInfo { "ann@example.com", "Ann", false }));
    EXPECT_EQ(fake.requests("GET", "/api/device/me").first().header("Authorization"), QByteArray("Bearer tok-1"));
    // One credential change; state and the loaded information each post an account change.
    EXPECT_EQ(log.count(NotificationName::tamblixAPIKeyDidChange), 1);
    EXPECT_EQ(log.count(NotificationName::veskelAccountDidChange), 2);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

// "denied" fails with deniedMessage. "expired", "claimed" and any other status, such as "unknown",
// fail with expiredMessage. In each case polling stops and no timer is left.
TEST_F(VeskelAccountTest, RefusalsStopPollingWithTheirMessages)
{
    const std::pair<const char*, QString> cases[] = {
        { "denied", VeskelAccount::deniedMessage },
        { "expired", VeskelAccount::expiredMessage },
        { "claimed", VeskelAccount::expiredMessage },
        { "unknown", VeskelAccount::expiredMessage },
    };
    for (const auto& [status, message] : cases) {
        startAttempt(startReply("c"));
        fake.enqueue("POST", "/api/device/poll", pollAnswer({ { "status", status } }));
        pollOnceMore(3);
        EXPECT_EQ(account.state(), State::failed(message)) << status;
        EXPECT_EQ(clock.pendingTimers(), 0) << status;
    }
}

TEST_F(VeskelAccountTest, GivesUpAfterNineHundredSeconds)
{
    fake.setDefault("POST", "/api/device/poll", pollAnswer({ { "status", "pending" } }));
    startAttempt(startReply("c", 300));
    // The deadline is 900 s, so the poll at 900 s is still sent and its "pending" keeps the
    // attempt alive.
    clock.advance(900); // polls at 300, 600 and 900 s: not yet past the deadline
    ASSERT_TRUE(TestWait::until([&] { return polls() == 3; }));
    EXPECT_EQ(account.state().kind, State::Kind::waitingForApproval);

    clock.advance(300);
    // Checked without waiting: the timer that fires at 1200 s ends the attempt during advance(),
    // and no fourth poll is sent.
    EXPECT_EQ(account.state(), State::failed(VeskelAccount::timedOutMessage));
    TestWait::spin(60);
    EXPECT_EQ(polls(), 3);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST_F(VeskelAccountTest, AccountReplyRules)
{
    // Without a token: answered at once, nothing sent.
    bool called = false;
    // Without a token the callback runs synchronously with nothing, and no request is sent.
    account.refreshAccountInfo([&](std::optional<VeskelAccount::AccountInfo> info) {
        called = true;
        EXPECT_FALSE(info);
    });
    EXPECT_TRUE(called);

    signInAs("tok");
    auto refresh = [&] {
        // A nested optional tells "no callback yet" apart from "called with nothing". value_or
        // turns a timeout into nothing, which fails the comparisons below.
        std::optional<std::optional<VeskelAccount::AccountInfo>> got;
        account.refreshAccountInfo([&](std::optional<VeskelAccount::AccountInfo> info) { got = info; });
        EXPECT_TRUE(TestWait::until([&] { return got.has_value(); }));
        return got.value_or(std::nullopt);
    };
    const VeskelAccount::AccountInfo ann { "ann@example.com", "", true };
    // name is absent from this reply and is read as an empty string.
    fake.enqueue("GET", "/api/device/me", FakeAnswer::json(200, { { "email", ann.email }, { "isAdmin", true } }));
    EXPECT_EQ(refresh(), ann);

    // A 500 without an email keeps what was loaded and posts nothing.
    log.names.clear();
    fake.enqueue("GET", "/api/device/me", FakeAnswer::json(500, { { "error", "busy" } }));
    // The callback gets the info loaded before, not nothing.
    EXPECT_EQ(refresh(), ann);
    EXPECT_TRUE(log.names.isEmpty());
    EXPECT_EQ(token(), QStringLiteral("tok"));

    // Any status but 401 with an email is taken.
    fake.enqueue("GET", "/api/device/me", FakeAnswer::json(500, { { "email", "bob@example.com" } }));
    // A 500 that carries an email is taken as fresh info. Here isAdmin is absent again, so it
    // reads false.
    EXPECT_EQ(refresh(), (VeskelAccount::AccountInfo { "bob@example.com", "", false }));

    // 401: the device is signed out locally.
    log.names.clear();
    // A 401 signs out even though the body has an email. The token, info and state are cleared,
    // and the account change is posted before tokenRejected.
    fake.enqueue("GET", "/api/device/me", FakeAnswer::json(401, { { "email", "bob@example.com" } }));
    EXPECT_EQ(refresh(), std::nullopt);
    EXPECT_EQ(token(), QString());
    EXPECT_FALSE(account.accountInfo());
    EXPECT_EQ(account.state(), State::signedOut());
    EXPECT_EQ(log.names, (QStringList { NotificationName::veskelAccountDidChange, NotificationName::tamblixAPIKeyDidChange }));
}

// A refusal of an older token leaves the current sign-in alone and posts nothing. A refusal of the
// current token signs out and shows one notice. Further refusals, and credentialRejected() while
// signed out, add no notice or notification.
TEST_F(VeskelAccountTest, ARefusedTokenSignsOutAndSaysSoOnce)
{
    QStringList told;
    account.setNotifier([&](const QString& title, const QString& body) { told << title + QStringLiteral(": ") + body; });
    const QString notice = VeskelAccount::rejectedTitle + QStringLiteral(": ") + VeskelAccount::rejectedMessage;

    // The token of an earlier sign-in: the current one stays.
    signInAs("tok-new");
    account.storedTokenDidLoad();
    log.names.clear();
    account.tokenRejected(QStringLiteral("tok-old"));
    EXPECT_EQ(token(), QStringLiteral("tok-new"));
    EXPECT_EQ(account.state(), State::signedIn());
    EXPECT_TRUE(told.isEmpty());
    EXPECT_TRUE(log.names.isEmpty());

    // The current token: signed out and told; later refusals of it change nothing.
    account.tokenRejected(QStringLiteral("tok-new"));
    account.tokenRejected(QStringLiteral("tok-new"));
    // Nothing more is posted: the log below holds only the two notifications from the first
    // refusal.
    account.credentialRejected();
    EXPECT_EQ(token(), QString());
    EXPECT_EQ(account.state(), State::signedOut());
    EXPECT_EQ(told, QStringList { notice });
    EXPECT_EQ(log.names, (QStringList { NotificationName::veskelAccountDidChange, NotificationName::tamblixAPIKeyDidChange }));
}

TEST_F(VeskelAccountTest, SignOutReachesTheServiceAndPostsBothNotifications)
{
    signInAs("tok-9");
    fake.enqueue("POST", "/api/device/signout", FakeAnswer::raw(204, ""));
    // The token, sign-in flag and state are cleared synchronously, and both notifications are
    // posted before the request goes out.
    account.signOut();
    EXPECT_EQ(token(), QString());
    EXPECT_FALSE(account.isSignedIn());
    EXPECT_EQ(account.state(), State::signedOut());
    EXPECT_EQ(log.names, (QStringList { NotificationName::veskelAccountDidChange, NotificationName::tamblixAPIKeyDidChange }));
    // The credential change it posts does not cancel the sign-out request itself.
    ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/api/device/signout") == 1; }));
    // The request carries the token that was current before sign-out cleared it.
    EXPECT_EQ(fake.requests("POST", "/api/device/signout").first().header("Authorization"), QByteArray("Bearer tok-9"));

    // Signed out already: nothing is sent, both notifications still come.
    log.names.clear();
    // With no token, nothing is sent, but both notifications are still posted.
    account.signOut();
    EXPECT_EQ(log.names.size(), 2);
    TestWait::spin(60);
    EXPECT_EQ(fake.requestCount("POST", "/api/device/signout"), 1);
}

TEST_F(VeskelAccountTest, StartsSignedInWhenATokenIsStored)
{
    EXPECT_EQ(account.state(), State::signedOut());
    signInAs("tok");
    // A new account built after the token is stored starts signed in, so its initial state comes
    // from the stored token.
    VeskelAccount other(clock, [](const QUrl&) { return true; });
    EXPECT_EQ(other.state(), State::signedIn());
}

TEST_F(VeskelAccountTest, SignInNeedsHttpsOrThisComputer)
{
    for (const char* root : { "http://brinvo.example", "http://10.0.0.2:8793", "ws://localhost:8793" }) {
        Settings::shared().setVeskelServerURLString(QString::fromLatin1(root));
        account.signIn();
        EXPECT_EQ(account.state(), State::failed(VeskelAccount::insecureServerMessage)) << root;
    }
    TestWait::spin(50);
    EXPECT_EQ(fake.requestCount("POST", "/api/device/start"), 0);
    EXPECT_TRUE(opened.isEmpty());
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST_F(VeskelAccountTest, KeyringRefusalsReachTheUser)
{
    auto secrets = std::make_shared<ScriptedSecretStore>();
    Settings settings(KeyValueStore::inMemory(), secrets);
    settings.setVeskelServerURLString(fake.rootURL().toString());
    Settings* const previous = &Settings::shared();
    Settings::setShared(&settings);
    // Restores the previous shared Settings on every exit, including early returns from a failed
    // ASSERT. Without it, later tests would point at this local Settings after it is destroyed.
    const auto restore = qScopeGuard([previous] { Settings::setShared(previous); });
    QStringList shown;
    account.setNotifier([&](const QString& title, const QString& body) { shown << title << body; });

    // A refused write at approval: the sign-in fails with the keyring's reason, told, and stays
    // signed out.
    secrets->refusal = "Cannot create an item in a locked collection";
    startAttempt(startReply("c"));
    fake.enqueue("POST", "/api/device/poll", pollAnswer({ { "status", "approved" }, { "token", "tok-1" } }));
    log.names.clear();
    clock.advance(3);
    ASSERT_TRUE(TestWait::until([&] { return account.state().kind == State::Kind::failed; }));
    // The keyring's reason follows a fixed lead-in. No API-key change is posted, no account info
    // is fetched and polling stops.
    EXPECT_EQ(account.state().text,
        QStringLiteral("Could not save the sign-in to the keyring: Cannot create an item in a locked collection"));
    EXPECT_FALSE(account.isSignedIn());
    EXPECT_EQ(log.count(NotificationName::tamblixAPIKeyDidChange), 0);
    EXPECT_EQ(clock.pendingTimers(), 0);
    TestWait::spin(50);
    EXPECT_EQ(fake.requestCount("GET", "/api/device/me"), 0);
    EXPECT_EQ(shown, (QStringList { VeskelAccount::signInFailedTitle, account.state().text }));
    shown.clear();

    // A refused removal at sign-out: signed out in memory, and the user is told.
    secrets->refusal.clear();
    // The refusal is lifted so the token can be stored, then set again so that signOut's removal
    // fails.
    ASSERT_TRUE(settings.setVeskelDeviceToken("tok-2").ok());
    secrets->refusal = "locked";
    account.signOut();
    EXPECT_FALSE(account.isSignedIn());
    EXPECT_EQ(account.state(), State::signedOut());
    // This notice comes asynchronously, unlike the in-memory sign-out above.
    ASSERT_TRUE(TestWait::until([&] { return !shown.isEmpty(); }));
    EXPECT_EQ(shown, (QStringList { VeskelAccount::keyringRemoveFailedTitle, VeskelAccount::keyringRemoveFailedPrefix + "locked." }));
    // The token is still in the store, since only the in-memory sign-in was cleared.
    EXPECT_EQ(secrets->peek(Settings::deviceTokenKey), QStringLiteral("tok-2"));
}

// The launch notice says what the keyring waits for, in the words a user expects: an unlock only
// when an unlock is due, an approval when the keyring asks for one, a slow keyring as slow. It
// gives way to "not unlocked" when the prompt is cancelled after its wait, and goes once the
// sign-in is read.
TEST_F(VeskelAccountTest, TheLaunchNoticeSaysWhatTheKeyringWaitsForUntilItAnswers)
{
    struct Case {
        SecretStore::Wait wait;
        QString message;
        // Whether the message may contain "lock", which matches both "unlock" and "locked". The
        // approval and slow messages must avoid any such word.
        bool unlockWords; // may speak of an unlock
    };
    const Case cases[] = {
        { SecretStore::Wait::unlock, VeskelAccount::launchWaitMessage, true },
        { SecretStore::Wait::approval, VeskelAccount::launchApprovalMessage, false },
        { SecretStore::Wait::answer, VeskelAccount::launchSlowMessage, false },
    };
    const QString tag = VeskelAccount::keyringNoticeTag;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message.toStdString());
        EXPECT_EQ(c.message.contains(QStringLiteral("lock")), c.unlockWords) << "words of an unlock that is not due";
        for (const bool cancelled : { false, true }) {
            SCOPED_TRACE(cancelled ? "cancelled" : "answered");
            FakeNotifications notifications;
            auto secrets = std::make_shared<ScriptedSecretStore>();
            secrets->put(Settings::deviceTokenKey, "tok-stored");
            secrets->waitFor = c.wait;
            // Holds the keyring read, so the wait notice has time to show before any answer.
            secrets->stopAnswering();
            ScopedSettings scoped(secrets);
            scoped.settings.setVeskelServerURLString(fake.rootURL().toString());
            int loaded = 0;
            // Starts reading the stored sign-in. The callback counts completions, and it must run
            // exactly once on both paths.
            account.loadStoredSignIn([&] { ++loaded; });
            ASSERT_TRUE(TestWait::until([&] { return notifications.shownTagged(tag) == VeskelAccount::keyringWaitTitle; }));
            EXPECT_EQ(notifications.posted.back().body, c.message);

            // When true, the held read ends as a cancelled prompt once answering resumes.
            secrets->stayLocked(cancelled);
            secrets->answerAgain();
            if (cancelled) {
                ASSERT_TRUE(TestWait::until([&] { return notifications.shownTagged(tag) == VeskelAccount::keyringLockedTitle; }));
                EXPECT_FALSE(account.isSignedIn());
                EXPECT_EQ(scoped.settings.deviceTokenState(), Settings::DeviceTokenState::keyringLocked);
                // Sign In reads again (the user asks for the prompt); the stored sign-in is taken up.
                secrets->stayLocked(false);
                // The account stays signed out with the token state keyringLocked. signIn() then
                // reads the keyring again instead of starting a device sign-in, as the zero start
                // requests below confirm.
                account.signIn();
            }
            ASSERT_TRUE(TestWait::until([&] { return loaded == 1; }));
            EXPECT_TRUE(account.isSignedIn());
            EXPECT_TRUE(TestWait::until([&] { return notifications.shownTagged(tag).isEmpty(); })) << "the notice stayed";
            // One read when the read was answered; two when it was cancelled, the second made by
            // signIn().
            EXPECT_EQ(secrets->reads.load(), cancelled ? 2 : 1);
            EXPECT_EQ(fake.requestCount("POST", "/api/device/start"), 0);
            // `account` is shared by every iteration, so each one ends signed out.
            account.signOut();
        }
    }
}
