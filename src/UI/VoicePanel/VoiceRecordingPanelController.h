#pragma once

#include "Foundation/Clock.h"
#include "Services/VoiceTranscription/Landing/LiveTranscript.h"
#include "Services/VoiceTranscription/VoiceTranscriptionService.h"
#include "UI/AIAssist/AIAssistHandoff.h"
#include "UI/VoicePanel/ControlBarLayout.h"
#include "UI/VoicePanel/LiveTranscriptDisplay.h"
#include "UI/VoicePanel/PanelBanner.h"
#include "UI/VoicePanel/PanelSizing.h"
#include "UI/VoicePanel/PanelTranscript.h"
#include "UI/VoicePanel/StyledText.h"
#include "UI/VoicePanel/WaveformView.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <utility>

class PillButton;
class QAbstractButton;
class CustomPromptTextView;
class QButtonGroup;
class QCheckBox;
class MicrophoneMenu;
class QComboBox;
class QLabel;
class QTextEdit;
class QToolButton;
class QWidget;
class VoiceRecordingPanelWindow;
class WindowPickerPopover;

// The floating recording panel: the one way shortcuts, the status menu, the meeting prompt and the
// history panel start, show, hide and stop recordings. Mirrors the one session of its voice
// service (timer, waveform, banner, controls, reconnection notices, microphone menu, mode switch)
// and shows its live transcript one second late. Main thread.
class VoiceRecordingPanelController : public QObject {
    Q_OBJECT
public:
    using FinalizeIntent = VoiceTranscriptionService::FinalizeIntent;
    using State = VoiceTranscriptionService::State;
    using CaptureMode = Settings::CaptureMode;

    using BannerSeverity = PanelBanner::Severity;

    // Fixed heights: everything but the transcript area, and the transcript's bounds.
    static constexpr int fixedPanelHeight = PanelSizing::fixedPanelHeight;
    static constexpr int minimumTranscriptHeight = PanelSizing::minimumTranscriptHeight;
    static constexpr int maximumTranscriptHeight = PanelSizing::maximumTranscriptHeight;
    static constexpr double resizeAnimationDuration = PanelSizing::resizeAnimationDuration;
    static constexpr double liveTranscriptDisplayDelay = LiveTranscriptDisplay::liveTranscriptDisplayDelay;
    static constexpr double renderDebounceInterval = LiveTranscriptDisplay::renderDebounceInterval;
    static constexpr double transcriptSlotInterval = LiveTranscriptDisplay::transcriptSlotInterval;

    // The actions of the three Live AI pills; the constructor installs the controller's own Ask AI
    // (below).
    struct AskAIHooks {
        std::function<void(QWidget* button)> askAI;        // the Ask AI pill
        std::function<void(QWidget* button)> askAIOptions; // the chevron: the custom-prompt popover
        std::function<void(QWidget* button)> attachWindow; // the Pick window pill
        // The panel hides or leaves Live AI: close the custom-prompt popover (and, with
        // includePicker, the window picker).
        std::function<void(bool includePicker)> closePopovers;
        // hide() at the end of a recording: forget the attached window and restore its pill.
        std::function<void()> resetAttachment;
    };
    AskAIHooks askAIHooks;

    VoiceRecordingPanelController(VoiceTranscriptionService& service, Clock& clock, QObject* parent = nullptr);
    ~VoiceRecordingPanelController() override;

    static VoiceRecordingPanelController& shared();

    // Builds the hidden panel and installs the service's callbacks. Once.
    void setup();

    // No mode means the saved capture mode; a lasting error is dismissed first. The panel is shown
    // whatever the service does.
    void startRecording(std::optional<CaptureMode> mode, FinalizeIntent intent);
    void show();
    // Hides the panel while the recording goes on; timer, banner, waveform and text stay.
    void hideKeepingRecording();
    // Hides the panel and resets its display once it is hidden: it fades out showing what it
    // showed. Never touches the service.
    void hide();
    // Stops with the pending intent; during the clean-up pastes the raw text, after an error
    // dismisses it (the session ends and the panel hides).
    void stopRecording();
    // Only while a voice memo records: stops and pastes into the application in front now.
    void stopAndPasteHere();
    bool isPanelVisible() const;

    FinalizeIntent pendingFinalizeIntent() const { return m_pendingFinalizeIntent; }
    QWidget* window() const;

    // Shown while the audio server keeps the microphone paused.
    static constexpr const char* micPausedBanner = "The sound server paused the microphone: nothing is being recorded.";
    // While a client reconnects after the server's certificate was refused.
    static constexpr const char* certificateRefusedBanner = "Reconnecting: the server's certificate was refused.";
    // The panel's one status banner; an empty text hides it.
    void setBanner(const QString& text, BannerSeverity severity);
    // An info banner that clears after duration seconds if the service is still recording then.
    void showTemporaryStatus(const QString& text, double duration);

    // The mode the switch shows, else the saved one.
    CaptureMode selectedCaptureMode() const;
    void selectCaptureMode(CaptureMode mode);

    // Title and dimmer hint in two styles; a missing or empty hint gives the title alone.
    static StyledText pillTitle(const QString& title, const std::optional<QString>& hint);
    // The tool tips of the Hide and Stop & Paste pills without a shortcut in them.
    static QString hideToolTip();
    static QString stopPasteToolTip();

    // Live transcript display.
    static StyledText renderTranscript(const LiveTranscript& live) { return PanelTranscript::render(live); }
    static QString transcriptPlainText(const LiveTranscript& live) { return LiveTranscriptDisplay::transcriptPlainText(live); }
    using TranscriptViewState = PanelTranscript::ViewState;
    static bool applyTranscript(const StyledText& text, QTextEdit& view, TranscriptViewState& state)
    {
        return PanelTranscript::apply(text, view, state);
    }
    // Transcript updates waiting to be shown (the newest per slot of transcriptSlotInterval).
    size_t heldTranscriptUpdates() const { return m_liveTranscript->heldTranscriptUpdates(); }

    int currentPanelHeight() const;
    int transcriptScrollHeight() const { return m_sizing->transcriptScrollHeight(); }

    // The views, for the Ask AI work and for tests; null before setup().
    WaveformView* waveformView() const { return m_waveform; }
    PillButton* stopButton() const { return m_stopButton; }
    PillButton* stopPasteButton() const { return m_stopPasteButton; }
    PillButton* hideButton() const { return m_hideButton; }
    PillButton* attachWindowButton() const { return m_attachWindowButton; }
    PillButton* askAIButton() const { return m_askAIButton; }
    PillButton* askAIChevronButton() const { return m_askAIChevronButton; }
    QAbstractButton* captureModeSegment(int index) const;
    QWidget* captureModeControl() const { return m_captureModeControl; }
    MicrophoneMenu* micPopup() const { return m_micPopup; }
    QCheckBox* aiRewriteCheckbox() const { return m_aiRewriteCheckbox; }
    QLabel* durationLabel() const { return m_durationLabel; }
    QTextEdit* transcriptTextView() const { return m_transcriptTextView; }
    QToolButton* transcriptPopOutButton() const { return m_popOutButton; }
    QWidget* transcriptPopover() const { return m_liveTranscript->transcriptPopover(); }
    QString bannerText() const;
    bool isBannerVisible() const;
    BannerSeverity bannerSeverity() const { return m_statusBanner ? m_statusBanner->severity() : BannerSeverity::info; }
    QString bannerIconName() const { return m_statusBanner ? m_statusBanner->iconName() : QString(); }
    QColor bannerBackground() const { return m_statusBanner ? m_statusBanner->background() : QColor(); }
    PanelBanner* statusBanner() const { return m_statusBanner; }

    // Ask AI (Live AI). The constructor installs these as askAIHooks.
    void askAITapped();
    void askAIChevronTapped(QWidget* button);
    void submitCustomPrompt();
    void submitCustomPromptTapped(); // the Send button
    void cancelCustomPromptTapped();
    // Closes the question popover and empties its question.
    void clearCustomPromptDraft();
    void attachWindowTapped(QWidget* button);
    void refreshAttachWindowButton();
    // Captures the attached window off the main thread and asks the AI assist on it; a newer
    // hand-off drops this one while it is still capturing.
    void handoffToAIAssist(const QString& prompt, const std::optional<QString>& customPromptPrefix);
    // Where screenshots come from and questions go; by default a new WindowScreenshotService and
    // AIAssistWindowController::shared(). Before the first Ask AI action.
    void setAIAssistTargets(std::shared_ptr<WindowScreenshotService> screenshots, AIAssistHandoff::Ask ask);

    const std::optional<CapturableWindow>& pendingAIWindow() const { return m_pendingAIWindow; }
    quint64 aiAssistHandoffGeneration() const { return m_handoff ? m_handoff->generation() : 0; }
    QWidget* customPromptPopover() const { return m_customPromptPopover; }
    CustomPromptTextView* customPromptTextView() const;
    WindowPickerPopover* windowPickerPopover() const;

private:
    // View tree and per-mode steps.
    void buildContentView(VoiceRecordingPanelWindow* window);
    void layoutContent();
    // The pill carrying the voice shortcut for the mode, and Stop & Paste, with their hints.
    std::pair<ControlBarLayout::HintedPill, ControlBarLayout::HintedPill> hintedPills() const;
    void fitPanelWidth();
    void updateAIAffordances(bool animated);
    void updateHotkeyAffordances();
    PillButton* makePill(const QColor& fill, int padding);
    // The pills, each with its title, tool tip and action; the bottom three in the control bar.
    PillButton* makeStopPasteButton();
    PillButton* makePrimaryStopButton();
    PillButton* makeSecondaryHideButton();
    PillButton* makePickWindowButton();
    PillButton* makeCompactAIButton();
    PillButton* makeCompactAIChevronButton();
    // The bottom pills' actions.
    void stopTapped();
    void stopPasteTapped();
    void hideTapped();
    static std::optional<QString> voiceHotkeyHint(); // the live voice shortcut, if any
    static std::optional<QString> stopPasteHotkeyHint(); // the live stop-and-paste shortcut, if any

    // Ask AI.
    void installAskAIHooks();
    QWidget* makeCustomPromptPopover();
    void closeCustomPromptPopover();
    // The transcript so far, trimmed; shows the banner and answers nothing when there is nothing
    // to send (no transcript and no attached window).
    std::optional<QString> askAIPromptOrBanner();
    AIAssistHandoff& handoff();

    // Session display.
    void handleStateChange(const State& state);
    void handleClientStateChange(RealtimeTranscriptionSource source, const RealtimeTranscriptionState& state);
    void handleMicAudioStarted();
    void syncCaptureModePopup();
    void refreshCaptureModeTooltip();
    void refreshMicDevices();
    void micDeviceChanged(int index);
    void captureModeChanged();
    void aiRewriteToggled(bool on);
    void startDurationTimer();
    void stopDurationTimer();
    void updateDurationLabel();
    void cancelStatusReset();
    void setModeSwitchEnabled(bool enabled);

    void hideWindow();
    // Timer, waveform, banner and transcript as a new panel has them.
    void resetDisplay();

    VoiceTranscriptionService& m_service;
    Clock& m_clock;
    std::unique_ptr<PanelSizing> m_sizing;
    std::unique_ptr<LiveTranscriptDisplay> m_liveTranscript;

    QPointer<VoiceRecordingPanelWindow> m_window;
    FinalizeIntent m_pendingFinalizeIntent = FinalizeIntent::paste;
    Timer m_durationTimer;
    Timer m_statusResetWorkItem;
    std::map<RealtimeTranscriptionSource, RealtimeTranscriptionState> m_clientStates;
    bool m_micWarmupCueActive = false;

    bool m_displayResetPending = false; // a hide() whose reset waits for the window to be hidden

    // Views (children of the window).
    QTextEdit* m_transcriptTextView = nullptr;
    WaveformView* m_waveform = nullptr;
    QWidget* m_controlBar = nullptr;
    QLabel* m_micIcon = nullptr;
    MicrophoneMenu* m_micPopup = nullptr;
    QWidget* m_captureModeControl = nullptr;
    QButtonGroup* m_captureModeGroup = nullptr;
    QLabel* m_durationLabel = nullptr;
    QToolButton* m_popOutButton = nullptr;
    PillButton* m_attachWindowButton = nullptr;
    PillButton* m_askAIButton = nullptr;
    PillButton* m_askAIChevronButton = nullptr;
    QCheckBox* m_aiRewriteCheckbox = nullptr;
    PillButton* m_stopButton = nullptr;
    PillButton* m_stopPasteButton = nullptr;
    PillButton* m_hideButton = nullptr;
    std::unique_ptr<ControlBarLayout> m_controlBarLayout;
    PanelBanner* m_statusBanner = nullptr;

    // Ask AI (the popovers are children of the window).
    QPointer<QWidget> m_customPromptPopover;
    QPointer<CustomPromptTextView> m_customPromptTextView;
    QPointer<WindowPickerPopover> m_windowPickerPopover;
    std::optional<CapturableWindow> m_pendingAIWindow;
    std::shared_ptr<WindowScreenshotService> m_screenshots;
    AIAssistHandoff::Ask m_ask;
    std::unique_ptr<AIAssistHandoff> m_handoff;
};
