#pragma once

#include "Foundation/Clock.h"
#include "Services/VoiceTranscription/Landing/LiveTranscript.h"
#include "UI/VoicePanel/PanelTranscript.h"

#include <QObject>
#include <QPointer>

#include <optional>
#include <vector>

class QPlainTextEdit;
class QTextEdit;
class QWidget;
class VoiceTranscriptionService;
class WaveformView;

// The recording panel's live transcript: while the panel is shown it takes the service's levels
// and transcript updates, shows each update one second after it came (the newest per slot of
// transcriptSlotInterval), and keeps the pop-out with the service's current text and a Copy
// button. Main thread.
class LiveTranscriptDisplay : public QObject {
    Q_OBJECT
public:
    static constexpr double liveTranscriptDisplayDelay = 1.0;
    static constexpr double renderDebounceInterval = 0.15;
    static constexpr double transcriptSlotInterval = 0.01;

    LiveTranscriptDisplay(VoiceTranscriptionService& service, Clock& clock);
    ~LiveTranscriptDisplay() override;

    // The panel's views: the pop-out's parent, the transcript view, the waveform the levels go to.
    void setViews(QWidget* window, QTextEdit* transcriptTextView, WaveformView* waveform);

    // Installs the service's level and transcript callbacks and draws the current transcript.
    void attachLiveUICallbacks();
    // Removes them and drops the updates not shown yet; the text shown stays.
    void detachLiveUICallbacks();
    // Shows the newest update waiting at once.
    void flushPendingRender();
    void clearTranscript();

    static QString transcriptPlainText(const LiveTranscript& live);
    // Transcript updates waiting to be shown.
    size_t heldTranscriptUpdates() const { return m_transcriptDelayBuffer.size(); }

    // Closes the pop-out when shown, else shows it from the button.
    void toggleTranscriptPopover(QWidget* button);
    // Shows the pop-out from the anchor, built on first use and kept.
    void showTranscriptPopover(QWidget* anchor);
    void closeTranscriptPopover();
    QWidget* transcriptPopover() const { return m_transcriptPopover; }

private:
    void scheduleRenderTranscript(const LiveTranscript& live);
    void scheduleDelayedTranscriptFlush();
    void fireDelayedTranscriptFlush();
    void renderIntoView(const LiveTranscript& live);
    // The pop-out: a Copy button over a larger, selectable copy of the transcript.
    QWidget* makeTranscriptPopover();
    void refreshTranscriptPopover();
    void copyTranscriptFromPopover();

    VoiceTranscriptionService& m_service;
    Clock& m_clock;

    QPointer<QWidget> m_window;
    QTextEdit* m_transcriptTextView = nullptr;
    WaveformView* m_waveform = nullptr;

    bool m_liveUICallbacksAttached = false;
    struct DelayedTranscript {
        double receivedAt; // monotonic seconds
        LiveTranscript live;
    };
    std::vector<DelayedTranscript> m_transcriptDelayBuffer;
    double m_transcriptSlotStart = 0;
    bool m_transcriptUpdatePosted = false;
    std::optional<LiveTranscript> m_postedTranscript; // one handed in other than the service's own
    Timer m_renderDebounceWorkItem;
    PanelTranscript::ViewState m_transcriptState;

    QPointer<QWidget> m_transcriptPopover;
    QPlainTextEdit* m_transcriptPopoverTextView = nullptr;
};
