/*
 * Declares the environment that the running program gives to the application delegate: it
 * overrides every AppEnvironment call and is final. Its only state is the edit menu and the
 * shortcut registrations, both owned outright.
 */
#pragma once

#include "App/AppEnvironment.h"

#include <memory>

// Only declared here; the destructor is out of line so that these can stay incomplete in this
// header.
class QMenu;
class ShortcutRegistrations;

// The application delegate's environment in the running program: the real store, shortcuts,
// panels, windows, account and platform.
class DesktopAppEnvironment final : public AppEnvironment {
public:
    DesktopAppEnvironment();
    ~DesktopAppEnvironment() override;

    // Each call replaces, and so destroys, any menu built by an earlier call.
    void setupEditMenu() override;
    bool databaseFileExists() override;
    // Throws when the store cannot be set up, after the problem has been shown; the returned
    // pointer owns the store that the other setup calls receive as a raw pointer.
    std::shared_ptr<ClipStore> setUpDatabase() override;
    void closeDatabase() override;
    void installNotificationRouting() override;
    void configureCoordinator(ClipStore* store) override;
    void recoverLeftoverRecordings() override;
    void setUpRecordingPanel() override;
    void setAIAssistStore(ClipStore* store) override;
    void setUpHistoryPanel(ClipStore* store) override;
    void createPreferences(std::function<void()> onQuit) override;
    bool isLoginItemEnabled() override;
    bool loginItemNamesThisProgram() override;
    void registerLoginItem() override;
    void refreshCloudState(ClipStore* store) override;
    bool meetingDetectionSupported() override;
    void startMeetingDetection(std::function<QRect()> anchor, std::function<void()> onRecord) override;
    void stopMeetingDetection() override;
    bool isAccessibilityTrusted() override;
    void runAccessibilityAlert() override;
    void setActivationPolicy(ActivationPolicy::Policy policy) override;
    void activateIgnoringOtherApps() override;

    // Stores the callbacks and registers the voice and stop-and-paste shortcuts.
    void registerVoiceHotkeys(std::function<void()> onVoice, std::function<void()> onStopPaste) override;
    void registerHistoryHotkey(std::function<void()> onPress) override;
    bool deliverShortcut(const QString& name) override;
    void unregisterHotkeys() override;

    void cancelAllPendingRequests() override;
    std::optional<StatusMenuBuilder::Account> accountInfo() override;
    QString historyShortcutText() override;
    void signIn() override;
    void signOut() override;

    CoordinatorState coordinatorState() override;
    CaptureMode coordinatorCaptureMode() override;
    void cancelCoordinator() override;
    bool coordinatorIsCleaningUp() override;
    bool coordinatorFinishInBackground() override;
    void finishSessionForQuit(std::function<void()> done) override;
    void panelStartRecording(std::optional<CaptureMode> mode, FinalizeIntent intent) override;
    void panelShow() override;
    void panelHideKeepingRecording() override;
    void panelStopRecording() override;
    void panelStopAndPasteHere() override;
    bool isPanelVisible() override;

    void showOnboarding(std::function<void()> completion) override;
    void toggleHistoryPanel() override;
    void showPreferences() override;
    void showInterviewPrompt() override;
    void showMeetingNotesPrompt() override;
    void showAbout() override;
    void quit() override;

private:
    // Owned here with no Qt parent, so it lives exactly as long as this object.
    std::unique_ptr<QMenu> m_editMenu;
    // The voice, stop-and-paste and history registrations, with the history-shortcut manager.
    std::unique_ptr<ShortcutRegistrations> m_shortcuts;
};
