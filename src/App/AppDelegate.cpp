/*
 * Carries the program from launch to quit and turns shortcuts, status-menu commands and
 * notifications into calls on the AppEnvironment it owns. runLaunchSequence builds things in a
 * fixed order: onboarding state, database, status item, then the coordinator and panels, which all
 * receive the store that setUpDatabase produced, or null if it failed. The status item gets two
 * callbacks: one that builds its menu context and one that sends its commands to perform. The two
 * voice shortcuts choose what to do from the coordinator's current state. Callbacks that may run
 * after the delegate is gone hold a QPointer and check it first.
 */
#include "App/AppDelegate.h"

#include "Foundation/MainThread.h"
#include "Foundation/NotificationCenter.h"

#include <QLoggingCategory>
#include <QPointer>

#include <exception>
#include <utility>

// The category for this file's warnings and info lines.
Q_LOGGING_CATEGORY(lcBrinvo, "Brinvo")

using Kind = VoiceTranscriptionService::State::Kind;
using Intent = VoiceTranscriptionService::FinalizeIntent;

AppDelegate::AppDelegate(std::unique_ptr<AppEnvironment> environment, QObject* parent)
    : QObject(parent)
    , m_env(std::move(environment))
{
}

AppDelegate::~AppDelegate() = default;

void AppDelegate::applicationDidFinishLaunching()
{
    // Under an XCTest run the launch is left to the test, so nothing is built here.
    if (qEnvironmentVariableIsSet("XCTestConfigurationFilePath"))
        return;
    runLaunchSequence();
}

void AppDelegate::runLaunchSequence()
{
    m_env->setupEditMenu();

    // The updater is always a NullUpdater, and it is asked for a background check once per launch.
    m_updaterController = std::make_unique<NullUpdater>();
    m_updaterController->checkForUpdatesInBackground();

    // Runs before setUpDatabase, so databaseFileExists is checked before this launch opens the
    // store.
    resolveOnboarding();
    setUpDatabase();

    // The context callback is read each time the menu needs it, so it reflects the settings and
    // account as they are then.
    m_statusItemManager = std::make_unique<StatusItemManager>(
        [this] { return statusMenuContext(); }, [this](StatusMenuCommand command) { perform(command); });
    m_statusItemManager->setup();

    m_env->installNotificationRouting();
    // m_clipStore is null here if setUpDatabase threw, and these calls then receive a null store.
    m_env->configureCoordinator(m_clipStore.get());
    m_env->recoverLeftoverRecordings();
    m_env->setUpRecordingPanel();
    m_env->setAIAssistStore(m_clipStore.get());
    m_env->setUpHistoryPanel(m_clipStore.get());

    registerHotkeys();
    auto& center = NotificationCenter::shared();
    center.addObserver(QString::fromLatin1(NotificationName::tamblixHotkeyDidChange), this,
        [this](const QVariantMap&) { hotkeyDidChange(); });

    m_env->createPreferences([this] { perform(StatusMenuCommand::quit); });

    center.addObserver(QString::fromLatin1(NotificationName::tamblixAPIKeyDidChange), this,
        [this](const QVariantMap&) { apiKeyDidChange(); });
    center.addObserver(QString::fromLatin1(NotificationName::veskelAccountDidChange), this,
        [this](const QVariantMap&) { accountInfoDidChange(); });
    // A change of state and a change of panel visibility both lead to the same refresh of the
    // status item.
    for (const char* name :
        { NotificationName::voiceRecordingStateDidChange, NotificationName::voiceRecordingPanelVisibilityDidChange })
        center.addObserver(QString::fromLatin1(name), this, [this](const QVariantMap&) { voiceRecordingDidChange(); });

    enrollLaunchAtLoginOnce();
    keepLoginItemCurrent();
    m_env->refreshCloudState(m_clipStore.get());
    setupMeetingDetection();

    // After onboarding, finishInitialLaunch gets false, so no accessibility alert follows. The
    // QPointer makes a completion that arrives after the delegate is destroyed do nothing.
    if (m_showOnboarding) {
        QPointer<AppDelegate> self(this);
        m_env->showOnboarding([self] {
            if (self)
                self->finishInitialLaunch(false);
        });
    } else {
        finishInitialLaunch(true);
    }
}

void AppDelegate::resolveOnboarding()
{
    auto& settings = Settings::shared();
    const Settings::OnboardingState stored = settings.onboardingState();
    // The setting is written only when resolution changed it; onboarding shows only when the
    // result is pending.
    const auto resolved = Settings::resolvedForLaunch(stored, m_env->databaseFileExists());
    if (resolved.state != stored)
        settings.setOnboardingState(resolved.state);
    m_showOnboarding = resolved.state == Settings::OnboardingState::pending;
}

void AppDelegate::setUpDatabase()
{
    try {
        // A throw is logged and leaves the store null, so the launch goes on without one.
        m_clipStore = m_env->setUpDatabase();
    } catch (const std::exception& error) {
        qCWarning(lcBrinvo, "Failed to set up database: %s", error.what());
        m_clipStore.reset();
    }
}

void AppDelegate::registerHotkeys()
{
    m_env->registerVoiceHotkeys([this] { voiceHotkeyPressed(); }, [this] { voiceStopPasteHotkeyPressed(); });
    m_env->registerHistoryHotkey([this] { m_env->toggleHistoryPanel(); });
}

void AppDelegate::enrollLaunchAtLoginOnce()
{
    auto& settings = Settings::shared();
    // The flag is set before the attempt, so a registration that fails is not tried again on a
    // later launch.
    if (settings.didAutoEnrollLaunchAtLogin())
        return;
    settings.setDidAutoEnrollLaunchAtLogin(true);
    // Registers only when the setting asks for launch at login and no entry exists yet.
    if (!settings.launchAtLogin() || m_env->isLoginItemEnabled())
        return;
    try {
        m_env->registerLoginItem();
    } catch (const std::exception& error) {
        qCWarning(lcBrinvo, "launch-at-login enrollment failed: %s", error.what());
    }
}

void AppDelegate::keepLoginItemCurrent()
{
    // An entry another copy wrote (the build tree, before an install) would start that copy at login.
    if (!Settings::shared().launchAtLogin() || !m_env->isLoginItemEnabled() || m_env->loginItemNamesThisProgram())
        return;
    try {
        m_env->registerLoginItem();
        qCInfo(lcBrinvo, "the launch-at-login entry now starts this program");
    } catch (const std::exception& error) {
        qCWarning(lcBrinvo, "the launch-at-login entry could not be rewritten: %s", error.what());
    }
}

void AppDelegate::setupMeetingDetection()
{
    if (!m_env->meetingDetectionSupported())
        return;
    QPointer<AppDelegate> self(this);
    m_env->startMeetingDetection(
        [self] {
            // Gives an empty QRect once the delegate or its status item is gone.
            return self && self->m_statusItemManager ? self->m_statusItemManager->statusItemGeometry() : QRect();
        },
        [self] {
            if (self)
                self->m_env->panelStartRecording(Settings::CaptureMode::meetingRecording, Intent::paste);
        });
}

void AppDelegate::finishInitialLaunch(bool requestAccessibilityIfNeeded)
{
    // Nothing happens when the caller did not ask or access is already granted.
    if (!requestAccessibilityIfNeeded || m_env->isAccessibilityTrusted())
        return;
    // The policy becomes regular so the program can come to the front for the modal alert, and it
    // goes back to accessory once the alert returns. All of this runs in a later main-thread turn.
    m_env->setActivationPolicy(ActivationPolicy::Policy::regular);
    QPointer<AppDelegate> self(this);
    MainThread::post([self] {
        if (!self)
            return;
        self->m_env->activateIgnoringOtherApps();
        self->m_env->runAccessibilityAlert();
        self->m_env->setActivationPolicy(ActivationPolicy::Policy::accessory);
    });
}

void AppDelegate::applicationWillTerminate()
{
    // Detection and shortcuts stop first so that no new work starts, and the database closes last,
    // after the status item is gone.
    m_env->stopMeetingDetection();
    m_env->unregisterHotkeys();
    m_statusItemManager.reset();
    m_env->closeDatabase();
}

StatusItemManager::Context AppDelegate::statusMenuContext() const
{
    StatusItemManager::Context context;
    context.signedIn = Settings::shared().isAIEnabled();
    context.account = m_env->accountInfo();
    // False when there is no updater.
    context.offersUpdateCheck = m_updaterController && m_updaterController->offersUpdateCheck();
    context.historyShortcut = m_env->historyShortcutText();
    return context;
}

void AppDelegate::startVoiceRecording(Settings::CaptureMode mode)
{
    // The mode chosen here is also the one the next voice shortcut starts.
    Settings::shared().setCaptureMode(mode);
    m_env->panelStartRecording(mode, Intent::paste);
}

void AppDelegate::perform(StatusMenuCommand command)
{
    using C = StatusMenuCommand;
    switch (command) {
    case C::about: m_env->showAbout(); break;
    case C::openPreferences: openPreferences(); break;
    case C::showOnboardingAction: showOnboardingAction(); break;
    case C::openInterviewPromptAction: openInterviewPromptAction(); break;
    case C::openMeetingNotesPromptAction: openMeetingNotesPromptAction(); break;
    case C::checkForUpdatesAction: checkForUpdatesAction(); break;
    case C::signInAction: signInAction(); break;
    case C::signOutAction: signOutAction(); break;
    case C::showTranscriptHistoryAction: showTranscriptHistoryAction(); break;
    case C::startTranscriptionAction: startTranscriptionAction(); break;
    case C::startVoiceRecordingWithSystemAudioAction: startVoiceRecordingWithSystemAudioAction(); break;
    case C::startVoiceRecordingWithLiveAIAction: startVoiceRecordingWithLiveAIAction(); break;
    case C::showVoiceRecordingPanelAction: showVoiceRecordingPanelAction(); break;
    case C::stopVoiceRecordingAction: stopVoiceRecordingAction(); break;
    case C::quit: quitAfterSession(); break;
    }
}

void AppDelegate::openPreferences() { m_env->showPreferences(); }
void AppDelegate::showOnboardingAction() { m_env->showOnboarding({}); }
void AppDelegate::openInterviewPromptAction() { m_env->showInterviewPrompt(); }
void AppDelegate::openMeetingNotesPromptAction() { m_env->showMeetingNotesPrompt(); }

void AppDelegate::checkForUpdatesAction()
{
    m_env->activateIgnoringOtherApps();
    if (m_updaterController)
        m_updaterController->checkForUpdates();
}

void AppDelegate::signInAction() { m_env->signIn(); }
void AppDelegate::signOutAction() { m_env->signOut(); }
bool AppDelegate::deliverShortcut(const QString& name)
{
    return m_env->deliverShortcut(name);
}

void AppDelegate::showTranscriptHistoryAction() { m_env->toggleHistoryPanel(); }
void AppDelegate::startTranscriptionAction() { startVoiceRecording(Settings::CaptureMode::voiceMemo); }
void AppDelegate::startVoiceRecordingWithSystemAudioAction() { startVoiceRecording(Settings::CaptureMode::meetingRecording); }
void AppDelegate::startVoiceRecordingWithLiveAIAction() { startVoiceRecording(Settings::CaptureMode::liveAI); }
void AppDelegate::showVoiceRecordingPanelAction() { m_env->panelShow(); }
void AppDelegate::stopVoiceRecordingAction() { m_env->panelStopRecording(); }

void AppDelegate::quitAfterSession()
{
    // Quit and SIGTERM: what the session holds is stored first; a second request changes nothing.
    if (std::exchange(m_quitting, true))
        return;
    QPointer<AppDelegate> self(this);
    // The program quits only from done, after the session is stored, and does nothing if the
    // delegate no longer exists.
    m_env->finishSessionForQuit([self] {
        if (self)
            self->m_env->quit();
    });
}

void AppDelegate::startFreshRecording(std::optional<Settings::CaptureMode> mode)
{
    // A finished or failed session is abandoned first.
    const Kind kind = m_env->coordinatorState().kind;
    // Idle goes straight to the start. A completed or failed session is cancelled first. Any other
    // state is started over without being cancelled.
    if (kind == Kind::completed || kind == Kind::error)
        m_env->cancelCoordinator();
    m_env->panelStartRecording(mode, Intent::paste);
}

void AppDelegate::voiceHotkeyPressed()
{
    switch (m_env->coordinatorState().kind) {
    case Kind::idle:
    case Kind::completed:
    case Kind::error:
        // No mode is passed, so the choice is left to the panel.
        startFreshRecording(std::nullopt);
        break;
    case Kind::recording:
        // A live-AI recording keeps running; the shortcut only hides or shows its panel. Every
        // other mode is stopped by it.
        if (m_env->coordinatorCaptureMode() == Settings::CaptureMode::liveAI) {
            if (m_env->isPanelVisible())
                m_env->panelHideKeepingRecording();
            else
                m_env->panelShow();
        } else {
            m_env->panelStopRecording();
        }
        break;
    case Kind::transcribing:
        startAfterLastMemo(std::nullopt);
        break;
    }
}

void AppDelegate::startAfterLastMemo(std::optional<Settings::CaptureMode> mode)
{
    // The press records at once; the last memo still lands first: its raw text is pasted now when
    // its clean-up runs, else it finishes in the background. A meeting's upload is left alone.
    if (m_env->coordinatorIsCleaningUp())
        m_env->panelStopRecording();
    else if (!m_env->coordinatorFinishInBackground())
        return;
    startFreshRecording(mode);
}

void AppDelegate::voiceStopPasteHotkeyPressed()
{
    switch (m_env->coordinatorState().kind) {
    case Kind::idle:
    case Kind::completed:
    case Kind::error:
        // This shortcut always starts a voice memo, whatever mode is stored.
        startFreshRecording(Settings::CaptureMode::voiceMemo);
        break;
    case Kind::recording:
        m_env->panelStopAndPasteHere();
        break;
    case Kind::transcribing:
        startAfterLastMemo(Settings::CaptureMode::voiceMemo);
        break;
    }
}

void AppDelegate::hotkeyDidChange()
{
    registerHotkeys();
    // The menu names the history shortcut only while it is live.
    if (m_statusItemManager)
        m_statusItemManager->refreshMenu();
}

void AppDelegate::apiKeyDidChange()
{
    // Requests made with the old key are dropped before the menu is rebuilt.
    m_env->cancelAllPendingRequests();
    if (m_statusItemManager)
        m_statusItemManager->refreshMenu();
}

void AppDelegate::accountInfoDidChange()
{
    if (m_statusItemManager)
        m_statusItemManager->refreshMenu();
}

void AppDelegate::voiceRecordingDidChange()
{
    // Nothing happens before the status item exists during launch.
    if (!m_statusItemManager)
        return;
    // Completed and error states show as idle in the status item.
    VoiceActivity activity = VoiceActivity::idle;
    switch (m_env->coordinatorState().kind) {
    case Kind::recording: activity = VoiceActivity::recording; break;
    case Kind::transcribing: activity = VoiceActivity::transcribing; break;
    default: break;
    }
    m_statusItemManager->updateVoiceActivity(activity, m_env->isPanelVisible());
}
