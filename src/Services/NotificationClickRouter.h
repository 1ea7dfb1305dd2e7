#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>

// Routes a click on one of our notifications: by its "action" ("none": nothing;
// "hotkeyPreferences": the Hotkey pane of the preferences; "preferences": the preferences as last
// shown; "interviewPrompt": the Interview Prompt window), else to the history panel: the record
// named by its "clipHash", else the panel itself. The application delegate sets the hooks.
class NotificationClickRouter {
public:
    static constexpr const char* actionKey = "action";
    static constexpr const char* actionNone = "none";
    static constexpr const char* actionHotkeyPreferences = "hotkeyPreferences";
    static constexpr const char* actionPreferences = "preferences";
    static constexpr const char* actionInterviewPrompt = "interviewPrompt";

    static NotificationClickRouter& shared();

    // Makes this router the click handler of the notification service (once, at launch).
    void install();

    // Main thread: reveal a record by its data hash / show the panel.
    void setRevealClip(std::function<void(const QString& hash)> hook) { m_revealClip = std::move(hook); }
    void setRevealPanel(std::function<void()> hook) { m_revealPanel = std::move(hook); }
    void setOpenHotkeyPreferences(std::function<void()> hook) { m_openHotkeyPreferences = std::move(hook); }
    void setOpenPreferences(std::function<void()> hook) { m_openPreferences = std::move(hook); }
    void setOpenInterviewPrompt(std::function<void()> hook) { m_openInterviewPrompt = std::move(hook); }

    // A click: schedules the reveal on the main thread and returns without waiting for it.
    void didReceive(const QVariantMap& userInfo);

private:
    std::function<void(const QString&)> m_revealClip;
    std::function<void()> m_revealPanel;
    std::function<void()> m_openHotkeyPreferences;
    std::function<void()> m_openPreferences;
    std::function<void()> m_openInterviewPrompt;
};
