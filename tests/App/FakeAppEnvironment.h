/*
 * Stands in for AppEnvironment: each action the code under test takes appends a short text to a
 * log the test owns, and each query is answered from a Config the test also owns. Both are held by
 * reference, so the test can change answers between calls and read the order of calls afterwards.
 * Callbacks handed in are stored in public fields so the test can fire them later. When
 * Config::shortcuts is set, hotkey calls are also forwarded to that environment.
 */
#pragma once

#include "App/AppEnvironment.h"

#include <QStringList>

#include <stdexcept>

// Records every call the delegate makes, in order, and answers from plain fields.
class FakeAppEnvironment final : public AppEnvironment {
public:
    struct Config {
        bool databaseFileExists = false;
        bool databaseFails = false;
        bool loginItemEnabled = false;
        bool loginItemFails = false;
        bool loginItemNamesThisProgram = true;
        bool meetingDetectionSupported = true;
        bool accessibilityTrusted = true;
        CoordinatorState state;
        CaptureMode captureMode = CaptureMode::voiceMemo;
        bool panelVisible = false;
        bool cleaningUp = false;
        // A quit waits for the session until the test runs quitCompletion.
        bool holdQuit = false;
        std::optional<StatusMenuBuilder::Account> account;
        // When set, the shortcut calls (registrations and the history shortcut's text) go to it.
        AppEnvironment* shortcuts = nullptr;
    };

    // Both pointers are dereferenced at once, so neither may be null, and both must outlive the
    // fake.
    explicit FakeAppEnvironment(Config* config, QStringList* log)
        : c(*config)
        , log(*log)
    {
    }

    Config& c;
    QStringList& log;
    // Each stays empty until the matching call stores it; calling an empty one throws
    // std::bad_function_call.
    std::function<void()> onVoice, onStopPaste, onHistory, onboardingCompletion, onRecord, quitCompletion, onPreferencesQuit;
    std::function<QRect()> anchor;

    // Gives "saved" when no mode is passed, so a call with no mode and skip-paste intent logs
    // "start saved skipPaste".
    static QString name(std::optional<CaptureMode> mode)
    {
        return mode ? Settings::rawValue(*mode) : QStringLiteral("saved");
    }

    void setupEditMenu() override { log << "editMenu"; }
    bool databaseFileExists() override { return c.databaseFileExists; }
    // "database" is logged before the failure check, so a failed setup still shows in the log.
    std::shared_ptr<ClipStore> setUpDatabase() override
    {
        log << "database";
        if (c.databaseFails)
            throw std::runtime_error("disk I/O error");
        // Any non-null pointer stands for the store; the delegate only passes it on.
        return std::shared_ptr<ClipStore>(reinterpret_cast<ClipStore*>(new int(0)),
            [](ClipStore* p) { delete reinterpret_cast<int*>(p); });
    }
    void closeDatabase() override { log << "closeDatabase"; }
    // Lets the log show whether a store reached each call, for example "coordinator nostore" when
    // a null pointer was passed.
    QString store(ClipStore* s) const { return s ? QStringLiteral("store") : QStringLiteral("nostore"); }
    void installNotificationRouting() override { log << "notificationRouting"; }
    void configureCoordinator(ClipStore* s) override { log << "coordinator " + store(s); }
    void recoverLeftoverRecordings() override { log << "recoverRecordings"; }
    void setUpRecordingPanel() override { log << "recordingPanel"; }
    void setAIAssistStore(ClipStore* s) override { log << "aiAssist " + store(s); }
    void setUpHistoryPanel(ClipStore* s) override { log << "historyPanel " + store(s); }
    void createPreferences(std::function<void()> q) override
    {
        log << "preferences";
        onPreferencesQuit = std::move(q);
    }
    bool isLoginItemEnabled() override { return c.loginItemEnabled; }
    bool loginItemNamesThisProgram() override { return c.loginItemNamesThisProgram; }
    // Logs before it may throw, so a failing registration still appears in the log.
    void registerLoginItem() override
    {
        log << "registerLoginItem";
        if (c.loginItemFails)
            throw std::runtime_error("read-only file system");
    }
    void refreshCloudState(ClipStore* s) override { log << "cloudRefresh " + store(s); }
    bool meetingDetectionSupported() override { return c.meetingDetectionSupported; }
    void startMeetingDetection(std::function<QRect()> a, std::function<void()> r) override
    {
        log << "meetingDetection";
        anchor = std::move(a);
        onRecord = std::move(r);
    }
    void stopMeetingDetection() override { log << "stopMeetingDetection"; }
    bool isAccessibilityTrusted() override { return c.accessibilityTrusted; }
    void runAccessibilityAlert() override { log << "accessibilityAlert"; }
    void setActivationPolicy(ActivationPolicy::Policy p) override
    {
        // Any policy other than regular is logged as "policy accessory".
        log << (p == ActivationPolicy::Policy::regular ? "policy regular" : "policy accessory");
    }
    void activateIgnoringOtherApps() override { log << "activate"; }

    void registerVoiceHotkeys(std::function<void()> v, std::function<void()> p) override
    {
        log << "voiceHotkeys";
        // The stored copies are then forwarded, so both this fake and Config::shortcuts hold the
        // same callbacks.
        onVoice = std::move(v);
        onStopPaste = std::move(p);
        if (c.shortcuts)
            c.shortcuts->registerVoiceHotkeys(onVoice, onStopPaste);
    }
    void registerHistoryHotkey(std::function<void()> h) override
    {
        log << "historyHotkey";
        onHistory = std::move(h);
        if (c.shortcuts)
            c.shortcuts->registerHistoryHotkey(onHistory);
    }
    void unregisterHotkeys() override
    {
        log << "unregisterHotkeys";
        if (c.shortcuts)
            c.shortcuts->unregisterHotkeys();
    }

    void cancelAllPendingRequests() override { log << "cancelRequests"; }
    std::optional<StatusMenuBuilder::Account> accountInfo() override { return c.account; }
    QString historyShortcutText() override
    {
        return c.shortcuts ? c.shortcuts->historyShortcutText() : QStringLiteral("Shift+Super+V");
    }
    void signIn() override { log << "signIn"; }
    void signOut() override { log << "signOut"; }

    CoordinatorState coordinatorState() override { return c.state; }
    CaptureMode coordinatorCaptureMode() override { return c.captureMode; }
    void cancelCoordinator() override { log << "cancel"; }
    bool coordinatorIsCleaningUp() override { return c.cleaningUp; }
    // Returns false without logging while cleaning up, when the state is not transcribing, or in
    // meeting recording. Only a transcribing voice memo that is not cleaning up logs
    // "finishInBackground" and returns true.
    bool coordinatorFinishInBackground() override
    {
        if (c.cleaningUp || c.state.kind != CoordinatorState::Kind::transcribing || c.captureMode == CaptureMode::meetingRecording)
            return false;
        log << "finishInBackground";
        return true;
    }
    void finishSessionForQuit(std::function<void()> done) override
    {
        log << "finishSession";
        // With holdQuit the completion is only stored, and the test ends the quit by calling
        // quitCompletion. Otherwise it runs at once, so anything it logs follows "finishSession".
        if (c.holdQuit)
            quitCompletion = std::move(done);
        else
            done();
    }
    void panelStartRecording(std::optional<CaptureMode> mode, FinalizeIntent intent) override
    {
        log << "start " + name(mode) + (intent == FinalizeIntent::paste ? " paste" : " skipPaste");
    }
    void panelShow() override { log << "show"; }
    void panelHideKeepingRecording() override { log << "hideKeepingRecording"; }
    void panelStopRecording() override { log << "stop"; }
    void panelStopAndPasteHere() override { log << "stopAndPasteHere"; }
    bool isPanelVisible() override { return c.panelVisible; }

    void showOnboarding(std::function<void()> completion) override
    {
        log << "onboarding";
        // Onboarding finishes only when the test calls onboardingCompletion.
        onboardingCompletion = std::move(completion);
    }
    void toggleHistoryPanel() override { log << "toggleHistory"; }
    void showPreferences() override { log << "preferencesWindow"; }
    void showInterviewPrompt() override { log << "interviewPrompt"; }
    void showMeetingNotesPrompt() override { log << "meetingNotesPrompt"; }
    void showAbout() override { log << "about"; }
    // Only logs, so the test process keeps running after a quit.
    void quit() override { log << "quit"; }
};
