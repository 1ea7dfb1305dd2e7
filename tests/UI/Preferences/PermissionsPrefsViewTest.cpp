/*
 * Tests the permissions preferences pane against fake permission readings and a manually advanced
 * clock. The fixture builds the pane, counts each statesApplied emission as an answer, and waits
 * for one answer after every refresh, so each check reads settled state. The tests cover how the
 * action button moves a missing permission into review and shows guidance until it is granted, and
 * how a refused microphone prompt stays not granted. They also cover that monitoring keeps a
 * single polling timer, that a relaunch which cannot start shows a warning, and the on-screen
 * contrast of each status label.
 */
#include "ManualClock.h"
#include "PlatformFakes.h"
#include "TestWait.h"
#include "../ScreenCheck.h"

#include "Platform/Qt/Relaunch.h"
#include "UI/Preferences/PermissionsPrefsView.h"

#include <QApplication>
#include <QMessageBox>

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {
using Status = PermissionsPrefsView::PermissionStatus;
using Permission = PermissionsPrefsView::Permission;

// Members are built in declaration order, so the fake permissions and the clock exist before the
// pane that is handed the clock.
struct PermissionsPane {
    FakePermissions permissions;
    ManualClock clock;
    PermissionsPrefsView pane { nullptr, clock };
    // Number of statesApplied emissions seen so far; waitForAnswer waits for it to grow by one.
    int answers = 0;

    PermissionsPane()
    {
        // Called before anything is checked, so review flags set by an earlier test in the same
        // process do not start this pane in review.
        PermissionsPrefsView::resetFlagsForNewLaunch();
        // Connected after the pane is built, yet the construction-time answer is still caught,
        // because the next line waits for it.
        QObject::connect(&pane, &PermissionsPrefsView::statesApplied, [this] { ++answers; });
        waitForAnswer(); // the one asked at construction
    }
    // Waits for the next answer and lets any check still queued behind it answer too.
    void waitForAnswer()
    {
        // One more than the current count, so with 3 answers seen this waits for the fourth; the
        // spin afterwards lets a check queued behind it land before the test reads rows.
        const int target = answers + 1;
        EXPECT_TRUE(TestWait::until([&] { return answers >= target; }));
        TestWait::spin(30);
    }
    void refreshAndWait()
    {
        pane.refreshAll();
        waitForAnswer();
    }
    // The row's status is optional, so comparing it with a plain Status fails when the row has
    // none.
    std::optional<Status> status(Permission p) const { return pane.row(p)->status(); }
    // Guidance counts as shown only when both the label and the relaunch button are visible.
    bool guidanceShown() const { return !pane.guidanceLabel()->isHidden() && !pane.relaunchButton()->isHidden(); }
};
} // namespace

TEST(PermissionsPrefsView, CheckAgainOnAMissingPermissionAsksForReviewUntilItIsGranted)
{
    PermissionsPane p;
    p.permissions.accessibility = false;
    p.permissions.microphone = MicrophoneAuthorization::denied;
    // The screen recording reading is left at the fake's default, which the checks below read as
    // granted.
    p.refreshAndWait();
    // Before any button: only granted or not granted, no guidance.
    EXPECT_EQ(p.status(Permission::accessibility), Status::notGranted);
    EXPECT_EQ(p.status(Permission::microphone), Status::notGranted);
    EXPECT_EQ(p.status(Permission::screenRecording), Status::granted);
    EXPECT_FALSE(p.guidanceShown());
    EXPECT_EQ(p.pane.row(Permission::accessibility)->statusLabel()->text(), QStringLiteral("Not Granted"));

    // The button flags the flow and shows the review state at once, before the checks answer.
    p.pane.row(Permission::microphone)->actionButton()->click();
    EXPECT_EQ(p.status(Permission::microphone), Status::needsReview);
    EXPECT_EQ(p.pane.row(Permission::microphone)->statusLabel()->text(), QStringLiteral("Check Settings"));
    EXPECT_TRUE(p.guidanceShown());
    EXPECT_EQ(p.pane.guidanceLabel()->text(), PermissionsPrefsView::guidanceText);
    // Only the microphone settings pane was opened; the accessibility click comes after this
    // check.
    EXPECT_EQ(p.permissions.opened, std::vector<SettingsPane> { SettingsPane::microphone });
    p.pane.row(Permission::accessibility)->actionButton()->click();
    EXPECT_EQ(p.status(Permission::accessibility), Status::needsReview);
    // Lets the checks started by the two clicks answer before the readings change.
    p.waitForAnswer();

    // The sound server comes up: the row turns granted, but the guidance stays for accessibility.
    p.permissions.microphone = MicrophoneAuthorization::authorized;
    p.refreshAndWait();
    EXPECT_EQ(p.status(Permission::microphone), Status::granted);
    // Microphone is granted now, but accessibility is still under review, which keeps the guidance
    // up.
    EXPECT_TRUE(p.guidanceShown());
    p.permissions.accessibility = true;
    p.refreshAndWait();
    EXPECT_EQ(p.status(Permission::accessibility), Status::granted);
    EXPECT_FALSE(p.guidanceShown());
    // The flags were cleared by the granted reads: losing a permission again reads as not granted.
    p.permissions.microphone = MicrophoneAuthorization::denied;
    p.refreshAndWait();
    EXPECT_EQ(p.status(Permission::microphone), Status::notGranted);
    // Pressed on a granted row: the row stays granted.
    p.pane.row(Permission::screenRecording)->actionButton()->click();
    EXPECT_EQ(p.status(Permission::screenRecording), Status::granted);
    // Every row offers the same label whatever its state.
    for (Permission row : { Permission::accessibility, Permission::microphone, Permission::screenRecording })
        EXPECT_EQ(p.pane.row(row)->actionButton()->text(), QStringLiteral("Check Again"));
}

TEST(PermissionsPrefsView, UndeterminedMicrophoneAsksAndARefusalIsNotAReview)
{
    PermissionsPane p;
    p.permissions.microphone = MicrophoneAuthorization::notDetermined;
    p.refreshAndWait();
    p.pane.row(Permission::microphone)->actionButton()->click();
    // An undetermined microphone asks the system instead of opening settings; the fake keeps the
    // pending request so the test can answer it.
    ASSERT_TRUE(p.permissions.pendingMicrophone);
    EXPECT_EQ(p.status(Permission::microphone), Status::notGranted);
    p.permissions.microphone = MicrophoneAuthorization::denied;
    // Answers the pending request with a refusal, after the reading is switched to denied.
    p.permissions.pendingMicrophone(false);
    p.waitForAnswer();
    EXPECT_EQ(p.status(Permission::microphone), Status::notGranted);
    // A refusal from the prompt does not count as a review, so no guidance appears.
    EXPECT_FALSE(p.guidanceShown());
}

TEST(PermissionsPrefsView, MonitoringKeepsOneTimerThatPollsOnItsQueue)
{
    PermissionsPane p;
    const int idle = p.clock.pendingTimers();
    p.pane.startMonitoring();
    p.pane.startMonitoring();
    // Starting twice adds only one timer.
    EXPECT_EQ(p.clock.pendingTimers(), idle + 1);

    p.permissions.accessibility = false;
    p.clock.advance(1.9);
    TestWait::spin(50);
    // At 1.9 seconds the poll has not yet run, so the old granted reading remains.
    EXPECT_EQ(p.status(Permission::accessibility), Status::granted);
    p.clock.advance(0.1);
    p.waitForAnswer();
    // At 2 seconds the poll runs and picks up the change; the two advances bracket the interval
    // between 1.9 and 2.
    EXPECT_EQ(p.status(Permission::accessibility), Status::notGranted);
    p.clock.advance(2);
    p.waitForAnswer();

    p.pane.stopMonitoring();
    p.pane.stopMonitoring();
    // Stopping twice removes the one timer and leaves the count where it began.
    EXPECT_EQ(p.clock.pendingTimers(), idle);
    const int answers = p.answers;
    p.clock.advance(10);
    TestWait::spin(50);
    // With the timer gone, ten seconds of clock bring no answers.
    EXPECT_EQ(p.answers, answers);
}

TEST(PermissionsPrefsView, ARelaunchWhoseShellCannotStartWarnsAndRunsOn)
{
    PermissionsPane p;
    QStringList arguments;
    // The starter records its arguments and returns false, which makes the relaunch fail.
    Relaunch::setStarter([&](const QString&, const QStringList& args) {
        arguments = args;
        return false;
    });
    p.permissions.accessibility = false;
    p.refreshAndWait();
    p.pane.row(Permission::accessibility)->actionButton()->click();
    ASSERT_TRUE(p.guidanceShown());
    p.pane.relaunchButton()->click();
    // Restored before any assertion, so a failing check cannot leave the stub installed for later
    // tests.
    Relaunch::setStarter({});
    ASSERT_EQ(arguments.size(), 5);
    // The fourth argument carries this process's id.
    EXPECT_EQ(arguments[3], QString::number(QCoreApplication::applicationPid()));
    QMessageBox* warning = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            warning = box;
    ASSERT_TRUE(warning);
    EXPECT_EQ(warning->windowTitle(), QStringLiteral("Could Not Reopen Brinvo"));
    warning->close();
}

TEST(PermissionsPrefsView, EveryStatusTextReadsOnThePane)
{
    PermissionsPane p;
    p.permissions.accessibility = false; // not granted
    p.permissions.microphone = MicrophoneAuthorization::authorized; // granted
    p.permissions.screenRecording = false;
    p.refreshAndWait();
    p.pane.row(Permission::screenRecording)->actionButton()->click(); // a review
    p.waitForAnswer();
    ASSERT_EQ(p.status(Permission::screenRecording), Status::needsReview);
    p.pane.resize(560, 480);
    p.pane.show();
    ASSERT_TRUE(ScreenCheck::exposed(&p.pane));
    const QImage shot = p.pane.grab().toImage();
    const qreal ratio = shot.devicePixelRatio();
    for (Permission row : { Permission::accessibility, Permission::microphone, Permission::screenRecording }) {
        QLabel* label = p.pane.row(row)->statusLabel();
        const QRect rect = ScreenCheck::rectIn(label, &p.pane);
        // The label rectangle is in logical pixels; scaling by the image's device pixel ratio maps
        // it onto the grab, so with ratio 2 a label at (10, 20) of size 80×16 reads pixels (20,
        // 40) of size 160×32.
        const QRect pixels(QPoint(int(rect.left() * ratio), int(rect.top() * ratio)), rect.size() * ratio);
        // Each status text, including the review text set up above, must reach a contrast of at
        // least 4.5 against its background.
        EXPECT_GE(ScreenCheck::textContrast(shot, pixels), 4.5) << label->text().toStdString();
    }
}
