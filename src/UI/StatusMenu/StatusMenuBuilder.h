#pragma once

#include <QString>

#include <optional>
#include <vector>

// What the tray icon shows: a running recording, an upload being transcribed, or nothing.
enum class VoiceActivity { idle, recording, transcribing };

// The commands the status menu sends to the application delegate; each but about and quit is
// named after the AppDelegate function that does it.
enum class StatusMenuCommand {
    about,
    openPreferences,
    showOnboardingAction,
    openInterviewPromptAction,
    openMeetingNotesPromptAction,
    checkForUpdatesAction,
    signInAction,
    signOutAction,
    showTranscriptHistoryAction,
    startTranscriptionAction,
    startVoiceRecordingWithSystemAudioAction,
    startVoiceRecordingWithLiveAIAction,
    showVoiceRecordingPanelAction,
    stopVoiceRecordingAction,
    quit,
};

// One line of the status menu. A separator has no title; a row without a command is disabled.
struct StatusMenuRow {
    bool isSeparator = false;
    QString title;
    bool enabled = false;
    std::optional<StatusMenuCommand> command;
    QString key; // key equivalent used with the primary modifier; empty for none
    QString toolTip;

    static StatusMenuRow separator();
    static StatusMenuRow item(const QString& title, std::optional<StatusMenuCommand> command, const QString& key = {});

    bool operator==(const StatusMenuRow&) const = default;
};

// Builds the status menu afresh from the current state. Pure: the same inputs give the same rows.
class StatusMenuBuilder {
public:
    struct Account {
        QString email;
        bool isAdmin = false;
    };

    struct Inputs {
        VoiceActivity voiceActivity = VoiceActivity::idle;
        bool voicePanelVisible = false;
        bool signedIn = false;
        std::optional<Account> account; // loaded account information, if any
        bool offersUpdateCheck = false;
        QString historyShortcut; // the live history shortcut as key caps, e.g. "Shift+Super+V"; empty when not live
    };

    static std::vector<StatusMenuRow> buildMenu(const Inputs& inputs);
};
