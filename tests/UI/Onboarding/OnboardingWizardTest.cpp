/*
 * Tests of the onboarding wizard driven by the fixture's clock instead of real time. Fades, the
 * five-second preparing screen and the permission poll all move only when the test advances the
 * clock. A fake account service answers HTTP, and fakes stand in for permissions, demo players,
 * hotkey registrars, tray detection and secret stores. The fixture sets the sign-in, opens one
 * OnboardingWindowController, and clicks Continue followed by half a second of clock, so each fade
 * ends before the next check. The relaunch and cut-upload cases start this same test binary again
 * with a gtest filter and pass their settings file, service address and marks through environment
 * variables.
 */
#include "../../Services/Veskel/AccountServiceFixture.h"

#include "FakeDemoPlayer.h"
#include "ProcessSignal.h"
#include "PlatformFakes.h"
#include "ScriptedSecretStore.h"
#include "../ScreenCheck.h"

#include "Platform/Qt/Relaunch.h"
#include "Services/ShortcutRegistrations.h"
#include "Services/Veskel/OnboardingAPI.h"
#include "Services/Veskel/VeskelAccount.h"
#include "UI/Onboarding/OnboardingProfileUpload.h"
#include "UI/InterviewPrompt/FileLineLabel.h"
#include "UI/InterviewPrompt/InterviewPromptWindowController.h"
#include "UI/Onboarding/InterestOptionCard.h"
#include "UI/Onboarding/Kit/ChipButton.h"
#include "UI/Onboarding/OnboardingCatalog.h"
#include "UI/Onboarding/OnboardingDemoView.h"
#include "UI/Onboarding/OnboardingProfileUpload.h"
#include "UI/Onboarding/OnboardingReadyScreen.h"
#include "UI/Onboarding/Kit/BusySpinner.h"
#include "UI/Onboarding/OnboardingWindowController.h"
#include "UI/Preferences/KeyRecorderView.h"
#include "UI/StatusMenu/TrayPresence.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Platform/UserNotifier.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QJsonArray>
#include <QMessageBox>
#include <QProcess>
#include <QScopeGuard>
#include <QPushButton>
#include <QSemaphore>
#include <QTemporaryDir>

#include <algorithm>

#include <sys/stat.h>

namespace {

using Step = OnboardingStep;

// Every case starts with onboarding pending and no remembered step or interest answer. Profile
// reads are answered with an empty object, and fake demo players are installed. The wizard is held
// in a unique_ptr so that a case can reset it and start over, or build one with hooks before open
// shows it.
class OnboardingWizardTest : public AccountServiceTest {
protected:
    void SetUp() override
    {
        AccountServiceTest::SetUp();
        Settings& s = Settings::shared();
        s.setOnboardingResumeStepRawValue(std::nullopt);
        s.setOnboardingInterviewInterested(std::nullopt);
        s.setOnboardingState(Settings::OnboardingState::pending);
        // Profile reads get an empty object unless a case sets its own answer.
        fake.setDefault("GET", "/api/device/profile", FakeAnswer::json(200, {}));
        // Installs the fake players as the demo view's player factory. TearDown clears the factory
        // again, since it is process-wide.
        players.install();
    }
    void TearDown() override
    {
        // Completion refreshes the profile cache: let that request end before the service goes.
        if (Settings::shared().onboardingState() == Settings::OnboardingState::completed)
            TestWait::until([&] { return fake.requestCount("GET", "/api/device/profile") > 0; });
        // A short spin lets queued replies and posted events land before the wizard is destroyed.
        // The wizard goes before the player factory and relaunch starter are cleared, and before
        // the base fixture stops the service.
        TestWait::spin(100);
        wizard.reset();
        OnboardingDemoView::setPlayerFactory({});
        Relaunch::setStarter({});
        AccountServiceTest::TearDown();
    }

    // Signs in with a token, or signs out when the token is empty. The wizard is reused when one
    // exists, so one built earlier with failure or retry hooks keeps them, and the completion is
    // handed to show.
    OnboardingWindowController& open(bool signedIn, std::function<void()> completion = {})
    {
        signInAs(signedIn ? QStringLiteral("tok") : QString());
        // The shared account takes up the stored sign-in, as at launch: a test before may have
        // left it signed in or out another way.
        VeskelAccount::shared().storedTokenDidLoad();
        if (!wizard)
            wizard = std::make_unique<OnboardingWindowController>(clock);
        wizard->show(std::move(completion));
        return *wizard;
    }
    // Lets a fade run to its end.
    void settle() { clock.advance(0.5); }
    // Goes through the button rather than handleContinue. A disabled button ignores click(), so
    // this also tests that Continue is off where it should be.
    void clickContinue()
    {
        wizard->continueButton()->click();
        settle();
    }
    // Permission checks report back asynchronously. This waits for the first result to reach the
    // wizard, before any assertion on Continue or on the rows.
    bool permissionsLanded()
    {
        return TestWait::until([&] { return wizard->permissionState().has_value(); });
    }
    // Picks the interest answer on the interest screen.
    void choose(const QString& optionID)
    {
        for (InterestOptionCard* card : wizard->interestCards())
            if (card->optionID() == optionID)
                card->onSelect(card);
    }
    // Clicks every chip whose id matches. A chip clicked twice would toggle back, so each id is
    // given once per test.
    static void clickChip(const QList<ChipButton*>& chips, const QString& id)
    {
        for (ChipButton* chip : chips)
            if (chip->chipID() == id)
                chip->click();
    }
    // Passes the current demo: its answer is asked for and streamed.
    void finishDemo()
    {
        ASSERT_TRUE(wizard->demoView());
        players.last->positionSeconds = 12.2;
        clock.advance(0.1);
        wizard->demoView()->askButton()->click();
        clock.advance(0.35 + 130 * 0.03);
        ASSERT_TRUE(wizard->demoAnswerComplete());
    }

    // Lives for the whole test. Cases set its fields before opening, since the wizard reads
    // permissions when the permissions screen appears and on each poll.
    FakePermissions permissions;
    FakeDemoPlayers players;
    std::unique_ptr<OnboardingWindowController> wizard;
};

// Joins the text of every label under the current screen, hidden ones included. A contains check
// therefore passes on text that is present, even where it is not visible.
QString screenTexts(OnboardingWindowController& w)
{
    QStringList texts;
    for (QLabel* l : w.currentScreen()->findChildren<QLabel*>())
        texts << l->text();
    return texts.join('\n');
}

// How a label of the wizard reads where the window draws it (its card over the background), 1 to 21.
double shownContrast(QWidget* window, const QLabel* label)
{
    // The grab is in device pixels, so the label's logical rectangle is scaled by the ratio before
    // the measurement. At ratio 2, a label at (10, 20) of 100×16 is measured at (20, 40) over
    // 200×32.
    const QImage shot = window->grab().toImage();
    const qreal ratio = shot.devicePixelRatio();
    const QRect rect = ScreenCheck::rectInWindow(label);
    return ScreenCheck::textContrast(shot, QRect(QPoint(int(rect.left() * ratio), int(rect.top() * ratio)), rect.size() * ratio));
}

// Creates a file of exactly size bytes in dir, padded by resize with zero bytes. Only the name and
// length matter to the CV checks.
QString writeFile(const QTemporaryDir& dir, const QString& name, qint64 size)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.resize(size);
    return path;
}

} // namespace

TEST_F(OnboardingWizardTest, RoutesClickedThroughWithContinue)
{
    QTemporaryDir dir;
    const QString cv = writeFile(dir, QStringLiteral("cv.pdf"), 100);
    // dots is how many step dots show once the route is known. Pitch always shows 10, asserted
    // before the first Continue; the interview route keeps 10 and the general route shows 6.
    struct Case {
        QString option;
        std::vector<Step> steps; // after pitch, up to the last screen
        int dots;
    };
    const std::vector<Case> cases {
        { "interview",
            { Step::interest, Step::role, Step::skills, Step::cv, Step::preparing, Step::ready, Step::demo, Step::permissions,
                Step::hotkeys },
            10 },
        { "general", { Step::interest, Step::recordingModes, Step::permissions, Step::hotkeys }, 6 },
    };
    // Each route starts from a fresh wizard with the interest answer cleared, so both open on
    // pitch and must answer the interest screen.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option.toStdString());
        wizard.reset();
        Settings::shared().setOnboardingInterviewInterested(std::nullopt);
        bool completed = false;
        OnboardingWindowController& w = open(true, [&] { completed = true; });
        ASSERT_EQ(w.currentStep(), Step::pitch);
        // Filled and open circles together make up the step dots, one per step on the route.
        EXPECT_EQ(w.stepDots()->text().count(QStringLiteral("\u25CF")) + w.stepDots()->text().count(QStringLiteral("\u25CB")), 10);
        clickContinue();
        for (Step expected : c.steps) {
            ASSERT_EQ(w.currentStep(), expected);
            switch (expected) {
            case Step::interest:
                // Unanswered: Continue is off and does nothing.
                EXPECT_FALSE(w.continueButton()->isEnabled());
                w.handleContinue();
                settle();
                EXPECT_EQ(w.currentStep(), Step::interest);
                choose(c.option);
                break;
            // Any role will do to enable Continue, so the first in the catalogue is picked.
            case Step::role: clickChip(w.roleChips(), OnboardingCatalog::roles().front().id); break;
            // A 100-byte PDF passes every CV check, so Continue turns on.
            case Step::cv: w.setCVFile(QUrl::fromLocalFile(cv)); break;
            // Preparing hides Back and Continue and moves itself to Ready after five seconds. The
            // loop therefore skips the click at the end of this pass.
            case Step::preparing:
                EXPECT_TRUE(w.continueButton()->isHidden());
                EXPECT_TRUE(w.backButton()->isHidden());
                clock.advance(5.0);
                settle();
                continue;
            case Step::demo: finishDemo(); break;
            // Continue on permissions depends on the first check, which arrives asynchronously.
            case Step::permissions: ASSERT_TRUE(permissionsLanded()); break;
            default: break;
            }
            EXPECT_EQ(w.stepDots()->text().count(QStringLiteral("\u25CF")) + w.stepDots()->text().count(QStringLiteral("\u25CB")), c.dots);
            if (expected == Step::hotkeys)
                EXPECT_EQ(w.continueButton()->text(), QStringLiteral("Finish"));
            clickContinue();
        }
        // Finish on the shortcuts step ran the completion given to open.
        EXPECT_TRUE(completed);
    }
}

TEST_F(OnboardingWizardTest, OpensAtTheRememberedStepOnlyWhenItFits)
{
    // stored is the remembered step's raw value before opening, and storedAfter is what remains
    // after it. From these rows: 12 is kept for after a sign-in, 8 fits only the interview route,
    // 11 fits the general route, and 3 is never resumed.
    struct Case {
        bool signedIn;
        std::optional<int> stored;
        std::optional<bool> interest;
        Step expected;
        std::optional<int> storedAfter;
    };
    const std::vector<Case> cases {
        { true, std::nullopt, std::nullopt, Step::pitch, std::nullopt },
        { false, 12, std::nullopt, Step::signIn, 12 }, // kept for after the sign-in
        { true, 8, false, Step::pitch, std::nullopt }, // demo is not on the general route
        { true, 8, true, Step::demo, 8 },
        { true, 11, false, Step::permissions, 11 },
        { true, 3, true, Step::pitch, std::nullopt }, // role is not resumable
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.signedIn << " " << c.stored.value_or(-1));
        wizard.reset();
        Settings::shared().setOnboardingResumeStepRawValue(c.stored);
        Settings::shared().setOnboardingInterviewInterested(c.interest);
        OnboardingWindowController& w = open(c.signedIn);
        EXPECT_EQ(w.currentStep(), c.expected);
        EXPECT_EQ(Settings::shared().onboardingResumeStepRawValue(), c.storedAfter);
        // Back is shown exactly where the step allows it, so opening on a resumed step does not
        // show Back on screens that forbid it.
        EXPECT_EQ(w.backButton()->isVisible(), OnboardingSteps::allowsBack(c.expected));
    }

    // Back from pitch leads to sign-in, where Back is hidden and the signed-in state shows.
    wizard.reset();
    OnboardingWindowController& w = open(true);
    w.handleBack();
    settle();
    EXPECT_EQ(w.currentStep(), Step::signIn);
    EXPECT_FALSE(w.backButton()->isVisible());
    // Signed in, the sign-in screen shows only the signed-in mark, and its button is off so no
    // second sign-in can start.
    EXPECT_EQ(w.signInStatusLabel()->text(), QStringLiteral("\u2713 Signed in"));
    EXPECT_FALSE(w.signInButton()->isEnabled());

    // Closed and reopened on a step that is not resumable, the wizard is where it was, with the
    // answers typed.
    clickContinue();
    clickContinue();
    choose("interview");
    clickContinue();
    clickChip(w.roleChips(), "other");
    w.customRoleField()->setText("Paralegal");
    ASSERT_EQ(w.currentStep(), Step::role);
    // Closing and showing the same controller keeps its step and draft, even on role, which is not
    // resumable across launches. The custom role field stays visible because "other" is still
    // chosen.
    w.window()->close();
    w.show();
    EXPECT_EQ(w.currentStep(), Step::role);
    EXPECT_EQ(w.draft().targetRole(), QStringLiteral("Paralegal"));
    EXPECT_EQ(w.customRoleField()->text(), QStringLiteral("Paralegal"));
    EXPECT_TRUE(w.customRoleField()->isVisibleTo(w.window()));
    clickContinue();
    ASSERT_EQ(w.currentStep(), Step::skills);
    // Typed skills must also survive the close. They are only in the fields at this point, and are
    // read back from the fields after show.
    w.customHardField()->setText("Case law, Drafting");
    w.customSoftField()->setText("Calm");
    w.window()->close();
    w.show();
    EXPECT_EQ(w.currentStep(), Step::skills);
    EXPECT_EQ(w.customHardField()->text(), QStringLiteral("Case law, Drafting"));
    EXPECT_EQ(w.customSoftField()->text(), QStringLiteral("Calm"));
}

TEST_F(OnboardingWizardTest, SignInFollowsTheAccount)
{
    OnboardingWindowController& w = open(false);
    ASSERT_EQ(w.currentStep(), Step::signIn);
    // Signed out, Continue is off, and even a direct handleContinue leaves the wizard on sign-in.
    EXPECT_FALSE(w.continueButton()->isEnabled());
    w.handleContinue();
    settle();
    EXPECT_EQ(w.currentStep(), Step::signIn);

    // A refused start shows the account's message as plain text; the button stays usable.
    fake.enqueue("POST", "/api/device/start", FakeAnswer::error(500, "<b>down</b>"));
    w.signInButton()->click();
    ASSERT_TRUE(TestWait::until([] { return VeskelAccount::shared().state().kind == VeskelAccount::SignInState::Kind::failed; }));
    EXPECT_EQ(w.signInStatusLabel()->text(), VeskelAccount::shared().state().text);
    EXPECT_EQ(w.signInStatusLabel()->textFormat(), Qt::PlainText);
    EXPECT_TRUE(w.signInButton()->isEnabled());

    // Signing in elsewhere moves the wizard on without a click; later changes are ignored.
    signInAs("tok");
    // The change is announced by hand after signInAs. The second announcement must not move the
    // wizard on from pitch again.
    NotificationCenter::shared().post(QString::fromLatin1(NotificationName::veskelAccountDidChange));
    settle();
    EXPECT_EQ(w.currentStep(), Step::pitch);
    NotificationCenter::shared().post(QString::fromLatin1(NotificationName::veskelAccountDidChange));
    settle();
    EXPECT_EQ(w.currentStep(), Step::pitch);
}

TEST_F(OnboardingWizardTest, DoubleContinueDuringAFadeMovesOneStepAndFinishCompletesOnce)
{
    Settings::shared().setOnboardingInterviewInterested(false);
    int firstCalls = 0, secondCalls = 0;
    OnboardingWindowController& w = open(true, [&] { ++firstCalls; });
    ASSERT_EQ(w.currentStep(), Step::pitch);
    // The first click starts a fade, which is still running 0.05 s later. The second click and the
    // Back during that fade are ignored, so the wizard ends one step on, with full opacity.
    w.continueButton()->click();
    clock.advance(0.05);
    EXPECT_TRUE(w.isTransitioning());
    w.continueButton()->click();
    w.handleBack();
    settle();
    EXPECT_EQ(w.currentStep(), Step::interest);
    EXPECT_FALSE(w.isTransitioning());
    EXPECT_DOUBLE_EQ(w.contentOpacity(), 1.0);

    // A second show replaces the callback; the first is never called.
    w.show([&] { ++secondCalls; });
    EXPECT_EQ(w.currentStep(), Step::interest);
    // Clicks until each listed step is reached. Interest is already answered as general, so
    // Continue alone gets through, with permissions waiting for its first check.
    for (Step s : { Step::interest, Step::recordingModes, Step::permissions })
        while (w.currentStep() != s)
            clickContinue();
    ASSERT_TRUE(permissionsLanded());
    clickContinue();
    ASSERT_EQ(w.currentStep(), Step::hotkeys);
    // The shortcuts step is remembered as raw value 12 until Finish. Completing then clears it and
    // records the onboarding as completed.
    EXPECT_EQ(Settings::shared().onboardingResumeStepRawValue(), 12);
    clickContinue();
    EXPECT_EQ(Settings::shared().onboardingState(), Settings::OnboardingState::completed);
    EXPECT_EQ(Settings::shared().onboardingResumeStepRawValue(), std::nullopt);
    EXPECT_FALSE(w.window()->isVisible());
    EXPECT_EQ(firstCalls, 0);
    EXPECT_EQ(secondCalls, 1);
    // After finishing, no callback is kept and no timer runs, so a further completeOnboarding
    // cannot call the callback a second time.
    EXPECT_FALSE(w.hasCompletion());
    EXPECT_FALSE(w.hasActiveTimers());
    w.completeOnboarding();
    EXPECT_EQ(secondCalls, 1);
}

TEST_F(OnboardingWizardTest, UploadSendsTheMergedProfileWithTheCV)
{
    QTemporaryDir dir;
    const QString cv = dir.filePath("My CV.pdf");
    {
        QFile f(cv);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // A small body in a file whose name has a space, so the upload's filename and its base64
        // round trip can both be checked exactly.
        f.write("%PDF-1.4 cv");
    }
    Settings::shared().setOnboardingInterviewInterested(true);
    fake.setDefault("POST", "/api/device/profile", FakeAnswer::json(200, {}));
    OnboardingWindowController& w = open(true);
    // With interest remembered as true, the interest screen is already answered, so Continue alone
    // reaches the role step.
    while (w.currentStep() != Step::role)
        clickContinue();
    const auto role = OnboardingCatalog::roles().front();
    clickChip(w.roleChips(), role.id);
    clickContinue();
    ASSERT_EQ(w.currentStep(), Step::skills);
    const QString hard = OnboardingCatalog::hardSkillSuggestions(role.id).first();
    const QString soft = OnboardingCatalog::softSkills().first();
    clickChip(w.hardSkillChips(), hard);
    clickChip(w.softSkillChips(), soft);
    // The custom field repeats the chosen chip in lower case. The upload merges chips and custom
    // entries without that duplicate, which gives [hard, "Rust"] rather than three entries.
    w.customHardField()->setText(QStringLiteral("Rust, ") + hard.toLower());
    w.customSoftField()->setText(QStringLiteral("Patience"));
    clickContinue();
    ASSERT_EQ(w.currentStep(), Step::cv);
    EXPECT_FALSE(w.continueButton()->isEnabled());
    w.setCVFile(QUrl::fromLocalFile(cv));
    EXPECT_EQ(w.cvFileLabel()->text(), QStringLiteral("\u2713 My CV.pdf"));
    clickContinue();
    EXPECT_EQ(w.currentStep(), Step::preparing); // the upload is not awaited

    // The upload runs without blocking the wizard, so its request is awaited on the fake service.
    ASSERT_TRUE(fake.waitForRequests(1));
    ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/api/device/profile") == 1; }));
    const QJsonObject body = fake.requests("POST", "/api/device/profile").first().json();
    EXPECT_EQ(body.value("targetRole").toString(), role.title);
    EXPECT_EQ(body.value("hardSkills").toArray(), QJsonArray({ hard, "Rust" }));
    EXPECT_EQ(body.value("softSkills").toArray(), QJsonArray({ soft, "Patience" }));
    const QJsonObject file = body.value("cv").toObject();
    EXPECT_EQ(file.value("filename").toString(), QStringLiteral("My CV.pdf"));
    // The CV's bytes travel base64-encoded under dataBase64, and decoding them gives back the file
    // exactly.
    EXPECT_EQ(QByteArray::fromBase64(file.value("dataBase64").toString().toLatin1()), QByteArray("%PDF-1.4 cv"));
}

TEST_F(OnboardingWizardTest, NothingIsUploadedSignedOutOrOnTheGeneralRoute)
{
    fake.setDefault("POST", "/api/device/profile", FakeAnswer::json(200, {}));
    OnboardingWindowController& w = open(true);
    w.draft().roleID = OnboardingCatalog::roles().front().id;

    // The general route uploads nothing, and neither does a signed-out interview route. The 100 ms
    // spin gives any stray request time to reach the fake before the zero count is checked.
    w.draft().interviewInterested = false;
    w.uploadProfile();
    w.draft().interviewInterested = true;
    signInAs(QString());
    w.uploadProfile();
    TestWait::spin(100);
    EXPECT_EQ(fake.requestCount("POST", "/api/device/profile"), 0);

    // Unanswered counts as interested; a failed upload is only logged.
    signInAs("tok");
    fake.setDefault("POST", "/api/device/profile", FakeAnswer::error(500, "no"));
    w.draft().interviewInterested.reset();
    // An unanswered interest counts as interested, so this sends one request. Its 500 reply must
    // only be logged, leaving the wizard as it was.
    w.uploadProfile();
    EXPECT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/api/device/profile") == 1; }));
}

TEST_F(OnboardingWizardTest, CVFilesAreCheckedBeforeTheyReachTheDraft)
{
    // The limit is 8 × 1024 × 1024 bytes. Pinning it here keeps the at-limit and one-over cases
    // below meaningful.
    ASSERT_EQ(OnboardingAPI::maxCVBytes, 8'388'608);
    QTemporaryDir dir;
    const QString fifo = dir.filePath("pipe.pdf");
    // A FIFO with a .pdf name passes the extension check, but it is not a regular file, so it must
    // be reported as unreadable. The same goes for the folder named folder.pdf.
    ASSERT_EQ(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    QDir(dir.path()).mkdir("folder.pdf");
    // The tail of every unsupported-format message. The extension is shown in lower case and is
    // empty for a name without one: "photo.JPG" reads ".jpg", and "noextension" reads "." alone.
    const QString unsupported = QStringLiteral(" \u2014 use PDF, DOC, DOCX, TXT or RTF.");
    struct Case {
        QString path;
        bool accepted;
        QString message;
    };
    const std::vector<Case> cases {
        { writeFile(dir, "limit.pdf", OnboardingAPI::maxCVBytes), true, "\u2713 limit.pdf" },
        { writeFile(dir, "big.pdf", OnboardingAPI::maxCVBytes + 1), false, OnboardingWindowController::kTooLargeCV },
        { writeFile(dir, "CAPS.PDF", 10), true, "\u2713 CAPS.PDF" },
        { writeFile(dir, "notes.md", 10), true, "\u2713 notes.md" },
        { writeFile(dir, "noextension", 10), false, "Unsupported format ." + unsupported },
        { writeFile(dir, "photo.JPG", 10), false, "Unsupported format .jpg" + unsupported },
        { fifo, false, OnboardingWindowController::kUnreadableCV },
        { dir.filePath("folder.pdf"), false, OnboardingWindowController::kUnreadableCV },
        { dir.filePath("missing.pdf"), false, OnboardingWindowController::kUnreadableCV },
    };
    Settings::shared().setOnboardingInterviewInterested(true);
    OnboardingWindowController& w = open(true);
    w.draft().roleID = OnboardingCatalog::roles().front().id;
    w.transition(Step::cv);
    settle();
    ASSERT_EQ(w.currentStep(), Step::cv);
    EXPECT_EQ(w.cvFileLabel()->text(), QStringLiteral("No file selected yet"));
    // Each case starts from an earlier accepted file, so a rejected file is seen to leave the
    // draft's CV as it was, while an accepted one replaces it.
    const QUrl earlier = QUrl::fromLocalFile(writeFile(dir, "earlier.txt", 5));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        w.draft().cvURL = earlier;
        w.setCVFile(QUrl::fromLocalFile(c.path));
        EXPECT_EQ(w.cvFileLabel()->text(), c.message);
        EXPECT_EQ(w.draft().cvURL, c.accepted ? QUrl::fromLocalFile(c.path) : earlier);
    }
    // A remote address is not a file.
    w.setCVFile(QUrl("https://example.com/cv.pdf"));
    // A non-file URL gets the unreadable message as well.
    EXPECT_EQ(w.cvFileLabel()->text(), QString::fromUtf8(OnboardingWindowController::kUnreadableCV));

    // Skipping uploads without a CV and moves on.
    fake.setDefault("POST", "/api/device/profile", FakeAnswer::json(200, {}));
    // Skip uploads without a CV and moves straight to preparing. The request body has no cv key at
    // all.
    w.handleSkipCV();
    settle();
    EXPECT_EQ(w.currentStep(), Step::preparing);
    ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/api/device/profile") == 1; }));
    EXPECT_FALSE(fake.requests("POST", "/api/device/profile").first().json().contains("cv"));
}

// The file dialogs for a CV or a job posting open in the home folder, wherever the program was
// started from.
TEST_F(OnboardingWizardTest, TheCVLineKeepsItsMarkAndExtensionOnOneLineAndItsErrorsRead)
{
    QTemporaryDir dir;
    const QString name = QStringLiteral("Curriculum vitae of Maximiliane Oberhauser-Schwarzenberg, senior backend "
                                        "engineer, updated for the autumn applications.docx");
    // A name far longer than the CV line, so the line must shorten it.
    const QString cv = writeFile(dir, name, 10);
    Settings::shared().setOnboardingInterviewInterested(true);
    OnboardingWindowController& w = open(true);
    // A fixed window size gives the line a known width, one that the name overflows.
    w.window()->resize(760, 720);
    w.transition(Step::cv);
    settle();
    ASSERT_EQ(w.currentStep(), Step::cv);
    ASSERT_TRUE(ScreenCheck::exposed(w.window()));
    w.setCVFile(QUrl::fromLocalFile(cv));
    FileLineLabel* label = w.cvFileLabel();
    // shownText is what the label draws and text is the full line. The wait ends once layout has
    // given the label its width and the label has shortened the line.
    ASSERT_TRUE(TestWait::until([&] { return label->shownText() != label->text(); })) << "the long name never needed shortening";
    const QString shown = label->shownText();
    // The shortened line keeps the check mark and the start of the name, puts an ellipsis in the
    // middle, keeps the extension, and fits the label's contents width on one line. The full line
    // goes to the tool tip.
    EXPECT_TRUE(shown.startsWith(QStringLiteral("\u2713 Curriculum"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral("applications.docx"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QStringLiteral("\u2026"))) << shown.toStdString();
    EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width());
    EXPECT_FALSE(label->wordWrap()) << "the line may break in two";
    EXPECT_EQ(label->toolTip(), QStringLiteral("\u2713 ") + name);

    // An error reads on the page at 4.5:1 at least, wrapped whole.
    w.setCVFile(QUrl::fromLocalFile(dir.filePath(QStringLiteral("missing.pdf"))));
    ASSERT_EQ(label->text(), QString::fromUtf8(OnboardingWindowController::kUnreadableCV));
    TestWait::spin(50);
    const QImage shot = w.window()->grab().toImage();
    const qreal ratio = shot.devicePixelRatio();
    const QRect rect = ScreenCheck::rectInWindow(label);
    // The label rectangle is scaled to device pixels, because the grab is taken at the screen's
    // pixel ratio.
    const QRect pixels(QPoint(int(rect.left() * ratio), int(rect.top() * ratio)), rect.size() * ratio);
    EXPECT_GE(ScreenCheck::textContrast(shot, pixels), 4.5);
    EXPECT_TRUE(label->wordWrap());
}

TEST_F(OnboardingWizardTest, FileDialogsOpenInTheHomeFolder)
{
    QTemporaryDir elsewhere;
    // The working folder moves to a temporary one, so a dialog that followed it would open
    // somewhere other than the home folder. The old folder is restored at the end.
    const QString startedIn = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(elsewhere.path()));
    const auto folderOpened = [&](QWidget* window, const std::function<void()>& ask) {
        // A dialog given no folder opens in the last one visited: make that the working folder.
        QFileDialog(nullptr, QString(), elsewhere.path());
        ask();
        // Each ask returns with the dialog still open, so the dialog is found as a child of its
        // window, its folder is read, and it is deleted.
        QFileDialog* dialog = window->findChild<QFileDialog*>();
        if (!dialog)
            return QStringLiteral("no dialog");
        const QString folder = dialog->directory().absolutePath();
        delete dialog;
        return folder;
    };
    // Clicks each push button titled exactly title in the window, which is how the prompt window's
    // two file links are reached.
    const auto clickLink = [](QWidget* window, const QString& title) {
        return [window, title] {
            for (QPushButton* button : window->findChildren<QPushButton*>())
                if (button->text() == title)
                    button->click();
        };
    };
    Settings::shared().setOnboardingInterviewInterested(true);
    OnboardingWindowController& w = open(true);
    EXPECT_EQ(folderOpened(w.window(), [&] { w.handleBrowseCV(); }), QDir::homePath());
    InterviewPromptWindowController prompt(clock, [] {});
    prompt.show();
    EXPECT_EQ(folderOpened(prompt.window(), clickLink(prompt.window(), QStringLiteral("Browse files…"))), QDir::homePath());
    EXPECT_EQ(folderOpened(prompt.window(), clickLink(prompt.window(), QStringLiteral("Load from a file…"))), QDir::homePath());
    prompt.window()->close();
    QDir::setCurrent(startedIn);
}

TEST_F(OnboardingWizardTest, PermissionsHoldContinueForMicrophoneAndAccessibilityOnly)
{
    // Only microphone and accessibility gate Continue. A missing screen-recording grant still
    // leaves Continue on, as the third row shows.
    struct Case {
        bool microphone, screenRecording, accessibility;
        bool continueEnabled;
    };
    const std::vector<Case> cases {
        { true, true, true, true },
        { false, true, true, false },
        { true, false, true, true },
        { true, true, false, false },
    };
    Settings::shared().setOnboardingInterviewInterested(false);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.microphone << c.screenRecording << c.accessibility);
        // Every case reopens on permissions with the general route, on a fresh wizard that reads
        // the fake permissions set just before.
        Settings::shared().setOnboardingResumeStepRawValue(OnboardingSteps::rawValue(Step::permissions));
        permissions.microphone = c.microphone ? MicrophoneAuthorization::authorized : MicrophoneAuthorization::denied;
        permissions.screenRecording = c.screenRecording;
        permissions.accessibility = c.accessibility;
        wizard.reset();
        OnboardingWindowController& w = open(true);
        ASSERT_EQ(w.currentStep(), Step::permissions);
        ASSERT_TRUE(permissionsLanded());
        EXPECT_EQ(w.continueButton()->isEnabled(), c.continueEnabled);
        const bool granted[] = { c.microphone, c.screenRecording, c.accessibility };
        // Rows are in the same order as granted: microphone, screen recording, accessibility.
        for (int i = 0; i < 3; ++i) {
            const auto& row = w.permissionRows()[i];
            EXPECT_EQ(row.status->text(), granted[i] ? QStringLiteral("\u2713 Granted") : QStringLiteral("Required"));
            EXPECT_GE(shownContrast(w.window(), row.status), 4.5) << row.status->text().toStdString();
            // A granted row hides its button and shows its normal description. A missing one shows
            // its need text and a Required status that must still read at 4.5:1.
            EXPECT_EQ(row.button->isHidden(), granted[i]);
            EXPECT_EQ(row.description->text(), granted[i] ? row.normalDescription : row.need);
        }
        EXPECT_EQ(w.permissionRows()[1].normalDescription, QStringLiteral("Captures system audio \u2014 the other side of the call."));
        // A direct Continue moves on only where the button was on.
        w.handleContinue();
        settle();
        EXPECT_EQ(w.currentStep(), c.continueEnabled ? Step::hotkeys : Step::permissions);
    }
}

TEST_F(OnboardingWizardTest, PermissionsFollowTheSystemAndPauseWhileHidden)
{
    permissions.screenRecording = false;
    permissions.microphone = MicrophoneAuthorization::denied;
    Settings::shared().setOnboardingInterviewInterested(true);
    Settings::shared().setOnboardingResumeStepRawValue(OnboardingSteps::rawValue(Step::permissions));
    OnboardingWindowController& w = open(true);
    ASSERT_TRUE(permissionsLanded());
    EXPECT_FALSE(w.continueButton()->isEnabled());
    EXPECT_TRUE(w.restartHintLabel()->isHidden());

    // The poll picks up a change within a second.
    permissions.microphone = MicrophoneAuthorization::authorized;
    clock.advance(1.0);
    EXPECT_TRUE(TestWait::until([&] { return w.continueButton()->isEnabled(); }));

    // Grant on the screen-recording row asks the system and shows the relaunch hint; a bad tag does nothing.
    w.handleGrantPermission(7);
    w.handleGrantPermission(1);
    EXPECT_TRUE(TestWait::until([&] { return w.restartHintLabel()->isVisible() && w.restartButton()->isVisible(); }));
    EXPECT_EQ(permissions.screenRecordingRequests, 1);

    // A relaunch whose shell cannot start warns and keeps the program running.
    QStringList started;
    // Replaces the real starter. The arguments are captured and false is returned, as if the shell
    // could not be started.
    Relaunch::setStarter([&](const QString& program, const QStringList& args) {
        started = QStringList { program } + args;
        return false;
    });
    w.restartButton()->click();
    // Six arguments: the shell first, the pid at index 4 and the program path at index 5. The
    // script at index 2 does not contain the path, so the path reaches the script as an argument
    // and never as script text.
    ASSERT_EQ(started.size(), 6);
    EXPECT_EQ(started[0], QStringLiteral("/bin/sh"));
    EXPECT_EQ(started[4], QString::number(QCoreApplication::applicationPid()));
    EXPECT_EQ(started[5], QCoreApplication::applicationFilePath());
    EXPECT_FALSE(started[2].contains(QCoreApplication::applicationFilePath()));
    // The failed relaunch shows a message box titled for the reopen failure, and the wizard stays
    // where it was.
    QMessageBox* box = w.window()->findChild<QMessageBox*>();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->text().isEmpty(), false);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Could Not Reopen Brinvo"));
    box->close();
    EXPECT_EQ(w.currentStep(), Step::permissions);

    // Hidden, nothing polls; shown again, the poll resumes.
    EXPECT_TRUE(w.hasActiveTimers());
    w.window()->close();
    EXPECT_FALSE(w.hasActiveTimers());
    w.window()->show();
    EXPECT_TRUE(w.hasActiveTimers());
    w.transition(Step::hotkeys);
    settle();
    EXPECT_FALSE(w.hasActiveTimers());
}

TEST_F(OnboardingWizardTest, ShortcutsScreenShowsTheStoredShortcuts)
{
    Settings& s = Settings::shared();
    // Sets a paste shortcut of key code 2 with modifiers so that the third card's caps can be
    // compared with the same keycapParts call.
    s.setVoicePasteHotkeyKeyCode(2);
    s.setVoicePasteHotkeyModifiers(0x40000 | 0x20000); // Control and Shift
    s.setOnboardingInterviewInterested(false);
    s.setOnboardingResumeStepRawValue(OnboardingSteps::rawValue(Step::hotkeys));
    OnboardingWindowController& w = open(true);
    ASSERT_EQ(w.currentStep(), Step::hotkeys);
    auto capsOf = [](QWidget* card) {
        QStringList texts;
        for (QLabel* l : card->findChildren<QLabel*>(QStringLiteral("keycap")))
            texts << l->text();
        return texts;
    };
    const auto cards = w.currentScreen()->findChildren<GlassCardView*>();
    // Five cards. The first names where the panel opens, the next two are the voice and paste
    // shortcuts, and the last holds the general answer line.
    ASSERT_EQ(cards.size(), 5);
    // The first card's single cap names the tray when one shows, and the app menu otherwise.
    EXPECT_EQ(capsOf(cards[0]), QStringList { TrayPresence::shown() ? "tray" : "app menu" });
    EXPECT_EQ(capsOf(cards[1]), KeyRecorderView::keycapParts(s.voiceHotkeyKeyCode(), s.voiceHotkeyModifiers()));
    EXPECT_EQ(capsOf(cards[2]), KeyRecorderView::keycapParts(2, 0x40000 | 0x20000));
    const QString general = QStringLiteral("One click in the Brinvo panel drafts an answer from the live transcript.");
    bool found = false;
    for (QLabel* l : cards[4]->findChildren<QLabel*>())
        found |= l->text() == general;
    EXPECT_TRUE(found);
    EXPECT_FALSE(w.backButton()->isVisible());
}

TEST_F(OnboardingWizardTest, AShortcutWithoutItsGrabSaysWhyAndWhereToChangeIt)
{
    const struct {
        HotkeyFailure failure;
        const char* note;
    } cases[] = {
        { HotkeyFailure::heldElsewhere, "Alt+Space: In use by another program \u2014 not active. Change it in Preferences \u2192 Hotkey." },
        { HotkeyFailure::noDisplay, "Alt+Space: No X11 display \u2014 global shortcuts are not active. Change it in Preferences \u2192 Hotkey." },
        { HotkeyFailure::unknownKey, "Alt+Space: This key cannot be grabbed on this keyboard \u2014 not active. Change it in Preferences \u2192 Hotkey." },
    };
    Settings& s = Settings::shared();
    s.setVoiceHotkeyKeyCode(49); // Space
    s.setVoiceHotkeyModifiers(0x80000); // Alt
    s.setOnboardingInterviewInterested(false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.note);
        s.setOnboardingResumeStepRawValue(OnboardingSteps::rawValue(Step::hotkeys));
        // The wizard is built before open so that the failure query is set before the shortcuts
        // screen asks it. open then reuses this wizard.
        wizard = std::make_unique<OnboardingWindowController>(clock);
        wizard->setShortcutFailureQuery([&](KeyRecorderView::Binding b) {
            return b == KeyRecorderView::Binding::voice ? c.failure : HotkeyFailure::none;
        });
        OnboardingWindowController& w = open(true);
        ASSERT_EQ(w.currentStep(), Step::hotkeys);
        ASSERT_EQ(w.heldShortcutNotes().size(), 1); // only the voice shortcut
        // The note reads the shortcut's description, the failure's reason and where to change it.
        // Only the voice binding fails here, so there is one note.
        EXPECT_EQ(w.heldShortcutNotes().first()->text(), QString::fromUtf8(c.note));
        wizard.reset();
    }
}

TEST_F(OnboardingWizardTest, TheShortcutsScreenTakesAShortcutAnotherProgramLetGo)
{
    Settings& s = Settings::shared();
    s.setOnboardingInterviewInterested(false);
    FakeHotkeyRegistrar registrar;
    FakeNotifications notifications;
    // Marks a combination as taken. Registering then leaves the history shortcut inactive, as
    // asserted below.
    registrar.taken.insert({ 9, HotkeyModifiers { .command = true, .shift = true } });
    ShortcutRegistrations shortcuts(registrar);
    shortcuts.registerVoiceHotkey();
    shortcuts.registerHistoryHotkey();
    ASSERT_FALSE(shortcuts.isLive(KeyRecorderView::Binding::history));
    registrar.taken.clear(); // the other program quit
    s.setOnboardingResumeStepRawValue(OnboardingSteps::rawValue(Step::hotkeys));
    wizard = std::make_unique<OnboardingWindowController>(clock);
    wizard->setShortcutFailureQuery([&](KeyRecorderView::Binding b) { return shortcuts.failure(b); });
    // With the retry hook set, showing the shortcuts screen retries the inactive shortcut. The
    // combination is free now, so history becomes live and no held note remains.
    wizard->setShortcutRetry([&] { shortcuts.retryInactive(); });
    OnboardingWindowController& w = open(true);
    ASSERT_EQ(w.currentStep(), Step::hotkeys);
    EXPECT_TRUE(shortcuts.isLive(KeyRecorderView::Binding::history));
    EXPECT_TRUE(w.heldShortcutNotes().isEmpty());
    wizard.reset();
}

TEST_F(OnboardingWizardTest, RecordingModesNameOnlyLiveShortcuts)
{
    Settings& s = Settings::shared();
    s.setOnboardingInterviewInterested(false);
    const QString voice = KeyRecorderView::describe(s.voiceHotkeyKeyCode(), s.voiceHotkeyModifiers());
    const QString paste = KeyRecorderView::describe(s.voicePasteHotkeyKeyCode(), s.voicePasteHotkeyModifiers());
    const auto screenText = [this] {
        QString text;
        for (QLabel* l : wizard->currentScreen()->findChildren<QLabel*>())
            text += l->text() + QLatin1Char('\n');
        return text;
    };
    FakeHotkeyRegistrar registrar;
    ShortcutRegistrations shortcuts(registrar);
    // First with both shortcuts free, then with both taken. The fake registrar refuses any
    // combination listed in taken.
    for (const bool held : { false, true }) {
        SCOPED_TRACE(held ? "held by another program" : "live");
        if (held) {
            // The taken entries are built from the stored settings through the same modifier
            // conversion that registration uses, so they match exactly.
            registrar.taken.insert({ quint32(s.voiceHotkeyKeyCode()), HotkeyManager::modifiers(s.voiceHotkeyModifiers()) });
            registrar.taken.insert({ quint32(s.voicePasteHotkeyKeyCode()), HotkeyManager::modifiers(s.voicePasteHotkeyModifiers()) });
        }
        // As the program registers them: the voice pair, then the history shortcut.
        shortcuts.registerVoiceHotkey();
        shortcuts.registerHistoryHotkey();
        s.setOnboardingResumeStepRawValue(OnboardingSteps::rawValue(Step::recordingModes));
        wizard = std::make_unique<OnboardingWindowController>(clock);
        OnboardingWindowController& w = open(true);
        ASSERT_EQ(w.currentStep(), Step::recordingModes);
        const QString text = screenText();
        // Live, the modes screen names both shortcuts. Held, neither description appears anywhere
        // on it.
        EXPECT_EQ(text.contains(QStringLiteral("One hotkey (") + voice + ")"), !held) << text.toStdString();
        EXPECT_EQ(text.contains(QStringLiteral("press ") + paste + " to stop and paste"), !held) << text.toStdString();
        EXPECT_FALSE(held && (text.contains(voice) || text.contains(paste))) << text.toStdString();
        wizard.reset();
    }
    // The tray is named only where one shows the icon, on the modes and the shortcuts steps.
    for (const Step step : { Step::recordingModes, Step::hotkeys })
        for (const bool tray : { false, true }) {
            SCOPED_TRACE(testing::Message() << OnboardingSteps::rawValue(step) << (tray ? " with a tray" : " without a tray"));
            // The probe decides whether a tray is present. It is cleared after the loop because it
            // is process-wide.
            TrayPresence::setProbe([tray] { return tray; });
            s.setOnboardingResumeStepRawValue(OnboardingSteps::rawValue(step));
            wizard = std::make_unique<OnboardingWindowController>(clock);
            OnboardingWindowController& w = open(true);
            ASSERT_EQ(w.currentStep(), step);
            const QString text = screenText();
            EXPECT_EQ(text.contains(QStringLiteral("tray"), Qt::CaseInsensitive), tray) << text.toStdString();
            if (step == Step::recordingModes)
                EXPECT_TRUE(text.contains(QStringLiteral("the recording panel."))) << text.toStdString();
            else
                EXPECT_EQ(text.contains(QStringLiteral("Preferences opens")), !tray) << text.toStdString();
            wizard.reset();
        }
    TrayPresence::setProbe({});
}

TEST_F(OnboardingWizardTest, DemoStepShowsContinueOnlyAfterTheAnswer)
{
    Settings::shared().setOnboardingInterviewInterested(true);
    Settings::shared().setOnboardingResumeStepRawValue(OnboardingSteps::rawValue(Step::demo));
    OnboardingWindowController& w = open(true);
    ASSERT_EQ(w.currentStep(), Step::demo);
    // On the demo, Continue is hidden until the answer is complete, and a direct handleContinue
    // leaves the wizard on the demo.
    EXPECT_TRUE(w.continueButton()->isHidden());
    w.handleContinue();
    settle();
    EXPECT_EQ(w.currentStep(), Step::demo);
    finishDemo();
    EXPECT_TRUE(w.continueButton()->isVisible());

    // Going back and returning builds a new demo and hides Continue again.
    w.transition(Step::ready);
    settle();
    EXPECT_TRUE(players.stopped());
    clickContinue();
    ASSERT_EQ(w.currentStep(), Step::demo);
    EXPECT_FALSE(w.demoAnswerComplete());
    EXPECT_TRUE(w.continueButton()->isHidden());
    EXPECT_EQ(players.created, 2);
}

TEST_F(OnboardingWizardTest, PreparingShowsItsMessagesAndMovesOnAfterFiveSeconds)
{
    Settings::shared().setOnboardingInterviewInterested(true);
    OnboardingWindowController& w = open(true);
    w.draft().roleID = OnboardingCatalog::roles().front().id;
    w.transition(Step::preparing);
    settle();
    ASSERT_EQ(w.currentStep(), Step::preparing);
    // One message per second of clock. Because settle already ran 0.5 s, the checks fall mid-tick:
    // 0.5 s shows message 0, and 1.5, 2.5, 3.5 and 4.5 s show messages 1 to 4. At 5.5 s plus
    // settle's 0.5 s, the wizard is on Ready.
    const QStringList& messages = OnboardingWindowController::preparingMessages();
    EXPECT_EQ(w.preparingStatusLabel()->text(), messages[0]);
    // settle() already ran half a second of the first tick.
    for (int i = 1; i < 5; ++i) {
        clock.advance(1.0);
        EXPECT_EQ(w.preparingStatusLabel()->text(), messages[i]);
    }
    clock.advance(1.0);
    settle();
    EXPECT_EQ(w.currentStep(), Step::ready);
    // Ready's Continue leads to the demo and is labelled for it.
    EXPECT_EQ(w.continueButton()->text(), QStringLiteral("See it in action"));
}

namespace {

// Shared settings whose keyring has not given the stored sign-in yet, as at a login start.
struct LateKeyring {
    explicit LateKeyring(const QUrl& service)
    {
        // The scripted store holds a token, and the settings remember the permissions step on the
        // interview route. The wizard can resume there only once the token has been read.
        secrets->put(QString::fromLatin1(Settings::deviceTokenKey), QStringLiteral("tok"));
        settings.setVeskelServerURLString(service.toString());
        settings.setOnboardingState(Settings::OnboardingState::pending);
        settings.setOnboardingInterviewInterested(true);
        settings.setOnboardingResumeStepRawValue(OnboardingSteps::rawValue(OnboardingStep::permissions));
    }

    // Last to go: the account follows the settings that came back.
    struct AccountFollows {
        // Declared first, so it is destroyed last, after scoped has put the earlier shared
        // settings back. The account then takes up the sign-in those settings hold.
        ~AccountFollows() { VeskelAccount::shared().storedTokenDidLoad(); }
    } accountFollows;
    // Member order matters: secrets must exist before scoped is built from it, and settings refers
    // into scoped.
    std::shared_ptr<ScriptedSecretStore> secrets = std::make_shared<ScriptedSecretStore>();
    ScopedSettings scoped { secrets };
    Settings& settings = scoped.settings;
};

} // namespace

TEST_F(OnboardingWizardTest, AKeyringThatAnswersLateKeepsTheRememberedStep)
{
    struct Case {
        bool noAnswer; // past the read's time-out, else answered within it
        SecretStore::Wait wait;
        const char* shown;
    };
    // A slow keyring is not called locked, an approval not called an unlock.
    const Case cases[] = {
        { false, SecretStore::Wait::answer, OnboardingWindowController::kReadingKeyring },
        { true, SecretStore::Wait::unlock, OnboardingWindowController::kWaitingForKeyring },
        { true, SecretStore::Wait::approval, OnboardingWindowController::kWaitingForApproval },
        { true, SecretStore::Wait::answer, OnboardingWindowController::kWaitingForAnswer },
    };
    for (const Case& c : cases) {
        const bool noAnswer = c.noAnswer;
        SCOPED_TRACE(c.shown);
        wizard.reset();
        VeskelAccount::shared().signOut(); // no failure left from an earlier sign-in
        LateKeyring late(fake.rootURL());
        late.secrets->waitFor = c.wait;
        // Without an answer, the store stops answering and the read passes its time-out. Otherwise
        // reads are only held, so the answer comes late but within the time-out.
        noAnswer ? late.secrets->stopAnswering() : late.secrets->holdReads();
        // Start-up reads the token in the background; the account follows it once it is known.
        late.settings.loadVeskelDeviceToken([] { VeskelAccount::shared().storedTokenDidLoad(); });
        wizard = std::make_unique<OnboardingWindowController>(clock);
        OnboardingWindowController& w = *wizard;
        w.show();
        EXPECT_EQ(w.currentStep(), Step::signIn);
        EXPECT_FALSE(w.continueButton()->isEnabled());
        // While the keyring is pending, the wizard stays on sign-in with Continue off, the status
        // names the kind of wait, and the remembered step is left untouched.
        EXPECT_TRUE(TestWait::until([&] { return w.signInStatusLabel()->text() == QString::fromUtf8(c.shown); }))
            << w.signInStatusLabel()->text().toStdString();
        settle();
        EXPECT_EQ(late.settings.onboardingResumeStepRawValue(), OnboardingSteps::rawValue(Step::permissions));

        // Once the token arrives, the account signs in and the wizard goes on to the remembered
        // permissions step, which is still remembered.
        noAnswer ? late.secrets->answerAgain() : late.secrets->releaseReads();
        EXPECT_TRUE(TestWait::until([&] {
            settle();
            return w.currentStep() == Step::permissions && !w.isTransitioning();
        }));
        EXPECT_TRUE(VeskelAccount::shared().isSignedIn());
        EXPECT_EQ(late.settings.onboardingResumeStepRawValue(), OnboardingSteps::rawValue(Step::permissions));
        wizard.reset();
    }
}

// The unlock prompt was cancelled at launch: the remembered step stays, the screen says the keyring
// was not unlocked, and Sign In reads the keyring again (not the browser sign-in).
TEST_F(OnboardingWizardTest, AKeyringLeftLockedKeepsTheRememberedStepAndSignInReadsItAgain)
{
    wizard.reset();
    VeskelAccount::shared().signOut();
    LateKeyring late(fake.rootURL());
    // The read finds the keyring locked, as if the unlock prompt had been cancelled.
    late.secrets->stayLocked(true);
    late.settings.loadVeskelDeviceToken([] { VeskelAccount::shared().storedTokenDidLoad(); });
    wizard = std::make_unique<OnboardingWindowController>(clock);
    OnboardingWindowController& w = *wizard;
    w.show();
    EXPECT_EQ(w.currentStep(), Step::signIn);
    EXPECT_TRUE(TestWait::until([&] {
        return w.signInStatusLabel()->text() == QString::fromUtf8(OnboardingWindowController::kKeyringNotUnlocked);
    })) << w.signInStatusLabel()->text().toStdString();
    settle();
    EXPECT_EQ(w.currentStep(), Step::signIn);
    EXPECT_EQ(late.settings.onboardingResumeStepRawValue(), OnboardingSteps::rawValue(Step::permissions));
    EXPECT_FALSE(w.continueButton()->isEnabled());
    ASSERT_TRUE(w.signInButton()->isEnabled());

    // Unlocked this time, Sign In reads the keyring again and resumes on permissions. No browser
    // sign-in request is sent.
    late.secrets->stayLocked(false); // unlocked this time
    w.signInButton()->click();
    EXPECT_TRUE(TestWait::until([&] {
        settle();
        return w.currentStep() == Step::permissions && !w.isTransitioning();
    }));
    EXPECT_TRUE(VeskelAccount::shared().isSignedIn());
    EXPECT_EQ(fake.requestCount("POST", "/api/device/start"), 0);
    EXPECT_EQ(late.settings.onboardingResumeStepRawValue(), OnboardingSteps::rawValue(Step::permissions));
    wizard.reset();
}

// Signed out after the wizard had come some way (a relaunch that lost the sign-in for want of a
// keyring, a sign-in the service refused on a later step): sign-in comes first, says why, and
// signing in goes on from the step the user was on, with the answers given; after a relaunch, only
// from a step kept across launches, and otherwise it says the setup starts again.
TEST_F(OnboardingWizardTest, SigningInAgainGoesOnFromWhereTheUserLeftOff)
{
    struct Case {
        const char* name;
        Step step; // where the user was
        bool relaunchWithoutKeyring; // else refused by the service on that step
    };
    const Case cases[] = {
        { "a relaunch lost the sign-in on permissions", Step::permissions, true },
        { "a relaunch lost the sign-in on the role step", Step::role, true },
        { "refused on permissions", Step::permissions, false },
        { "refused on the role step", Step::role, false },
    };
    QStringList told;
    // Records the title of each notice the account gives. The test expects exactly one per case.
    VeskelAccount::shared().setNotifier([&](const QString& title, const QString&) { told << title; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wizard.reset();
        told.clear();
        Settings::shared().setOnboardingInterviewInterested(true);
        // The relaunch case records the step only where it is resumable, and marks the last
        // sign-in as held for the session only. It then starts signed out, so loading the stored
        // sign-in reports it as forgotten.
        if (c.relaunchWithoutKeyring) {
            // The last run held its sign-in in memory only; this launch finds none, and the step
            // only where it is one kept across launches.
            Settings::shared().setOnboardingResumeStepRawValue(
                OnboardingSteps::isResumable(c.step) ? std::optional<int>(OnboardingSteps::rawValue(c.step)) : std::nullopt);
            Settings::shared().setSignInHeldForSessionOnly(true);
            signInAs(QString());
            VeskelAccount::shared().loadStoredSignIn();
            ASSERT_TRUE(TestWait::until([] { return VeskelAccount::shared().wasSignInForgotten(); }));
            open(false);
        } else {
            // The refusal case reaches the step signed in, with a custom role on the role step.
            // The service then rejects the credential, which signs out and sends the wizard to
            // sign-in.
            open(true);
            wizard->transition(c.step);
            settle();
            if (c.step == Step::role) {
                clickChip(wizard->roleChips(), "other");
                wizard->customRoleField()->setText("Paralegal");
            }
            VeskelAccount::shared().storedTokenDidLoad();
            VeskelAccount::shared().credentialRejected();
            settle();
        }
        OnboardingWindowController& w = *wizard;
        ASSERT_EQ(w.currentStep(), Step::signIn);
        // What the relaunch kept: the late steps only.
        const Step goesOnTo = !c.relaunchWithoutKeyring || OnboardingSteps::isResumable(c.step) ? c.step : Step::pitch;
        // The status depends on the case: a refusal asks to sign in to go on. A relaunch on a
        // resumable step says the sign-in was forgotten, and one on role says the setup starts
        // again.
        EXPECT_EQ(w.signInStatusLabel()->text(),
            QString::fromUtf8(!c.relaunchWithoutKeyring ? OnboardingWindowController::kSignInToGoOn
                    : goesOnTo == c.step              ? OnboardingWindowController::kSignInForgotten
                                                      : OnboardingWindowController::kSignInForgottenSetupAgain));
        // Told once why.
        EXPECT_EQ(told, QStringList { c.relaunchWithoutKeyring ? VeskelAccount::forgottenTitle : VeskelAccount::rejectedTitle });
        // Only a resumable step, such as permissions, stays remembered. For role, nothing is
        // remembered.
        EXPECT_EQ(Settings::shared().onboardingResumeStepRawValue(),
            OnboardingSteps::isResumable(c.step) ? std::optional<int>(OnboardingSteps::rawValue(c.step)) : std::nullopt);

        // Signing in again resumes at goesOnTo. After a refusal on role, the typed custom role is
        // still there. The forgotten and session-only flags are cleared.
        signInAs(QStringLiteral("tok-again"));
        VeskelAccount::shared().storedTokenDidLoad();
        settle();
        EXPECT_EQ(w.currentStep(), goesOnTo);
        if (c.step == Step::role && goesOnTo == c.step)
            EXPECT_EQ(w.customRoleField()->text(), QStringLiteral("Paralegal"));
        EXPECT_FALSE(VeskelAccount::shared().wasSignInForgotten());
        EXPECT_FALSE(Settings::shared().signInHeldForSessionOnly());
        if (c.step == Step::permissions)
            ASSERT_TRUE(permissionsLanded());
    }
    VeskelAccount::shared().setNotifier({});
}

// Ready tells what became of the profile: still saving while the upload is in flight, then saved,
// or not saved with the reason, without a click.
TEST_F(OnboardingWizardTest, ReadySaysTheProfileIsStillSavingThenSavedOrNot)
{
    for (const bool saved : { true, false }) {
        SCOPED_TRACE(saved ? "saved" : "refused");
        wizard.reset();
        // Clears any answers kept from an earlier round or case, so this round's Ready state comes
        // only from its own upload.
        InterviewPromptWindowController::forgetUnsentProfile();
        Settings::shared().setOnboardingInterviewInterested(true);
        QSemaphore answer;
        // The handler holds the reply until answer is released, keeping the upload in flight while
        // Ready is checked. The scope guard releases it even when an assertion ends the round
        // early.
        fake.setHandler("POST", "/api/device/profile", [&answer, saved](const FakeRequest&) {
            answer.acquire();
            return saved ? FakeAnswer::json(200, {}) : FakeAnswer::error(500, "no");
        });
        const auto release = qScopeGuard([&answer] { answer.release(); });
        OnboardingWindowController& w = open(true);
        w.draft().roleID = QStringLiteral("other");
        w.draft().customRole = QStringLiteral("Paralegal");
        w.transition(Step::cv);
        settle();
        // The fake counts the uploads of every round.
        const int uploads = fake.requestCount("POST", "/api/device/profile");
        w.handleSkipCV();
        ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/api/device/profile") == uploads + 1; }));
        // Six seconds of clock and a settle carry the wizard through preparing to Ready.
        for (int i = 0; i < 6; ++i)
            clock.advance(1.0);
        settle();
        ASSERT_EQ(w.currentStep(), Step::ready);
        // While the upload is pending, Ready shows the saving accent and a running spinner, and
        // not yet the prepared-prompt line.
        EXPECT_TRUE(screenTexts(w).contains(OnboardingReadyScreen::titleAccent(OnboardingReadyScreen::Profile::saving)))
            << screenTexts(w).toStdString();
        EXPECT_TRUE(screenTexts(w).contains(QStringLiteral("Saving your profile")));
        EXPECT_FALSE(screenTexts(w).contains(QStringLiteral("We prepared"))) << "ready before it is saved";
        ASSERT_TRUE(w.currentScreen()->findChild<BusySpinner*>());
        EXPECT_TRUE(w.currentScreen()->findChild<BusySpinner*>()->isAnimating());

        // Releasing the reply is enough. Ready changes to saved or not saved with no click, and
        // its spinner goes away.
        answer.release();
        const QString expected = saved ? QStringLiteral("We prepared a personal prompt") : QStringLiteral("could not be saved");
        EXPECT_TRUE(TestWait::until([&] { return screenTexts(w).contains(expected); })) << screenTexts(w).toStdString();
        EXPECT_FALSE(screenTexts(w).contains(QStringLiteral("Saving your profile")));
        EXPECT_FALSE(w.currentScreen()->findChild<BusySpinner*>());
        EXPECT_EQ(w.currentStep(), Step::ready);
        // Restores a prompt answer for the next round. The blocking handler stays set for the same
        // route and is replaced at the start of that round.
        fake.setDefault("POST", "/api/device/profile", FakeAnswer::json(200, {}));
    }
    InterviewPromptWindowController::forgetUnsentProfile();
}

TEST_F(OnboardingWizardTest, AFailedUploadIsToldOnReadyAndItsAnswersWaitInTheInterviewPromptWindow)
{
    QTemporaryDir dir;
    const QString cv = writeFile(dir, QStringLiteral("cv.pdf"), 100);
    Settings::shared().setOnboardingInterviewInterested(true);
    fake.setDefault("POST", "/api/device/profile", FakeAnswer::error(500, "no"));
    InterviewPromptWindowController::forgetUnsentProfile();
    OnboardingWindowController& w = open(true);
    w.draft().roleID = QStringLiteral("other");
    w.draft().customRole = QStringLiteral("Paralegal");
    w.draft().hardSkills = QStringList { QStringLiteral("Research") };
    w.transition(Step::cv);
    settle();
    w.setCVFile(QUrl::fromLocalFile(cv));
    clickContinue();
    ASSERT_EQ(w.currentStep(), Step::preparing);
    // The failure is known while preparing is still on screen. Ready then opens already showing
    // it.
    ASSERT_TRUE(TestWait::until([&] { return w.profileUploadFailure().has_value(); }));
    for (int i = 0; i < 6; ++i)
        clock.advance(1.0);
    settle();
    ASSERT_EQ(w.currentStep(), Step::ready);
    const auto shownTexts = [&] {
        QStringList texts;
        for (QLabel* l : w.currentScreen()->findChildren<QLabel*>())
            texts << l->text();
        return texts.join('\n');
    };
    EXPECT_TRUE(shownTexts().contains(QStringLiteral("could not be saved"))) << shownTexts().toStdString();
    EXPECT_TRUE(shownTexts().contains(QStringLiteral("Interview Prompt")));
    EXPECT_FALSE(shownTexts().contains(QStringLiteral("We prepared a personal prompt")));
    const QList<QLabel*> labels = w.currentScreen()->findChildren<QLabel*>();
    // The not-saved badge is found by its exact text and must read at 4.5:1 against where it is
    // drawn.
    const auto badge = std::find_if(labels.begin(), labels.end(), [](QLabel* l) { return l->text() == QStringLiteral("\u2717 Profile not saved"); });
    ASSERT_NE(badge, labels.end());
    EXPECT_GE(shownContrast(w.window(), *badge), 4.5);
    // The way to the window is the one there is: the tray's menu, else Preferences.
    for (const bool tray : { false, true }) {
        TrayPresence::setProbe([tray] { return tray; });
        // Entering Ready again rebuilds its text with the tray probe just set, so the directions
        // to the prompt window follow it.
        w.transition(Step::ready);
        settle();
        const QString texts = shownTexts();
        EXPECT_EQ(texts.contains(QStringLiteral("Interview Prompt\u2026 from the tray")), tray) << texts.toStdString();
        EXPECT_EQ(texts.contains(QStringLiteral("Interview Prompt from Preferences \u2192 Interview")), !tray)
            << texts.toStdString();
        EXPECT_EQ(OnboardingProfileUpload::missingText().contains(QStringLiteral("tray")), tray);
    }
    TrayPresence::setProbe({});

    // The Interview Prompt window offers the answers, and Generate sends them with the CV.
    fake.setDefault("POST", "/api/device/profile", FakeAnswer::json(200, {}));
    fake.setDefault("POST", "/api/device/profile/regenerate", FakeAnswer::json(200, {}));
    InterviewPromptWindowController prompt(clock, [] {});
    prompt.show();
    ASSERT_TRUE(TestWait::until([&] { return prompt.roleField()->text() == QStringLiteral("Paralegal"); }));
    EXPECT_EQ(prompt.chosenCVURL(), QUrl::fromLocalFile(cv));
    // The prompt window notes that it holds answers that were not sent, and it preselects the CV
    // file from the failed upload.
    EXPECT_EQ(prompt.statusLine().label->text(), QString::fromUtf8(InterviewPromptWindowController::kUnsentProfileNote));
    prompt.handleGenerate();
    ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/api/device/profile") == 2; }));
    const QJsonObject body = fake.requests("POST", "/api/device/profile").last().json();
    EXPECT_EQ(body.value("targetRole").toString(), QStringLiteral("Paralegal"));
    EXPECT_EQ(body.value("hardSkills").toArray(), QJsonArray({ "Research" }));
    EXPECT_EQ(body.value("cv").toObject().value("filename").toString(), QStringLiteral("cv.pdf"));
    // After a successful send, the kept answers are cleared, and Ready, still open, changes to the
    // saved accent.
    EXPECT_TRUE(TestWait::until([&] { return !InterviewPromptWindowController::unsentProfile(); }));
    // Ready, still on screen, tells they are saved now.
    settle();
    EXPECT_TRUE(TestWait::until([&] { return !shownTexts().contains(QStringLiteral("not saved yet")); })) << shownTexts().toStdString();
    EXPECT_TRUE(shownTexts().contains(OnboardingReadyScreen::titleAccent(OnboardingReadyScreen::Profile::saved))) << shownTexts().toStdString();
    EXPECT_EQ(w.currentStep(), Step::ready);
    prompt.window()->close();
}

namespace {

// Passes the settings file to the child run of this binary, which reads it as its own launch.
constexpr const char* kRelaunchSettings = "BRINVO_RELAUNCH_SETTINGS";

// The process's shared settings on a settings file, as a launch of the program has them, until
// this ends.
struct SettingsOnFile {
    // Makes a file-backed Settings the process-wide shared one until destruction, then puts the
    // earlier one back. Secrets stay in memory, so each launch sets its token itself.
    explicit SettingsOnFile(const QString& path)
        : settings(KeyValueStore::openFile(path), std::make_shared<MemorySecretStore>())
        , previous(&Settings::shared())
    {
        Settings::setShared(&settings);
    }
    ~SettingsOnFile() { Settings::setShared(previous); }
    Settings settings;
    Settings* previous;
};

} // namespace

TEST_F(OnboardingWizardTest, AFailedUploadAndItsAnswersOutliveARelaunch)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("defaults.json"));
    {
        // The same swap by hand, because the settings must be flushed before the next process
        // reads the file.
        Settings onFile(KeyValueStore::openFile(path), std::make_shared<MemorySecretStore>());
        Settings* previous = &Settings::shared();
        Settings::setShared(&onFile);
        onFile.setVeskelServerURLString(fake.rootURL().toString());
        signInAs(QStringLiteral("tok"));
        onFile.setOnboardingInterviewInterested(true);
        fake.setDefault("POST", "/api/device/profile", FakeAnswer::error(500, "no"));
        {
            OnboardingWindowController w(clock);
            w.show();
            w.draft().roleID = QStringLiteral("other");
            w.draft().customRole = QStringLiteral("Paralegal");
            w.draft().softSkills = QStringList { QStringLiteral("Empathy") };
            w.transition(Step::cv);
            settle();
            w.handleSkipCV();
            ASSERT_TRUE(TestWait::until([&] { return w.profileUploadFailure().has_value(); }));
            for (int i = 0; i < 6; ++i)
                clock.advance(1.0);
            settle();
            ASSERT_EQ(w.currentStep(), Step::ready);
            // The reason is a sentence of its own, not one inside another's parentheses.
            const QString shown = screenTexts(w);
            EXPECT_TRUE(shown.contains(QStringLiteral("could not be saved, so no personal prompt was prepared yet. ")))
                << shown.toStdString();
            EXPECT_FALSE(shown.contains(QStringLiteral("saved (")));
            w.window()->close();
        }
        // Writes the settings to disk so the child sees the kept failure and answers.
        onFile.defaults().flush();
        Settings::setShared(previous);
    }

    // The next launch of the program is another process over the same settings.
    QProcess next;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QString::fromLatin1(kRelaunchSettings), path);
    next.setProcessEnvironment(env);
    next.setProcessChannelMode(QProcess::MergedChannels);
    // Runs this same binary filtered to the relaunch test, with up to two minutes to finish.
    next.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--gtest_filter=OnboardingRelaunch.*") });
    ASSERT_TRUE(next.waitForFinished(120000));
    const QString output = QString::fromUtf8(next.readAll());
    EXPECT_EQ(next.exitCode(), 0) << output.toStdString();
    // A skipped run would exit 0 without one passed test, so the passed line is checked as well.
    EXPECT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();
}

// The second launch of the test above; skipped when run on its own.
TEST(OnboardingRelaunch, TheNextLaunchStillTellsTheFailureAndOffersTheAnswers)
{
    const QString path = qEnvironmentVariable(kRelaunchSettings);
    if (path.isEmpty())
        GTEST_SKIP() << "started by AFailedUploadAndItsAnswersOutliveARelaunch";
    SettingsOnFile launch(path);
    Settings& settings = launch.settings;
    {
        // The child has its own fake service. It also sets the token itself, since the secret
        // store held nothing across processes.
        FakeBrinvoService fake;
        settings.setVeskelServerURLString(fake.rootURL().toString());
        settings.setVeskelDeviceToken(QStringLiteral("tok"));
        fake.setDefault("GET", "/api/device/profile", FakeAnswer::json(200, {}));
        FakePermissions permissions;
        FakeDemoPlayers players;
        players.install();
        ManualClock clock;
        OnboardingWindowController wizard(clock);
        wizard.show();
        // With the failure read from the file, the wizard opens directly on Ready and shows it.
        ASSERT_EQ(wizard.currentStep(), Step::ready);
        EXPECT_TRUE(wizard.profileUploadFailure().has_value());
        const QString shown = screenTexts(wizard);
        EXPECT_TRUE(shown.contains(QStringLiteral("could not be saved"))) << shown.toStdString();
        EXPECT_FALSE(shown.contains(QStringLiteral("We prepared a personal prompt")));
        ScreenCheck::save(wizard.window()->grab().toImage(), QStringLiteral("wizard-07-ready-not-saved"));
        wizard.window()->close();

        InterviewPromptWindowController prompt(clock, [] {});
        prompt.show();
        EXPECT_TRUE(TestWait::until([&] { return prompt.roleField()->text() == QStringLiteral("Paralegal"); }));
        EXPECT_EQ(prompt.statusLine().label->text(), QString::fromUtf8(InterviewPromptWindowController::kUnsentProfileNote));
        prompt.window()->close();
        OnboardingDemoView::setPlayerFactory({});
    }
}

namespace {

// Environment names for the child run: its settings file, the service address, the CV path, and
// the mark whose creation tells it to quit.
constexpr const char* kCutSettings = "BRINVO_CUT_UPLOAD_SETTINGS";
constexpr const char* kCutService = "BRINVO_CUT_UPLOAD_SERVICE";
constexpr const char* kCutCV = "BRINVO_CUT_UPLOAD_CV";
constexpr const char* kCutQuitMark = "BRINVO_CUT_UPLOAD_QUIT_MARK";

} // namespace

// The program ends while the service holds the setup's upload, by a quit or a kill: the next launch
// still has the answers for the Interview Prompt window, and Ready tells they were not saved.
TEST_F(OnboardingWizardTest, AnUploadCutShortByAQuitOrAKillLeavesItsAnswersForTheNextLaunch)
{
    // The fake never answers the profile POST, so the child's upload is still in flight when it
    // ends.
    fake.setDefault("POST", "/api/device/profile", FakeAnswer::hang());
    for (const bool kill : { false, true }) {
        SCOPED_TRACE(kill ? "killed" : "quit");
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("defaults.json"));
        const QString cv = writeFile(dir, QStringLiteral("cv.pdf"), 100);
        const QString quitMark = dir.filePath(QStringLiteral("quit"));
        const int uploads = fake.requestCount("POST", "/api/device/profile");

        // The program that gives the answers is another process, on its own settings file.
        QProcess first;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kCutSettings), path);
        env.insert(QString::fromLatin1(kCutService), fake.rootURL().toString());
        env.insert(QString::fromLatin1(kCutCV), cv);
        if (!kill)
            env.insert(QString::fromLatin1(kCutQuitMark), quitMark);
        first.setProcessEnvironment(env);
        first.setProcessChannelMode(QProcess::MergedChannels);
        first.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--gtest_filter=OnboardingCutUpload.*") });
        // Waits for the child's upload to reach the fake, or for the child to end first. The
        // assertion prints the child's output when no request came.
        ASSERT_TRUE(TestWait::until([&] {
            return fake.requestCount("POST", "/api/device/profile") == uploads + 1 || first.state() == QProcess::NotRunning;
        }, 120000));
        ASSERT_EQ(fake.requestCount("POST", "/api/device/profile"), uploads + 1) << first.readAll().constData();
        if (kill) {
            // SIGKILL ends the child at once. For the quit case, creating the mark lets the
            // child's wait end and the child finish normally.
            ProcessSignal::send(first.processId(), SIGKILL);
        } else {
            QFile mark(quitMark);
            ASSERT_TRUE(mark.open(QIODevice::WriteOnly));
        }
        ASSERT_TRUE(first.waitForFinished(120000));
        const QString output = QString::fromUtf8(first.readAll());
        if (!kill)
            ASSERT_TRUE(output.contains(QStringLiteral("[  PASSED  ] 1 test"))) << output.toStdString();

        // The next launch over the same settings.
        SettingsOnFile launch(path);
        Settings& next = launch.settings;
        next.setVeskelServerURLString(fake.rootURL().toString());
        next.setVeskelDeviceToken(QStringLiteral("tok"));
        // The next launch, over the same file, still has the answers, including the CV path.
        const std::optional<InterviewPromptWindowController::UnsentProfile> kept
            = InterviewPromptWindowController::unsentProfile();
        ASSERT_TRUE(kept) << "the answers are gone\n" << output.toStdString();
        EXPECT_EQ(kept->targetRole, QStringLiteral("Paralegal"));
        EXPECT_EQ(kept->hardSkills, QStringList { QStringLiteral("Research") });
        EXPECT_EQ(kept->cvPath, cv);
        // A fresh upload object with no parent already reports the kept failure. profileState
        // turns that into notSaved without any saving or saved flag.
        EXPECT_EQ(OnboardingReadyScreen::profileState(false, false, OnboardingProfileUpload(nullptr).failure()),
            OnboardingReadyScreen::Profile::notSaved);
        // The wizard opens again on Ready, which tells the answers are kept.
        {
            // The account takes up the token set on the next launch's settings. Half a second of
            // clock lets the opening fade end before the step is read.
            VeskelAccount::shared().storedTokenDidLoad();
            OnboardingWindowController wizard(clock);
            wizard.show();
            clock.advance(0.5);
            EXPECT_EQ(wizard.currentStep(), Step::ready) << OnboardingSteps::rawValue(wizard.currentStep());
            const QString shown = screenTexts(wizard);
            EXPECT_TRUE(shown.contains(QStringLiteral("Your answers are kept"))) << shown.toStdString();
            wizard.window()->close();
        }
        InterviewPromptWindowController prompt(clock, [] {});
        prompt.show();
        EXPECT_TRUE(TestWait::until([&] { return prompt.roleField()->text() == QStringLiteral("Paralegal"); }));
        EXPECT_EQ(prompt.chosenCVURL(), QUrl::fromLocalFile(cv));
        EXPECT_EQ(prompt.statusLine().label->text(), QString::fromUtf8(InterviewPromptWindowController::kUnsentProfileNote));
        prompt.window()->close();
    }
}

// The first launch of the test above: gives the answers and builds the setup, then quits once told
// (or is killed); skipped when run on its own.
TEST(OnboardingCutUpload, TheAnswersAreGivenAndTheSetupBuilt)
{
    const QString path = qEnvironmentVariable(kCutSettings);
    if (path.isEmpty())
        GTEST_SKIP() << "started by AnUploadCutShortByAQuitOrAKillLeavesItsAnswersForTheNextLaunch";
    SettingsOnFile launch(path);
    Settings& settings = launch.settings;
    {
        settings.setVeskelServerURLString(qEnvironmentVariable(kCutService));
        settings.setVeskelDeviceToken(QStringLiteral("tok"));
        settings.setOnboardingInterviewInterested(true);
        FakePermissions permissions;
        FakeDemoPlayers players;
        players.install();
        ManualClock clock;
        OnboardingWindowController wizard(clock);
        wizard.show();
        wizard.draft().roleID = QStringLiteral("other");
        wizard.draft().customRole = QStringLiteral("Paralegal");
        wizard.draft().hardSkills = QStringList { QStringLiteral("Research") };
        wizard.transition(Step::cv);
        clock.advance(0.5);
        // The CV path comes from the parent, so the parent can compare it with what the next
        // launch keeps.
        wizard.setCVFile(QUrl::fromLocalFile(qEnvironmentVariable(kCutCV)));
        wizard.continueButton()->click();
        clock.advance(0.5);
        EXPECT_EQ(wizard.currentStep(), Step::preparing);
        // Held by the service until the end: the quit comes while it is in flight.
        EXPECT_TRUE(TestWait::until([] { return QFile::exists(qEnvironmentVariable(kCutQuitMark)); }, 120000));
        OnboardingDemoView::setPlayerFactory({});
    }
}

TEST_F(OnboardingWizardTest, ASlowMicrophoneCheckLeavesAtMostOneCheckWaiting)
{
    QSemaphore gate;
    // The first microphone check blocks until the gate is released, which keeps it outstanding
    // while the poll continues.
    permissions.onMicrophoneCheck = [&gate] { gate.acquire(); };
    Settings::shared().setOnboardingResumeStepRawValue(OnboardingSteps::rawValue(Step::permissions));
    OnboardingWindowController& w = open(true);
    ASSERT_TRUE(TestWait::until([&] { return permissions.microphoneChecks.load() == 1; }));
    // Eight poll intervals pass while that check blocks. Each short spin lets the poll's work run.
    for (int i = 0; i < 8; ++i) {
        clock.advance(OnboardingWindowController::kPermissionsInterval);
        TestWait::spin(5);
    }
    // Releases enough permits for every queued check. At most two checks in total, the blocked one
    // and one waiting, may have started.
    gate.release(1000);
    ASSERT_TRUE(permissionsLanded());
    TestWait::spin(100);
    EXPECT_LE(permissions.microphoneChecks.load(), 2);
    EXPECT_TRUE(w.continueButton()->isEnabled());
    // Leaving permissions stops the poll before the fixture tears down.
    w.transition(Step::hotkeys);
    settle();
}

// The shortcuts screen tells once how the shortcuts are held; a live shortcut held only for X11
// windows says so in its row, in the colour of a shortcut that is not active.
TEST_F(OnboardingWizardTest, TheShortcutsScreenTellsHowEachShortcutIsHeld)
{
    Settings& s = Settings::shared();
    s.setOnboardingInterviewInterested(false);
    const QString x11Only = QStringLiteral("Active only while an X11 window is in front.");
    for (const HotkeyScope scope : { HotkeyScope::everywhere, HotkeyScope::x11WindowsOnly }) {
        SCOPED_TRACE(int(scope));
        FakeHotkeyRegistrar registrar;
        // The fake registrar reports every shortcut as held in this scope, and describes the
        // holding mechanism with this text.
        registrar.heldScope = scope;
        registrar.mechanism = scope == HotkeyScope::everywhere ? QStringLiteral("Held by a shortcut service.")
                                                               : QStringLiteral("Works only while an X11 window is in front.");
        s.setOnboardingResumeStepRawValue(OnboardingSteps::rawValue(Step::hotkeys));
        wizard = std::make_unique<OnboardingWindowController>(clock);
        // No shortcut fails, so all three are live, and only the way they are held varies.
        wizard->setShortcutFailureQuery([](KeyRecorderView::Binding) { return HotkeyFailure::none; });
        OnboardingWindowController& w = open(true);
        ASSERT_EQ(w.currentStep(), Step::hotkeys);
        QList<QLabel*> told;
        QList<QLabel*> rows;
        // Only visible labels count, so a hidden copy of the text does not add to either tally.
        for (QLabel* l : w.window()->findChildren<QLabel*>()) {
            if (!l->isVisible())
                continue;
            if (l->text().startsWith(registrar.mechanism))
                told.append(l);
            if (l->text().endsWith(x11Only))
                rows.append(l);
        }
        // The mechanism is stated once for all three shortcuts. In the X11-only scope, each of the
        // three rows adds the X11 note, coloured like an inactive shortcut.
        EXPECT_EQ(told.size(), 1) << "told once, for the three shortcuts";
        EXPECT_EQ(rows.size(), scope == HotkeyScope::x11WindowsOnly ? 3 : 0) << "a row for each shortcut held only for X11";
        for (QLabel* l : rows)
            EXPECT_EQ(l->palette().color(QPalette::WindowText), OnboardingStyle::errorText());
        wizard.reset();
    }
}
