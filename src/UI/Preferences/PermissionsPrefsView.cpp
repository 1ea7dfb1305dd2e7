/*
 * Runs the Permissions pane. Three PermissionRow widgets, one per permission, show a status worked
 * out from the last States reading together with per-launch flags that record that the user
 * started that permission's grant flow. Readings are asked for through m_check, by requestCheck on
 * each refreshAll and, while monitoring, on the clock's repeating timer; apply takes a reading and
 * redraws the rows and the guidance. Until a first reading is applied, every row shows the
 * checking text. A permission still not granted after its flow was started reads as needsReview,
 * and that reveals the guidance text and the relaunch button.
 */
#include "UI/Preferences/PermissionsPrefsView.h"

#include "Foundation/MainThread.h"
#include "Platform/Qt/Relaunch.h"
#include "Services/AccessibilityChecker.h"
#include "UI/Preferences/KeyRecorderView.h"
#include "UI/Preferences/PrefsPaneStyle.h"
#include "UI/SymbolCatalog.h"
#include "UI/VoicePanel/HintInk.h"

#include <QGridLayout>
#include <QHash>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

using PermissionStatus = PermissionsPrefsView::PermissionStatus;

const QString PermissionsPrefsView::guidanceText = QStringLiteral(
    "Brinvo could not find what this needs in your session. Start your sound server or log in to an X11 session, "
    "then press \"Refresh All\", or quit and reopen Brinvo.");
const QString PermissionsPrefsView::checkingText = QStringLiteral("Checking\u2026");

namespace {
// Set when the user starts a permission's grant flow from the pane, cleared whenever it reads as
// granted; for this launch only.
bool didInitiateAccessibilityFlowThisLaunch = false;
bool didInitiateMicrophoneFlowThisLaunch = false;
// These flags are file-level, so every pane instance shares them.
bool didInitiateScreenRecordingFlowThisLaunch = false;

const QColor kGreen(52, 199, 89);
const QColor kRed(255, 59, 48);
const QColor kOrange(255, 149, 0);

// The state icons, drawn once per scale: a poll that changes a row only swaps pixmaps.
QPixmap stateIcon(const QString& symbol, const QColor& tint, qreal scale)
{
    // The key holds the symbol and the scale but not the tint; in refresh each symbol is only ever
    // drawn with one tint. Example key: "checkmark.circle.fill@2".
    static QHash<QString, QPixmap> cache;
    const QString key = symbol + QLatin1Char('@') + QString::number(scale);
    auto it = cache.find(key);
    if (it == cache.end()) {
        // The image is drawn at 20 × scale device pixels and then marked with that ratio: at scale
        // 2 a 40 px image fills the 20 × 20 icon label.
        QPixmap icon = QPixmap::fromImage(SymbolCatalog::image(symbol, int(20 * scale), tint));
        icon.setDevicePixelRatio(scale);
        it = cache.insert(key, icon);
    }
    return *it;
}

QString microphoneExplanation()
{
    // The shortcut is read at each call, so the text follows a changed voice shortcut; refreshRows
    // calls this on every refresh.
    const QString shortcut = KeyRecorderView::describe(KeyRecorderView::storedKeyCode(KeyRecorderView::Binding::voice),
        KeyRecorderView::storedModifiers(KeyRecorderView::Binding::voice));
    return QStringLiteral("Required for voice transcription (") + shortcut
        + QStringLiteral("). Brinvo records through your sound server (PulseAudio or PipeWire).");
}
} // namespace

// ---- PermissionRow

PermissionsPrefsView::PermissionRow::PermissionRow(
    const QString& title, const QString& explanation, std::function<void()> openAction, QWidget* parent)
    : QWidget(parent)
    , m_statusIcon(new QLabel(this))
    , m_titleLabel(PrefsPaneStyle::makeSectionHeader(title, this))
    , m_explanationLabel(PrefsPaneStyle::makeDescription(explanation, this))
    , m_actionButton(new QPushButton(QStringLiteral("Check Again"), this))
    , m_statusLabel(PrefsPaneStyle::makePlainLabel(QString(), this))
    , m_openAction(std::move(openAction))
{
    // The fixed size matches the icon pixmap's logical 20 × 20.
    m_statusIcon->setFixedSize(20, 20);
    m_explanationLabel->setMaximumWidth(340 * 2);
    QFont statusFont = m_statusLabel->font();
    statusFont.setWeight(QFont::Medium);
    // The status text is 12/13 of the label's font size, with a medium weight.
    statusFont.setPointSizeF(statusFont.pointSizeF() * 12.0 / 13.0);
    m_statusLabel->setFont(statusFont);

    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 2, 0, 4);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(2);
    auto* titleRow = new QHBoxLayout();
    titleRow->setSpacing(8);
    titleRow->addWidget(m_titleLabel);
    titleRow->addWidget(m_statusLabel);
    titleRow->addStretch();
    grid->addWidget(m_statusIcon, 0, 0, Qt::AlignTop);
    grid->addLayout(titleRow, 0, 1);
    grid->addWidget(m_explanationLabel, 1, 1);
    // Grid row 2 is only a 4 px gap between the explanation and the button.
    grid->addItem(new QSpacerItem(0, 4), 2, 1);
    grid->addWidget(m_actionButton, 3, 1, Qt::AlignLeft);
    grid->setColumnStretch(1, 1);

    connect(m_actionButton, &QPushButton::clicked, this, &PermissionRow::openSettings);
    // Every row starts in the checking state, before any reading.
    refresh(std::nullopt);
}

void PermissionsPrefsView::PermissionRow::openSettings()
{
    // The action is copied and called only when it is non-empty.
    if (auto action = m_openAction)
        action();
}

void PermissionsPrefsView::PermissionRow::setExplanation(const QString& text)
{
    // refreshRows sets the explanation on every refresh, so an unchanged text is not set again.
    if (m_explanationLabel->text() != text)
        m_explanationLabel->setText(text);
}

void PermissionsPrefsView::PermissionRow::refresh(std::optional<PermissionStatus> status)
{
    // Polls mostly find nothing changed: the look is only redrawn for a new state.
    if (m_shown && m_status == status)
        return;
    m_shown = true;
    m_status = status;
    QString symbol, text;
    QColor tint;
    // No reading yet: the checking text in the secondary colour, with no icon.
    if (!status) {
        text = checkingText;
        tint = PrefsPaneStyle::secondaryTextColor(this);
    } else {
        switch (*status) {
        case PermissionStatus::granted:
            symbol = QStringLiteral("checkmark.circle.fill"), text = QStringLiteral("Granted"), tint = kGreen;
            break;
        case PermissionStatus::notGranted:
            symbol = QStringLiteral("xmark.circle.fill"), text = QStringLiteral("Not Granted"), tint = kRed;
            break;
        case PermissionStatus::needsReview:
            symbol = QStringLiteral("exclamationmark.circle.fill"), text = QStringLiteral("Check Settings"),
            tint = kOrange;
            break;
        }
    }
    // An empty symbol clears the icon; otherwise the cached pixmap for the widget's current device
    // pixel ratio is used.
    m_statusIcon->setPixmap(symbol.isEmpty() ? QPixmap() : stateIcon(symbol, tint, devicePixelRatioF()));
    m_statusIcon->setAccessibleDescription(text);
    m_statusLabel->setText(text);
    QPalette palette = m_statusLabel->palette();
    // The icon keeps the state's own colour; the text a shade of it that reads on the pane.
    palette.setColor(QPalette::WindowText, HintInk::shadedToRead(tint, palette.color(QPalette::Window)));
    m_statusLabel->setPalette(palette);
}

// ---- PermissionsPrefsView

PermissionsPrefsView::PermissionsPrefsView(QWidget* parent, Clock& clock)
    : QWidget(parent)
    , m_clock(clock)
    , m_self(this)
{
    // Rows are built first; refreshAll then shows them as checking and asks for the first reading.
    buildUI();
    refreshAll();
}

PermissionsPrefsView::~PermissionsPrefsView()
{
    // The repeating timer's callback captures this, so it is cancelled before the view goes away.
    stopMonitoring();
}

void PermissionsPrefsView::resetFlagsForNewLaunch()
{
    // Only the three flags are reset; the rows keep their look until the next refresh.
    didInitiateAccessibilityFlowThisLaunch = false;
    didInitiateMicrophoneFlowThisLaunch = false;
    didInitiateScreenRecordingFlowThisLaunch = false;
}

void PermissionsPrefsView::buildUI()
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(PrefsPaneStyle::kMargin, PrefsPaneStyle::kMargin, PrefsPaneStyle::kMargin, 0);
    layout->setSpacing(0);
    layout->setAlignment(Qt::AlignTop);

    QLabel* header = PrefsPaneStyle::makePlainLabel(QStringLiteral("Brinvo needs these permissions to work properly."), this);
    QPalette palette = header->palette();
    palette.setColor(QPalette::WindowText, PrefsPaneStyle::secondaryTextColor(header));
    header->setPalette(palette);
    layout->addWidget(header);
    layout->addSpacing(12);
    layout->addWidget(PrefsPaneStyle::makeSeparator(this));

    // Each row's action holds a QPointer, so a click arriving after the view is destroyed does
    // nothing.
    const QPointer<PermissionsPrefsView> self(this);
    const auto flow = [self](Permission permission) {
        return [self, permission] {
            if (self)
                self->runFlow(permission);
        };
    };
    // row() indexes this list by the permission's numeric value, so this order decides which row
    // each permission gets.
    m_permissionRows = {
        new PermissionRow(QStringLiteral("Accessibility"),
            QStringLiteral("Required to paste clips into other apps via simulated keystrokes."),
            flow(Permission::accessibility), this),
        new PermissionRow(QStringLiteral("Microphone"), microphoneExplanation(), flow(Permission::microphone), this),
        new PermissionRow(QStringLiteral("Screen Recording (optional)"),
            QStringLiteral("Required for window screenshots in Ask AI and for system audio alongside the mic."),
            flow(Permission::screenRecording), this),
    };
    for (PermissionRow* row : m_permissionRows) {
        layout->addSpacing(16);
        layout->addWidget(row);
    }

    m_refreshButton = new QPushButton(QStringLiteral("Refresh All"), this);
    connect(m_refreshButton, &QPushButton::clicked, this, &PermissionsPrefsView::refreshTapped);
    layout->addSpacing(24);
    layout->addWidget(m_refreshButton, 0, Qt::AlignHCenter);

    m_guidanceLabel = PrefsPaneStyle::makeDescription(QString(), this);
    m_guidanceLabel->hide();
    layout->addSpacing(12);
    layout->addWidget(m_guidanceLabel);

    m_relaunchButton = new QPushButton(QStringLiteral("Quit & Reopen Brinvo"), this);
    m_relaunchButton->hide();
    connect(m_relaunchButton, &QPushButton::clicked, this, &PermissionsPrefsView::relaunchTapped);
    layout->addSpacing(10);
    layout->addWidget(m_relaunchButton, 0, Qt::AlignHCenter);
}

PermissionsPrefsView::PermissionRow* PermissionsPrefsView::row(Permission permission) const
{
    return m_permissionRows[size_t(permission)];
}

PermissionsPrefsView::States PermissionsPrefsView::readStates()
{
    States states;
    // All three permissions are read on every check.
    states.accessibility = AccessibilityChecker::isGranted();
    states.screenRecording = AccessibilityChecker::isScreenRecordingGranted();
    // May wait up to 2 s for a sound server that does not answer.
    states.microphone = AccessibilityChecker::microphoneAuthorizationStatus();
    return states;
}

PermissionStatus PermissionsPrefsView::accessibilityStatus()
{
    // No reading yet counts as not granted. A granted reading clears the flag, so a later loss
    // reads as notGranted again, not needsReview.
    if (m_states && m_states->accessibility) {
        didInitiateAccessibilityFlowThisLaunch = false;
        return PermissionStatus::granted;
    }
    return didInitiateAccessibilityFlowThisLaunch ? PermissionStatus::needsReview : PermissionStatus::notGranted;
}

PermissionStatus PermissionsPrefsView::screenRecordingStatus()
{
    if (m_states && m_states->screenRecording) {
        didInitiateScreenRecordingFlowThisLaunch = false;
        return PermissionStatus::granted;
    }
    return didInitiateScreenRecordingFlowThisLaunch ? PermissionStatus::needsReview : PermissionStatus::notGranted;
}

PermissionStatus PermissionsPrefsView::microphoneStatus()
{
    if (m_states && m_states->microphone == MicrophoneAuthorization::authorized) {
        didInitiateMicrophoneFlowThisLaunch = false;
        return PermissionStatus::granted;
    }
    return didInitiateMicrophoneFlowThisLaunch ? PermissionStatus::needsReview : PermissionStatus::notGranted;
}

PermissionStatus PermissionsPrefsView::status(Permission permission)
{
    switch (permission) {
    case Permission::accessibility: return accessibilityStatus();
    case Permission::microphone: return microphoneStatus();
    case Permission::screenRecording: return screenRecordingStatus();
    }
    // Reached only for a value outside the three handled cases.
    return PermissionStatus::notGranted;
}

void PermissionsPrefsView::refreshRows()
{
    // The microphone explanation is rebuilt first, in case the voice shortcut changed.
    row(Permission::microphone)->setExplanation(microphoneExplanation());
    for (Permission p : { Permission::accessibility, Permission::microphone, Permission::screenRecording })
        row(p)->refresh(m_states ? std::optional(status(p)) : std::nullopt);
}

void PermissionsPrefsView::updateGuidance()
{
    // This needs a reading. Asking each status also clears the flag of any permission now granted.
    // Any needsReview shows the guidance and the relaunch button; otherwise both are hidden.
    const bool advised = m_states
        && (screenRecordingStatus() == PermissionStatus::needsReview
            || accessibilityStatus() == PermissionStatus::needsReview
            || microphoneStatus() == PermissionStatus::needsReview);
    if (advised)
        m_guidanceLabel->setText(guidanceText);
    m_guidanceLabel->setVisible(advised);
    m_relaunchButton->setVisible(advised);
}

void PermissionsPrefsView::refreshAll()
{
    refreshRows();
    updateGuidance();
    // The rows and the guidance are redrawn from the last reading before a new one is asked for.
    requestCheck();
    Q_EMIT refreshed();
}

void PermissionsPrefsView::requestCheck()
{
    // At most one check waits behind the one running, however often refreshes are asked for.
    m_check.request();
}

void PermissionsPrefsView::apply(const States& states)
{
    // The whole reading is replaced; statesApplied fires only after the rows and the guidance show
    // it.
    m_states = states;
    refreshRows();
    updateGuidance();
    Q_EMIT statesApplied();
}

void PermissionsPrefsView::startMonitoring()
{
    // Stopping first means a second call leaves one repeating timer, not two.
    stopMonitoring();
    // The timer only asks for a check; the reading itself goes through m_check like every other
    // refresh.
    m_refreshTimer = m_clock.scheduleRepeating(2.0, m_timerQueue.context(), [this] { requestCheck(); });
}

void PermissionsPrefsView::stopMonitoring()
{
    if (m_refreshTimer)
        m_refreshTimer->cancel();
    m_refreshTimer.reset();
}

void PermissionsPrefsView::runFlow(Permission permission)
{
    switch (permission) {
    case Permission::accessibility:
        didInitiateAccessibilityFlowThisLaunch = true;
        AccessibilityChecker::openAccessibilitySettings();
        break;
    case Permission::microphone: {
        // Without a reading the microphone counts as denied, so the settings open instead of the
        // request.
        const MicrophoneAuthorization status = m_states ? m_states->microphone : MicrophoneAuthorization::denied;
        // When access is not yet determined, it is asked for directly. Whatever the answer, the
        // callback posts refreshAll to the main thread, guarded by m_self. This path returns
        // without setting the flag and without refreshing now.
        if (status == MicrophoneAuthorization::notDetermined) {
            AccessibilityChecker::requestMicrophoneAccess([self = m_self](bool) {
                MainThread::post([self] {
                    if (self)
                        self->refreshAll();
                });
            });
            return;
        }
        // An already authorized microphone still opens the settings, but no flow is marked, so it
        // does not turn to needsReview.
        if (status != MicrophoneAuthorization::authorized)
            didInitiateMicrophoneFlowThisLaunch = true;
        AccessibilityChecker::openMicrophoneSettings();
        break;
    }
    case Permission::screenRecording:
        // Screen recording is marked in the same way only when the last reading did not grant it.
        if (!(m_states && m_states->screenRecording))
            didInitiateScreenRecordingFlowThisLaunch = true;
        AccessibilityChecker::openScreenRecordingSettings();
        break;
    }
    // An immediate refresh makes the row read needsReview as soon as a flow starts. Example:
    // accessibility not granted, flag set, then refreshAll gives needsReview and shows the
    // guidance.
    refreshAll();
}

void PermissionsPrefsView::relaunchTapped()
{
    // Quits once the waiting shell runs; otherwise warns over the window and the program runs on.
    Relaunch::restartApplication(window());
}
