/*
 * Tests the microphone and screen-recording permission requests through FakePermissions, and
 * AppDetector's memory of the frontmost application through FakeWorkspace. Each test builds its
 * fakes on the stack, and the code under test is expected to find them while they live; the
 * shared-detector test shows this with two workspaces in turn. Microphone answers come through a
 * callback. For a settled status the answer is checked synchronously. For an undetermined status
 * the fake's pending callback is fired from a worker thread, and the answer must then arrive later
 * on the main thread.
 */
#include "PlatformFakes.h"
#include "TestWait.h"

#include "Foundation/MainThread.h"
#include "Services/AccessibilityChecker.h"
#include "Services/AppDetector.h"

#include <QWidget>

#include <gtest/gtest.h>

#include <thread>

TEST(AccessibilityChecker, MicrophoneRequestByStatus)
{
    // One row per settled status: whether the microphone settings pane should open and what the
    // callback should receive. A fresh FakePermissions each pass keeps `opened` from carrying over
    // between rows.
    struct Case {
        MicrophoneAuthorization status;
        bool opensPane;
        bool result;
    } cases[] = {
        { MicrophoneAuthorization::authorized, false, true },
        { MicrophoneAuthorization::denied, true, false },
        { MicrophoneAuthorization::restricted, true, false },
    };
    for (const auto& c : cases) {
        FakePermissions permissions;
        permissions.microphone = c.status;
        std::optional<bool> answer;
        // For these statuses the callback must already have run when requestMicrophoneAccess
        // returns. The assertion below depends on that.
        AccessibilityChecker::requestMicrophoneAccess([&](bool granted) { answer = granted; });
        ASSERT_TRUE(answer.has_value()) << int(c.status); // before the call returned
        EXPECT_EQ(*answer, c.result);
        EXPECT_EQ(permissions.opened, c.opensPane ? std::vector { SettingsPane::microphone } : std::vector<SettingsPane> {});
    }
}

TEST(AccessibilityChecker, UndeterminedMicrophoneAnswersLaterOnTheMainThread)
{
    FakePermissions permissions;
    permissions.microphone = MicrophoneAuthorization::notDetermined;
    std::optional<bool> answer;
    bool onMain = false;
    // Records both the answer and whether it arrived on the main thread, so delivery from the
    // worker thread can be told apart.
    AccessibilityChecker::requestMicrophoneAccess([&](bool granted) {
        answer = granted;
        onMain = MainThread::isCurrent();
    });
    // An undetermined status must leave a pending callback in the fake for the test to fire by
    // hand.
    ASSERT_TRUE(permissions.pendingMicrophone);
    // The grant is fired on a separate thread, which is joined before checking, as a system
    // prompt's reply might come back.
    std::thread([&] { permissions.pendingMicrophone(true); }).join();
    // Right after the join nothing has arrived yet. The answer must be queued rather than
    // delivered on the worker thread.
    EXPECT_FALSE(answer);
    EXPECT_TRUE(TestWait::until([&] { return answer.has_value(); }));
    EXPECT_TRUE(*answer);
    EXPECT_TRUE(onMain);
    // No settings pane opens while the user is still being asked.
    EXPECT_TRUE(permissions.opened.empty());
}

TEST(AccessibilityChecker, ScreenRecordingPaneRequestsAccessOnlyWhenNotGranted)
{
    FakePermissions permissions;
    permissions.screenRecording = false;
    // When access is missing, the call returns false and asks for access once.
    EXPECT_FALSE(AccessibilityChecker::openScreenRecordingSettings());
    EXPECT_EQ(permissions.screenRecordingRequests, 1);
    permissions.screenRecording = true;
    // When access is already granted, no second request is made. The pane still opens, so two
    // panes are recorded in all.
    AccessibilityChecker::openScreenRecordingSettings();
    EXPECT_EQ(permissions.screenRecordingRequests, 1);
    EXPECT_EQ(permissions.opened.size(), 2u);
}

TEST(AppDetector, RemembersTheFrontmostApplicationUnlessItIsThisProgram)
{
    FakeWorkspace workspace;
    AppDetector detector(workspace);

    // A window id is omitted here, and the next step gives one. The captured window is checked
    // only in that next case.
    workspace.front = FakeWorkspace::app("gedit", 100);
    detector.captureCurrentApp();
    EXPECT_EQ(detector.lastFrontmostApp(), QStringLiteral("gedit"));

    workspace.front = FakeWorkspace::app("firefox-esr", 200, "firefox-esr", 0x2002);
    detector.captureCurrentApp();
    EXPECT_EQ(detector.lastFrontmostApp(), QStringLiteral("firefox-esr"));
    ASSERT_TRUE(detector.lastFrontmostWindow()); // the window itself, not only its program
    EXPECT_EQ(detector.lastFrontmostWindow()->window, 0x2002u);
    EXPECT_EQ(detector.lastFrontmostWindow()->pid, 200);

    // The program's own id in front clears both the app and the window. The previous capture is
    // not kept.
    workspace.front = FakeWorkspace::app(workspace.ownID, 300); // our preferences window
    detector.captureCurrentApp();
    EXPECT_EQ(detector.lastFrontmostApp(), std::nullopt);
    EXPECT_EQ(detector.lastFrontmostWindow(), std::nullopt);

    workspace.front = FakeWorkspace::app("gedit", 100);
    detector.captureCurrentApp();
    // An empty front also clears what gedit had left.
    workspace.front.reset(); // nothing in front
    detector.captureCurrentApp();
    EXPECT_EQ(detector.lastFrontmostApp(), std::nullopt);

    // A process id of 0 counts as no usable application.
    workspace.front = RunningApplication { 0, std::nullopt, "Unknown", 5 }; // window without a process
    detector.captureCurrentApp();
    EXPECT_EQ(detector.lastFrontmostApp(), std::nullopt);
}

// A window manager may give the keyboard to a panel of ours that asks for no focus (weston's
// does): the window it stands over stays the target. Our other windows are no target either.
TEST(AppDetector, OurPanelThatTakesNoFocusInFrontKeepsTheWindowCapturedBeforeIt)
{
    FakeWorkspace workspace;
    AppDetector detector(workspace);
    // The panel refuses focus, unlike `preferences`. That flag is what decides whether the earlier
    // capture is kept.
    QWidget panel(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowDoesNotAcceptFocus);
    QWidget preferences;
    const auto ours = [&](const QWidget& window) {
        return FakeWorkspace::app(workspace.ownID, 300, "Brinvo", quint32(window.winId()));
    };

    // gedit is created with 100 and no window id, and the window expected after the panel step is
    // 100.
    workspace.front = FakeWorkspace::app("gedit", 100);
    detector.captureCurrentApp();
    workspace.front = ours(panel);
    detector.captureCurrentApp();
    EXPECT_EQ(detector.lastFrontmostApp(), QStringLiteral("gedit"));
    ASSERT_TRUE(detector.lastFrontmostWindow());
    EXPECT_EQ(detector.lastFrontmostWindow()->window, 100u);

    // Another window of ours clears the capture. A later panel then has nothing to keep.
    workspace.front = ours(preferences);
    detector.captureCurrentApp();
    EXPECT_EQ(detector.lastFrontmostApp(), std::nullopt);
    workspace.front = ours(panel); // nothing captured stays nothing
    detector.captureCurrentApp();
    EXPECT_EQ(detector.lastFrontmostWindow(), std::nullopt);
}

TEST(AppDetector, TheSharedDetectorAsksTheWorkspaceSharedAtEachCapture)
{
    {
        // The workspace in this inner block is destroyed before the second one exists. The shared
        // detector must look up the current workspace at each capture.
        FakeWorkspace first;
        first.front = FakeWorkspace::app("gedit", 100);
        AppDetector::shared().captureCurrentApp();
        EXPECT_EQ(AppDetector::shared().lastFrontmostApp(), QStringLiteral("gedit"));
    }
    // The first workspace is gone; a later one is asked, never the freed one.
    FakeWorkspace second;
    // If the detector still held the first workspace, this capture would read freed memory instead
    // of reporting xterm.
    second.front = FakeWorkspace::app("xterm", 200);
    AppDetector::shared().captureCurrentApp();
    EXPECT_EQ(AppDetector::shared().lastFrontmostApp(), QStringLiteral("xterm"));
    second.front.reset();
    AppDetector::shared().captureCurrentApp(); // leaves nothing captured behind
}
