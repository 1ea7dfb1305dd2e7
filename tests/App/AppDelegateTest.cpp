/*
 * Drives AppDelegate against FakeAppEnvironment, which records each step it is asked to take as a
 * short string in Harness::log and answers from Harness::config. A test launches a delegate, may
 * change the config, then fires a captured callback, a menu command or a NotificationCenter post
 * and compares the log with the expected steps. The config is passed by pointer, so changes made
 * after a launch are seen by the fake's later answers. Settings::shared() carries over between
 * harnesses and tests, so each test writes the settings its launch depends on.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMenu>
#include <QSystemTrayIcon>

#include "App/AppDelegate.h"
#include "FakeAppEnvironment.h"
#include "Foundation/NotificationCenter.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/Settings.h"

namespace {

using State = VoiceTranscriptionService::State;
using Mode = Settings::CaptureMode;
using OS = Settings::OnboardingState;

// Holds one delegate at a time; make or launch replaces it, and with it the environment fakePtr
// points into.
struct Harness {
    FakeAppEnvironment::Config config;
    QStringList log;
    std::unique_ptr<AppDelegate> delegate;

    // Marks onboarding completed so launches skip the wizard unless a test stores another state
    // afterwards.
    Harness() { Settings::shared().setOnboardingState(OS::completed); }

    AppDelegate& make()
    {
        // Builds the delegate without running the launch sequence and leaves fakePtr unset, for
        // tests that call applicationDidFinishLaunching themselves.
        delegate = std::make_unique<AppDelegate>(std::make_unique<FakeAppEnvironment>(&config, &log));
        return *delegate;
    }
    AppDelegate& launch()
    {
        auto environment = std::make_unique<FakeAppEnvironment>(&config, &log);
        // Taken before the move: the delegate then owns the environment, and tests reach the
        // callbacks it captured (onVoice, onRecord and the like) through this pointer.
        fakePtr = environment.get();
        delegate = std::make_unique<AppDelegate>(std::move(environment));
        delegate->runLaunchSequence();
        QCoreApplication::processEvents(); // the deferred accessibility alert
        return *delegate;
    }
    // Valid only after launch, and only while delegate still holds the environment it came from.
    FakeAppEnvironment* fakePtr = nullptr;
    // The tray menu's action texts in order with separators left out, so tests can check which
    // items the menu offers.
    QStringList titles() const
    {
        QStringList t;
        for (QAction* a : delegate->statusItemManager()->menu()->actions())
            if (!a->isSeparator())
                t << a->text();
        return t;
    }
};

// Posts a named notification on the shared centre, which the launched delegate answers to.
void post(const char* name)
{
    NotificationCenter::shared().post(QString::fromLatin1(name));
}

} // namespace

TEST(AppDelegate, LaunchRunsEveryStepInOrder)
{
    Harness h;
    // Cleared so the enrolment step registerLoginItem is part of the sequence; untrusted
    // accessibility adds the policy switch, activation and alert steps.
    Settings::shared().setDidAutoEnrollLaunchAtLogin(false);
    h.config.accessibilityTrusted = false;
    h.launch();
    EXPECT_EQ(h.log,
        (QStringList { "editMenu", "database", "notificationRouting", "coordinator store", "recoverRecordings",
            "recordingPanel", "aiAssist store", "historyPanel store", "voiceHotkeys", "historyHotkey", "preferences",
            "registerLoginItem", "cloudRefresh store", "meetingDetection", "policy regular", "activate",
            "accessibilityAlert", "policy accessory" }));
    ASSERT_NE(h.delegate->statusItemManager(), nullptr);
    EXPECT_NE(h.delegate->statusItemManager()->statusButton(), nullptr);
    EXPECT_NE(h.delegate->clipStore(), nullptr);
    // The null updater offers no update check.
    EXPECT_FALSE(h.titles().contains(QStringLiteral("Check for Updates…")));

    h.log.clear();
    h.delegate->applicationWillTerminate();
    EXPECT_EQ(h.log, (QStringList { "stopMeetingDetection", "unregisterHotkeys", "closeDatabase" }));
    EXPECT_EQ(h.delegate->statusItemManager(), nullptr);
}

TEST(AppDelegate, TestHarnessVariableSkipsTheWholeLaunch)
{
    // Set with an empty value and removed at the end so later tests in this process launch
    // normally.
    qputenv("XCTestConfigurationFilePath", "");
    Harness h;
    h.make().applicationDidFinishLaunching();
    QCoreApplication::processEvents();
    EXPECT_TRUE(h.log.isEmpty()) << h.log.join(", ").toStdString();
    EXPECT_EQ(h.delegate->statusItemManager(), nullptr);
    EXPECT_EQ(h.delegate->clipStore(), nullptr);
    qunsetenv("XCTestConfigurationFilePath");
}

TEST(AppDelegate, OnboardingResolutionAndWriteBack)
{
    struct Case {
        int stored;
        bool databaseExists;
        OS written;
        bool wizard;
    };
    // Stored raw value and database presence against the state written back and whether the wizard
    // shows: undetermined resolves to completed when a database exists and to pending otherwise,
    // pending and completed stay as they are. A value outside 0-2 reads as undetermined, so { 9,
    // false } gives pending with the wizard.
    const std::vector<Case> cases {
        { 0, true, OS::completed, false },
        { 0, false, OS::pending, true },
        { 1, true, OS::pending, true },
        { 1, false, OS::pending, true },
        { 2, true, OS::completed, false },
        { 2, false, OS::completed, false },
        { -3, true, OS::completed, false }, // unknown values read as undetermined
        { 9, false, OS::pending, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "stored " << c.stored << " database " << c.databaseExists);
        Harness h;
        // Written as a raw integer, past the typed setter, so out-of-range values reach the
        // launch; this overwrites the completed state the harness stored.
        Settings::shared().defaults().setInteger(QStringLiteral("onboardingState"), c.stored);
        h.config.databaseFileExists = c.databaseExists;
        h.config.accessibilityTrusted = false;
        h.launch();
        EXPECT_EQ(Settings::shared().onboardingState(), c.written);
        EXPECT_EQ(h.delegate->showsOnboardingAtLaunch(), c.wizard);
        EXPECT_EQ(h.log.contains("onboarding"), c.wizard);
        // The wizard and the accessibility alert never both appear.
        EXPECT_EQ(h.log.contains("accessibilityAlert"), !c.wizard);
        // Finishing the wizard must not bring the accessibility alert afterwards, so the log stays
        // empty once its completion runs.
        if (c.wizard) {
            ASSERT_TRUE(h.fakePtr->onboardingCompletion);
            h.log.clear();
            h.fakePtr->onboardingCompletion();
            QCoreApplication::processEvents();
            EXPECT_TRUE(h.log.isEmpty()) << "no accessibility alert after the wizard";
        }
    }
}

TEST(AppDelegate, TrustedForAccessibilityShowsNoAlertAndKeepsThePolicy)
{
    Harness h;
    // The config's default trusts accessibility, so neither the alert nor the switch to a regular
    // policy happens.
    h.launch();
    EXPECT_FALSE(h.log.contains("accessibilityAlert"));
    EXPECT_FALSE(h.log.contains("policy regular"));
}

TEST(AppDelegate, DatabaseFailureStillGivesTrayShortcutsAndDetection)
{
    Harness h;
    h.config.databaseFails = true;
    // A failed database leaves no clip store, yet every later step still runs, the store-backed
    // ones in their nostore form.
    h.launch();
    EXPECT_EQ(h.delegate->clipStore(), nullptr);
    ASSERT_NE(h.delegate->statusItemManager(), nullptr);
    EXPECT_TRUE(h.log.contains("voiceHotkeys"));
    EXPECT_TRUE(h.log.contains("historyHotkey"));
    EXPECT_TRUE(h.log.contains("meetingDetection"));
    for (const char* line : { "coordinator nostore", "aiAssist nostore", "historyPanel nostore", "preferences",
             "cloudRefresh nostore" })
        EXPECT_TRUE(h.log.contains(QString::fromLatin1(line))) << line;
}

TEST(AppDelegate, LaunchAtLoginEnrolmentHappensOnce)
{
    struct Case {
        const char* name;
        bool alreadyEnrolled;
        bool launchAtLogin;
        bool itemEnabled;
        bool fails;
        bool registers;
    };
    // Registration happens only on a launch that has not enrolled yet, with launchAtLogin on and
    // the item not already enabled; a failed registration still logs the attempt. Every case marks
    // enrolment done, even when nothing was registered.
    const std::vector<Case> cases {
        { "first launch", false, true, false, false, true },
        { "first launch, registration fails", false, true, false, true, true },
        { "first launch, item already enabled", false, true, true, false, false },
        { "first launch, launchAtLogin off", false, false, false, false, false },
        { "later launch", true, true, false, false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        Settings::shared().setDidAutoEnrollLaunchAtLogin(c.alreadyEnrolled);
        Settings::shared().setLaunchAtLogin(c.launchAtLogin);
        h.config.loginItemEnabled = c.itemEnabled;
        h.config.loginItemFails = c.fails;
        h.launch();
        EXPECT_EQ(h.log.count("registerLoginItem"), c.registers ? 1 : 0);
        EXPECT_TRUE(Settings::shared().didAutoEnrollLaunchAtLogin());

        // A second launch never enrols again, even with launchAtLogin turned on.
        Settings::shared().setLaunchAtLogin(true);
        h.log.clear();
        h.launch();
        EXPECT_EQ(h.log.count("registerLoginItem"), 0);
    }
}

// The entry starts whichever copy wrote it: a launch of another copy (the installed one after the
// build tree's) rewrites it for itself, while launch at login is on and the entry is switched on.
TEST(AppDelegate, ALaunchRewritesALoginEntryThatStartsAnotherCopy)
{
    struct Case {
        const char* name;
        bool launchAtLogin;
        bool itemEnabled;
        bool namesThisProgram;
        bool fails;
        bool rewrites;
    };
    // A rewrite happens only when launch at login is on, the entry is switched on and it names
    // another program; a refused write is still one attempt.
    const std::vector<Case> cases {
        { "another copy's entry", true, true, false, false, true },
        { "another copy's entry, not writable", true, true, false, true, true },
        { "this copy's entry", true, true, true, false, false },
        { "no entry, or one switched off", true, false, false, false, false },
        { "launch at login turned off", false, true, false, false, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // Already enrolled, so any registerLoginItem logged here comes from the rewrite check, not
        // from first-launch enrolment.
        Settings::shared().setDidAutoEnrollLaunchAtLogin(true);
        Settings::shared().setLaunchAtLogin(c.launchAtLogin);
        h.config.loginItemEnabled = c.itemEnabled;
        h.config.loginItemNamesThisProgram = c.namesThisProgram;
        h.config.loginItemFails = c.fails;
        h.launch();
        EXPECT_EQ(h.log.count("registerLoginItem"), c.rewrites ? 1 : 0);
        EXPECT_TRUE(h.log.contains("meetingDetection")); // a refused rewrite does not end the launch
    }
}

TEST(AppDelegate, VoiceShortcutTable)
{
    struct Case {
        State state;
        Mode mode;
        bool panelVisible;
        QStringList actions;
        bool cleaningUp = false;
    };
    // State, capture mode and panel visibility against the steps the voice shortcut takes. Idle
    // starts with the saved mode; completed and error cancel first; while recording, live AI
    // toggles the panel and the other modes stop; a meeting recording being transcribed ignores
    // the press.
    const std::vector<Case> cases {
        { State::idle(), Mode::liveAI, false, { "start saved paste" } },
        { State::completed("done"), Mode::voiceMemo, false, { "cancel", "start saved paste" } },
        { State::error("boom"), Mode::meetingRecording, true, { "cancel", "start saved paste" } },
        { State::recording(), Mode::liveAI, true, { "hideKeepingRecording" } },
        { State::recording(), Mode::liveAI, false, { "show" } },
        { State::recording(), Mode::voiceMemo, true, { "stop" } },
        { State::recording(), Mode::meetingRecording, false, { "stop" } },
        { State::transcribing(), Mode::meetingRecording, false, {} },
        // The last memo lands first, and the press records at once: a clean-up in progress is
        // skipped (the panel pastes the raw text), a memo waiting for its words finishes on its own.
        { State::transcribing(), Mode::voiceMemo, true, { "finishInBackground", "start saved paste" } },
        { State::transcribing(), Mode::voiceMemo, true, { "stop", "start saved paste" }, true },
    };
    // One launch serves every case: the fake reads the config through its pointer when the
    // shortcut fires.
    Harness h;
    h.launch();
    for (const auto& c : cases) {
        h.config.state = c.state;
        h.config.captureMode = c.mode;
        h.config.panelVisible = c.panelVisible;
        h.config.cleaningUp = c.cleaningUp;
        h.log.clear();
        h.fakePtr->onVoice();
        // The mode is printed by its raw value, e.g. meetingRecording as "systemAudio".
        EXPECT_EQ(h.log, c.actions) << int(c.state.kind) << " " << Settings::rawValue(c.mode).toStdString();
    }
}

TEST(AppDelegate, StopAndPasteShortcutTable)
{
    struct Case {
        State state;
        Mode mode;
        QStringList actions;
        bool cleaningUp = false;
    };
    // The stop-and-paste shortcut starts a voice memo ("transcribe") with either saved mode shown,
    // and while recording asks the panel to stop and paste in every mode.
    const std::vector<Case> cases {
        { State::idle(), Mode::liveAI, { "start transcribe paste" } },
        { State::completed("x"), Mode::voiceMemo, { "cancel", "start transcribe paste" } },
        { State::error("x"), Mode::liveAI, { "cancel", "start transcribe paste" } },
        // The panel itself ignores this outside voice memos.
        { State::recording(), Mode::voiceMemo, { "stopAndPasteHere" } },
        { State::recording(), Mode::liveAI, { "stopAndPasteHere" } },
        { State::transcribing(), Mode::meetingRecording, {} },
        { State::transcribing(), Mode::voiceMemo, { "finishInBackground", "start transcribe paste" } },
        { State::transcribing(), Mode::voiceMemo, { "stop", "start transcribe paste" }, true },
    };
    Harness h;
    h.launch();
    for (const auto& c : cases) {
        h.config.state = c.state;
        h.config.captureMode = c.mode;
        h.config.cleaningUp = c.cleaningUp;
        h.log.clear();
        h.fakePtr->onStopPaste();
        EXPECT_EQ(h.log, c.actions) << int(c.state.kind);
    }
    // The history shortcut only toggles the history panel.
    h.log.clear();
    h.fakePtr->onHistory();
    EXPECT_EQ(h.log, QStringList { "toggleHistory" });
}

TEST(AppDelegate, MenuCommandsReachTheirTargets)
{
    using C = StatusMenuCommand;
    struct Case {
        C command;
        QStringList actions;
        std::optional<Mode> savedMode;
    };
    // Each command against the steps it logs; the three start commands also store their mode, e.g.
    // the system-audio command saves meetingRecording.
    const std::vector<Case> cases {
        { C::about, { "about" }, {} },
        { C::openPreferences, { "preferencesWindow" }, {} },
        { C::showOnboardingAction, { "onboarding" }, {} },
        { C::openInterviewPromptAction, { "interviewPrompt" }, {} },
        { C::openMeetingNotesPromptAction, { "meetingNotesPrompt" }, {} },
        { C::checkForUpdatesAction, { "activate" }, {} },
        { C::signInAction, { "signIn" }, {} },
        { C::signOutAction, { "signOut" }, {} },
        { C::showTranscriptHistoryAction, { "toggleHistory" }, {} },
        { C::startVoiceRecordingWithSystemAudioAction, { "start systemAudio paste" }, Mode::meetingRecording },
        { C::startVoiceRecordingWithLiveAIAction, { "start liveAI paste" }, Mode::liveAI },
        { C::startTranscriptionAction, { "start transcribe paste" }, Mode::voiceMemo },
        { C::showVoiceRecordingPanelAction, { "show" }, {} },
        { C::stopVoiceRecordingAction, { "stop" }, {} },
        { C::quit, { "finishSession", "quit" }, {} },
    };
    Harness h;
    h.launch();
    for (const auto& c : cases) {
        h.log.clear();
        h.delegate->perform(c.command);
        EXPECT_EQ(h.log, c.actions) << int(c.command);
        if (c.savedMode)
            EXPECT_EQ(Settings::shared().captureMode(), *c.savedMode) << int(c.command);
    }

    // "Quit Brinvo" in the preferences quits as the menu's does: the session is finished first.
    Harness p;
    p.launch();
    p.log.clear();
    ASSERT_TRUE(p.fakePtr->onPreferencesQuit);
    p.fakePtr->onPreferencesQuit();
    EXPECT_EQ(p.log, (QStringList { "finishSession", "quit" }));
}

TEST(AppDelegate, QuitWaitsForTheSessionAndAsksItOnce)
{
    Harness h;
    h.launch();
    // Holds the quit until quitCompletion is called, so the second quit arrives while the first
    // still waits for the session.
    h.config.holdQuit = true;
    h.log.clear();
    h.delegate->perform(StatusMenuCommand::quit);
    h.delegate->perform(StatusMenuCommand::quit); // a second SIGTERM while the session ends
    EXPECT_EQ(h.log, QStringList { "finishSession" });
    // The fake keeps the completion; calling it is what lets the single quit go ahead.
    ASSERT_TRUE(h.fakePtr->quitCompletion);
    h.fakePtr->quitCompletion();
    EXPECT_EQ(h.log, (QStringList { "finishSession", "quit" }));
}

TEST(AppDelegate, NotificationsRebuildMenuIconAndShortcuts)
{
    Harness h;
    h.launch();
    StatusItemManager* item = h.delegate->statusItemManager();

    // The fake reports these through config; the post makes the delegate read them again and
    // update the icon state and menu.
    h.config.state = State::recording();
    h.config.panelVisible = false;
    post(NotificationName::voiceRecordingStateDidChange);
    EXPECT_EQ(item->voiceActivity(), VoiceActivity::recording);
    EXPECT_TRUE(h.titles().contains(QStringLiteral("Show Voice Recording Panel")));
    h.config.panelVisible = true;
    post(NotificationName::voiceRecordingPanelVisibilityDidChange);
    EXPECT_FALSE(h.titles().contains(QStringLiteral("Show Voice Recording Panel")));

    // Only transcribing shows as activity; completed and error count as idle for the icon.
    for (const auto& [state, activity] : std::vector<std::pair<State, VoiceActivity>> {
             { State::transcribing(), VoiceActivity::transcribing }, { State::completed("t"), VoiceActivity::idle },
             { State::error("e"), VoiceActivity::idle }, { State::idle(), VoiceActivity::idle } }) {
        h.config.state = state;
        post(NotificationName::voiceRecordingStateDidChange);
        EXPECT_EQ(item->voiceActivity(), activity) << int(state.kind);
    }

    // Signed in before the account information arrived, then after.
    Settings::shared().setVeskelDeviceToken(QStringLiteral("device-token"));
    // A key change cancels outstanding requests; with a token but no account yet, the menu shows
    // the generic signed-in title.
    h.log.clear();
    post(NotificationName::tamblixAPIKeyDidChange);
    EXPECT_EQ(h.log, QStringList { "cancelRequests" });
    EXPECT_TRUE(h.titles().contains(QStringLiteral("Signed in to Brinvo")));
    // An account with its second field set to true also brings the meeting notes prompt item.
    h.config.account = StatusMenuBuilder::Account { QStringLiteral("ann@example.com"), true };
    post(NotificationName::veskelAccountDidChange);
    EXPECT_TRUE(h.titles().contains(QStringLiteral("Signed in as ann@example.com")));
    EXPECT_TRUE(h.titles().contains(QStringLiteral("Meeting Notes Prompt…")));

    h.log.clear();
    // A hotkey change registers the voice and history shortcuts again, in that order.
    post(NotificationName::tamblixHotkeyDidChange);
    EXPECT_EQ(h.log, (QStringList { "voiceHotkeys", "historyHotkey" }));
}

TEST(AppDelegate, MeetingDetectionRecordsThroughThePanel)
{
    Harness h;
    h.launch();
    ASSERT_TRUE(h.fakePtr->onRecord);
    h.log.clear();
    // Meeting detection's record callback starts a meeting recording through the panel, anchored
    // at the tray icon.
    h.fakePtr->onRecord();
    EXPECT_EQ(h.log, QStringList { "start systemAudio paste" });
    EXPECT_EQ(h.fakePtr->anchor(), h.delegate->statusItemManager()->statusItemGeometry());

    Harness unsupported;
    // Without platform support the detection step is left out of the launch.
    unsupported.config.meetingDetectionSupported = false;
    unsupported.launch();
    EXPECT_FALSE(unsupported.log.contains("meetingDetection"));
}
