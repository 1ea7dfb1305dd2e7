#pragma once

#include "Foundation/Clock.h"
#include "Foundation/CoalescedTask.h"
#include "Foundation/SerialQueue.h"
#include "UI/Onboarding/Kit/PillButtons.h"

#include <QLabel>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

// The wizard's permissions screen: one row per permission the program needs (microphone, screen
// recording, accessibility) with its state and a Grant button, and a restart offer once screen
// recording was asked for and is still not in effect. The checks and the grant actions run on a
// queue of their own (the microphone probe can block) and land on the GUI thread; while the screen
// is shown they run again every second. Main thread only.
class OnboardingPermissionsStep : public QObject {
    Q_OBJECT
public:
    // changed runs after every check that landed (the footer follows it); window is the one a
    // restart is asked over.
    OnboardingPermissionsStep(Clock& clock, QWidget* window, std::function<void()> changed, QObject* parent = nullptr);
    ~OnboardingPermissionsStep() override;

    static constexpr double kPermissionsInterval = 1.0;

    struct PermissionState {
        bool microphone = false;
        bool screenRecording = false;
        bool accessibility = false;
    };
    struct PermissionRow {
        QLabel* icon = nullptr;
        QLabel* description = nullptr;
        QLabel* status = nullptr;
        GhostPillButton* button = nullptr;
        QString normalDescription;
        QString need; // what a refused permission needs on this desktop
    };

    // The screen; interview picks the interview route's texts.
    QWidget* buildPermissionsStep(bool interview);
    // Lets go of the screen's rows, actions, last state and restart offer (another screen comes).
    void clear();
    void refreshPermissionRows();
    void handleGrantPermission(int tag);
    void handleRestartApp();
    // The one-second poll of the screen on view; stopping it leaves no timer.
    void startPermissionsPoll();
    void stopPermissionsPoll();
    bool isPolling() const { return m_permissionsTimer && m_permissionsTimer->isActive(); }
    // A hidden window pauses the poll of the screen it shows; shown again, it checks at once.
    void windowVisibilityChanged(bool visible);

    // The last checked state; none before the first check of this screen has landed.
    const std::optional<PermissionState>& permissionState() const { return m_permissionState; }
    // Microphone and accessibility; screen recording does not hold Continue.
    bool allPermissionsGranted() const;
    const QList<PermissionRow>& permissionRows() const { return m_permissionRows; }
    QLabel* restartHintLabel() const { return m_restartHintLabel; }
    GhostPillButton* restartButton() const { return m_restartButton; }

private:
    void applyPermissionState(const PermissionState& state);

    Clock& m_clock;
    QPointer<QWidget> m_window;
    std::function<void()> m_changed;
    Timer m_permissionsTimer;
    QList<PermissionRow> m_permissionRows;
    QList<std::function<void()>> m_permissionRequestActions;
    std::optional<PermissionState> m_permissionState;
    SerialQueue* m_permissionQueue = nullptr;
    std::unique_ptr<CoalescedTask> m_permissionCheck;
    QPointer<QLabel> m_restartHintLabel;
    QPointer<GhostPillButton> m_restartButton;
    bool m_screenRecordingGrantAttempted = false;
};
