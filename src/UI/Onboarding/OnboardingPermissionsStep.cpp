/*
 * Builds the permissions screen and keeps its rows in step with the real permission state.
 * buildPermissionsStep makes three rows whose index is also the Grant tag and the index into the
 * request actions. A coalesced check on a private serial queue probes all three permissions and
 * posts the result to the GUI thread, where applyPermissionState updates the rows and calls the
 * changed callback. The one-second poll, a window shown again, and every Grant click ask for that
 * check. clear drops the rows, and while there are none, refreshes and visibility changes do
 * nothing.
 */
#include "UI/Onboarding/OnboardingPermissionsStep.h"

#include "Foundation/MainThread.h"
#include "Platform/Qt/Relaunch.h"
#include "Services/AccessibilityChecker.h"
#include "UI/Onboarding/Kit/GlassCardView.h"
#include "UI/Onboarding/Kit/OnboardingStyle.h"
#include "UI/Onboarding/OnboardingWidgets.h"
#include "UI/Onboarding/OnboardingWindowController.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace {

const char* kNeedsSoundServer = "Needs a running sound server (PulseAudio or PipeWire).";
const char* kNeedsX11 = "Needs an X11 session.";

} // namespace

OnboardingPermissionsStep::OnboardingPermissionsStep(Clock& clock, QWidget* window, std::function<void()> changed, QObject* parent)
    : QObject(parent)
    , m_clock(clock)
    , m_window(window)
    , m_changed(std::move(changed))
    , m_permissionQueue(new SerialQueue(QStringLiteral("com.veskel.onboarding-permissions")))
{
    // A guarded pointer, so a result posted after the step is destroyed is dropped instead of
    // reaching freed memory.
    QPointer<OnboardingPermissionsStep> checker(this);
    // The three probes run on the permissions queue, not the GUI thread, and only the finished
    // state crosses back through MainThread::post.
    m_permissionCheck = std::make_unique<CoalescedTask>(*m_permissionQueue, [checker] {
        PermissionState state;
        state.microphone = AccessibilityChecker::isMicrophoneGranted();
        state.screenRecording = AccessibilityChecker::isScreenRecordingGranted();
        state.accessibility = AccessibilityChecker::isGranted();
        MainThread::post([checker, state] {
            // Rows built after the check started are checked again by their own screen.
            if (checker && !checker->m_permissionRows.isEmpty())
                checker->applyPermissionState(state);
        });
    });
}

OnboardingPermissionsStep::~OnboardingPermissionsStep()
{
    // The poll stops first, so no tick can request a check while the task and the queue are being
    // torn down.
    stopPermissionsPoll();
    // The task goes before the queue it runs on.
    m_permissionCheck.reset();
    delete m_permissionQueue; // joins the queue: no check lands after this
}

bool OnboardingPermissionsStep::allPermissionsGranted() const
{
    return m_permissionState && m_permissionState->microphone && m_permissionState->accessibility;
}

void OnboardingPermissionsStep::clear()
{
    // m_screenRecordingGrantAttempted is kept, so a rebuilt screen can show the restart offer
    // again before a new Grant click.
    m_permissionRows.clear();
    m_permissionRequestActions.clear();
    m_permissionState.reset();
    m_restartHintLabel = nullptr;
    m_restartButton = nullptr;
}

QWidget* OnboardingPermissionsStep::buildPermissionsStep(bool interview)
{
    using OnboardingWidgets::RowCard;
    auto* root = new QWidget();
    QVBoxLayout* layout = OnboardingWidgets::stack(root, 14);
    layout->addWidget(OnboardingWindowController::headerStack(QStringLiteral("Final step"),
        OnboardingStyle::accentTitle(QStringLiteral("Grant the "), QStringLiteral("permissions."), 28),
        interview ? QStringLiteral("Brinvo needs all three to work during a real interview \u2014 this is what makes the magic possible.")
                  : QStringLiteral("Brinvo needs all three to record and transcribe your calls \u2014 this is what makes the magic possible.")));

    struct RowSpec {
        const char* symbol;
        const char* title;
        QString description;
        const char* need;
    };
    const QString side = interview ? QStringLiteral("the interviewer's side") : QStringLiteral("the other side");
    const RowSpec specs[] = {
        { "mic.fill", "Microphone", QStringLiteral("Transcribes your side of the conversation."), kNeedsSoundServer },
        { "rectangle.inset.filled.badge.record", "Screen Recording",
            QStringLiteral("Captures system audio \u2014 ") + side + QStringLiteral(" of the call."), kNeedsX11 },
        { "accessibility", "Accessibility",
            QStringLiteral("Lets Brinvo paste transcripts and answers right where you're typing."), kNeedsX11 },
    };
    QPointer<OnboardingPermissionsStep> self(this);
    // The index i is the row's tag, the index into m_permissionRequestActions and the index into
    // the granted array in applyPermissionState, so the order of specs, actions and probes must
    // stay the same: microphone, screen recording, accessibility.
    for (int i = 0; i < 3; ++i) {
        const RowSpec& spec = specs[i];
        RowCard card = OnboardingWidgets::rowCard(QString::fromUtf8(spec.symbol), QString::fromUtf8(spec.title), spec.description, false, 14);
        QLabel* status = OnboardingWidgets::label(QString(), OnboardingStyle::systemFont(12, QFont::DemiBold), OnboardingStyle::errorText());
        card.trailing->addWidget(status, 0, Qt::AlignVCenter);
        auto* grant = new GhostPillButton(QStringLiteral("Grant"));
        grant->setProperty("tag", i);
        grant->hide();
        connect(grant, &QPushButton::clicked, this, [self, i] {
            if (self)
                self->handleGrantPermission(i);
        });
        card.trailing->addWidget(grant, 0, Qt::AlignVCenter);
        layout->addWidget(card.card);
        // The first QLabel that findChild finds under the card is kept as the row's icon.
        m_permissionRows.append({ card.card->findChild<QLabel*>(), card.description, status, grant, spec.description,
            QString::fromUtf8(spec.need) });
    }

    // Grant actions run on the permissions queue (the checks may block), then the rows refresh.
    m_permissionRequestActions.append([] {
        // Asks only when nothing has been decided yet; a granted microphone does nothing, and any
        // other status, such as a refusal, opens the settings.
        switch (AccessibilityChecker::microphoneAuthorizationStatus()) {
        case MicrophoneAuthorization::notDetermined: AccessibilityChecker::requestMicrophoneAccess([](bool) {}); break;
        case MicrophoneAuthorization::authorized: break;
        default: AccessibilityChecker::openMicrophoneSettings(); break;
        }
    });
    m_permissionRequestActions.append([] {
        // Already granted opens the settings; otherwise access is requested.
        if (AccessibilityChecker::isScreenRecordingGranted())
            AccessibilityChecker::openScreenRecordingSettings();
        else
            AccessibilityChecker::requestScreenRecordingAccess();
    });
    m_permissionRequestActions.append([] {
        // When the request reports no access, the settings are opened instead.
        if (!AccessibilityChecker::requestAccess())
            AccessibilityChecker::openAccessibilitySettings();
    });

    m_restartHintLabel = OnboardingWidgets::wrappingLabel(QStringLiteral("Enabled Screen Recording but it still shows \u201CRequired\u201D? It takes "
                                                                         "effect only after a restart \u2014 restart Brinvo and you'll come right "
                                                                         "back to this step."),
        OnboardingStyle::systemFont(11.5), OnboardingStyle::textTertiary());
    m_restartHintLabel->hide();
    layout->addWidget(m_restartHintLabel);
    auto* restartRow = new QHBoxLayout();
    m_restartButton = new GhostPillButton(QStringLiteral("Restart Brinvo"));
    m_restartButton->hide();
    connect(m_restartButton, &QPushButton::clicked, this, &OnboardingPermissionsStep::handleRestartApp);
    restartRow->addWidget(m_restartButton);
    restartRow->addStretch(1);
    layout->addLayout(restartRow);
    // Queues the first check; until it lands, each status is empty, each Grant button hidden and
    // permissionState empty.
    refreshPermissionRows();
    return root;
}

void OnboardingPermissionsStep::startPermissionsPoll()
{
    // Cancels a running timer before scheduling a new one, so there is never more than one
    // repeating poll.
    if (m_permissionsTimer)
        m_permissionsTimer->cancel();
    QPointer<OnboardingPermissionsStep> self(this);
    m_permissionsTimer = m_clock.scheduleRepeating(kPermissionsInterval, this, [self] {
        if (self)
            self->refreshPermissionRows();
    });
}

void OnboardingPermissionsStep::stopPermissionsPoll()
{
    if (m_permissionsTimer)
        m_permissionsTimer->cancel();
    m_permissionsTimer.reset();
}

void OnboardingPermissionsStep::windowVisibilityChanged(bool visible)
{
    // Without rows no permissions screen is on view, so visibility changes start or stop nothing.
    if (m_permissionRows.isEmpty())
        return;
    if (visible) {
        // Only when not already polling: a repeated show neither checks twice nor adds a second
        // timer.
        if (!m_permissionsTimer) {
            refreshPermissionRows();
            startPermissionsPoll();
        }
    } else if (m_permissionsTimer) {
        stopPermissionsPoll();
    }
}

void OnboardingPermissionsStep::refreshPermissionRows()
{
    if (m_permissionRows.isEmpty())
        return;
    // A slow microphone probe holds the queue: the ticks meanwhile leave at most one check waiting.
    m_permissionCheck->request();
}

void OnboardingPermissionsStep::applyPermissionState(const PermissionState& state)
{
    m_permissionState = state;
    const bool granted[] = { state.microphone, state.screenRecording, state.accessibility };
    // The bound on i guards against a row list shorter than three.
    for (int i = 0; i < m_permissionRows.size() && i < 3; ++i) {
        const PermissionRow& row = m_permissionRows[i];
        if (granted[i]) {
            row.status->setText(QStringLiteral("\u2713 Granted"));
            OnboardingStyle::setTextColor(row.status, OnboardingStyle::greenDeep());
            row.description->setText(row.normalDescription);
            row.button->hide();
        } else {
            row.status->setText(QStringLiteral("Required"));
            OnboardingStyle::setTextColor(row.status, OnboardingStyle::errorText());
            // There is no privacy pane to send the user to: say what the desktop lacks.
            row.description->setText(row.need);
            row.button->show();
        }
    }
    // The offer shows only when screen recording is still off after a Grant click on its row; for
    // example, a click, a grant in the settings, and a check that still reads false show both hint
    // and button.
    const bool showRestart = !state.screenRecording && m_screenRecordingGrantAttempted;
    if (m_restartHintLabel)
        m_restartHintLabel->setVisible(showRestart);
    if (m_restartButton)
        m_restartButton->setVisible(showRestart);
    // Runs after every landed check, changed or not, so its callers see each new state.
    m_changed();
}

void OnboardingPermissionsStep::handleGrantPermission(int tag)
{
    // Out-of-range tags are ignored; tag 1 is the screen recording row.
    if (tag < 0 || tag >= m_permissionRequestActions.size())
        return;
    if (tag == 1)
        m_screenRecordingGrantAttempted = true;
    // The action goes onto the same serial queue as the check, so the check requested next runs
    // after the action and reads its effect.
    m_permissionQueue->async(m_permissionRequestActions.at(tag));
    refreshPermissionRows();
}

void OnboardingPermissionsStep::handleRestartApp()
{
    Relaunch::restartApplication(m_window);
}
