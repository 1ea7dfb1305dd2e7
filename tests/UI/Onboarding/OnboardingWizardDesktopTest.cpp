/*
 * End-to-end checks on a live X desktop. The wizard is driven with the real pointer through
 * xdotool, and notifications are read back through dunstctl. The committed demo video is loaded in
 * the real multimedia player, and the relaunch script runs against a real child process.
 * serverOrigin and click are the only way the tests give input. Between clicks, each wizard test
 * waits until the current step is the expected one and no fade is running, so every click lands on
 * a settled screen. Unlike the other cases, these depend on the desktop's own services: the X
 * server, the sound server, the session bus and the notification daemon.
 */
#include "../../Services/Veskel/AccountServiceFixture.h"

#include "DesktopProbe.h"
#include "FakeDemoPlayer.h"
#include "FreezableTcpRelay.h"

#include "Platform/Qt/Relaunch.h"
#include "Services/NotificationClickRouter.h"
#include "Services/Veskel/VeskelAccount.h"
#include "UI/InterviewPrompt/InterviewPromptWindowController.h"
#include "UI/Onboarding/InterestOptionCard.h"
#include "UI/Onboarding/OnboardingDemoPlayer.h"
#include "UI/Onboarding/OnboardingDemoView.h"
#include "UI/Onboarding/OnboardingWindowController.h"
#include "Utilities/KeychainSecretStore.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QWindow>

namespace {

// The window's client origin as the X server has it (Qt may report (0, 0) under a WM).
QPoint serverOrigin(WId window)
{
    // xdotool's --shell form prints KEY=value lines, and X and Y are the client origin in root
    // coordinates. The wait is capped at five seconds. If the tool is missing or gives no output,
    // both lookups below fail and the point returned is (-1, -1).
    QProcess p;
    p.start(QStringLiteral("xdotool"), { "getwindowgeometry", "--shell", QString::number(window) });
    p.waitForFinished(5000);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    // Reads one KEY=number pair from the output. The optional minus keeps a window partly off the
    // left or top of the screen at its true origin, and a key that is absent yields -1.
    auto value = [&](const char* key) {
        const auto m = QRegularExpression(QStringLiteral("%1=(-?\\d+)").arg(QLatin1String(key))).match(out);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    return { value("X"), value("Y") };
}

// Clicks the middle of a widget with the real pointer.
void click(QWidget* widget)
{
    // mapTo gives a position relative to the top-level widget as Qt sees it. Adding the origin the
    // X server reports turns that into the root-window point that xdotool needs. For example, an
    // origin of (100, 50) and a centre at (40, 12) give (140, 62).
    const QPoint origin = serverOrigin(widget->window()->winId());
    const QPoint p = origin + widget->mapTo(widget->window(), widget->rect().center());
    // The pointer moves first and pauses a tenth of a second before pressing button 1, so the move
    // is handled before the click arrives.
    QProcess::execute(QStringLiteral("xdotool"),
        { "mousemove", QString::number(p.x()), QString::number(p.y()), "sleep", "0.1", "click", "1" });
}

// Adds nothing to AccountServiceTest. The cases use its fake service, its clock and signInAs as
// they stand.
class OnboardingWizardDesktopTest : public AccountServiceTest { };

} // namespace

// Walks the general route with real clicks, from pitch through interest, recording modes,
// permissions and shortcuts, to Finish.
TEST_F(OnboardingWizardDesktopTest, GeneralRouteClickedThroughToFinish)
{
    signInAs("tok");
    // No remembered interest answer or resume step, and onboarding still pending: a signed-in
    // wizard opens on pitch, as the assertion below requires.
    Settings::shared().setOnboardingInterviewInterested(std::nullopt);
    Settings::shared().setOnboardingResumeStepRawValue(std::nullopt);
    Settings::shared().setOnboardingState(Settings::OnboardingState::pending);
    fake.setDefault("GET", "/api/device/profile", FakeAnswer::json(200, {}));
    int completions = 0;
    OnboardingWindowController wizard;
    wizard.show([&] { ++completions; });
    QWidget* window = wizard.window();
    ASSERT_TRUE(TestWait::until([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
    ASSERT_EQ(wizard.currentStep(), OnboardingStep::pitch);
    // Continue is only usable once the opening fade has ended. On a loaded desktop that can take a
    // while, hence the ten-second limit.
    ASSERT_TRUE(TestWait::until([&] { return !wizard.isTransitioning() && wizard.continueButton()->isEnabled(); }, 10000));

    // Both conditions are needed: the step can change before its fade ends, and a click on the
    // next screen's button must wait for that screen to be in place.
    auto settledAt = [&](OnboardingStep step) {
        return TestWait::until([&] { return wizard.currentStep() == step && !wizard.isTransitioning(); }, 8000);
    };
    click(wizard.continueButton());
    ASSERT_TRUE(settledAt(OnboardingStep::interest));
    ASSERT_EQ(wizard.interestCards().size(), 2);
    // Of the two interest cards, the last is the general option. The wait below confirms the click
    // recorded interviewInterested as false rather than as unanswered.
    click(wizard.interestCards().last());
    ASSERT_TRUE(TestWait::until([&] { return wizard.draft().interviewInterested == false; }));
    click(wizard.continueButton());
    ASSERT_TRUE(settledAt(OnboardingStep::recordingModes));
    click(wizard.continueButton());
    ASSERT_TRUE(settledAt(OnboardingStep::permissions));
    // The real checks: the test desktop's sound server and X server grant all three.
    ASSERT_TRUE(TestWait::until([&] { return wizard.continueButton()->isEnabled(); }, 8000));
    click(wizard.continueButton());
    ASSERT_TRUE(settledAt(OnboardingStep::hotkeys));
    // On the last step of the route, Continue is labelled Finish, and clicking it runs the
    // completion.
    EXPECT_EQ(wizard.continueButton()->text(), QStringLiteral("Finish"));
    click(wizard.continueButton());
    // The completion passed to show must run exactly once. Once it has run, the window is hidden
    // and the settings record both the finished onboarding and the general answer.
    ASSERT_TRUE(TestWait::until([&] { return completions == 1; }, 8000));
    EXPECT_FALSE(window->isVisible());
    EXPECT_EQ(Settings::shared().onboardingState(), Settings::OnboardingState::completed);
    EXPECT_EQ(Settings::shared().onboardingInterviewInterested(), false);
}

// The test desktop's bus has no keyring service: the sign-in holds for the session, the sign-in
// screen says so in plain words, and Continue goes on.
TEST_F(OnboardingWizardDesktopTest, WithoutAKeyringTheSignInHoldsForTheSessionAndContinueGoesOn)
{
    // The settings are backed by the desktop's real keychain store for this case only. That way
    // the token write below goes to the session bus, which offers no keyring here.
    ScopedSettings scoped(std::make_shared<KeychainSecretStore>(QString::fromLatin1(Settings::keychainService)));
    Settings& settings = scoped.settings;
    settings.setVeskelServerURLString(fake.rootURL().toString());
    settings.setOnboardingState(Settings::OnboardingState::pending);
    fake.setDefault("GET", "/api/device/me", FakeAnswer::json(200, { { "email", "ada@example.com" } }));
    VeskelAccount::shared().signOut(); // no sign-in left from an earlier case
    OnboardingWindowController wizard;
    wizard.show();
    QWidget* window = wizard.window();
    ASSERT_TRUE(TestWait::until([&] { return window->windowHandle() && window->windowHandle()->isExposed(); }));
    ASSERT_EQ(wizard.currentStep(), OnboardingStep::signIn);

    // The approval arrives and is stored: no keyring takes it.
    const SecretStore::Status saved = settings.setVeskelDeviceToken(QStringLiteral("tok-session"));
    // isNoService separates "no keyring on the bus" from other store failures. The session-only
    // path depends on exactly that status.
    EXPECT_TRUE(SecretStore::isNoService(saved));
    // The account takes up the token held for the session. The wizard follows the account change
    // and moves from sign-in to pitch without a click.
    VeskelAccount::shared().storedTokenDidLoad();
    auto settledAt = [&](OnboardingStep step) {
        return TestWait::until([&] { return wizard.currentStep() == step && !wizard.isTransitioning(); }, 8000);
    };
    ASSERT_TRUE(settledAt(OnboardingStep::pitch)) << "the wizard did not go on after the sign-in";

    // Back on the sign-in screen: plain words, no bus text, and Continue works.
    click(wizard.backButton());
    ASSERT_TRUE(settledAt(OnboardingStep::signIn));
    ASSERT_TRUE(wizard.signInStatusLabel());
    // The label shows the short fixed wording, and the account's longer explanation goes only into
    // the tool tip, so no bus error text reaches the screen.
    EXPECT_EQ(wizard.signInStatusLabel()->text(), QString::fromUtf8(OnboardingWindowController::kSignedInForSession));
    EXPECT_EQ(wizard.signInStatusLabel()->toolTip(), VeskelAccount::sessionOnlyMessage);
    EXPECT_TRUE(wizard.continueButton()->isEnabled());
    click(wizard.continueButton());
    EXPECT_TRUE(settledAt(OnboardingStep::pitch));
    // Clears the session token and lets the account take that up, so later cases start signed out.
    settings.setVeskelDeviceToken(QString());
    VeskelAccount::shared().storedTokenDidLoad();
}

TEST_F(OnboardingWizardDesktopTest, AFailureAfterReadyIsNotifiedAndTheClickOpensTheInterviewPrompt)
{
    // The upload stalls on the way until the user has left Ready for the demo.
    FreezableTcpRelay relay(fake.port());
    QUrl root = fake.rootURL();
    root.setPort(relay.port());
    Settings::shared().setVeskelServerURLString(root.toString());
    signInAs("tok");
    Settings::shared().setOnboardingInterviewInterested(true);
    Settings::shared().setOnboardingResumeStepRawValue(std::nullopt);
    fake.setDefault("GET", "/api/device/profile", FakeAnswer::json(200, {}));
    // Once the relay lets the profile POST through, it fails with 500. The failure therefore
    // arrives only after the wizard has moved on.
    fake.setDefault("POST", "/api/device/profile", FakeAnswer::error(500, "no"));
    FakeDemoPlayers players;
    players.install();
    InterviewPromptWindowController prompt(clock, [] {});
    NotificationClickRouter& router = NotificationClickRouter::shared();
    // The router handles notification clicks. Its open-Interview-Prompt action here shows the
    // local prompt window, which is how the notification's action is observed below.
    router.install();
    router.setOpenInterviewPrompt([&] { prompt.show(); });
    // Closing every earlier notification makes a displayed count of 1 refer to this test's
    // notification alone.
    DesktopProbe::run(QStringLiteral("dunstctl"), { "close-all" });

    OnboardingWindowController wizard(clock);
    wizard.draft().roleID = QStringLiteral("other");
    wizard.draft().customRole = QStringLiteral("Paralegal");
    wizard.show();
    ASSERT_TRUE(TestWait::until([&] { return wizard.window()->windowHandle() && wizard.window()->windowHandle()->isExposed(); }));
    wizard.transition(OnboardingStep::cv);
    clock.advance(0.5);
    // The relay is frozen before Skip starts the upload, so the request is held from its first
    // byte.
    relay.setFrozen(true);
    wizard.handleSkipCV();
    // Seven one-second ticks cover the five-second preparing screen and the fades around it. The
    // loop below then nudges the clock in 0.1-second steps until Ready has fully settled.
    for (int i = 0; i < 7; ++i)
        clock.advance(1.0);
    ASSERT_TRUE(TestWait::until([&] {
        clock.advance(0.1);
        return wizard.currentStep() == OnboardingStep::ready && !wizard.isTransitioning();
    }));
    EXPECT_FALSE(wizard.profileUploadFailure().has_value()); // still on its way
    // Continue on Ready leads to the demo. The upload must still be pending when the wizard leaves
    // Ready, which is the case the notification exists for.
    wizard.handleContinue();
    ASSERT_TRUE(TestWait::until([&] {
        clock.advance(0.1);
        return wizard.currentStep() == OnboardingStep::demo && !wizard.isTransitioning();
    }));

    // Unfreezing releases the held request. The 500 reply then arrives while the demo is on
    // screen, and the daemon is given up to thirty seconds to display the notice.
    relay.setFrozen(false);
    ASSERT_TRUE(TestWait::until([&] { return wizard.profileUploadFailure().has_value(); }, 10000));
    ASSERT_TRUE(TestWait::until([] { return DesktopProbe::run(QStringLiteral("dunstctl"), { "count", "displayed" }).trimmed() == "1"; }, 30000));
    // A failure notice does not move the wizard off the demo.
    EXPECT_EQ(wizard.currentStep(), OnboardingStep::demo);
    // The click opens the Interview Prompt window with the answers kept.
    DesktopProbe::run(QStringLiteral("dunstctl"), { "action", "0" });
    ASSERT_TRUE(TestWait::until([&] { return prompt.window()->isVisible(); }, 5000));
    // What it said: a short title, the reason in a sentence of its own in the body.
    DesktopProbe::run(QStringLiteral("dunstctl"), { "close" });
    ASSERT_TRUE(TestWait::until([] { return DesktopProbe::run(QStringLiteral("dunstctl"), { "count", "history" }).trimmed() == "1"; }, 30000));
    const QString history = DesktopProbe::run(QStringLiteral("dunstctl"), { "history" });
    EXPECT_TRUE(history.contains(QStringLiteral("\"Profile not saved\""))) << history.toStdString();
    EXPECT_TRUE(history.contains(QStringLiteral("Brinvo server error (500). Your answers are kept"))) << history.toStdString();
    // The prompt window is filled from the answers the failed upload kept. Here that is the custom
    // role typed into the draft.
    EXPECT_TRUE(TestWait::until([&] { return prompt.roleField()->text() == QStringLiteral("Paralegal"); }));
    prompt.window()->close();
    wizard.window()->close();
    // Clears the router hook and the fake player factory, because both are process-wide and would
    // otherwise reach into later cases.
    router.setOpenInterviewPrompt({});
    OnboardingDemoView::setPlayerFactory({});
}

TEST(OnboardingDemoDesktop, CommittedVideoLoadsInTheRealPlayer)
{
    // The demo video file that the view would play. The optional is empty when none is found,
    // which fails the test at once.
    const std::optional<QString> file = OnboardingDemoView::localVideoFile();
    ASSERT_TRUE(file);
    // The file must carry no read bit for group or others. Only the owner bits may be set.
    EXPECT_EQ(QFile(*file).permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
    auto player = OnboardingDemoPlayer::createMultimedia();
    bool loaded = false;
    QString error;
    // Both callbacks are set before setSource, so a load or an error that arrives quickly is still
    // seen. The wait ends on whichever comes first, within fifteen seconds.
    player->onLoaded = [&] { loaded = true; };
    player->onError = [&](const QString& m) { error = m; };
    player->setSource(*file);
    ASSERT_TRUE(TestWait::until([&] { return loaded || !error.isEmpty(); }, 15000));
    ASSERT_TRUE(error.isEmpty()) << error.toStdString();
    // The real decoder must report a clip of at least 13 seconds with both a video and an audio
    // track.
    EXPECT_GE(player->duration(), 13.0);
    EXPECT_TRUE(player->hasVideo());
    EXPECT_TRUE(player->hasAudio());
    // It plays: the position moves.
    player->setVolume(0);
    player->play();
    EXPECT_TRUE(TestWait::until([&] { return player->position() > 0.3; }, 10000));
}

TEST(RelaunchDesktop, ScriptWaitsForTheProcessThenStartsTheProgram)
{
    QTemporaryDir dir;
    // A folder name with a single quote, double quotes, $HOME and backticks, and a script name
    // with $1 and a semicolon. If the relaunch script put the path through the shell unquoted, it
    // would miss the stub or expand these instead of starting it.
    const QString folder = dir.filePath(QStringLiteral("it's a \"dir\" $HOME `x`"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString stub = folder + QStringLiteral("/stub $1;.sh");
    const QString marker = dir.filePath(QStringLiteral("marker"));
    {
        QFile f(stub);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The stub writes "started" to the file named by MARKER, which it inherits from this
        // process through the relaunch script.
        f.write("#!/bin/sh\necho started > \"$MARKER\"\n");
        // Owner-only permissions are enough, since the script is started as the same user.
        f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }
    qputenv("MARKER", QFile::encodeName(marker));

    // The child runs until its input closes, however long the checks below take.
    QProcess child;
    // cat keeps reading stdin, so the child lives until its write channel is closed, however long
    // the checks in between take.
    child.start(QStringLiteral("cat"), {});
    ASSERT_TRUE(child.waitForStarted());
    // The script is given the child's pid and must wait for that process to end before starting
    // the stub.
    ASSERT_TRUE(Relaunch::startAfterExit(child.processId(), stub));
    // After 700 ms with the child still alive, the marker must not exist yet.
    TestWait::spin(700);
    EXPECT_FALSE(QFile::exists(marker)); // still waiting for the child
    child.closeWriteChannel();
    ASSERT_TRUE(child.waitForFinished(5000));
    // Once the child has ended, the script's wait is allowed up to fifteen seconds to notice and
    // start the stub.
    EXPECT_TRUE(TestWait::until([&] { return QFile::exists(marker); }, 15000));
    QFile m(marker);
    ASSERT_TRUE(m.open(QIODevice::ReadOnly));
    // The exact contents prove the stub itself ran, with MARKER set as passed down.
    EXPECT_EQ(m.readAll(), QByteArray("started\n"));
    qunsetenv("MARKER");
}
