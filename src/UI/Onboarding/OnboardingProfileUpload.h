#pragma once

#include "UI/InterviewPrompt/UnsentProfileStore.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

// Sends the wizard's interview answers to the service. The answers are kept from the moment the
// upload starts until the service has them, so a quit or a kill meanwhile leaves them for the
// Interview Prompt window at the next launch. A failure keeps them with its reason (across
// launches too) and is told whenever it lands: by the wizard when it can show it on its Ready
// screen, else by a notification whose click opens the Interview Prompt window. Main thread only.
class OnboardingProfileUpload : public QObject {
    Q_OBJECT
public:
    // showOnReady is asked when a failure lands: true when the wizard shows it on Ready (on screen
    // now, or next).
    explicit OnboardingProfileUpload(std::function<bool()> showOnReady, QObject* parent = nullptr);

    // Sends the answers; a newer call supersedes an earlier one still in flight. success runs
    // when they reached the service.
    void start(UnsentProfile answers, std::function<void()> success);
    bool isRunning() const { return m_running; }
    // Runs when the answers of the latest upload reached the service.
    void setOnSaved(std::function<void()> onSaved) { m_onSaved = std::move(onSaved); }
    // Why the answers kept unsent could not be saved, also from an earlier launch; none while an
    // upload runs or when nothing is kept.
    std::optional<QString> failure() const;
    // Whether the service took the answers (also at an earlier launch); false while an upload runs.
    bool saved() const;

    static constexpr const char* kNotificationTitle = "Profile not saved";
    // Why answers kept from an upload that never ended may not have reached the service.
    static QString interruptedReason();
    // The reason as a sentence of its own: capitalised and ended.
    static QString sentence(const QString& reason);
    // The Ready screen's text for a failure.
    static QString readyText(const QString& reason);
    // The Ready screen's text when nothing was saved and no answers are kept.
    static QString missingText();
    // Where the Interview Prompt window opens from: the tray's menu, or Preferences without a tray.
    static QString interviewPromptWay();
    static QString notificationBody(const QString& reason);

private:
    std::function<bool()> m_showOnReady;
    std::function<void()> m_onSaved;
    quint64 m_run = 0;
    bool m_running = false;
};
