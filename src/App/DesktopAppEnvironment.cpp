/*
 * Carries out the application delegate's requests in the running program. Nearly every method
 * hands its call to a shared service, window controller or platform helper, and the setup methods
 * wire those singletons together with callbacks. The ClipStore that setUpDatabase returns is
 * passed on as a raw pointer to the voice service, the history panel, the AI window and the notes
 * fetcher, so the caller's shared pointer is what keeps it alive. Work that may finish off the
 * main thread, such as a damaged store, a rejected token or the leftover-recording scan, reaches
 * the interface only through MainThread::post. The object itself holds just the edit menu and the
 * shortcut registrations, and the preferences and onboarding windows reach the registrations
 * through a pointer borrowed from it.
 */
#include "App/DesktopAppEnvironment.h"

#include "Foundation/MainThread.h"
#include "Foundation/NotificationCenter.h"
#include "Platform/FreeDesktop/LoginItem.h"
#include "Platform/Pasteboard.h"
#include "Services/AI/OpenAIClient.h"
#include "Services/AccessibilityChecker.h"
#include "Services/Http/ServiceSession.h"
#include "Services/NotificationClickRouter.h"
#include "Services/PasteService.h"
#include "Services/ShortcutRegistrations.h"
#include "Services/MeetingDetection/MeetingDetector.h"
#include "Services/Veskel/InterviewProfileStore.h"
#include "Services/Veskel/PendingNotesFetcher.h"
#include "Services/Veskel/ServerModelConfig.h"
#include "Services/Veskel/VeskelAccount.h"
#include "Services/VoiceTranscription/Landing/PreservedRecordings.h"
#include "Services/VoiceTranscription/Landing/TranscriptJournal.h"
#include "UI/MeetingPrompt/MeetingPromptBubbleController.h"
#include "Storage/ClipStore.h"
#include "Storage/DatabaseManager.h"
#include "Storage/MediaFileManager.h"
#include "UI/AIAssist/AIAssistWindowController.h"
#include "UI/AccessibilityOnboardingAlert.h"
#include "UI/InterviewPrompt/InterviewPromptWindowController.h"
#include "UI/NotesPrompt/MeetingNotesPromptWindowController.h"
#include "UI/Onboarding/OnboardingWindowController.h"
#include "UI/Preferences/HotkeyPrefsView.h"
#include "UI/Preferences/KeyRecorderView.h"
#include "UI/Preferences/PreferencesWindowController.h"
#include "UI/SearchPanel/SearchPanelController.h"
#include "UI/VoicePanel/VoiceRecordingPanelController.h"
#include "Utilities/AppPaths.h"
#include "Platform/UserNotifier.h"

#include <QApplication>
#include <QFile>
#include <QDateTime>
#include <QGridLayout>
#include <QKeySequence>
#include <QLoggingCategory>
#include <QMenu>
#include <QMessageBox>
#include <QSpacerItem>

#include <atomic>
#include <stdexcept>
#include <thread>

// Category for the leftover-recording messages logged below.
Q_LOGGING_CATEGORY(lcEnvironment, "Brinvo")

DesktopAppEnvironment::DesktopAppEnvironment()
    : m_shortcuts(std::make_unique<ShortcutRegistrations>())
{
}
// Defined here rather than in the header because the unique pointers need QMenu and
// ShortcutRegistrations to be complete where they are destroyed, and the header only declares
// them.
DesktopAppEnvironment::~DesktopAppEnvironment() = default;

void DesktopAppEnvironment::setupEditMenu()
{
    // The standard editing commands, acting on whichever widget has the focus. A menu of its own:
    // a window-less menu bar shows nowhere either, and making one loads every image plug-in at
    // start (for its extension button's icon).
    m_editMenu = std::make_unique<QMenu>(QStringLiteral("Edit"));
    QMenu* edit = m_editMenu.get();
    // Each action calls the named slot on whatever widget has the focus when it fires, looking the
    // slot up by name at that moment; with no focused widget nothing happens, and a widget without
    // that slot simply fails the invoke.
    const auto add = [edit](const QString& title, const char* slot, QKeySequence::StandardKey key) {
        QAction* action = edit->addAction(title);
        // The standard key gives each action the platform's usual binding rather than a fixed
        // sequence.
        action->setShortcut(key);
        QObject::connect(action, &QAction::triggered, [slot] {
            if (QWidget* focus = QApplication::focusWidget())
                QMetaObject::invokeMethod(focus, slot);
        });
    };
    add(QStringLiteral("Undo"), "undo", QKeySequence::Undo);
    add(QStringLiteral("Redo"), "redo", QKeySequence::Redo);
    // Divides the history commands from the clipboard ones.
    edit->addSeparator();
    add(QStringLiteral("Cut"), "cut", QKeySequence::Cut);
    add(QStringLiteral("Copy"), "copy", QKeySequence::Copy);
    add(QStringLiteral("Paste"), "paste", QKeySequence::Paste);
    add(QStringLiteral("Select All"), "selectAll", QKeySequence::SelectAll);
}

bool DesktopAppEnvironment::databaseFileExists()
{
    const QString path = DatabaseManager::databaseURL();
    // An empty path counts as no file, so QFile::exists is never asked about it.
    return !path.isEmpty() && QFile::exists(path);
}

std::shared_ptr<ClipStore> DesktopAppEnvironment::setUpDatabase()
{
    // A store that could not be opened as it was is told at once, and the history panel says the
    // same; so is one found damaged later, whichever thread's read or write found it.
    DatabaseManager& manager = DatabaseManager::shared();
    // Both outlets get the same text: a desktop notification and the notice in the history panel.
    // It touches the interface, so it must run on the main thread.
    const auto tellProblem = [](const QString& description) {
        UserNotifier::notify(QStringLiteral("History could not be opened"), description);
        SearchPanelController::shared().setStoreNotice(description);
    };
    manager.setOnStoreReplaced([tellProblem](const DatabaseManager::Problem& problem) {
        // The callback may fire on whichever thread found the damage, so only a copy of the
        // description crosses to the main thread, where the notice is shown.
        MainThread::post([tellProblem, description = problem.description()] { tellProblem(description); });
    });
    // Reports the manager's last recorded problem if there is one; with none it does nothing.
    const auto tell = [&manager, tellProblem] {
        if (const auto problem = manager.lastProblem())
            tellProblem(problem->description());
    };
    // A setup that throws is reported first and then rethrown, so the caller still sees the
    // failure and the user still learns why.
    try {
        manager.setup();
    } catch (...) {
        tell();
        throw;
    }
    // A setup that returns can still have recorded a problem, so the check runs here too.
    tell();
    // The store shares the manager's database queue and the media file manager; the caller's copy
    // of this shared pointer is what keeps it alive.
    return std::make_shared<ClipStore>(*manager.dbQueue(), MediaFileManager::shared());
}

void DesktopAppEnvironment::closeDatabase()
{
    DatabaseManager::shared().close();
}

void DesktopAppEnvironment::installNotificationRouting()
{
    auto& router = NotificationClickRouter::shared();
    // Each handler looks its controller up only when a click arrives; the clip hash from the
    // notification is passed through unchanged.
    router.setRevealClip([](const QString& hash) { SearchPanelController::shared().revealClip(hash); });
    router.setRevealPanel([] { SearchPanelController::shared().revealPanel(); });
    router.setOpenHotkeyPreferences([] { PreferencesWindowController::shared().show(PreferencesWindowController::Tab::hotkey); });
    router.setOpenPreferences([] { PreferencesWindowController::shared().show(); });
    router.setOpenInterviewPrompt([] { InterviewPromptWindowController::shared().show(); });
    router.install();
}

void DesktopAppEnvironment::configureCoordinator(ClipStore* store)
{
    auto& coordinator = VoiceTranscriptionService::shared();
    // The service gets the raw pointer, which stays valid only as long as the caller keeps the
    // shared pointer from setUpDatabase.
    coordinator.setClipStore(store);
    // The service gets a paste service of its own; the history panel is given a separate one built
    // the same way.
    coordinator.setPasteService(std::make_shared<PasteService>(Pasteboard::general(), MediaFileManager::shared()));
    coordinator.setSummaryHandOff([](const QString& transcript, const QString& promptPrefix) {
        // Both optional arguments stay empty and the image is null, so only the transcript and the
        // prompt prefix reach the AI window.
        AIAssistWindowController::shared().askAI(transcript, std::nullopt, std::nullopt, QImage(), promptPrefix);
    });
}

void DesktopAppEnvironment::recoverLeftoverRecordings()
{
    // On a thread of its own that nobody joins: a move across file systems copies a file and a mix
    // reads two, and Quit never waits for that. Once the program quits it stops before the next
    // spool; what it found is reported on the main thread.
    auto quitting = std::make_shared<std::atomic<bool>>(false);
    // The flag is shared so that both the connection and the detached thread keep it alive after
    // this method returns; aboutToQuit sets it on the main thread and the worker only reads it.
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [quitting] { quitting->store(true); });
    // The paths and the start time are taken here, on the main thread, and copied into the thread,
    // so the worker reads no shared state except the flag.
    std::thread([quitting, spools = AppPaths::spoolFolder(), recordings = PreservedRecordings::defaultFolder(),
                    now = QDateTime::currentDateTime()] {
        // The predicate is how the recovery stops before its next spool once Quit has begun.
        const auto recovery = PreservedRecordings::recoverLeftoverSpools(spools, recordings, now,
            [&quitting] { return quitting->load(); });
        // Once quitting has begun, the results are dropped rather than posted, so nothing more
        // runs on a main thread that is shutting down.
        if (quitting->load())
            return;
        MainThread::post([recovery, spools] {
            // Logs one summary line only when something was done: 2 kept, 1 deleted and 0 failed
            // logs a line, while all three at zero log nothing.
            if (recovery.kept + recovery.deleted + recovery.failed > 0)
                qCInfo(lcEnvironment, "leftover spools: %d kept, %d deleted, %d left in place", recovery.kept,
                    recovery.deleted, recovery.failed);
            for (const QString& error : recovery.errors)
                qCWarning(lcEnvironment, "could not keep a leftover spool: %s", qPrintable(error));
            for (const QString& path : recovery.foreign)
                qCWarning(lcEnvironment, "left in place, not a recording of this program: %s", qPrintable(path));
            // The words of a session that ended unstored become its history record; the journal
            // goes once they are stored, else it stays for the next launch.
            QStringList stored;
            // Read when the posted call runs, on the main thread; it is null until
            // configureCoordinator has set a store.
            ClipStore* store = VoiceTranscriptionService::shared().clipStore();
            for (const auto& words : recovery.words) {
                try {
                    // A missing store goes through the same catch as a failed insert, so that
                    // session's journal stays on disk for the next launch.
                    if (!store)
                        throw std::runtime_error("the history is not available");
                    store->insert(TranscriptJournal::clipEntry(words.text, words.startedAt));
                    // The journal is removed only after its insert has succeeded; an insert that
                    // throws skips this line and the next.
                    QFile::remove(words.journal);
                    stored << words.journal;
                } catch (const std::exception& e) {
                    qCWarning(lcEnvironment, "could not store the words of %s: %s", qPrintable(words.journal), e.what());
                }
            }
            // Each notice becomes one desktop notification; which notices there are depends on the
            // recovery and on the journals stored above.
            for (const auto& notice : PreservedRecordings::recoveryNotices(recovery, stored, spools))
                UserNotifier::notify(notice.title, notice.body);
        });
    }).detach();
}

void DesktopAppEnvironment::setUpRecordingPanel()
{
    VoiceRecordingPanelController::shared().setup();
    // The panel is set up before its window is handed to the AI window as its companion.
    AIAssistWindowController::shared().setCompanionPanel(VoiceRecordingPanelController::shared().window());
}

void DesktopAppEnvironment::setAIAssistStore(ClipStore* store)
{
    AIAssistWindowController::shared().setClipStore(store);
}

void DesktopAppEnvironment::setUpHistoryPanel(ClipStore* store)
{
    auto& panel = SearchPanelController::shared();
    // The store and the paste service are given before setup() runs.
    panel.setClipStore(store);
    panel.setPasteService(std::make_shared<PasteService>(Pasteboard::general(), MediaFileManager::shared()));
    panel.setup();
}

void DesktopAppEnvironment::createPreferences(std::function<void()> onQuit)
{
    // The quit handler is moved into the preferences window; nothing here keeps a copy.
    PreferencesWindowController::shared().setQuitHandler(std::move(onQuit));
    // The Hotkey pane tells which shortcuts the last registration left without a grab.
    const auto failure = [shortcuts = m_shortcuts.get()](KeyRecorderView::Binding binding) { return shortcuts->failure(binding); };
    PreferencesWindowController::shared().hotkeyPane()->setFailureQuery(failure);
    // Both try the shortcuts that are not active again when they show.
    const auto retry = [shortcuts = m_shortcuts.get()] { shortcuts->retryInactive(); };
    PreferencesWindowController::shared().hotkeyPane()->setRetry(retry);
    // The wizard's shortcuts screen tells the same.
    OnboardingWindowController::shared().setShortcutFailureQuery(failure);
    OnboardingWindowController::shared().setShortcutRetry(retry);
}

bool DesktopAppEnvironment::isLoginItemEnabled()
{
    // Each of these three methods builds the login item for this program afresh; nothing about it
    // is cached here.
    return LoginItem::forThisProgram().isEnabled();
}

bool DesktopAppEnvironment::loginItemNamesThisProgram()
{
    return LoginItem::forThisProgram().namesThisProgram();
}

void DesktopAppEnvironment::registerLoginItem()
{
    LoginItem::forThisProgram().registerItem();
}

void DesktopAppEnvironment::refreshCloudState(ClipStore* store)
{
    // Any request the service answers 401 signs the device out, as a refused realtime socket does.
    ServiceSession::shared().setOnTokenRejected([](const QString& token) {
        // The rejection may be reported off the main thread, so the account is told on the main
        // thread, with its own copy of the token.
        MainThread::post([token] { VeskelAccount::shared().tokenRejected(token); });
    });
    // The keyring is read off the main thread; signed out, none of these sends a request.
    VeskelAccount::shared().loadStoredSignIn([store] {
        // Passed as the completion of loadStoredSignIn; the fetcher is given the store before it
        // is asked to check.
        VeskelAccount::shared().refreshAccountInfo();
        ServerModelConfig::shared().refresh();
        InterviewProfileStore::shared().refresh();
        auto& fetcher = PendingNotesFetcher::shared();
        fetcher.setClipStore(store);
        fetcher.checkNow();
    });
}

bool DesktopAppEnvironment::meetingDetectionSupported()
{
    return MeetingDetector::isSupported();
}

void DesktopAppEnvironment::startMeetingDetection(std::function<QRect()> anchor, std::function<void()> onRecord)
{
    auto& bubble = MeetingPromptBubbleController::shared();
    auto& detector = MeetingDetector::shared();
    // Every bubble and detector callback is set before start, so the first detection already finds
    // them.
    bubble.anchorProvider = std::move(anchor);
    bubble.onRecord = std::move(onRecord);
    // Dismissing the bubble snoozes the detector rather than stopping it.
    bubble.onDismiss = [] { MeetingDetector::shared().snooze(); };
    detector.onMeetingDetected = [](const MeetingDetector::Detection& detection) {
        // The bubble shows the platform name that the detector reported.
        MeetingPromptBubbleController::shared().show(detection.platformName);
    };
    detector.onMeetingEnded = [] { MeetingPromptBubbleController::shared().hide(); };
    detector.voicePipelineIdle = [] {
        // Only the idle kind counts as idle; any other kind makes the detector see the pipeline as
        // busy.
        return VoiceTranscriptionService::shared().state().kind == VoiceTranscriptionService::State::Kind::idle;
    };
    detector.start();
}

void DesktopAppEnvironment::stopMeetingDetection()
{
    MeetingDetector::shared().stop();
}

bool DesktopAppEnvironment::isAccessibilityTrusted()
{
    return AccessibilityChecker::isGranted();
}

void DesktopAppEnvironment::runAccessibilityAlert()
{
    AccessibilityOnboardingAlert::make().runModal();
}

void DesktopAppEnvironment::setActivationPolicy(ActivationPolicy::Policy policy)
{
    ActivationPolicy::set(policy);
}

void DesktopAppEnvironment::activateIgnoringOtherApps()
{
    ActivationPolicy::activateIgnoringOtherApps();
}

void DesktopAppEnvironment::registerVoiceHotkeys(std::function<void()> onVoice, std::function<void()> onStopPaste)
{
    // The callbacks are stored before registering, so a press that arrives at once already finds
    // them.
    m_shortcuts->onVoice = std::move(onVoice);
    m_shortcuts->onStopAndPaste = std::move(onStopPaste);
    m_shortcuts->registerVoiceHotkey();
}

bool DesktopAppEnvironment::deliverShortcut(const QString& name)
{
    return m_shortcuts->deliverPress(name);
}

void DesktopAppEnvironment::registerHistoryHotkey(std::function<void()> onPress)
{
    m_shortcuts->onToggleHistory = std::move(onPress);
    m_shortcuts->registerHistoryHotkey();
}

void DesktopAppEnvironment::unregisterHotkeys()
{
    m_shortcuts->unregisterAll();
}

void DesktopAppEnvironment::cancelAllPendingRequests()
{
    OpenAIClient::shared().cancelAllPendingRequests();
}

std::optional<StatusMenuBuilder::Account> DesktopAppEnvironment::accountInfo()
{
    const auto& info = VeskelAccount::shared().accountInfo();
    // Without account info the menu gets no account; otherwise only the email and the admin flag
    // are passed on.
    if (!info)
        return std::nullopt;
    return StatusMenuBuilder::Account { info->email, info->isAdmin };
}

QString DesktopAppEnvironment::historyShortcutText()
{
    // A history binding with no live shortcut yields an empty string instead of none.
    return ShortcutRegistrations::liveShortcutText(KeyRecorderView::Binding::history).value_or(QString());
}

void DesktopAppEnvironment::signIn()
{
    VeskelAccount::shared().signIn();
}

void DesktopAppEnvironment::signOut()
{
    VeskelAccount::shared().signOut();
}

AppEnvironment::CoordinatorState DesktopAppEnvironment::coordinatorState()
{
    return VoiceTranscriptionService::shared().state();
}

AppEnvironment::CaptureMode DesktopAppEnvironment::coordinatorCaptureMode()
{
    return VoiceTranscriptionService::shared().captureMode();
}

void DesktopAppEnvironment::cancelCoordinator()
{
    VoiceTranscriptionService::shared().cancel();
}

bool DesktopAppEnvironment::coordinatorIsCleaningUp()
{
    return VoiceTranscriptionService::shared().isCleaningUp();
}

bool DesktopAppEnvironment::coordinatorFinishInBackground()
{
    return VoiceTranscriptionService::shared().finishInBackground();
}

void DesktopAppEnvironment::finishSessionForQuit(std::function<void()> done)
{
    VoiceTranscriptionService::shared().finishForQuit(std::move(done));
}

void DesktopAppEnvironment::panelStartRecording(std::optional<CaptureMode> mode, FinalizeIntent intent)
{
    VoiceRecordingPanelController::shared().startRecording(mode, intent);
}

void DesktopAppEnvironment::panelShow()
{
    VoiceRecordingPanelController::shared().show();
}

void DesktopAppEnvironment::panelHideKeepingRecording()
{
    VoiceRecordingPanelController::shared().hideKeepingRecording();
}

void DesktopAppEnvironment::panelStopRecording()
{
    VoiceRecordingPanelController::shared().stopRecording();
}

void DesktopAppEnvironment::panelStopAndPasteHere()
{
    VoiceRecordingPanelController::shared().stopAndPasteHere();
}

bool DesktopAppEnvironment::isPanelVisible()
{
    return VoiceRecordingPanelController::shared().isPanelVisible();
}

void DesktopAppEnvironment::showOnboarding(std::function<void()> completion)
{
    OnboardingWindowController::shared().show(std::move(completion));
}

void DesktopAppEnvironment::toggleHistoryPanel()
{
    SearchPanelController::shared().toggle();
}

void DesktopAppEnvironment::showPreferences()
{
    PreferencesWindowController::shared().show();
}

void DesktopAppEnvironment::showInterviewPrompt()
{
    InterviewPromptWindowController::shared().show();
}

void DesktopAppEnvironment::showMeetingNotesPrompt()
{
    MeetingNotesPromptWindowController::shared().show();
}

void DesktopAppEnvironment::showAbout()
{
    // A local, modal box: exec blocks until OK is pressed, and the box is destroyed when the
    // method returns.
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("About Brinvo"));
    box.setText(QStringLiteral("Brinvo %1").arg(QApplication::applicationVersion()));
    // The window icon is drawn at 64 by 64 as the box's picture.
    box.setIconPixmap(QApplication::windowIcon().pixmap(64, 64));
    box.setStandardButtons(QMessageBox::Ok);
    // A message box sizes itself to its text; a short text left the title bar too narrow for the
    // title. The spacer keeps room for the title and the window manager's buttons.
    if (auto* grid = qobject_cast<QGridLayout*>(box.layout())) {
        // Twice the title's width plus room for the buttons; a title measuring 90 pixels gives 90
        // × 2 + 160 = 340 pixels.
        const int titleWidth = box.fontMetrics().horizontalAdvance(box.windowTitle()) * 2 + 160;
        // The spacer goes in a new row below the others, spanning every column with no height, so
        // it only widens the box.
        grid->addItem(new QSpacerItem(titleWidth, 0, QSizePolicy::Minimum, QSizePolicy::Expanding), grid->rowCount(), 0,
            1, grid->columnCount());
    }
    box.exec();
}

void DesktopAppEnvironment::quit()
{
    // Ends the event loop, which emits aboutToQuit, so the leftover-recording scan stops before
    // its next spool.
    QApplication::quit();
}
