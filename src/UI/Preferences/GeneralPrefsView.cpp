/*
 * Builds the General preferences pane and keeps it in step with the stored settings and the
 * system's state. The constructor fills any missing Services with the program's shared objects,
 * builds the controls, loads stored values, then reads the account and the login-item and
 * meeting-support state. Account changes re-run the notes-prompt section through
 * NotificationCenter. Each control's signal writes straight into Settings. Meeting support is
 * asked on a pool thread at each non-spontaneous show, and the answer is posted back, where a
 * counter discards answers from older checks.
 */
#include "UI/Preferences/GeneralPrefsView.h"

#include "Foundation/MainThread.h"
#include "Foundation/NotificationCenter.h"
#include "Services/MeetingDetection/MeetingDetector.h"
#include "Services/Veskel/VeskelAccount.h"
#include "UI/NotesPrompt/MeetingNotesPromptWindowController.h"
#include "UI/Onboarding/OnboardingWindowController.h"
#include "UI/Preferences/PrefsPaneStyle.h"
#include "Utilities/Settings.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLoggingCategory>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QThreadPool>
#include <QVBoxLayout>

Q_LOGGING_CATEGORY(lcGeneralPrefs, "Preferences")

const QString GeneralPrefsView::meetingDetectionText = QStringLiteral(
    "When Zoom, Teams, a browser call, or another meeting app starts using your microphone, Brinvo shows a small "
    "bubble near the tray icon offering to record the meeting for automated notes.");
const QString GeneralPrefsView::meetingDetectionUnsupportedText
    = QStringLiteral("Meeting detection needs a running sound server (PulseAudio or PipeWire).");

namespace {
// Only members left empty are filled, so a caller can replace any subset of the services while the
// rest fall back to the shared objects. refreshNotesPromptSection relies on account being set
// after this.
GeneralPrefsView::Services withDefaults(GeneralPrefsView::Services services)
{
    if (!services.meetingDetectionSupported)
        services.meetingDetectionSupported = [] { return MeetingDetector::isSupported(); };
    if (!services.meetingSettingsDidChange)
        services.meetingSettingsDidChange = [] { MeetingDetector::shared().settingsDidChange(); };
    if (!services.showOnboarding)
        services.showOnboarding = [] { OnboardingWindowController::shared().show(); };
    if (!services.showNotesPrompt)
        services.showNotesPrompt = [] { MeetingNotesPromptWindowController::shared().show(); };
    if (!services.account)
        services.account = &VeskelAccount::shared();
    return services;
}
} // namespace

GeneralPrefsView::GeneralPrefsView(QWidget* parent)
    : GeneralPrefsView(Services {}, parent)
{
}

GeneralPrefsView::GeneralPrefsView(Services services, QWidget* parent)
    : QWidget(parent)
    , m_services(withDefaults(std::move(services)))
{
    // buildUI must run before loadValues and the two refreshes, because they write to the controls
    // it creates.
    buildUI();
    loadValues();
    refreshNotesPromptSection();
    refreshSystemState();
    // Whenever the account changes, the notes-prompt button and text are recomputed from the new
    // sign-in and admin state.
    NotificationCenter::shared().addObserver(QString::fromLatin1(NotificationName::veskelAccountDidChange), this,
        [this](const QVariantMap&) { refreshNotesPromptSection(); });
}

GeneralPrefsView::~GeneralPrefsView() = default;

void GeneralPrefsView::buildUI()
{
    // The pane gets back the content widget and receives the scroll area through the pointer.
    // Every control below is parented to the content view.
    m_contentView = PrefsPaneStyle::installScrollingContent(this, &m_scrollView);
    configureControls();
    layoutContent();
}

void GeneralPrefsView::configureControls()
{
    m_launchAtLoginCheckbox = new QCheckBox(QStringLiteral("Launch Brinvo at login"), m_contentView);
    m_meetingDetectionCheckbox = new QCheckBox(QStringLiteral("Offer to record when a meeting is detected"), m_contentView);
    m_meetingDetectionDesc = PrefsPaneStyle::makeDescription(meetingDetectionText, m_contentView);
    // Made in the order they stand on the pane, top to bottom: Tab follows it.
    m_pasteModePopup = new QComboBox(m_contentView);
    // The item data holds the mode's raw value. loadValues finds an item by it with findData, and
    // pasteModeChanged converts it back.
    m_pasteModePopup->addItem(QStringLiteral("Plain text"), rawValue(PasteMode::plain));
    m_pasteModePopup->addItem(QStringLiteral("With formatting"), rawValue(PasteMode::rich));
    m_showOnboardingButton = new QPushButton(QStringLiteral("Show Onboarding"), m_contentView);
    m_notesPromptButton = new QPushButton(QStringLiteral("Edit Notes Prompt\u2026"), m_contentView);
    m_notesPromptDesc = PrefsPaneStyle::makeDescription(QString(), m_contentView);
    m_rewritePromptDesc = PrefsPaneStyle::makeDescription(
        QStringLiteral("Your own instructions for how \"Clean Up with AI\" should write and format voice-memo notes "
                       "\u2014 e.g. \"always use bullet points\" or \"keep it under three sentences\". Leave empty "
                       "for the standard clean-up."),
        m_contentView);
    m_rewritePromptField = new QPlainTextEdit(m_contentView);
    m_rewritePromptField->setPlaceholderText(QStringLiteral("e.g. Always use bullet points; keep it short"));
    m_rewritePromptField->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Tab leaves the field, as from every other control: a keyboard user is never held in it.
    m_rewritePromptField->setTabChangesFocus(true);
    m_rewritePromptField->setMinimumHeight(44);
    m_rewritePromptField->setFixedHeight(72);

    // clicked fires only on user action and not on setChecked, so loadValues, applyMeetingSupport
    // and refreshSystemState never write settings back or re-register the login item.
    connect(m_launchAtLoginCheckbox, &QCheckBox::clicked, this, &GeneralPrefsView::launchAtLoginToggled);
    connect(m_meetingDetectionCheckbox, &QCheckBox::clicked, this, &GeneralPrefsView::meetingDetectionToggled);
    connect(m_showOnboardingButton, &QPushButton::clicked, this, &GeneralPrefsView::showOnboarding);
    connect(m_notesPromptButton, &QPushButton::clicked, this, &GeneralPrefsView::openNotesPrompt);
    // activated, unlike currentIndexChanged, is not emitted by setCurrentIndex in loadValues, so
    // loading does not store the mode again.
    connect(m_pasteModePopup, &QComboBox::activated, this, &GeneralPrefsView::pasteModeChanged);
    // textChanged does fire on programmatic changes, which is why loadValues blocks the field's
    // signals while it fills it.
    connect(m_rewritePromptField, &QPlainTextEdit::textChanged, this, &GeneralPrefsView::rewriteTextChanged);
}

void GeneralPrefsView::layoutContent()
{
    auto* layout = new QVBoxLayout(m_contentView);
    layout->setContentsMargins(20, 20, 20, 20);
    layout->setSpacing(0);
    // AlignTop keeps the sections packed at the top when the pane is taller than its content.
    layout->setAlignment(Qt::AlignTop);

    // gap adds fixed spacing. indented wraps a widget in a row with a left margin, so a
    // description sits indented under its checkbox.
    const auto gap = [layout](int points) { layout->addSpacing(points); };
    const auto indented = [layout](QWidget* w, int left) {
        auto* row = new QHBoxLayout();
        row->setContentsMargins(left, 0, 0, 0);
        row->addWidget(w);
        layout->addLayout(row);
    };
    const auto leftAligned = [layout](QWidget* w) { layout->addWidget(w, 0, Qt::AlignLeft); };

    layout->addWidget(PrefsPaneStyle::makeSectionHeader(QStringLiteral("General"), m_contentView));
    gap(8);
    leftAligned(m_launchAtLoginCheckbox);
    gap(8);
    leftAligned(m_meetingDetectionCheckbox);
    gap(4);
    indented(m_meetingDetectionDesc, 18);
    gap(16);
    layout->addWidget(PrefsPaneStyle::makeSeparator(m_contentView));
    gap(8);

    layout->addWidget(PrefsPaneStyle::makeSectionHeader(QStringLiteral("Paste Behavior"), m_contentView));
    gap(8);
    auto* pasteRow = new QHBoxLayout();
    pasteRow->setSpacing(8);
    pasteRow->addWidget(new QLabel(QStringLiteral("Default paste mode:"), m_contentView));
    pasteRow->addWidget(m_pasteModePopup);
    pasteRow->addStretch();
    layout->addLayout(pasteRow);
    gap(6);
    layout->addWidget(PrefsPaneStyle::makeDescription(
        QStringLiteral("Pick the format used when you press Return to paste a clip. Hold Shift while pressing "
                       "Return (or shift+double-click) to paste the opposite mode for a single paste."),
        m_contentView));
    gap(16);
    layout->addWidget(PrefsPaneStyle::makeSeparator(m_contentView));
    gap(8);

    layout->addWidget(PrefsPaneStyle::makeSectionHeader(QStringLiteral("Getting Started"), m_contentView));
    gap(6);
    layout->addWidget(PrefsPaneStyle::makeDescription(
        QStringLiteral("Re-open the welcome slides any time for a quick refresher on permissions, the shortcut, and "
                       "optional AI setup."),
        m_contentView));
    gap(8);
    leftAligned(m_showOnboardingButton);
    gap(16);
    layout->addWidget(PrefsPaneStyle::makeSeparator(m_contentView));
    gap(8);

    layout->addWidget(PrefsPaneStyle::makeSectionHeader(QStringLiteral("Meeting Notes"), m_contentView));
    gap(6);
    layout->addWidget(m_notesPromptDesc);
    gap(8);
    leftAligned(m_notesPromptButton);
    gap(16);
    layout->addWidget(PrefsPaneStyle::makeSeparator(m_contentView));
    gap(8);

    layout->addWidget(PrefsPaneStyle::makeSectionHeader(QStringLiteral("Voice Memos"), m_contentView));
    gap(6);
    layout->addWidget(m_rewritePromptDesc);
    gap(8);
    layout->addWidget(m_rewritePromptField);
}

void GeneralPrefsView::loadValues()
{
    const Settings& settings = Settings::shared();
    // Launch at login is not read from the settings here; refreshSystemState asks the login item
    // itself.
    m_meetingDetectionCheckbox->setChecked(settings.meetingDetectionEnabled());
    const int index = m_pasteModePopup->findData(rawValue(settings.defaultPasteMode()));
    // A stored mode that matches no item makes findData return -1, and the first item, Plain text,
    // is shown instead.
    m_pasteModePopup->setCurrentIndex(index < 0 ? 0 : index);
    // The blocker keeps the stored text from being written straight back through
    // rewriteTextChanged while it is loaded.
    const QSignalBlocker blocker(m_rewritePromptField);
    m_rewritePromptField->setPlainText(settings.voiceMemoRewriteInstructions());
}

void GeneralPrefsView::refreshSystemState()
{
    // The entry may appear after the pane was built (the first launch enrols it later).
    m_launchAtLoginCheckbox->setChecked(m_services.loginItem.isEnabled());

    // Each call takes a new number. An earlier check that answers after a later one finds that
    // m_meetingCheck has moved on, and its answer is dropped. For example, with checks 1 and 2
    // started at two shows, if answer 1 arrives last then 1 != 2 and it is ignored.
    const quint64 check = ++m_meetingCheck;
    // The answer counts as pending until applyMeetingSupport runs for this check.
    m_meetingSupportKnown = false;
    // The QPointer lets the posted task see whether the pane was destroyed while the question was
    // out.
    QPointer<GeneralPrefsView> self(this);
    // The function is copied into the task by the capture, so the pool thread never reads
    // m_services.
    QThreadPool::globalInstance()->start([self, check, ask = m_services.meetingDetectionSupported] {
        const bool supported = ask();
        // The answer is handed to MainThread::post rather than touching widgets from the pool
        // thread.
        MainThread::post([self, check, supported] {
            if (self && self->m_meetingCheck == check)
                self->applyMeetingSupport(supported);
        });
    });
}

void GeneralPrefsView::applyMeetingSupport(bool supported)
{
    m_meetingSupportKnown = true;
    m_meetingDetectionCheckbox->setEnabled(supported);
    // When detection is unsupported, the box shows unchecked and disabled while the stored setting
    // stays as it was.
    m_meetingDetectionCheckbox->setChecked(supported && Settings::shared().meetingDetectionEnabled());
    m_meetingDetectionDesc->setText(supported ? meetingDetectionText : meetingDetectionUnsupportedText);
}

void GeneralPrefsView::showEvent(QShowEvent* event)
{
    // Spontaneous show events come from the window system, for example when the window is
    // restored. Only shows that the program itself makes, such as switching to this pane, start a
    // new check.
    if (!event->spontaneous())
        refreshSystemState();
    QWidget::showEvent(event);
}

void GeneralPrefsView::refreshNotesPromptSection()
{
    const auto& info = m_services.account->accountInfo();
    // Missing account info counts as not admin. Admin state alone enables the button, and the text
    // separates a signed-out user from a signed-in user without admin rights.
    const bool admin = info && info->isAdmin;
    m_notesPromptButton->setEnabled(admin);
    if (admin)
        m_notesPromptDesc->setText(QStringLiteral("Edit the prompt that turns finished meeting recordings into AI meeting "
                                                  "notes. This is the same prompt as in the web Admin console \u2014 "
                                                  "changes apply to every new recording."));
    else if (!m_services.account->isSignedIn())
        m_notesPromptDesc->setText(QStringLiteral("Sign in to Brinvo on the Account tab to edit the meeting-notes prompt "
                                                  "with an admin account."));
    else
        m_notesPromptDesc->setText(QStringLiteral("The meeting-notes prompt is managed by your Brinvo admin \u2014 "
                                                  "editing it requires an admin account."));
}

void GeneralPrefsView::showOnboarding() { m_services.showOnboarding(); }

void GeneralPrefsView::openNotesPrompt() { m_services.showNotesPrompt(); }

void GeneralPrefsView::launchAtLoginToggled(bool on)
{
    try {
        if (on)
            m_services.loginItem.registerItem();
        else
            m_services.loginItem.unregisterItem();
        Settings::shared().setLaunchAtLogin(on);
    } catch (const std::exception& error) {
        qCWarning(lcGeneralPrefs).noquote() << QStringLiteral("GeneralPrefsView: login item error: ")
                                                   + QString::fromUtf8(error.what());
        // setChecked does not emit clicked, so flipping the box back does not re-enter this
        // method.
        m_launchAtLoginCheckbox->setChecked(!on);
    }
}

void GeneralPrefsView::meetingDetectionToggled(bool on)
{
    Settings::shared().setMeetingDetectionEnabled(on);
    // The detector is told only after the setting is stored, so it can read the new value.
    m_services.meetingSettingsDidChange();
}

void GeneralPrefsView::pasteModeChanged(int index)
{
    // An item whose data does not parse as a paste mode is ignored, and the stored setting stays
    // as it was.
    if (const auto mode = pasteModeFromRawValue(m_pasteModePopup->itemData(index).toString()))
        Settings::shared().setDefaultPasteMode(*mode);
}

void GeneralPrefsView::rewriteTextChanged()
{
    // The text is stored on every edit, including empty text, which the pane's description offers
    // as the way to get the standard clean-up.
    Settings::shared().setVoiceMemoRewriteInstructions(m_rewritePromptField->toPlainText());
}
