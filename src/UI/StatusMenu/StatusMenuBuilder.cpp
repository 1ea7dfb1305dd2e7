/*
 * Turns a snapshot of the menu's inputs into a flat list of rows, in fixed sections divided by
 * separators: general commands, the account, transcript history, the voice controls for the
 * current activity, and quit. Status lines are rows passed std::nullopt as their command, so they
 * show greyed out. Nothing is kept between calls, so each call builds the whole list again.
 */
#include "UI/StatusMenu/StatusMenuBuilder.h"

StatusMenuRow StatusMenuRow::separator()
{
    StatusMenuRow row;
    row.isSeparator = true;
    return row;
}

StatusMenuRow StatusMenuRow::item(const QString& title, std::optional<StatusMenuCommand> command, const QString& key)
{
    StatusMenuRow row;
    row.title = title;
    row.command = command;
    // A row is enabled exactly when it has a command; this function cannot make a commandless row
    // clickable or a commanded row greyed out.
    row.enabled = command.has_value();
    row.key = key;
    return row;
}

std::vector<StatusMenuRow> StatusMenuBuilder::buildMenu(const Inputs& in)
{
    using C = StatusMenuCommand;
    std::vector<StatusMenuRow> rows;
    // Appends an item row; key defaults to empty, meaning no key equivalent.
    const auto add = [&rows](const QString& title, std::optional<C> command, const QString& key = {}) {
        rows.push_back(StatusMenuRow::item(title, command, key));
    };

    add(QStringLiteral("About Brinvo"), C::about);
    add(QStringLiteral("Preferences…"), C::openPreferences, QStringLiteral(","));
    add(QStringLiteral("Show Onboarding"), C::showOnboardingAction);
    add(QStringLiteral("Interview Prompt…"), C::openInterviewPromptAction);
    // Shown only when account information has loaded and marks the user as admin; an account not
    // yet loaded hides it even for an admin.
    if (in.account && in.account->isAdmin)
        add(QStringLiteral("Meeting Notes Prompt…"), C::openMeetingNotesPromptAction);
    if (in.offersUpdateCheck)
        add(QStringLiteral("Check for Updates…"), C::checkForUpdatesAction);
    rows.push_back(StatusMenuRow::separator());

    if (in.signedIn) {
        // A disabled status line; without loaded account information it falls back to a generic
        // text in place of the email.
        add(in.account ? QStringLiteral("Signed in as ") + in.account->email : QStringLiteral("Signed in to Brinvo"),
            std::nullopt);
        add(QStringLiteral("Sign Out"), C::signOutAction);
    } else {
        add(QStringLiteral("Sign In to Brinvo…"), C::signInAction);
    }
    rows.push_back(StatusMenuRow::separator());

    add(QStringLiteral("Transcript History"), C::showTranscriptHistoryAction);
    rows.back().toolTip = QStringLiteral("Browse and search past voice and meeting transcripts.");
    // The shortcut is appended only when one is live, so an empty shortcut leaves the plain
    // description as the tool tip.
    if (!in.historyShortcut.isEmpty())
        rows.back().toolTip += QStringLiteral(" Global shortcut: ") + in.historyShortcut;
    rows.push_back(StatusMenuRow::separator());

    switch (in.voiceActivity) {
    case VoiceActivity::idle:
        add(QStringLiteral("Start Voice Memo"), C::startTranscriptionAction);
        add(QStringLiteral("Start Meeting Recording"), C::startVoiceRecordingWithSystemAudioAction);
        add(QStringLiteral("Start with Live AI"), C::startVoiceRecordingWithLiveAIAction);
        break;
    case VoiceActivity::recording:
        if (in.voicePanelVisible) {
            add(QStringLiteral("Voice Recording…"), std::nullopt);
        } else {
            add(QStringLiteral("Voice Recording (panel hidden)…"), std::nullopt);
            add(QStringLiteral("Show Voice Recording Panel"), C::showVoiceRecordingPanelAction);
        }
        add(QStringLiteral("Stop Voice Recording"), C::stopVoiceRecordingAction);
        break;
    case VoiceActivity::transcribing:
        add(QStringLiteral("Transcribing recording…"), std::nullopt);
        add(QStringLiteral("Transcript & notes will appear in history"), std::nullopt);
        break;
    }
    rows.push_back(StatusMenuRow::separator());

    add(QStringLiteral("Quit Brinvo"), C::quit, QStringLiteral("q"));
    return rows;
}
