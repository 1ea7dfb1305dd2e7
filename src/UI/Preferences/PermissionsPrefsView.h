#pragma once

#include "Foundation/Clock.h"
#include "Foundation/CoalescedTask.h"
#include "Foundation/MainThread.h"
#include "Foundation/SerialQueue.h"
#include "Platform/Permissions.h"

#include <QPointer>
#include <QWidget>

#include <atomic>
#include <functional>
#include <optional>
#include <vector>

class QLabel;
class QPushButton;

// The Permissions pane: one row each for Accessibility, Microphone and Screen Recording with the
// state, what it is for and a button that runs its grant flow. While monitoring, a 2-second timer
// on its own queue reads the states there (a stalled sound server must not stall the window) and
// hands them to the GUI thread, where the rows, the guidance and the flags live.
class PermissionsPrefsView : public QWidget {
    Q_OBJECT
public:
    enum class PermissionStatus { granted, notGranted, needsReview };
    enum class Permission { accessibility, microphone, screenRecording };

    // The raw answers of the permission checks.
    struct States {
        bool accessibility = false;
        bool screenRecording = false;
        MicrophoneAuthorization microphone = MicrophoneAuthorization::denied;
    };

    class PermissionRow;

    explicit PermissionsPrefsView(QWidget* parent = nullptr, Clock& clock = Clock::shared());
    ~PermissionsPrefsView() override;

    // Shows every row and the guidance from the last answers at once and asks the checks again.
    void refreshAll();
    // stopMonitoring(), then a new 2-second polling timer.
    void startMonitoring();
    // Cancels the polling timer; harmless when none runs.
    void stopMonitoring();
    bool isMonitoring() const { return m_refreshTimer != nullptr; }

    PermissionRow* row(Permission permission) const;
    QLabel* guidanceLabel() const { return m_guidanceLabel; }
    QPushButton* relaunchButton() const { return m_relaunchButton; }
    QPushButton* refreshButton() const { return m_refreshButton; }

    // Reads the states the way the checks do; runs on the timer queue.
    static States readStates();
    // The flags live for the process; tests start each case from a fresh launch.
    static void resetFlagsForNewLaunch();

    static const QString guidanceText;
    static const QString checkingText;

Q_SIGNALS:
    // refreshAll() showed the last answers (a fresh check is on its way).
    void refreshed();
    // Fresh answers of the checks were shown.
    void statesApplied();

private:
    void buildUI();
    void updateGuidance();
    void refreshRows();
    void requestCheck();
    void apply(const States& states);
    void runFlow(Permission permission);
    void refreshTapped() { refreshAll(); }
    void relaunchTapped();

    PermissionStatus accessibilityStatus();
    PermissionStatus microphoneStatus();
    PermissionStatus screenRecordingStatus();
    PermissionStatus status(Permission permission);

    Clock& m_clock;
    std::vector<PermissionRow*> m_permissionRows;
    Timer m_refreshTimer;
    QLabel* m_guidanceLabel = nullptr;
    QPushButton* m_relaunchButton = nullptr;
    QPushButton* m_refreshButton = nullptr;
    std::optional<States> m_states; // the last answers; none before the first
    QPointer<PermissionsPrefsView> m_self;
    // Joined before anything its work reads is destroyed.
    SerialQueue m_timerQueue { QStringLiteral("com.tamblix.permissions-timer") };
    CoalescedTask m_check { m_timerQueue, [self = m_self] {
        const States states = readStates();
        MainThread::post([self, states] {
            if (self)
                self->apply(states);
        });
    } };
};

// One permission: icon, name, state text, explanation and the "Check Again" button.
class PermissionsPrefsView::PermissionRow : public QWidget {
    Q_OBJECT
public:
    PermissionRow(const QString& title, const QString& explanation, std::function<void()> openAction,
        QWidget* parent = nullptr);

    // An unknown status (no answer yet) shows "Checking…".
    void refresh(std::optional<PermissionStatus> status);
    void setExplanation(const QString& text);

    std::optional<PermissionStatus> status() const { return m_status; }
    QLabel* titleLabel() const { return m_titleLabel; }
    QLabel* statusLabel() const { return m_statusLabel; }
    QLabel* explanationLabel() const { return m_explanationLabel; }
    QPushButton* actionButton() const { return m_actionButton; }

private:
    // The button's action: the permission's grant flow.
    void openSettings();

    QLabel* m_statusIcon = nullptr;
    QLabel* m_titleLabel = nullptr;
    QLabel* m_explanationLabel = nullptr;
    QPushButton* m_actionButton = nullptr;
    QLabel* m_statusLabel = nullptr;
    std::function<void()> m_openAction;
    std::optional<PermissionStatus> m_status;
    bool m_shown = false;
};
