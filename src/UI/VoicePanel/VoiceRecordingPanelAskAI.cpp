// Ask AI from the recording panel: the checks before sending, the question popover, the attached
// window and the hand-off to the AI assist window.

#include "UI/VoicePanel/VoiceRecordingPanelController.h"

#include "Foundation/MainThread.h"
#include "UI/AIAssist/WindowPickerPopover.h"
#include "UI/DarkControls.h"
#include "UI/ScreenPlacement.h"
#include "UI/VoicePanel/CustomPromptTextView.h"
#include "UI/VoicePanel/PanelColors.h"
#include "UI/VoicePanel/PillButton.h"
#include "UI/VoicePanel/VoiceRecordingPanelWindow.h"
#include "Utilities/Settings.h"

#include <QLabel>
#include <QPushButton>

#include <cmath>

namespace {

QString signInText() { return QStringLiteral("Sign in to Brinvo in Preferences → Account to use Ask AI."); }

QString nothingToSendText()
{
    return QStringLiteral("Nothing to send yet — speak or attach a window, then press Ask AI.");
}

// Fixed size of the custom prompt popover; the title, text view and Send/Cancel buttons are placed
// by hand inside it from these two values.
constexpr int promptWidth = 320;
constexpr int promptHeight = 140;

} // namespace

// Routes the Live AI pill actions to this controller through askAIHooks. Pill click handlers call
// a hook only when it is set, and hide(), hideKeepingRecording() and updateAIAffordances() reach
// the popovers and the attachment only through closePopovers and resetAttachment.
void VoiceRecordingPanelController::installAskAIHooks()
{
    askAIHooks.askAI = [this](QWidget*) { askAITapped(); };
    askAIHooks.askAIOptions = [this](QWidget* button) { askAIChevronTapped(button); };
    askAIHooks.attachWindow = [this](QWidget* button) { attachWindowTapped(button); };
    // With includePicker false, as hideKeepingRecording passes, only the custom prompt closes and
    // the window picker is left as it is.
    askAIHooks.closePopovers = [this](bool includePicker) {
        closeCustomPromptPopover();
        if (includePicker && m_windowPickerPopover)
            m_windowPickerPopover->close();
    };
    // Drops the attached window and puts the attach pill back to its unattached look.
    askAIHooks.resetAttachment = [this] {
        m_pendingAIWindow.reset();
        refreshAttachWindowButton();
    };
}

CustomPromptTextView* VoiceRecordingPanelController::customPromptTextView() const { return m_customPromptTextView; }

WindowPickerPopover* VoiceRecordingPanelController::windowPickerPopover() const { return m_windowPickerPopover; }

// Replaces the screenshot service and the ask callback, and drops the cached handoff so that
// handoff() builds the next one from the new targets.
void VoiceRecordingPanelController::setAIAssistTargets(
    std::shared_ptr<WindowScreenshotService> screenshots, AIAssistHandoff::Ask ask)
{
    m_screenshots = std::move(screenshots);
    m_ask = std::move(ask);
    m_handoff.reset();
}

// Builds the handoff on first use, creating a default screenshot service when none was set.
// attachWindowTapped calls this only for that side effect, so the picker and the handoff share one
// service.
AIAssistHandoff& VoiceRecordingPanelController::handoff()
{
    if (!m_screenshots)
        m_screenshots = std::make_shared<WindowScreenshotService>();
    if (!m_handoff)
        m_handoff = std::make_unique<AIAssistHandoff>(m_screenshots, m_ask);
    return *m_handoff;
}

// Returns the text to send, or nullopt after showing the nothing-to-send banner. Cases: an empty
// trimmed transcript and no attached window gives the banner and nullopt; an empty transcript with
// a window attached gives the handoff's no-transcript instruction; otherwise the trimmed combined
// transcript. A whitespace-only transcript counts as empty.
std::optional<QString> VoiceRecordingPanelController::askAIPromptOrBanner()
{
    const QString transcript = m_service.transcript().combined().trimmed();
    if (transcript.isEmpty() && !m_pendingAIWindow) {
        closeCustomPromptPopover();
        setBanner(nothingToSendText(), BannerSeverity::info);
        return std::nullopt;
    }
    return transcript.isEmpty() ? AIAssistHandoff::noTranscriptInstruction() : transcript;
}

// The plain Ask AI pill. AI must be enabled, or the sign-in banner shows. The prompt then goes
// with no custom prompt prefix, and any draft left in the popover is cleared first.
void VoiceRecordingPanelController::askAITapped()
{
    if (!Settings::shared().isAIEnabled()) {
        setBanner(signInText(), BannerSeverity::warning);
        return;
    }
    const std::optional<QString> prompt = askAIPromptOrBanner();
    if (!prompt)
        return;
    clearCustomPromptDraft();
    handoffToAIAssist(*prompt, std::nullopt);
}

// Opens the custom prompt popover, building it on first use, with an emptied text view, and places
// it by the button when one is given. Focus is set on a later main-thread turn, and only if the
// view still exists and its window is visible by then.
void VoiceRecordingPanelController::askAIChevronTapped(QWidget* button)
{
    if (!m_customPromptPopover)
        m_customPromptPopover = makeCustomPromptPopover();
    m_customPromptTextView->clear();
    if (button)
        m_customPromptPopover->move(ScreenPlacement::popoverOrigin(button, m_customPromptPopover->size()));
    m_customPromptPopover->show();
    QPointer<CustomPromptTextView> view = m_customPromptTextView;
    MainThread::post([view] {
        if (view && view->window() && view->window()->isVisible())
            view->setFocus(Qt::PopupFocusReason);
    });
}

// Builds a Qt::Popup child of the panel window with absolute positions: the title at (10,8), the
// text view under it with 8 px on each side, and Send in the bottom-right corner with Cancel to
// its left. The text view is stored in m_customPromptTextView for submit and clear.
QWidget* VoiceRecordingPanelController::makeCustomPromptPopover()
{
    auto* root = new QWidget(m_window, Qt::Popup);
    root->setObjectName(QStringLiteral("customPromptPopover"));
    root->setAttribute(Qt::WA_StyledBackground);
    root->setStyleSheet(QStringLiteral("#customPromptPopover { background: rgb(38,38,40); }"));
    root->setFixedSize(promptWidth, promptHeight);

    auto* title = new QLabel(QStringLiteral("Custom Prompt"), root);
    title->setFont(panelFont(11, QFont::DemiBold));
    title->setStyleSheet(QStringLiteral("color: rgba(255,255,255,0.92);"));
    title->adjustSize();
    title->move(10, 8);

    auto* view = new CustomPromptTextView(root);
    view->setObjectName(QStringLiteral("customPromptText"));
    view->setFont(panelFont(12));
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    view->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    view->setUndoRedoEnabled(true);
    view->document()->setDocumentMargin(6);
    view->setStyleSheet(QStringLiteral("#customPromptText { background: rgb(46,46,46); color: rgba(255,255,255,0.95);"
                                       " border: 1px solid rgba(255,255,255,0.25); }"));
    // bottom() is the title's last pixel row, hence the +1. Example: a title bottom of 22 puts the
    // view's top at 29 and makes its width 320-16=304.
    view->setGeometry(8, title->geometry().bottom() + 1 + 6, promptWidth - 16, 70);
    DarkControls::applyScrollBars(*view);
    // Both callbacks hold a QPointer, so a submit or cancel arriving after the controller is gone
    // does nothing.
    QPointer<VoiceRecordingPanelController> self = this;
    view->onSubmit = [self] {
        if (self)
            self->submitCustomPrompt();
    };
    view->onCancel = [self] {
        if (self)
            self->cancelCustomPromptTapped();
    };
    m_customPromptTextView = view;

    auto* send = new QPushButton(QStringLiteral("Send"), root);
    auto* cancel = new QPushButton(QStringLiteral("Cancel"), root);
    for (QPushButton* button : { send, cancel }) {
        button->setFont(panelFont(11));
        DarkControls::applyButton(*button, button == send);
        button->adjustSize();
    }
    send->setDefault(true);
    // Example: a 60×24 Send sits at x=320-10-60=250, y=140-10-24=106; a 66-wide Cancel then sits
    // at x=250-8-66=176.
    send->move(promptWidth - 10 - send->width(), promptHeight - 10 - send->height());
    cancel->move(send->x() - 8 - cancel->width(), promptHeight - 10 - cancel->height());
    connect(send, &QPushButton::clicked, this, &VoiceRecordingPanelController::submitCustomPromptTapped);
    connect(cancel, &QPushButton::clicked, this, &VoiceRecordingPanelController::cancelCustomPromptTapped);
    return root;
}

void VoiceRecordingPanelController::submitCustomPromptTapped() { submitCustomPrompt(); }

// The checks run in this order: AI enabled, which closes the popover on failure; a non-empty
// trimmed question, which shows a banner and leaves the popover open for typing; then something to
// send. The question travels as the custom prompt prefix beside the prompt.
void VoiceRecordingPanelController::submitCustomPrompt()
{
    if (!Settings::shared().isAIEnabled()) {
        closeCustomPromptPopover();
        setBanner(signInText(), BannerSeverity::warning);
        return;
    }
    const QString question = m_customPromptTextView ? m_customPromptTextView->toPlainText().trimmed() : QString();
    if (question.isEmpty()) {
        setBanner(QStringLiteral("Type a question, then press Send."), BannerSeverity::info);
        return;
    }
    const std::optional<QString> prompt = askAIPromptOrBanner();
    if (!prompt)
        return;
    clearCustomPromptDraft();
    handoffToAIAssist(*prompt, question);
}

void VoiceRecordingPanelController::cancelCustomPromptTapped() { closeCustomPromptPopover(); }

void VoiceRecordingPanelController::closeCustomPromptPopover()
{
    if (m_customPromptPopover)
        m_customPromptPopover->close();
}

// Called right before each handoff, so the popover closes and the next open starts from blank
// text.
void VoiceRecordingPanelController::clearCustomPromptDraft()
{
    closeCustomPromptPopover();
    if (m_customPromptTextView)
        m_customPromptTextView->clear();
}

// Creates the picker once, on the handoff's screenshot service. Each open seeds it with the
// current attachment and rebinds onSelect, so a choice (or nullopt to detach) updates
// m_pendingAIWindow and the pill.
void VoiceRecordingPanelController::attachWindowTapped(QWidget* button)
{
    if (!m_windowPickerPopover) {
        handoff(); // makes the screenshot service the picker shares
        m_windowPickerPopover = new WindowPickerPopover(m_screenshots, m_window);
    }
    m_windowPickerPopover->currentSelection = m_pendingAIWindow;
    QPointer<VoiceRecordingPanelController> self = this;
    m_windowPickerPopover->onSelect = [self](const std::optional<CapturableWindow>& window) {
        if (!self)
            return;
        self->m_pendingAIWindow = window;
        self->refreshAttachWindowButton();
    };
    m_windowPickerPopover->show(button);
}

// When attached, the pill takes the accent fill and the app name as title; the tooltip names the
// window title, or the app name when the title is empty. When not attached, it takes the faint
// white fill and the Pick window title. The leading space in each title separates it from the
// pill's paperclip image.
void VoiceRecordingPanelController::refreshAttachWindowButton()
{
    PillButton* pill = m_attachWindowButton;
    if (!pill)
        return;
    if (const std::optional<CapturableWindow>& window = m_pendingAIWindow) {
        pill->setFillColor(PanelColors::accent());
        pill->setStyledTitle(pillTitle(QStringLiteral(" ") + window->appName, std::nullopt));
        const QString name = window->title.isEmpty() ? window->appName : window->title;
        pill->setToolTip(QStringLiteral("Attached: ") + name + QStringLiteral(" — click to change"));
    } else {
        pill->setFillColor(PanelColors::white(0.12));
        pill->setStyledTitle(pillTitle(QStringLiteral(" Pick window"), std::nullopt));
        pill->setToolTip(QStringLiteral("Pick window with context"));
    }
    layoutContent(); // the title's width moves the pills beside it
}

// recordingStartedAt is read as seconds since the epoch and rounded to whole milliseconds, e.g.
// 12.3456 s becomes 12346 ms. With no start time the handoff gets none.
void VoiceRecordingPanelController::handoffToAIAssist(
    const QString& prompt, const std::optional<QString>& customPromptPrefix)
{
    std::optional<QDateTime> startedAt;
    if (const std::optional<double> started = m_service.recordingStartedAt())
        startedAt = QDateTime::fromMSecsSinceEpoch(qint64(std::llround(*started * 1000.0)));
    handoff().handoff({ prompt, customPromptPrefix, m_pendingAIWindow, startedAt });
}
