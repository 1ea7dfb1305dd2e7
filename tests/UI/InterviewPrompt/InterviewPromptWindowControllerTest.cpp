/*
 * Unit tests of InterviewPromptWindowController against the fixture's fake service, signed in as
 * "tok", with the fixture's manual clock firing poll ticks. The helpers show the window and wait
 * for its profile load, fire one poll tick and wait until its reply has gone from the session's
 * context to the main thread and been handled there, and write files into a temporary directory.
 * The tests cover polling outcomes, stale replies across reopenings, account changes and sign-out,
 * Generate's upload, where focus goes after waiting buttons, CV and posting file checks,
 * shortening of the CV line, saving the prompt, and the close guard's Save and Discard. The
 * cache-refresh callback is counted so a test can tell when a ready or saved prompt reached the
 * cache.
 */
#include "../../Services/Veskel/AccountServiceFixture.h"

#include "Foundation/MainThread.h"
#include "Services/Http/ServiceSession.h"
#include "Services/Veskel/VeskelAccount.h"
#include "UI/InterviewPrompt/FileLineLabel.h"
#include "UI/InterviewPrompt/InterviewPromptWindowController.h"
#include "UI/Onboarding/Kit/BusySpinner.h"
#include "UI/Onboarding/Kit/OnboardingStyle.h"
#include "UI/UnsavedEditGuard.h"
#include "../ScreenCheck.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

namespace {

namespace S = OnboardingStyle;
using P = QByteArray;

// The one path used by the profile load, every poll and the Generate upload.
const P kProfile = "/api/device/profile";

// Wraps a profile as the 200 body {"profile": profile}, with delayMs copied onto the answer.
FakeAnswer profileAnswer(const QJsonValue& profile, int delayMs = 0)
{
    FakeAnswer a = FakeAnswer::json(200, { { "profile", profile } });
    a.delayMs = delayMs;
    return a;
}

// The prompt key is only added for a non-empty prompt, so withStatus("pending") carries no
// interviewPrompt at all.
QJsonObject withStatus(const QString& status, const QString& prompt = {})
{
    QJsonObject o { { "promptStatus", status } };
    if (!prompt.isEmpty())
        o.insert("interviewPrompt", prompt);
    return o;
}

class InterviewPromptWindowTest : public AccountServiceTest {
protected:
    void SetUp() override
    {
        AccountServiceTest::SetUp();
        // Every test starts signed in with the token "tok".
        signInAs("tok");
    }

    std::unique_ptr<InterviewPromptWindowController> make()
    {
        // Each controller reports its cache refreshes into cacheRefreshes.
        return std::make_unique<InterviewPromptWindowController>(clock, [this] { ++cacheRefreshes; });
    }

    // Counts every profile GET, loads and polls alike.
    int fetches() const { return fake.requestCount("GET", kProfile); }
    static QString status(const InterviewPromptWindowController& w) { return w.statusLine().label->text(); }
    static QColor statusColor(const InterviewPromptWindowController& w) { return w.statusLine().label->palette().color(QPalette::WindowText); }
    static QString badge(const InterviewPromptWindowController& w) { return w.promptStatusBadge()->text(); }

    // Shows the window and waits until the profile load has been answered.
    void showAndLoad(InterviewPromptWindowController& w, const QJsonValue& profile)
    {
        // Queued answers are used in turn, so this one is only the load's answer if nothing is
        // queued for GET ahead of it.
        fake.enqueue("GET", kProfile, profileAnswer(profile));
        const int before = fetches();
        w.show();
        // The load is done once one more GET arrived and the status no longer reads as loading.
        ASSERT_TRUE(TestWait::until([&] { return fetches() == before + 1 && status(w) != "Loading your profile…"; }));
    }

    // Fires the next poll tick and lets its reply, when one is expected, be handled.
    void tick(double seconds = InterviewPromptWindowController::kPollInterval, bool fetch = true)
    {
        // The fetch and in-flight counts are taken before the clock moves, so the wait below only
        // accepts a new request that has finished.
        const int before = fetches();
        const int inFlight = ServiceSession::shared().requestsInFlight();
        clock.advance(seconds);
        // With fetch false the tick is expected to send nothing; a short spin lets the timer run,
        // and nothing is waited for.
        if (!fetch) {
            TestWait::spin(30);
            return;
        }
        EXPECT_TRUE(TestWait::until([&] { return fetches() > before && ServiceSession::shared().requestsInFlight() <= inFlight; }));
        // Once the session has posted the reply, a marker posted after it to the main thread can
        // only run after the reply was handled.
        awaitHandOverToMainThread();
        bool handled = false;
        MainThread::post([&handled] { handled = true; });
        EXPECT_TRUE(TestWait::until([&] { return handled; }));
    }

    // The session has posted to the main thread every completion of the requests it no longer counts.
    static void awaitHandOverToMainThread()
    {
        // A blocking queued call returns only after the context's thread handled everything queued
        // before it; called from that same thread it would deadlock.
        QMetaObject::invokeMethod(ServiceSession::shared().context(), [] {}, Qt::BlockingQueuedConnection);
    }

    QString writeFile(const QString& name, const QByteArray& bytes)
    {
        // The file is closed when f goes out of scope; the path is returned even when opening
        // failed, which the EXPECT records.
        const QString path = dir.filePath(name);
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        return path;
    }

    // Waits, without running the main thread's event loop, until answered holds; then the reply
    // it tells of has been handed on to the main thread, where it waits for the loop.
    static bool replyQueuedOnMainThread(const std::function<bool()>& answered)
    {
        // The check is polled every 2 ms for up to 10 seconds without processing events, so the
        // reply's handler cannot run on the main thread yet; false means it timed out.
        QDeadlineTimer deadline(10000);
        while (!answered()) {
            if (deadline.hasExpired())
                return false;
            QThread::msleep(2);
        }
        awaitHandOverToMainThread();
        return true;
    }

    // Reset before each table case, since one fixture serves all cases.
    int cacheRefreshes = 0;
    QTemporaryDir dir;
};

} // namespace

TEST_F(InterviewPromptWindowTest, PollingTable)
{
    // Each case lists poll answers used in order, the number of ticks from the first poll on, and
    // the status, colour, badge and refresh count expected at the end.
    struct Case {
        const char* name;
        QList<FakeAnswer> polls; // answered in turn, "pending" after them
        int ticks;
        QString status;
        QColor color;
        QString badge;
        int refreshes;
    };
    const FakeAnswer pending = profileAnswer(withStatus("pending"));
    const QString timeout = "Generation is taking longer than expected — reopen this window later.";
    // In the timeout case every poll is answered pending: the first tick plus the later ticks with
    // i below kMaxPolls fetch, which is kMaxPolls fetches, and the one tick after them fetches
    // nothing and ends polling with the timeout text; a 500 reply, as in the second case, leaves
    // polling on for the next tick.
    const Case cases[] = {
        { "pending, then ready", { pending, profileAnswer(withStatus("ready", "Ready prompt")) }, 2,
            "Your prompt is ready.", S::greenDeep(), "READY", 1 },
        { "a failed poll waits for the next tick", { FakeAnswer::error(500, "busy"), profileAnswer(withStatus("ready", "Ready prompt")) },
            2, "Your prompt is ready.", S::greenDeep(), "READY", 1 },
        { "failed", { profileAnswer(withStatus("failed")) }, 1, "Generation failed — try again in a minute.", S::errorText(),
            "FAILED — TRY AGAIN", 0 },
        { "the 61st tick times out", {}, 61, timeout, S::errorText(), "GENERATING…", 0 },
    };
    // Polls beyond the queued answers are answered pending.
    fake.setDefault("GET", kProfile, pending);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cacheRefreshes = 0;
        // A new controller per case, so poll counts and state start from nothing.
        auto w = make();
        showAndLoad(*w, withStatus("pending"));
        // A pending profile polls at once; the first fetch follows two seconds later.
        EXPECT_TRUE(w->isPolling());
        EXPECT_EQ(badge(*w), "GENERATING…");
        EXPECT_TRUE(w->statusLine().spinner->isAnimating());
        const int loaded = fetches();
        // 1.99 seconds is short of the first interval, so no fetch may happen yet.
        clock.advance(1.99);
        TestWait::spin(30);
        EXPECT_EQ(fetches(), loaded);

        for (const FakeAnswer& a : c.polls)
            fake.enqueue("GET", kProfile, a);
        // 1.99 plus 0.01 completes the first interval exactly and fires the first poll.
        tick(0.01);
        for (int i = 1; i < c.ticks; ++i)
            tick(InterviewPromptWindowController::kPollInterval, i < InterviewPromptWindowController::kMaxPolls);
        EXPECT_EQ(fetches() - loaded, std::min(c.ticks, InterviewPromptWindowController::kMaxPolls));
        EXPECT_EQ(status(*w), c.status);
        EXPECT_EQ(statusColor(*w), c.color);
        EXPECT_EQ(badge(*w), c.badge);
        EXPECT_FALSE(w->isPolling());
        EXPECT_FALSE(w->statusLine().spinner->isAnimating());
        EXPECT_TRUE(w->generateButton()->isEnabled());
        EXPECT_EQ(cacheRefreshes, c.refreshes);
        if (c.refreshes)
            EXPECT_EQ(w->promptEditor()->toPlainText(), "Ready prompt");
        // Nothing polls any more.
        const int after = fetches();
        // One more interval without a fetch shows that polling has stopped.
        tick(InterviewPromptWindowController::kPollInterval, false);
        EXPECT_EQ(fetches(), after);
    }
}

TEST_F(InterviewPromptWindowTest, APollReplyOfAnEarlierRunIsDropped)
{
    auto w = make();
    showAndLoad(*w, withStatus("pending"));
    // Run 1's poll is answered as the window is shown again: its reply waits on the main thread
    // behind the reopening, which starts run 2.
    fake.enqueue("GET", kProfile, profileAnswer(withStatus("ready", "Stale prompt")));
    fake.enqueue("GET", kProfile, profileAnswer(withStatus("pending")));
    const int before = fetches();
    const int inFlight = ServiceSession::shared().requestsInFlight();
    // Two seconds fire run 1's first poll.
    clock.advance(2);
    // Waiting without the event loop keeps the stale reply queued and unhandled until after the
    // reopening.
    ASSERT_TRUE(replyQueuedOnMainThread([&] { return fetches() == before + 1 && ServiceSession::shared().requestsInFlight() <= inFlight; }));
    // show() starts run 2 at once, ahead of the queued stale reply, which then belongs to an
    // earlier run.
    w->show();
    ASSERT_TRUE(TestWait::until([&] { return fetches() == before + 2 && status(*w) != "Loading your profile…"; }));
    EXPECT_TRUE(w->isPolling());
    // Zero attempts, an empty editor and no cache refresh show the stale ready reply was dropped.
    EXPECT_EQ(w->pollAttempts(), 0);
    EXPECT_EQ(badge(*w), "GENERATING…");
    EXPECT_EQ(w->promptEditor()->toPlainText(), "");
    EXPECT_EQ(cacheRefreshes, 0);

    // Only a reply to run 2's own poll is taken.
    fake.enqueue("GET", kProfile, profileAnswer(withStatus("ready", "Fresh prompt")));
    tick();
    EXPECT_FALSE(w->isPolling());
    EXPECT_EQ(w->promptEditor()->toPlainText(), "Fresh prompt");
    EXPECT_EQ(cacheRefreshes, 1);
}

TEST_F(InterviewPromptWindowTest, AnotherAccountStartsFromNothing)
{
    ManualClock accountClock;
    // A separate account with its own clock; its URL callback only returns true.
    VeskelAccount account { accountClock, [](const QUrl&) { return true; } };
    auto w = make();
    QJsonObject a = withStatus("ready", "Prompt of account A");
    a.insert("targetRole", "Role A");
    a.insert("positionText", "Posting A");
    a.insert("cvFilename", "a.pdf");
    showAndLoad(*w, a);
    EXPECT_EQ(w->promptEditor()->toPlainText(), "Prompt of account A");
    // Choosing a CV sets chosenCVURL, which the change of account must clear.
    w->setCVFile(writeFile("next.pdf", "%PDF"));
    ASSERT_TRUE(w->chosenCVURL());

    // Account B is approved; its profile has no prompt yet.
    fake.enqueue("POST", "/api/device/start",
        FakeAnswer::json(200, { { "deviceCode", "c" }, { "verificationUrl", fake.url("/device").toString() } }));
    fake.enqueue("POST", "/api/device/poll", FakeAnswer::json(200, { { "status", "approved" }, { "token", "tokB" } }));
    // Each account change reloads the visible window; the one of the waiting state still as A.
    fake.enqueue("GET", kProfile, profileAnswer(a));
    const int loadsOfA = fetches();
    account.signIn();
    ASSERT_TRUE(TestWait::until([&] { return account.state().kind == VeskelAccount::SignInState::Kind::waitingForApproval; }));
    ASSERT_TRUE(TestWait::until([&] { return fetches() == loadsOfA + 1 && status(*w) == ""; }));
    fake.enqueue("GET", kProfile, profileAnswer(QJsonObject { { "targetRole", "Role B" } }));
    const int before = fetches();
    // Advancing the account clock fires its approval poll, which switches to tokB and reloads the
    // window.
    accountClock.advance(3);
    ASSERT_TRUE(TestWait::until([&] { return fetches() == before + 1 && status(*w) != "Loading your profile…"; }));
    // The last load was sent with B's token.
    EXPECT_EQ(fake.requests("GET", kProfile).last().header("Authorization"), QByteArray("Bearer tokB"));
    EXPECT_FALSE(w->chosenCVURL());
    EXPECT_EQ(status(*w), "");
    EXPECT_EQ(w->roleField()->text(), "Role B");
    EXPECT_EQ(w->positionEditor()->toPlainText(), "");
    EXPECT_EQ(w->promptEditor()->toPlainText(), "");
    EXPECT_EQ(w->cvFileLabel()->text(), "No CV uploaded yet");
    EXPECT_EQ(badge(*w), "NOT GENERATED YET");
    // Undo brings nothing of account A back.
    w->promptEditor()->undo();
    EXPECT_EQ(w->promptEditor()->toPlainText(), "");

    // With the prompt empty, saving is refused locally and no PUT is sent.
    w->handleSavePrompt();
    EXPECT_EQ(status(*w), "The prompt is empty — nothing to save.");
    TestWait::spin(50);
    EXPECT_EQ(fake.requestCount("PUT", "/api/device/profile/prompt"), 0);
}

TEST_F(InterviewPromptWindowTest, SignOutWhileHiddenForgetsAndTheNextOpeningShowsSignedOut)
{
    auto w = make();
    showAndLoad(*w, withStatus("pending", "Old prompt"));
    ASSERT_TRUE(w->isPolling());
    // Closing the window stops polling.
    w->window()->close();
    EXPECT_FALSE(w->isPolling());

    VeskelAccount account { clock, [](const QUrl&) { return true; } };
    // Signing out while the window is hidden clears the loaded profile and the prompt text.
    account.signOut();
    EXPECT_EQ(w->promptEditor()->toPlainText(), "");
    EXPECT_FALSE(w->profile());

    const int before = fetches();
    w->show();
    EXPECT_EQ(status(*w), "Sign in to Brinvo to manage your prompt.");
    EXPECT_EQ(statusColor(*w), S::errorText());
    // The error line reads on the window at 4.5:1 at least.
    ASSERT_TRUE(ScreenCheck::exposed(w->window()));
    // The grab is in device pixels, so the label's rectangle is scaled by the device pixel ratio
    // before the contrast is measured.
    const QImage shot = w->window()->grab().toImage();
    const qreal ratio = shot.devicePixelRatio();
    const QRect line = ScreenCheck::rectInWindow(w->statusLine().label);
    EXPECT_GE(ScreenCheck::textContrast(shot, QRect(line.topLeft() * ratio, line.size() * ratio)), 4.5);
    EXPECT_FALSE(w->generateButton()->isEnabled());
    EXPECT_FALSE(w->saveButton()->isEnabled());
    EXPECT_EQ(badge(*w), "NOT GENERATED YET");
    // Calling the handler directly gets past the disabled button; it still refuses and sends
    // nothing.
    w->handleGenerate();
    EXPECT_EQ(status(*w), "Sign in to Brinvo first.");
    TestWait::spin(50);
    EXPECT_EQ(fetches(), before);
}

TEST_F(InterviewPromptWindowTest, GenerateUploadsTheSourcesOnceAndForgetsTheCV)
{
    auto w = make();
    // The loaded profile has skills but no role, so Generate refuses first.
    showAndLoad(*w, QJsonObject { { "hardSkills", QJsonArray { "Go" } }, { "softSkills", QJsonArray { "Calm" } } });
    w->handleGenerate();
    EXPECT_EQ(status(*w), "Add your target role first.");

    // Surrounding whitespace is trimmed before sending: the role goes out as "Backend Engineer"
    // and the blank posting as "".
    w->roleField()->setText("  Backend Engineer \n");
    w->positionEditor()->setPlainText(" \n\t ");
    const QString cv = writeFile("My CV.pdf", "%PDF-1.4");
    w->setCVFile(cv);
    EXPECT_EQ(w->cvFileLabel()->text(), "✓ My CV.pdf — will upload on Generate");

    // A failed upload keeps the chosen CV and offers Generate again.
    fake.enqueue("POST", kProfile, FakeAnswer::json(500, { { "error", "Upload refused." } }));
    w->handleGenerate();
    EXPECT_FALSE(w->generateButton()->isEnabled());
    EXPECT_EQ(status(*w), "Uploading your profile…");
    ASSERT_TRUE(TestWait::until([&] { return status(*w) == "Upload refused."; }));
    EXPECT_TRUE(w->chosenCVURL());
    EXPECT_TRUE(w->generateButton()->isEnabled());

    fake.setDefault("POST", kProfile, FakeAnswer::json(200, {}));
    fake.setDefault("POST", "/api/device/profile/regenerate", FakeAnswer::json(200, {}));
    w->handleGenerate();
    ASSERT_TRUE(TestWait::until([&] { return w->isPolling(); }));
    // The upload carries the skills from the loaded profile and the CV's bytes as base64.
    const QJsonObject sent = fake.requests("POST", kProfile).last().json();
    EXPECT_EQ(sent.value("targetRole").toString(), "Backend Engineer");
    EXPECT_EQ(sent.value("positionText"), QJsonValue(""));
    EXPECT_EQ(sent.value("hardSkills").toArray(), QJsonArray { "Go" });
    EXPECT_EQ(sent.value("softSkills").toArray(), QJsonArray { "Calm" });
    EXPECT_EQ(sent.value("cv").toObject().value("filename").toString(), "My CV.pdf");
    EXPECT_EQ(sent.value("cv").toObject().value("dataBase64").toString(), QByteArray("%PDF-1.4").toBase64());
    // After a successful upload the chosen CV is forgotten and the line shows it as uploaded.
    EXPECT_FALSE(w->chosenCVURL());
    EXPECT_EQ(w->cvFileLabel()->text(), "✓ My CV.pdf");
    EXPECT_EQ(badge(*w), "GENERATING…");

    fake.enqueue("GET", kProfile, profileAnswer(withStatus("ready", "P")));
    tick();
    ASSERT_TRUE(w->generateButton()->isEnabled());
    w->handleGenerate();
    // The third POST follows the failed one and the successful one; it has no cv key, since the CV
    // was already sent.
    ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", kProfile) == 3 && w->isPolling(); }));
    EXPECT_FALSE(fake.requests("POST", kProfile).last().json().contains("cv"));
}

TEST_F(InterviewPromptWindowTest, ButtonsThatWaitKeepTheFocusOutOfTheTexts)
{
    auto w = make();
    showAndLoad(*w, withStatus("ready", "Old"));
    // Focus and key clicks only behave as on screen once the window is active.
    w->window()->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(w->window()));
    w->roleField()->setText("Engineer");
    // Sends keys to whatever holds focus, and fails when nothing does.
    const auto typeInto = [](const char* key) {
        QWidget* focused = QApplication::focusWidget();
        ASSERT_TRUE(focused);
        QTest::keyClicks(focused, QString::fromLatin1(key));
    };
    // Generate pressed from the keyboard fails: the focus is back on it, and the next keys type nowhere.
    struct Case {
        const char* name;
        QPushButton* button;
        QByteArray method;
        QByteArray path;
    };
    const Case cases[] = {
        { "Generate", w->generateButton(), "POST", kProfile },
        { "Save", w->saveButton(), "PUT", "/api/device/profile/prompt" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.enqueue(c.method, c.path, FakeAnswer::json(500, { { "error", "Refused." } }));
        c.button->setFocus();
        ASSERT_TRUE(c.button->hasFocus());
        // Space activates the focused push button, as a keyboard user would.
        QTest::keyClick(c.button, Qt::Key_Space);
        EXPECT_FALSE(c.button->isEnabled());
        // Typed while the request is out; it must not land in any text.
        typeInto("x"); // while it waits
        ASSERT_TRUE(TestWait::until([&] { return c.button->isEnabled(); }));
        EXPECT_EQ(status(*w), "Refused.");
        // On failure the class of the focused widget is printed.
        EXPECT_TRUE(c.button->hasFocus()) << (QApplication::focusWidget() ? QApplication::focusWidget()->metaObject()->className() : "none");
        typeInto("y");
        // Neither keystroke reached any of the texts.
        EXPECT_EQ(w->promptEditor()->toPlainText(), "Old");
        EXPECT_EQ(w->positionEditor()->toPlainText(), "");
        EXPECT_EQ(w->roleField()->text(), "Engineer");
    }
}

TEST_F(InterviewPromptWindowTest, CVChoices)
{
    auto w = make();
    QFile big(dir.filePath("big.pdf"));
    // One byte over OnboardingAPI::maxCVBytes.
    ASSERT_TRUE(big.open(QIODevice::WriteOnly) && big.resize(OnboardingAPI::maxCVBytes + 1));
    big.close();
    QFile limit(dir.filePath("limit.PDF"));
    // Expected to be accepted, upper-case extension included.
    ASSERT_TRUE(limit.open(QIODevice::WriteOnly) && limit.resize(8'388'608));
    limit.close();
    // A directory with a .pdf name is rejected as unreadable.
    ASSERT_TRUE(QDir(dir.path()).mkdir("folder.pdf"));
    const QString unsupported = " — use PDF, DOC, DOCX, TXT or RTF.";
    // A file with no extension shows an empty extension after "Unsupported format ."; an empty
    // status means the file was accepted.
    const struct {
        QString path;
        QString status; // empty: accepted
    } cases[] = {
        { limit.fileName(), "" },
        { writeFile("notes.md", "# CV"), "" },
        { big.fileName(), "That file is over 8 MB — export a lighter version and try again." },
        { writeFile("cv.pages", "x"), "Unsupported format .pages" + unsupported },
        { writeFile("cv", "x"), "Unsupported format ." + unsupported },
        { dir.filePath("folder.pdf"), "Could not read that file." },
        { dir.filePath("missing.pdf"), "Could not read that file." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        // A valid CV is chosen before each case, so a rejected file visibly leaves it in place.
        w->setCVFile(writeFile("previous.txt", "x"));
        ASSERT_TRUE(w->chosenCVURL());
        w->setCVFile(c.path);
        EXPECT_EQ(status(*w), c.status);
        // An accepted file replaces the previous choice; a rejected one keeps previous.txt.
        EXPECT_EQ(w->chosenCVURL()->fileName(),
            c.status.isEmpty() ? QFileInfo(c.path).fileName() : QStringLiteral("previous.txt"));
    }
}

// The CV line at the window's own width: a name too long for it is shortened in the middle, its
// start and extension kept, and what follows it stays whole; the whole line is then the tool tip.
TEST_F(InterviewPromptWindowTest, ALongCVNameIsShortenedAndTheActionStaysWhole)
{
    auto w = make();
    const QString longName = QStringLiteral("Alex_Example_CV_2024_Senior_Backend_Engineer_for_the_platform_team_final_version_3_reviewed.pdf");
    // The loaded profile names an already uploaded CV with a long name.
    showAndLoad(*w, QJsonObject { { "cvFilename", longName } });
    FileLineLabel* label = w->cvFileLabel();
    // Shortening needs a laid-out label with a real width.
    ASSERT_TRUE(TestWait::until([&] { return label->width() > 0; }));
    const QString action = QStringLiteral(" — will upload on Generate");
    const struct {
        const char* name;
        std::function<void()> choose;
        QString whole;
        QString tail; // what stays whole at the end
        bool shortened;
    } cases[] = {
        { "a long uploaded CV", [] {}, "✓ " + longName, ".pdf", true },
        { "a short chosen CV", [&] { w->setCVFile(writeFile("cv.pdf", "%PDF")); }, "✓ cv.pdf" + action, action, false },
        { "a long chosen CV", [&] { w->setCVFile(writeFile(longName, "%PDF")); }, "✓ " + longName + action, ".pdf" + action, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.choose();
        // Lets the label lay out its new text before it is measured.
        TestWait::spin(10);
        const QString shown = label->shownText();
        EXPECT_EQ(label->text(), c.whole);
        // The shown text must fit the label's contents width.
        EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width()) << shown.toStdString();
        // A shortened line keeps the start of the name.
        EXPECT_TRUE(shown.startsWith(c.shortened ? QStringLiteral("✓ Al") : c.whole)) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(c.tail)) << shown.toStdString();
        EXPECT_EQ(shown.contains(QStringLiteral("…")), c.shortened) << shown.toStdString();
        // The whole line is the tool tip only when it was shortened.
        EXPECT_EQ(label->toolTip(), c.shortened ? c.whole : QString());
    }
}

TEST_F(InterviewPromptWindowTest, PostingFiles)
{
    auto w = make();
    const QString unreadable = "Could not read that file as text.";
    const struct {
        const char* name;
        QByteArray bytes;
        QString shown; // the editor afterwards
        QString status;
    } cases[] = {
        { "job.rtf", "{\\rtf1\\ansi{\\fonttbl{\\f0 Helvetica;}}\\f0 Senior \\b Go\\b0  role\\par Remote}", "Senior Go role\nRemote", "" },
        { "broken.rtf", "{\\rtf1 plain words", "{\\rtf1 plain words", "" },
        { "job.txt", "Caf\xc3\xa9 team\n", "Café team\n", "" },
        { "latin1.txt", "Caf\xe9 team", "before", unreadable },
        { "huge.md", QByteArray(1024 * 1024 + 1, 'a'), "before", "That file is too large for a job posting." },
        { "limit.md", QByteArray(1024 * 1024, 'b'), QString(1024 * 1024, 'b'), "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The editor and the status line are reset for each case.
        w->positionEditor()->setPlainText("before");
        w->statusLine().clear();
        w->loadPositionFile(writeFile(c.name, c.bytes));
        EXPECT_EQ(w->positionEditor()->toPlainText(), c.shown);
        EXPECT_EQ(status(*w), c.status);
        if (c.status.isEmpty()) {
            // The loaded text is one undoable edit.
            w->positionEditor()->undo();
            EXPECT_EQ(w->positionEditor()->toPlainText(), "before");
        }
    }
}

TEST_F(InterviewPromptWindowTest, SaveSendsTheTrimmedPromptAndKeepsItOnFailure)
{
    auto w = make();
    showAndLoad(*w, withStatus("ready", "Old"));
    // Blank lines and spaces surround the prompt, to be trimmed on save.
    w->promptEditor()->setPlainText("\n\n  New prompt  \n\n");
    // A failed save shows the reply's error in the error colour and leaves the editor untrimmed.
    fake.enqueue("PUT", "/api/device/profile/prompt", FakeAnswer::json(503, { { "error", "Try later." } }));
    w->handleSavePrompt();
    EXPECT_FALSE(w->saveButton()->isEnabled());
    ASSERT_TRUE(TestWait::until([&] { return w->saveButton()->isEnabled(); }));
    EXPECT_EQ(status(*w), "Try later.");
    EXPECT_EQ(statusColor(*w), S::errorText());
    EXPECT_EQ(w->promptEditor()->toPlainText(), "\n\n  New prompt  \n\n");

    fake.enqueue("PUT", "/api/device/profile/prompt", FakeAnswer::json(200, {}));
    w->handleSavePrompt();
    ASSERT_TRUE(TestWait::until([&] { return status(*w) == "Prompt saved."; }));
    // Only a successful save trims, both in the request and in the editor, and refreshes the cache
    // once.
    EXPECT_EQ(fake.requests("PUT", "/api/device/profile/prompt").last().json().value("prompt").toString(), "New prompt");
    EXPECT_EQ(w->promptEditor()->toPlainText(), "New prompt");
    EXPECT_EQ(badge(*w), "READY");
    EXPECT_EQ(cacheRefreshes, 1);
}

TEST_F(InterviewPromptWindowTest, EditsAreSavedOrDiscardedBeforeTheWindowClosesAndAFailedSaveKeepsThem)
{
    auto w = make();
    QJsonObject stored = withStatus("ready", "Be brief.");
    stored.insert("targetRole", "Engineer");
    showAndLoad(*w, stored);
    QWidget* window = w->window();
    // Clicks a button of the close guard's question, which must be showing.
    const auto answer = [&](QMessageBox::StandardButton button) {
        QMessageBox* question = w->closeGuard()->question();
        ASSERT_TRUE(question && question->isVisible());
        question->button(button)->click();
    };
    // Without edits the window closes at once.
    EXPECT_TRUE(window->close());

    // The role and the prompt edited: Save sends the sources without generating, then the prompt.
    showAndLoad(*w, stored);
    w->roleField()->setText("Staff Engineer");
    w->promptEditor()->setPlainText("Be brief. Ask back.");
    // A 500 with no error field yields the generic server error message.
    fake.enqueue("POST", kProfile, FakeAnswer::json(500, {}));
    // With edits, close is refused while the guard asks.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(w->closeGuard()->question()->informativeText().contains("Generate builds a new prompt"));
    answer(QMessageBox::Save);
    // The sources are sent before the prompt, so when they fail the window stays open with the
    // edits and no PUT is sent.
    ASSERT_TRUE(TestWait::until([&] { return status(*w) == "Brinvo server error (500)."; }));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(w->roleField()->text(), "Staff Engineer");
    EXPECT_EQ(w->promptEditor()->toPlainText(), "Be brief. Ask back.");
    EXPECT_EQ(fake.requestCount("PUT", "/api/device/profile/prompt"), 0);

    // Both requests succeed this time: the window closes, nothing is regenerated and the cache is
    // refreshed once.
    fake.enqueue("POST", kProfile, FakeAnswer::json(200, {}));
    fake.enqueue("PUT", "/api/device/profile/prompt", FakeAnswer::json(200, {}));
    EXPECT_FALSE(window->close());
    answer(QMessageBox::Save);
    ASSERT_TRUE(TestWait::until([&] { return !window->isVisible(); }));
    EXPECT_EQ(fake.requests("POST", kProfile).last().json().value("targetRole").toString(), "Staff Engineer");
    EXPECT_EQ(fake.requests("PUT", "/api/device/profile/prompt").last().json().value("prompt").toString(), "Be brief. Ask back.");
    EXPECT_EQ(fake.requestCount("POST", "/api/device/profile/regenerate"), 0);
    EXPECT_EQ(cacheRefreshes, 1);

    // A chosen CV is an edit too; Discard puts back what the service holds.
    stored.insert("targetRole", "Staff Engineer");
    stored.insert("interviewPrompt", "Be brief. Ask back.");
    showAndLoad(*w, stored);
    w->setCVFile(writeFile("cv.pdf", "%PDF"));
    w->positionEditor()->setPlainText("A posting");
    EXPECT_FALSE(window->close());
    // Discard closes at once, drops the chosen CV and the posting edit, and sends nothing, leaving
    // the POST count at the failed and the successful save.
    answer(QMessageBox::Discard);
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(w->positionEditor()->toPlainText(), "");
    EXPECT_FALSE(w->chosenCVURL());
    EXPECT_EQ(w->cvFileLabel()->text(), "No CV uploaded yet");
    EXPECT_EQ(fake.requestCount("POST", kProfile), 2);
}
