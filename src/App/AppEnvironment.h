#pragma once

#include "Platform/ActivationPolicy.h"
#include "Services/VoiceTranscription/VoiceTranscriptionService.h"
#include "UI/StatusMenu/StatusMenuBuilder.h"
#include "Utilities/Settings.h"

#include <QRect>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class ClipStore;

// Everything the application delegate reaches outside itself: the store, the shortcuts, the
// panels and windows, the account and the platform. The program runs on DesktopAppEnvironment;
// tests give the delegate a recording fake.
class AppEnvironment {
public:
    using CaptureMode = Settings::CaptureMode;
    using CoordinatorState = VoiceTranscriptionService::State;
    using FinalizeIntent = VoiceTranscriptionService::FinalizeIntent;

    virtual ~AppEnvironment() = default;

    // Launch.
    virtual void setupEditMenu() = 0;
    virtual bool databaseFileExists() = 0;
    // Opens and migrates the database; throws std::exception on failure.
    virtual std::shared_ptr<ClipStore> setUpDatabase() = 0;
    // Termination: closes the database with its write-ahead log folded back.
    virtual void closeDatabase() = 0;
    virtual void installNotificationRouting() = 0;
    // Hands the store and a paste service of its own to the recording coordinator.
    virtual void configureCoordinator(ClipStore* store) = 0;
    // Keeps the audio of meeting recordings a killed or crashed process left in the spool folder.
    virtual void recoverLeftoverRecordings() = 0;
    virtual void setUpRecordingPanel() = 0;
    virtual void setAIAssistStore(ClipStore* store) = 0;
    // Hands the store and a second paste service to the history panel and sets it up.
    virtual void setUpHistoryPanel(ClipStore* store) = 0;
    // Builds the preferences window with its panes and their observers; its "Quit Brinvo" runs onQuit.
    virtual void createPreferences(std::function<void()> onQuit) = 0;
    virtual bool isLoginItemEnabled() = 0;
    // The login item starts this very program, not another copy of it (a build tree before an install).
    virtual bool loginItemNamesThisProgram() = 0;
    // Writes the login item for this program; throws std::exception with the reason on failure.
    virtual void registerLoginItem() = 0;
    // Account information, model assignments, interview profile and one pending-notes check.
    virtual void refreshCloudState(ClipStore* store) = 0;
    virtual bool meetingDetectionSupported() = 0;
    // Wires the detector to the prompt bubble (anchored by anchor, Record runs onRecord) and starts it.
    virtual void startMeetingDetection(std::function<QRect()> anchor, std::function<void()> onRecord) = 0;
    virtual void stopMeetingDetection() = 0;
    virtual bool isAccessibilityTrusted() = 0;
    // Runs the accessibility alert modally.
    virtual void runAccessibilityAlert() = 0;
    virtual void setActivationPolicy(ActivationPolicy::Policy policy) = 0;
    virtual void activateIgnoringOtherApps() = 0;

    // Shortcuts. The stop-and-paste shortcut is registered as the voice registration's last step.
    virtual void registerVoiceHotkeys(std::function<void()> onVoice, std::function<void()> onStopPaste) = 0;
    virtual void registerHistoryHotkey(std::function<void()> onPress) = 0;
    virtual void unregisterHotkeys() = 0;
    // A press of the named shortcut the desktop told by running the shortcut's command; false when
    // nothing acted.
    virtual bool deliverShortcut(const QString& name)
    {
        (void)name;
        return false;
    }

    // Credentials and account.
    virtual void cancelAllPendingRequests() = 0;
    virtual std::optional<StatusMenuBuilder::Account> accountInfo() = 0;
    virtual QString historyShortcutText() = 0; // the live history shortcut as key caps; empty when not live
    virtual void signIn() = 0;
    virtual void signOut() = 0;

    // The recording coordinator and panel.
    virtual CoordinatorState coordinatorState() = 0;
    virtual CaptureMode coordinatorCaptureMode() = 0;
    virtual void cancelCoordinator() = 0;
    // A stopped voice memo waits for its clean-up.
    virtual bool coordinatorIsCleaningUp() = 0;
    // A stopped voice memo that waits for its last words is left to finish on its own; false when
    // there is none.
    virtual bool coordinatorFinishInBackground() = 0;
    // Ends a running session without losing what it holds; done runs once it is safe to quit
    // (within a few seconds).
    virtual void finishSessionForQuit(std::function<void()> done) = 0;
    virtual void panelStartRecording(std::optional<CaptureMode> mode, FinalizeIntent intent) = 0;
    virtual void panelShow() = 0;
    virtual void panelHideKeepingRecording() = 0;
    virtual void panelStopRecording() = 0;
    virtual void panelStopAndPasteHere() = 0;
    virtual bool isPanelVisible() = 0;

    // Windows.
    virtual void showOnboarding(std::function<void()> completion) = 0;
    virtual void toggleHistoryPanel() = 0;
    virtual void showPreferences() = 0;
    virtual void showInterviewPrompt() = 0;
    virtual void showMeetingNotesPrompt() = 0;
    virtual void showAbout() = 0;
    virtual void quit() = 0;
};
