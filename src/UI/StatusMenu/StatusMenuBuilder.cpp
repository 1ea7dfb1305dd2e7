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
    row.enabled = command.has_value();
    row.key = key;
    return row;
}

std::vector<StatusMenuRow> StatusMenuBuilder::buildRows(const Inputs& in)
{
    using C = StatusMenuCommand;
    std::vector<StatusMenuRow> rows;
    const auto add = [&rows](const QString& title, std::optional<C> command, const QString& key = {}) {
        rows.push_back(StatusMenuRow::item(title, command, key));
    };

    add(QStringLiteral("About Brinvo"), C::about);
    add(QStringLiteral("Preferences…"), C::openPreferences, QStringLiteral(","));
    add(QStringLiteral("Show Onboarding"), C::showOnboarding);
    add(QStringLiteral("Interview Prompt…"), C::openInterviewPrompt);
    if (in.account && in.account->isAdmin)
        add(QStringLiteral("Meeting Notes Prompt…"), C::openMeetingNotesPrompt);
    if (in.offersUpdateCheck)
        add(QStringLiteral("Check for Updates…"), C::checkForUpdates);
    rows.push_back(StatusMenuRow::separator());

    if (in.signedIn) {
        add(in.account ? QStringLiteral("Signed in as ") + in.account->email : QStringLiteral("Signed in to Brinvo"),
            std::nullopt);
        add(QStringLiteral("Sign Out"), C::signOut);
    } else {
        add(QStringLiteral("Sign In to Brinvo…"), C::signIn);
    }
    rows.push_back(StatusMenuRow::separator());

    add(QStringLiteral("Transcript History"), C::showTranscriptHistory);
    rows.back().toolTip = QStringLiteral("Browse and search past voice and meeting transcripts.");
    if (!in.historyShortcut.isEmpty())
        rows.back().toolTip += QStringLiteral(" Global shortcut: ") + in.historyShortcut;
    rows.push_back(StatusMenuRow::separator());

    switch (in.voiceActivity) {
    case VoiceActivity::idle:
        add(QStringLiteral("Start Voice Memo"), C::startTranscription);
        add(QStringLiteral("Start Meeting Recording"), C::startWithSystemAudio);
        add(QStringLiteral("Start with Live AI"), C::startWithLiveAI);
        break;
    case VoiceActivity::recording:
        if (in.voicePanelVisible) {
            add(QStringLiteral("Voice Recording…"), std::nullopt);
        } else {
            add(QStringLiteral("Voice Recording (panel hidden)…"), std::nullopt);
            add(QStringLiteral("Show Voice Recording Panel"), C::showVoiceRecordingPanel);
        }
        add(QStringLiteral("Stop Voice Recording"), C::stopVoiceRecording);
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
