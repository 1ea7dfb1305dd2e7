#pragma once

#include "App/AppEnvironment.h"
#include "Platform/NullUpdater.h"
#include "UI/StatusMenu/StatusItemManager.h"

#include <QObject>

#include <memory>

class ClipStore;

// The spine of the program: builds every long-lived piece at launch in a fixed order, then
// receives the global shortcuts, the status-menu commands and the change notifications.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    explicit AppDelegate(std::unique_ptr<AppEnvironment> environment, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Does nothing when XCTestConfigurationFilePath is set; otherwise runs the launch sequence.
    void applicationDidFinishLaunching();
    void runLaunchSequence();
    void applicationWillTerminate();

    // Runs the delegate's function of a status-menu command.
    void perform(StatusMenuCommand command);
    void openPreferences();
    // A press of the named shortcut told by the shortcut's command; false when nothing acted.
    bool deliverShortcut(const QString& name);
    void showOnboardingAction();
    void openInterviewPromptAction();
    void openMeetingNotesPromptAction();
    // Activates the program, then asks the updater for a user-initiated check when there is one.
    void checkForUpdatesAction();
    void signInAction();
    void signOutAction();
    void showTranscriptHistoryAction();
    // The three start commands store their capture mode first, so that the next voice shortcut
    // starts the same mode.
    void startTranscriptionAction();
    void startVoiceRecordingWithSystemAudioAction();
    void startVoiceRecordingWithLiveAIAction();
    void showVoiceRecordingPanelAction();
    void stopVoiceRecordingAction();

    void voiceHotkeyPressed();
    void voiceStopPasteHotkeyPressed();

    void hotkeyDidChange();
    void apiKeyDidChange();
    void accountInfoDidChange();
    void voiceRecordingDidChange();

    StatusItemManager* statusItemManager() const { return m_statusItemManager.get(); }
    ClipStore* clipStore() const { return m_clipStore.get(); }
    bool showsOnboardingAtLaunch() const { return m_showOnboarding; }

private:
    void resolveOnboarding();
    void setUpDatabase();
    void registerHotkeys();
    void enrollLaunchAtLoginOnce();
    void keepLoginItemCurrent();
    void setupMeetingDetection();
    void finishInitialLaunch(bool requestAccessibilityIfNeeded);
    void startVoiceRecording(Settings::CaptureMode mode);
    void startFreshRecording(std::optional<Settings::CaptureMode> mode);
    void startAfterLastMemo(std::optional<Settings::CaptureMode> mode);
    StatusItemManager::Context statusMenuContext() const;
    void quitAfterSession();

    std::unique_ptr<AppEnvironment> m_env;
    std::unique_ptr<StatusItemManager> m_statusItemManager;
    std::shared_ptr<ClipStore> m_clipStore;
    std::unique_ptr<NullUpdater> m_updaterController;
    bool m_showOnboarding = false;
    bool m_quitting = false;
};
