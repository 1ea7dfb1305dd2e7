/*
 * Drives the floating recording panel. It builds the panel's widgets once in setup(), places them
 * by hand, and mirrors the transcription service into them. Service callbacks installed in setup()
 * arrive as handleStateChange, handleClientStateChange and mic events, which set the banner,
 * waveform mode, duration timer, enabled pills and mode switch. The capture mode lives in the
 * segmented switch: selectedCaptureMode reads it, and updateAIAffordances and
 * updateHotkeyAffordances show the pills and hints for that mode, then relay out and refit the
 * width. show(), hide() and hideKeepingRecording manage visibility, and a hide defers resetting
 * the display until its fade ends.
 */
#include "UI/VoicePanel/VoiceRecordingPanelController.h"

#include "Services/ShortcutRegistrations.h"

#include "Foundation/MainThread.h"
#include "Foundation/NotificationCenter.h"
#include "Services/AccessibilityChecker.h"
#include "Services/AppDetector.h"
#include "UI/Preferences/KeyRecorderView.h"
#include "UI/DarkControls.h"
#include "UI/SymbolCatalog.h"
#include "UI/VoicePanel/PanelColors.h"
#include "UI/VoicePanel/PanelTranscript.h"
#include "UI/VoicePanel/MicrophoneMenu.h"
#include "UI/VoicePanel/PillButton.h"
#include "UI/VoicePanel/VoiceRecordingPanelWindow.h"
#include "Platform/UserNotifier.h"

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLoggingCategory>
#include <QPushButton>
#include <QSignalBlocker>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolButton>

#include <algorithm>

Q_LOGGING_CATEGORY(lcPanel, "brinvo.panel")

namespace {

using Kind = VoiceTranscriptionService::State::Kind;

void postNotification(const char* name) { NotificationCenter::shared().post(QString::fromLatin1(name)); }

// A symbol the catalog cannot supply (a null image) clears the label's pixmap instead of leaving
// the previous one.
void setSymbol(QLabel* label, const QString& name, int size, const QColor& tint)
{
    const QImage image = SymbolCatalog::image(name, size, tint);
    label->setPixmap(image.isNull() ? QPixmap() : QPixmap::fromImage(image));
}

} // namespace

// PanelSizing gets callbacks that read the selected mode and relay out, so sizing changes re-enter
// layoutContent. Both capture this and are held by m_sizing, which the controller owns. The hooks
// are installed here, before any pill that calls them exists.
VoiceRecordingPanelController::VoiceRecordingPanelController(
    VoiceTranscriptionService& service, Clock& clock, QObject* parent)
    : QObject(parent)
    , m_service(service)
    , m_clock(clock)
    , m_sizing(std::make_unique<PanelSizing>(
          clock, [this] { return selectedCaptureMode(); }, [this] { layoutContent(); }))
    , m_liveTranscript(std::make_unique<LiveTranscriptDisplay>(service, clock))
{
    installAskAIHooks();
}

// Cancels both pending timers and detaches the live transcript's UI callbacks, then deletes the
// panel window, which is the parent of the widgets built in buildContentView.
VoiceRecordingPanelController::~VoiceRecordingPanelController()
{
    for (Timer* t : { &m_durationTimer, &m_statusResetWorkItem })
        if (*t)
            (*t)->cancel();
    m_liveTranscript->detachLiveUICallbacks();
    delete m_window.data();
}

VoiceRecordingPanelController& VoiceRecordingPanelController::shared()
{
    // A process-wide controller over the shared service and clock, built on first use and never
    // deleted.
    static auto* controller = new VoiceRecordingPanelController(VoiceTranscriptionService::shared(), Clock::shared());
    return *controller;
}

QWidget* VoiceRecordingPanelController::window() const { return m_window; }

bool VoiceRecordingPanelController::isPanelVisible() const { return m_window && m_window->isVisible(); }

// MARK: Set-up

void VoiceRecordingPanelController::setup()
{
    // Runs only once: a second call finds the window and returns before any callback is installed
    // again.
    if (m_window)
        return;
    auto* window = new VoiceRecordingPanelWindow(m_clock);
    buildContentView(window);
    m_window = window;
    // The width is fitted before positioning, so the bottom-centre placement uses the fitted
    // width.
    fitPanelWidth();
    window->positionAtBottomCenter(currentPanelHeight());

    // Each service callback holds a QPointer. onStateChange is re-posted to the main thread; the
    // others call straight in, on whatever thread the service invokes them from.
    QPointer<VoiceRecordingPanelController> self(this);
    m_service.onStateChange = [self](const State& state) {
        MainThread::post([self, state] {
            if (self)
                self->handleStateChange(state);
        });
    };
    m_service.onClientStateChange = [self](RealtimeTranscriptionSource source, const RealtimeTranscriptionState& state) {
        if (self)
            self->handleClientStateChange(source, state);
    };
    m_service.onMicAudioStart = [self] {
        if (self)
            self->handleMicAudioStarted();
    };
    m_service.onMicPaused = [self](bool paused) {
        if (!self)
            return;
        // On resume the paused banner is cleared only if it is still the one showing, so a later
        // warning or error is not wiped.
        const QString pausedText = QString::fromLatin1(micPausedBanner);
        if (paused)
            self->setBanner(pausedText, BannerSeverity::warning);
        else if (self->bannerText() == pausedText)
            self->setBanner(QString(), BannerSeverity::info);
    };
    m_service.onMicGap = [self](const QString& sentence) {
        if (self)
            self->setBanner(sentence, BannerSeverity::warning);
    };

    // Initial state: drawer laid out without animation, the switch showing the session's or saved
    // mode, and pills and hints for that mode.
    m_sizing->applyDrawerLayout(false);
    syncCaptureModePopup();
    updateAIAffordances(false);
    updateHotkeyAffordances();
    // A resize first places the widgets at the new size, then lets the sizing logic react.
    connect(window, &VoiceRecordingPanelWindow::resized, this, [this] {
        layoutContent();
        m_sizing->panelWindowDidResize();
    });
}

// Pills start as children of the window, or parentless if there is none yet. The control-bar pills
// are reparented by their makers right after.
PillButton* VoiceRecordingPanelController::makePill(const QColor& fill, int padding)
{
    auto* pill = new PillButton(m_window ? m_window.data() : nullptr);
    pill->setFillColor(fill);
    pill->setCornerRadius(8);
    pill->setHorizontalPadding(padding);
    return pill;
}

PillButton* VoiceRecordingPanelController::makeStopPasteButton()
{
    // Green at 85% alpha, with the Stop & Paste hotkey as a dimmer hint run; the 108 px floor
    // holds its width when the hint is absent.
    PillButton* pill = makePill(PanelColors::withAlpha(PanelColors::green(), 0.85), 6);
    pill->setParent(m_controlBar);
    pill->setStyledTitle(pillTitle(QStringLiteral("Stop & Paste"), stopPasteHotkeyHint()));
    pill->setToolTip(stopPasteToolTip());
    pill->setMinimumWidth(108);
    pill->setEnabled(m_service.state().kind == Kind::recording); // then as handleStateChange says
    connect(pill, &QAbstractButton::clicked, this, &VoiceRecordingPanelController::stopPasteTapped);
    return pill;
}

PillButton* VoiceRecordingPanelController::makePrimaryStopButton()
{
    PillButton* pill = makePill(PanelColors::accent(), 6);
    pill->setParent(m_controlBar);
    pill->setStyledTitle(pillTitle(QStringLiteral("Stop"), voiceHotkeyHint()));
    pill->setMinimumWidth(76);
    connect(pill, &QAbstractButton::clicked, this, &VoiceRecordingPanelController::stopTapped);
    return pill;
}

PillButton* VoiceRecordingPanelController::makeSecondaryHideButton()
{
    PillButton* pill = makePill(PanelColors::white(0.12), 6);
    pill->setParent(m_controlBar);
    pill->setStyledTitle(pillTitle(QStringLiteral("Hide"), std::nullopt));
    pill->setToolTip(hideToolTip());
    pill->setMinimumWidth(60);
    connect(pill, &QAbstractButton::clicked, this, &VoiceRecordingPanelController::hideTapped);
    return pill;
}

// Its click goes through askAIHooks.attachWindow, with the pill as the anchor the picker opens
// from.
PillButton* VoiceRecordingPanelController::makePickWindowButton()
{
    PillButton* pill = makePill(PanelColors::white(0.12), 6);
    pill->setImage(SymbolCatalog::image(QStringLiteral("paperclip"), 10, QColor(Qt::white)));
    pill->setStyledTitle(pillTitle(QStringLiteral(" Pick window"), std::nullopt));
    pill->setToolTip(QStringLiteral("Pick window with context"));
    connect(pill, &QAbstractButton::clicked, this, [this, pill] {
        if (askAIHooks.attachWindow)
            askAIHooks.attachWindow(pill);
    });
    return pill;
}

PillButton* VoiceRecordingPanelController::makeCompactAIButton()
{
    const QColor white = QColor(Qt::white);
    PillButton* pill = makePill(PanelColors::accent(), 6);
    pill->setImage(SymbolCatalog::image(QStringLiteral("sparkles"), 11, white));
    StyledText title;
    title.append(QStringLiteral(" Ask AI"), panelFont(11, QFont::DemiBold), white);
    pill->setStyledTitle(title);
    pill->setToolTip(QStringLiteral("Send the transcript to AI Assist"));
    connect(pill, &QAbstractButton::clicked, this, [this, pill] {
        if (askAIHooks.askAI)
            askAIHooks.askAI(pill);
    });
    return pill;
}

PillButton* VoiceRecordingPanelController::makeCompactAIChevronButton()
{
    // Zero padding and a fixed 22×24 size, matching the chevron rectangle layoutContent gives it.
    PillButton* pill = makePill(PanelColors::accent(), 0);
    pill->setImage(SymbolCatalog::image(QStringLiteral("chevron.down"), 9, QColor(Qt::white)));
    pill->setToolTip(QStringLiteral("Ask AI with a custom prompt"));
    pill->setFixedSize(22, 24);
    connect(pill, &QAbstractButton::clicked, this, [this, pill] {
        if (askAIHooks.askAIOptions)
            askAIHooks.askAIOptions(pill);
    });
    return pill;
}

void VoiceRecordingPanelController::stopTapped() { stopRecording(); }

void VoiceRecordingPanelController::stopPasteTapped() { stopAndPasteHere(); }

void VoiceRecordingPanelController::hideTapped() { hideKeepingRecording(); }

// Builds every panel widget as a child of the window or the control bar, hands the views to the
// layout, sizing and live-transcript helpers, and lays out once. setup() calls this before it
// stores the window, so the window is assigned here first.
void VoiceRecordingPanelController::buildContentView(VoiceRecordingPanelWindow* window)
{
    m_window = window; // parent of everything below
    const QColor white = QColor(Qt::white);

    m_transcriptTextView = new QTextEdit(window);
    m_transcriptTextView->setReadOnly(true);
    m_transcriptTextView->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    m_transcriptTextView->setFocusPolicy(Qt::NoFocus);
    m_transcriptTextView->setFrameShape(QFrame::NoFrame);
    m_transcriptTextView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_transcriptTextView->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_transcriptTextView->setFont(PanelTranscript::bodyFont());
    m_transcriptTextView->document()->setDocumentMargin(4);
    m_transcriptTextView->document()->setUndoRedoEnabled(false); // an hour of updates would pile up
    m_transcriptTextView->setStyleSheet(QStringLiteral("QTextEdit { background: transparent; color: %1; }")
                                        .arg(PanelColors::css(PanelTranscript::finalColor())));
    // The stylesheet background is transparent, and the viewport's own fill is turned off as well,
    // so the panel shows through the transcript.
    m_transcriptTextView->viewport()->setAutoFillBackground(false);
    DarkControls::applyScrollBars(*m_transcriptTextView);

    m_waveform = new WaveformView(m_clock, window);

    m_controlBar = new QWidget(window);
    m_controlBar->setObjectName(QStringLiteral("controlBar"));
    m_controlBar->setAttribute(Qt::WA_StyledBackground);
    m_controlBar->setStyleSheet(QStringLiteral("#controlBar { background: %1; border-radius: 10px; }").arg(PanelColors::controlBar().name()));

    m_micIcon = new QLabel(m_controlBar);
    setSymbol(m_micIcon, QStringLiteral("mic.fill"), 14, white);
    m_micIcon->setToolTip(QStringLiteral("Microphone"));

    m_micPopup = new MicrophoneMenu(m_controlBar);
    m_micPopup->setFont(panelFont(10));
    m_micPopup->addItem(MicrophoneMenu::defaultDeviceName()); // what it shows until the devices are listed
    connect(m_micPopup, &QComboBox::activated, this, &VoiceRecordingPanelController::micDeviceChanged);
    // Another device changes the menu's text width, so the bar is relaid out and the panel width
    // refitted.
    connect(m_micPopup, &QComboBox::currentIndexChanged, this, [this] {
        layoutContent();
        fitPanelWidth();
    });
    // The menu shows what the audio server listed last and follows its changes.
    VoiceTranscriptionRecorder::onInputDevicesChanged(this, [this] { refreshMicDevices(); });

    // Three checkable buttons in an exclusive group. Their ids 0–2 index Settings::allCaptureModes
    // in selectedCaptureMode and selectCaptureMode, so the labels must stay in that order.
    m_captureModeControl = new QWidget(m_controlBar);
    m_captureModeGroup = new QButtonGroup(m_captureModeControl);
    m_captureModeGroup->setExclusive(true);
    const QStringList labels { QStringLiteral("Voice memo"), QStringLiteral("Meeting"), QStringLiteral("Live AI") };
    const QStringList tips {
        QStringLiteral("Dictate via the realtime API — the transcript is pasted the moment you stop"),
        QStringLiteral("Record mic + system audio — diarized in the background, you're notified when the transcript is ready"),
        QStringLiteral("Live on-screen transcript with Ask AI, screenshots and auto-summaries"),
    };
    int x = 0;
    for (int i = 0; i < 3; ++i) {
        auto* segment = new QPushButton(labels[i], m_captureModeControl);
        segment->setCheckable(true);
        segment->setFocusPolicy(Qt::NoFocus);
        segment->setFont(panelFont(9, QFont::Medium));
        segment->setToolTip(tips[i]);
        segment->setStyleSheet(QStringLiteral(
            "QPushButton { color: rgba(255,255,255,0.8); background: rgba(255,255,255,0.08); border: none;"
            " border-radius: 4px; padding: 2px 3px; font-size: 9px; }"
            "QPushButton:checked { background: rgba(255,255,255,0.3); color: white; }"
            "QPushButton:disabled { color: rgba(255,255,255,0.35); }"));
        // Segments sit side by side, 1 px apart, at natural width and 18 px tall. Example: widths
        // 60, 48 and 44 give x = 0, 61 and 110, and x ends at 155, so the control is 154 wide
        // without the trailing gap.
        const QSize hint = segment->sizeHint();
        segment->setGeometry(x, 0, hint.width(), 18);
        x += hint.width() + 1;
        m_captureModeGroup->addButton(segment, i);
    }
    m_captureModeControl->resize(x - 1, 18);
    // Voice memo is checked to start with; setup() then syncs the switch to the session's or saved
    // mode.
    m_captureModeGroup->button(0)->setChecked(true);
    // idClicked comes only from a user click, not from setChecked, so programmatic selection never
    // reaches captureModeChanged.
    connect(m_captureModeGroup, &QButtonGroup::idClicked, this, [this](int) { captureModeChanged(); });

    // Bottom pills: Stop & Paste, Stop, Hide.
    m_stopPasteButton = makeStopPasteButton();
    m_stopButton = makePrimaryStopButton();
    m_hideButton = makeSecondaryHideButton();

    m_durationLabel = new QLabel(QStringLiteral("0:00"), window);
    QFont timerFont = panelFont(10, QFont::Medium);
    // A fixed-pitch font keeps every digit the same width, so the label's size hint changes only
    // when the text gets longer.
    timerFont.setStyleHint(QFont::Monospace);
    timerFont.setFamilies({ QStringLiteral("DejaVu Sans Mono"), QStringLiteral("monospace") });
    m_durationLabel->setFont(timerFont);
    m_durationLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    m_durationLabel->setStyleSheet(QStringLiteral("color: %1;").arg(PanelColors::css(PanelColors::white(0.85))));

    m_popOutButton = new QToolButton(window);
    m_popOutButton->setAutoRaise(true);
    m_popOutButton->setFocusPolicy(Qt::NoFocus);
    m_popOutButton->setIcon(SymbolCatalog::icon(QStringLiteral("rectangle.expand.vertical"), PanelColors::white(0.7)));
    m_popOutButton->setIconSize(QSize(14, 14));
    m_popOutButton->setToolTip(QStringLiteral("Show full transcript"));
    m_popOutButton->setAccessibleName(QStringLiteral("Show transcript"));
    m_popOutButton->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
    // The pop-out button toggles the full-transcript popover, anchored to itself.
    connect(m_popOutButton, &QToolButton::clicked, this, [this] { m_liveTranscript->toggleTranscriptPopover(m_popOutButton); });

    // Live AI pills; their actions are askAIHooks.
    m_attachWindowButton = makePickWindowButton();
    m_askAIButton = makeCompactAIButton();
    m_askAIChevronButton = makeCompactAIChevronButton();

    m_aiRewriteCheckbox = new QCheckBox(QStringLiteral("Clean Up with AI"), window);
    m_aiRewriteCheckbox->setFont(panelFont(10, QFont::Medium));
    m_aiRewriteCheckbox->setFocusPolicy(Qt::NoFocus);
    m_aiRewriteCheckbox->setStyleSheet(
        QStringLiteral("QCheckBox { color: %1; font-size: 10px; }").arg(PanelColors::css(PanelColors::white(0.85))));
    DarkControls::applyCheckBox(*m_aiRewriteCheckbox);
    m_aiRewriteCheckbox->setToolTip(
        QStringLiteral("Rewrite the dictation into a clean written note with AI before it is pasted and saved"));
    // Starts from the saved setting. Only user clicks write it back, through aiRewriteToggled; the
    // setChecked in updateHotkeyAffordances does not.
    m_aiRewriteCheckbox->setChecked(Settings::shared().voiceMemoAIRewriteEnabled());
    connect(m_aiRewriteCheckbox, &QCheckBox::clicked, this, &VoiceRecordingPanelController::aiRewriteToggled);

    m_statusBanner = new PanelBanner(window);

    m_controlBarLayout = std::make_unique<ControlBarLayout>(m_micIcon, m_micPopup, m_captureModeControl,
        m_stopPasteButton, m_stopButton, m_hideButton, &VoiceRecordingPanelController::pillTitle);
    m_sizing->setViews(window, m_transcriptTextView, m_popOutButton);
    m_liveTranscript->setViews(window, m_transcriptTextView, m_waveform);
    layoutContent();
}

// Places everything by absolute geometry from the window width: the top row right to left, then
// the transcript, waveform and control bar column, then the bar's contents and the banner. It runs
// after pill titles, banner text, duration text or the window size change. It returns early until
// both the window and the transcript view exist.
void VoiceRecordingPanelController::layoutContent()
{
    if (!m_window || !m_transcriptTextView)
        return;
    const int w = m_window->width();

    // Top row, right to left from the chevron; hidden pills keep their place.
    const QRect chevron(w - 10 - 22, 8, 22, 24);
    m_askAIChevronButton->setGeometry(chevron);
    const int askWidth = m_askAIButton->sizeHint().width();
    const QRect ask(chevron.left() - 2 - askWidth, 8, askWidth, 24);
    m_askAIButton->setGeometry(ask);
    const int pickWidth = m_attachWindowButton->sizeHint().width();
    const QRect pick(ask.left() - 6 - pickWidth, 8, pickWidth, 24);
    m_attachWindowButton->setGeometry(pick);
    const QSize timer = m_durationLabel->sizeHint();
    m_durationLabel->setGeometry(pick.left() - 10 - timer.width(), 8 + (24 - timer.height()) / 2, timer.width(),
        timer.height());
    m_popOutButton->setGeometry(m_durationLabel->x() - 6 - 16, 12, 16, 16);
    // The checkbox up to the pop-out button, its title cut at the end where the fonts leave no room.
    const QString cleanUp = QStringLiteral("Clean Up with AI");
    // The full text is restored before measuring, so the size hint is not taken from an earlier
    // elided title.
    m_aiRewriteCheckbox->setText(cleanUp);
    const QSize checkbox = m_aiRewriteCheckbox->sizeHint();
    // Room runs from x=12 to 6 px short of the pop-out. When the hint is wider, the text is elided
    // to the room less the indicator width, which is the hint less the text advance. Example:
    // pop-out at 138 gives room 120; a hint of 130 with a text advance of 100 gives an indicator
    // of 30 and text elided to 90 px.
    const int checkboxRoom = std::max(0, m_popOutButton->x() - 6 - 12);
    if (checkbox.width() > checkboxRoom) {
        const QFontMetrics metrics(m_aiRewriteCheckbox->font());
        const int box = checkbox.width() - metrics.horizontalAdvance(cleanUp);
        m_aiRewriteCheckbox->setText(metrics.elidedText(cleanUp, Qt::ElideRight, std::max(0, checkboxRoom - box)));
    }
    m_aiRewriteCheckbox->setGeometry(12, 8 + (24 - checkbox.height()) / 2, std::min(checkbox.width(), checkboxRoom), checkbox.height());

    // The column: transcript, waveform, control bar; the transcript lower where the screen is.
    const int transcript = m_sizing->laidOutTranscriptHeight();
    m_transcriptTextView->setGeometry(12, 38, w - 24, transcript);
    const int waveTop = 38 + transcript + 6;
    m_waveform->setGeometry(12, waveTop, w - 24, 36);
    m_controlBar->setGeometry(8, waveTop + 36 + 6, w - 16, 32);

    // The bar layout gets whichever pill currently carries the voice shortcut.
    const auto [voicePill, stopPastePill] = hintedPills();
    m_controlBarLayout->place(m_controlBar->width(), voicePill, stopPastePill);

    // The banner over the middle of the waveform.
    m_statusBanner->place(QSize(w, m_window->height()), waveTop + 18);
}

// Pairs each hint-bearing pill with its title, hotkey hint and tooltip, for both the bar layout's
// placement and its width fitting.
std::pair<ControlBarLayout::HintedPill, ControlBarLayout::HintedPill> VoiceRecordingPanelController::hintedPills() const
{
    // The pill carrying the voice shortcut is Hide in Live AI, Stop otherwise.
    const bool liveAI = selectedCaptureMode() == CaptureMode::liveAI;
    return { { liveAI ? m_hideButton : m_stopButton, liveAI ? QStringLiteral("Hide") : QStringLiteral("Stop"),
                 voiceHotkeyHint(), liveAI ? hideToolTip() : QString() },
        { m_stopPasteButton, QStringLiteral("Stop & Paste"), stopPasteHotkeyHint(), stopPasteToolTip() } };
}

// As wide as the mode's shown pills with their shortcuts, the mode switch and the microphone's
// name need, unless the user made it wider or narrower.
void VoiceRecordingPanelController::fitPanelWidth()
{
    if (!m_window || !m_controlBarLayout)
        return;
    const auto [voicePill, stopPastePill] = hintedPills();
    // Marks the resize as programmatic for the sizing logic while the width is set.
    m_sizing->beginProgrammaticResize();
    // The 8 px on each side matches the bar's x=8 and width w-16 in layoutContent.
    m_window->fitWidth(m_controlBarLayout->fittingWidth(voicePill, stopPastePill) + 2 * 8); // the bar's inset
    m_sizing->endProgrammaticResize();
}

QAbstractButton* VoiceRecordingPanelController::captureModeSegment(int index) const
{
    return m_captureModeGroup ? m_captureModeGroup->button(index) : nullptr;
}

// MARK: Titles and hints

StyledText VoiceRecordingPanelController::pillTitle(const QString& title, const std::optional<QString>& hint)
{
    // The title is 10 px demibold white. A non-empty hint follows after two spaces in 9 px medium
    // at 55% white, and a translucent run like that is drawn by PillButton in its hint ink.
    StyledText text;
    text.append(title, panelFont(10, QFont::DemiBold), QColor(Qt::white));
    // A missing or empty hint adds no run, so the title stays a single run. An empty title adds
    // none either, which the chevron-less pills never pass.
    if (hint && !hint->isEmpty())
        text.append(QStringLiteral("  ") + *hint, panelFont(9, QFont::Medium), PanelColors::white(0.55));
    return text;
}

std::optional<QString> VoiceRecordingPanelController::voiceHotkeyHint()
{
    return ShortcutRegistrations::liveShortcutText(KeyRecorderView::Binding::voice);
}

QString VoiceRecordingPanelController::stopPasteToolTip()
{
    return QStringLiteral("Stop the dictation and paste the transcript into the input you're typing in right now");
}

std::optional<QString> VoiceRecordingPanelController::stopPasteHotkeyHint()
{
    return ShortcutRegistrations::liveShortcutText(KeyRecorderView::Binding::voicePaste);
}

QString VoiceRecordingPanelController::hideToolTip()
{
    return QStringLiteral("Hide this panel (recording keeps running in the background)");
}

// Shows the three Live AI pills only in Live AI. Leaving that mode closes both popovers, picker
// included, and the drawer layout is applied again, animated when asked.
void VoiceRecordingPanelController::updateAIAffordances(bool animated)
{
    const bool liveAI = selectedCaptureMode() == CaptureMode::liveAI;
    for (PillButton* pill : { m_attachWindowButton, m_askAIButton, m_askAIChevronButton })
        if (pill)
            pill->setVisible(liveAI);
    if (!liveAI && askAIHooks.closePopovers)
        askAIHooks.closePopovers(true);
    m_sizing->applyDrawerLayout(animated);
}

// Moves the voice hotkey hint onto the pill it triggers: Hide in Live AI, where Stop shows none,
// and Stop otherwise. Stop & Paste and the clean-up checkbox appear only in Voice memo. Titles are
// rebuilt so a changed shortcut shows, and then the panel is relaid out and its width refitted,
// since title widths moved.
void VoiceRecordingPanelController::updateHotkeyAffordances()
{
    const CaptureMode mode = selectedCaptureMode();
    const bool liveAI = mode == CaptureMode::liveAI;
    const bool voiceMemo = mode == CaptureMode::voiceMemo;
    if (m_hideButton)
        m_hideButton->setVisible(liveAI);
    if (m_stopButton)
        m_stopButton->setStyledTitle(
            pillTitle(QStringLiteral("Stop"), liveAI ? std::nullopt : voiceHotkeyHint()));
    if (m_hideButton)
        m_hideButton->setStyledTitle(
            pillTitle(QStringLiteral("Hide"), liveAI ? voiceHotkeyHint() : std::nullopt));
    if (m_stopPasteButton) {
        m_stopPasteButton->setVisible(voiceMemo);
        m_stopPasteButton->setStyledTitle(pillTitle(QStringLiteral("Stop & Paste"), stopPasteHotkeyHint()));
    }
    if (m_aiRewriteCheckbox) {
        m_aiRewriteCheckbox->setVisible(voiceMemo);
        m_aiRewriteCheckbox->setChecked(Settings::shared().voiceMemoAIRewriteEnabled());
    }
    layoutContent();
    fitPanelWidth();
}

int VoiceRecordingPanelController::currentPanelHeight() const { return m_sizing->currentPanelHeight(); }

// MARK: Entry points

void VoiceRecordingPanelController::startRecording(std::optional<CaptureMode> requested, FinalizeIntent intent)
{
    AppDetector::shared().captureCurrentApp();
    // An explicit mode wins over the saved one. Selecting it only checks the segment, so Settings
    // is not written here.
    const CaptureMode mode = requested.value_or(Settings::shared().captureMode());
    selectCaptureMode(mode);
    m_pendingFinalizeIntent = intent;
    updateAIAffordances(false);
    updateHotkeyAffordances();
    m_liveTranscript->clearTranscript();
    // A lasting error stays until the user moves on: a new start is that.
    if (m_service.state().kind == Kind::error && m_service.state().lasting)
        m_service.cancel();
    m_service.startRecording(mode);
    show();
}

void VoiceRecordingPanelController::show()
{
    if (!m_window)
        return;
    // Refreshes devices, the mode switch and the permission tooltip on every show, so a panel
    // shown again reflects changes made while it was hidden.
    refreshMicDevices();
    syncCaptureModePopup();
    refreshCaptureModeTooltip();
    updateAIAffordances(false);
    if (m_displayResetPending) // shown again during the fade-out of a hide(), which resets it
        resetDisplay();
    m_liveTranscript->attachLiveUICallbacks();
    m_window->showWithAnimation(currentPanelHeight());
    postNotification(NotificationName::voiceRecordingPanelVisibilityDidChange);
}

// A full hide closes both popovers, stops the duration timer and any temporary status, and drops
// the attached window. The display reset waits for the fade to end; with no window it happens at
// once.
void VoiceRecordingPanelController::hide()
{
    m_liveTranscript->detachLiveUICallbacks();
    m_liveTranscript->closeTranscriptPopover();
    if (askAIHooks.closePopovers)
        askAIHooks.closePopovers(true);
    stopDurationTimer();
    cancelStatusReset();
    if (askAIHooks.resetAttachment)
        askAIHooks.resetAttachment();
    // The panel fades out as it was; its display is reset once it is hidden (or shown again first).
    m_displayResetPending = true;
    if (!m_window) {
        resetDisplay();
        return;
    }
    hideWindow();
}

// Hides only the window. The recording, duration timer, attachment and window picker are left as
// they are, and the display is not reset.
void VoiceRecordingPanelController::hideKeepingRecording()
{
    m_liveTranscript->detachLiveUICallbacks();
    m_liveTranscript->closeTranscriptPopover();
    if (askAIHooks.closePopovers)
        askAIHooks.closePopovers(false);
    if (m_window)
        hideWindow();
}

// The fade's completion resets only if no show() cleared the flag meanwhile. The visibility
// notification is posted even when the controller is gone.
void VoiceRecordingPanelController::hideWindow()
{
    QPointer<VoiceRecordingPanelController> self(this);
    // Told once the fade has hidden the window: the tray reads the panel then.
    m_window->hideWithAnimation([self] {
        if (self && self->m_displayResetPending)
            self->resetDisplay();
        postNotification(NotificationName::voiceRecordingPanelVisibilityDidChange);
    });
}

// Returns the panel to its empty look: idle waveform, 0:00, no banner and no transcript. The
// pending flag is cleared first, so a later fade completion does not reset again.
void VoiceRecordingPanelController::resetDisplay()
{
    m_displayResetPending = false;
    if (m_waveform) {
        m_waveform->setMode(WaveformView::Mode::idle);
        m_waveform->reset();
    }
    if (m_durationLabel)
        m_durationLabel->setText(QStringLiteral("0:00"));
    setBanner(QString(), BannerSeverity::info);
    m_liveTranscript->clearTranscript();
}

// Three cases, checked in order: a running clean-up pastes the raw text; an error cancels and
// hides; otherwise the session is finalized with the pending intent, which then resets to paste
// for the next session.
void VoiceRecordingPanelController::stopRecording()
{
    // During the clean-up Stop pastes the raw text at once.
    if (m_service.isCleaningUp()) {
        m_service.pasteRawTranscript();
        return;
    }
    // After an error Stop dismisses it: the session ends and the panel goes.
    if (m_service.state().kind == Kind::error) {
        m_service.cancel();
        hide();
        return;
    }
    const FinalizeIntent intent = m_pendingFinalizeIntent;
    m_pendingFinalizeIntent = FinalizeIntent::paste;
    m_service.stopAndTranscribe(intent);
}

// Acts only while a voice memo is recording; other states and modes ignore it. It forces the paste
// intent over whatever startRecording set.
void VoiceRecordingPanelController::stopAndPasteHere()
{
    if (m_service.state().kind != Kind::recording || m_service.captureMode() != CaptureMode::voiceMemo)
        return;
    AppDetector::shared().captureCurrentApp();
    m_pendingFinalizeIntent = FinalizeIntent::paste;
    stopRecording();
}

// MARK: Session display

void VoiceRecordingPanelController::cancelStatusReset()
{
    if (m_statusResetWorkItem)
        m_statusResetWorkItem->cancel();
    m_statusResetWorkItem.reset();
}

void VoiceRecordingPanelController::setModeSwitchEnabled(bool enabled)
{
    if (m_captureModeControl)
        m_captureModeControl->setEnabled(enabled);
}

// Maps each service state onto the panel: banner, duration timer, waveform mode, Stop and Stop &
// Paste enabling, and the mode switch. The recording and error cases also resync the switch and
// the mode-dependent pills, and the completed and error cases may hide the panel after a delay.
void VoiceRecordingPanelController::handleStateChange(const State& state)
{
    postNotification(NotificationName::voiceRecordingStateDidChange);
    QPointer<VoiceRecordingPanelController> self(this);
    if (m_stopPasteButton) // it stops only a recording (stopAndPasteHere), dimmed otherwise
        m_stopPasteButton->setEnabled(state.kind == Kind::recording);
    switch (state.kind) {
    // Idle clears everything a session showed and leaves the switch free.
    case Kind::idle:
        m_micWarmupCueActive = false;
        cancelStatusReset();
        setBanner(QString(), BannerSeverity::info);
        stopDurationTimer();
        if (m_waveform)
            m_waveform->setMode(WaveformView::Mode::idle);
        setModeSwitchEnabled(true);
        break;

    case Kind::recording:
        // A pending temporary status is kept; otherwise any banner is cleared.
        if (!m_statusResetWorkItem)
            setBanner(QString(), BannerSeverity::info);
        startDurationTimer();
        if (m_stopButton)
            m_stopButton->setEnabled(true);
        // Until the first mic audio arrives, the waveform shows a waiting cue, which
        // handleMicAudioStarted ends.
        if (m_service.hasCapturedMicAudio()) {
            if (m_waveform)
                m_waveform->setMode(WaveformView::Mode::recording);
        } else {
            m_micWarmupCueActive = true;
            if (m_waveform)
                m_waveform->setMode(WaveformView::Mode::waitingForAudio);
        }
        setModeSwitchEnabled(true);
        syncCaptureModePopup();
        updateAIAffordances(false);
        updateHotkeyAffordances();
        // Reconnect states from an earlier session are forgotten.
        m_clientStates.clear();
        // Meeting mode gets a 3 s note. It is set after the banner is cleared, so it is what
        // remains showing.
        if (m_service.captureMode() == CaptureMode::meetingRecording)
            showTemporaryStatus(QStringLiteral("Recording — you'll be notified when the transcript is ready."), 3);
        break;

    case Kind::transcribing:
        m_micWarmupCueActive = false;
        cancelStatusReset();
        stopDurationTimer();
        // While transcribing, Stop stays enabled only during the clean-up, where stopRecording
        // makes it paste the raw text.
        if (m_stopButton)
            m_stopButton->setEnabled(m_service.isCleaningUp());
        if (m_waveform)
            m_waveform->setMode(WaveformView::Mode::transcribing);
        // The mode can't be switched once transcription has begun.
        setModeSwitchEnabled(false);
        m_liveTranscript->flushPendingRender();
        if (m_service.captureMode() == CaptureMode::meetingRecording) {
            hide(); // the upload runs with the panel hidden
            break;
        }
        // The clean-up banner shows only when the service says this mode, with these settings,
        // rewrites before pasting.
        if (VoiceTranscriptionService::shouldRewriteBeforePaste(m_service.captureMode(),
                Settings::shared().voiceMemoAIRewriteEnabled(), Settings::shared().isAIEnabled()))
            setBanner(QStringLiteral("Cleaning up your note with AI…"), BannerSeverity::info);
        else
            setBanner(QString(), BannerSeverity::info);
        break;

    case Kind::completed:
        m_micWarmupCueActive = false;
        cancelStatusReset();
        setBanner(QString(), BannerSeverity::info);
        if (m_waveform)
            m_waveform->setMode(WaveformView::Mode::idle);
        setModeSwitchEnabled(true);
        m_liveTranscript->flushPendingRender();
        // The panel lingers 0.3 s after completion before it hides.
        m_clock.schedule(0.3, this, [self] {
            if (!self)
                return;
            // A shortcut pressed within these 0.3 s already runs the next session: keep it shown.
            const Kind now = self->m_service.state().kind;
            if (now == Kind::recording || now == Kind::transcribing)
                return;
            self->hide();
        });
        break;

    case Kind::error: {
        m_micWarmupCueActive = false;
        cancelStatusReset();
        // A session that ends in an error says so: a hidden panel (Live AI) comes back, and
        // without a panel a notification carries the message (a lasting one was told already).
        if (!m_window && !state.lasting)
            UserNotifier::notify(QStringLiteral("Recording stopped"), state.text);
        else if (m_window && (!m_window->isVisible() || m_window->isFadingOut()))
            show();
        // Errors that mention permission, in any case, show as warnings; all others show as
        // errors.
        const bool permission = state.text.contains(QStringLiteral("permission"), Qt::CaseInsensitive);
        setBanner(state.text, permission ? BannerSeverity::warning : BannerSeverity::error);
        stopDurationTimer();
        if (m_stopButton)
            m_stopButton->setEnabled(true);
        if (m_waveform)
            m_waveform->setMode(WaveformView::Mode::idle);
        setModeSwitchEnabled(true);
        syncCaptureModePopup();
        updateAIAffordances(false);
        updateHotkeyAffordances();
        // A lasting error stays until the user dismisses it (Stop) or starts something new.
        if (state.lasting)
            break;
        // A passing error clears itself after 5 s, but only if the service is still in an error by
        // then; a new start or a Stop in the meantime has moved it on.
        m_clock.schedule(5.0, this, [self] {
            if (!self || self->m_service.state().kind != Kind::error)
                return;
            self->m_service.cancel();
            self->hide();
        });
        break;
    }
    }
}

// Stores each source's latest client state, even outside a recording, but touches the banner only
// while recording. Precedence: a refused certificate on any reconnecting source, then reconnecting
// for mic, system or both, otherwise the banner is cleared unless a temporary status or the mic
// warm-up cue is showing.
void VoiceRecordingPanelController::handleClientStateChange(
    RealtimeTranscriptionSource source, const RealtimeTranscriptionState& state)
{
    m_clientStates[source] = state;
    if (m_service.state().kind != Kind::recording)
        return;
    const auto reconnecting = [this](RealtimeTranscriptionSource s) {
        const auto it = m_clientStates.find(s);
        return it != m_clientStates.end() && it->second.kind == RealtimeTranscriptionState::Kind::reconnecting;
    };
    const bool mic = reconnecting(RealtimeTranscriptionSource::mic);
    const bool system = reconnecting(RealtimeTranscriptionSource::system);
    const bool certificateRefused = std::any_of(m_clientStates.begin(), m_clientStates.end(), [](const auto& entry) {
        return entry.second.kind == RealtimeTranscriptionState::Kind::reconnecting && entry.second.certificateRefused;
    });
    if (certificateRefused) {
        // Not the audio's fault: the connection was refused on purpose.
        setBanner(QString::fromLatin1(certificateRefusedBanner), BannerSeverity::warning);
    } else if (mic || system) {
        // Example: mic and system both reconnecting gives audio, mic alone gives microphone, and
        // system alone gives system audio.
        const QString word = mic && system ? QStringLiteral("audio")
            : mic                          ? QStringLiteral("microphone")
                                           : QStringLiteral("system audio");
        setBanner(QStringLiteral("Reconnecting ") + word + QChar(0x2026), BannerSeverity::info);
    } else if (!m_statusResetWorkItem && !m_micWarmupCueActive) {
        setBanner(QString(), BannerSeverity::info);
    }
}

// Acts once per warm-up: the cue flag is cleared first, so later audio starts do nothing. The
// waveform shows micReady for 0.9 s and then recording, unless the state or the waveform mode has
// moved on by then.
void VoiceRecordingPanelController::handleMicAudioStarted()
{
    if (!m_micWarmupCueActive)
        return;
    m_micWarmupCueActive = false;
    if (m_service.state().kind != Kind::recording)
        return;
    if (m_waveform)
        m_waveform->setMode(WaveformView::Mode::micReady);
    QPointer<VoiceRecordingPanelController> self(this);
    m_clock.schedule(0.9, this, [self] {
        if (!self || self->m_service.state().kind != Kind::recording || !self->m_waveform
            || self->m_waveform->mode() != WaveformView::Mode::micReady)
            return;
        self->m_waveform->setMode(WaveformView::Mode::recording);
    });
}

QString VoiceRecordingPanelController::bannerText() const { return m_statusBanner ? m_statusBanner->text() : QString(); }

bool VoiceRecordingPanelController::isBannerVisible() const { return m_statusBanner && !m_statusBanner->isHidden(); }

void VoiceRecordingPanelController::setBanner(const QString& text, BannerSeverity severity)
{
    if (!m_statusBanner)
        return;
    // Only a non-empty message triggers a relayout; an empty one just goes to the banner.
    m_statusBanner->showMessage(text, severity);
    if (!text.isEmpty())
        layoutContent();
}

// Shows an info banner that clears itself after duration seconds if the service is still
// recording. A newer temporary status cancels the older one's timer. While it is pending,
// recording-state and reconnect updates leave the banner alone.
void VoiceRecordingPanelController::showTemporaryStatus(const QString& text, double duration)
{
    cancelStatusReset();
    setBanner(text, BannerSeverity::info);
    QPointer<VoiceRecordingPanelController> self(this);
    m_statusResetWorkItem = m_clock.schedule(duration, this, [self] {
        if (!self || self->m_service.state().kind != Kind::recording)
            return;
        self->setBanner(QString(), BannerSeverity::info);
        self->m_statusResetWorkItem.reset();
    });
}

void VoiceRecordingPanelController::startDurationTimer()
{
    // Stopping first keeps at most one repeating tick alive; the label is refreshed every 0.5 s.
    stopDurationTimer();
    QPointer<VoiceRecordingPanelController> self(this);
    m_durationTimer = m_clock.scheduleRepeating(0.5, this, [self] {
        if (self)
            self->updateDurationLabel();
    });
}

void VoiceRecordingPanelController::stopDurationTimer()
{
    if (m_durationTimer)
        m_durationTimer->cancel();
    m_durationTimer.reset();
}

void VoiceRecordingPanelController::updateDurationLabel()
{
    if (!m_durationLabel)
        return;
    // Shows whole seconds as m:ss with the minutes unbounded, and non-positive durations as 0:00.
    // Example: 754.9 s truncates to 754 and shows 12:34. The relayout follows because the label
    // widens, e.g. at 10:00.
    const double duration = m_service.recordingDuration();
    const long long seconds = duration > 0 ? (long long)(duration) : 0;
    m_durationLabel->setText(QString::asprintf("%lld:%02lld", seconds / 60, seconds % 60));
    layoutContent();
}

// MARK: Microphone menu and mode switch

void VoiceRecordingPanelController::refreshMicDevices()
{
    // The recorder's choice stays in effect across rebuilds, so the menu shows it ("Default" when
    // it has none or the device is gone).
    if (m_micPopup)
        m_micPopup->setDevices(VoiceTranscriptionRecorder::availableInputDevices(), m_service.recorder().selectedDeviceUID());
}

void VoiceRecordingPanelController::micDeviceChanged(int index)
{
    const QVariant data = m_micPopup ? m_micPopup->itemData(index) : QVariant();
    // "Default" carries no device: the recorder then uses the server's default source.
    const QString uid = data.typeId() == QMetaType::QString ? data.toString() : QString();
    if (uid == m_service.recorder().selectedDeviceUID())
        return; // the device in use was chosen again: nothing to restart
    // During a recording, a new device restarts mic capture so it takes effect now; otherwise the
    // recorder keeps it for the next start.
    m_service.recorder().setInputDevice(uid);
    if (m_service.state().kind == Kind::recording)
        m_service.restartMicCapture();
}

VoiceRecordingPanelController::CaptureMode VoiceRecordingPanelController::selectedCaptureMode() const
{
    // The checked segment's id indexes Settings::allCaptureModes. With no switch, or no checked
    // segment (-1), the saved mode is used.
    const int index = m_captureModeGroup ? m_captureModeGroup->checkedId() : -1;
    if (index >= 0 && index < int(Settings::allCaptureModes.size()))
        return Settings::allCaptureModes[size_t(index)];
    return Settings::shared().captureMode();
}

void VoiceRecordingPanelController::selectCaptureMode(CaptureMode mode)
{
    if (!m_captureModeGroup)
        return;
    // A mode not in the list gives an index past the end, for which button() returns null, so
    // nothing changes.
    const auto it = std::find(Settings::allCaptureModes.begin(), Settings::allCaptureModes.end(), mode);
    if (QAbstractButton* segment = m_captureModeGroup->button(int(it - Settings::allCaptureModes.begin())))
        segment->setChecked(true); // no action is sent
}

void VoiceRecordingPanelController::syncCaptureModePopup()
{
    const Kind kind = m_service.state().kind;
    // While a session is recording or transcribing, the switch shows that session's mode;
    // otherwise it shows the saved one.
    selectCaptureMode(kind == Kind::recording || kind == Kind::transcribing ? m_service.captureMode()
                                                                            : Settings::shared().captureMode());
}

void VoiceRecordingPanelController::refreshCaptureModeTooltip()
{
    if (!m_captureModeControl)
        return;
    // The tooltip appears only while the screen recording permission is missing.
    m_captureModeControl->setToolTip(AccessibilityChecker::isScreenRecordingGranted()
            ? QString()
            : QStringLiteral("Meeting and Live AI need Screen Recording enabled for Brinvo in System Settings"));
}

// The service may refuse a switch in the middle of a session. The switch then reverts to the
// service's mode and a 3 s status explains why, and the screen-recording settings open when the
// new mode needs system audio without permission. A mode is saved only on success. Either way the
// Live AI pills animate and the hints follow.
void VoiceRecordingPanelController::captureModeChanged()
{
    const CaptureMode mode = selectedCaptureMode();
    if (m_service.trySetMode(mode)) {
        Settings::shared().setCaptureMode(mode);
    } else {
        selectCaptureMode(m_service.captureMode());
        QString text;
        if (Settings::capturesSystemAudio(mode) && !AccessibilityChecker::isScreenRecordingGranted()) {
            AccessibilityChecker::openScreenRecordingSettings();
            text = QStringLiteral(
                "Screen Recording permission is required for Meeting and Live AI — enable Brinvo in System Settings.");
        } else {
            text = QStringLiteral("Couldn't switch modes for this recording — stop and start again.");
        }
        showTemporaryStatus(text, 3);
    }
    updateAIAffordances(true);
    updateHotkeyAffordances();
}

void VoiceRecordingPanelController::aiRewriteToggled(bool on) { Settings::shared().setVoiceMemoAIRewriteEnabled(on); }
