/*
 * Delays each live transcript update from the service by about one second before drawing it into
 * the panel's text view, and keeps a pop-out with the service's current text and a Copy button. An
 * update arrives through onTranscriptUpdate and is merged into a single main-thread post. That
 * post stamps it into m_transcriptDelayBuffer, one entry per slot. One timer at a time fires when
 * the oldest entry comes due, and each firing draws the newest ripe entry and arms the next timer.
 * attachLiveUICallbacks starts this flow and detachLiveUICallbacks drops whatever is still
 * waiting; m_transcriptState carries what has been drawn from one render to the next.
 */
#include "UI/VoicePanel/LiveTranscriptDisplay.h"

#include "Foundation/MainThread.h"
#include "Platform/Pasteboard.h"
#include "Services/VoiceTranscription/VoiceTranscriptionService.h"
#include "UI/DarkControls.h"
#include "UI/ScreenPlacement.h"
#include "UI/VoicePanel/PanelColors.h"
#include "UI/VoicePanel/StyledText.h"
#include "UI/VoicePanel/WaveformView.h"

#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextEdit>

#include <algorithm>
#include <utility>

LiveTranscriptDisplay::LiveTranscriptDisplay(VoiceTranscriptionService& service, Clock& clock)
    : m_service(service)
    , m_clock(clock)
{
}

LiveTranscriptDisplay::~LiveTranscriptDisplay()
{
    if (m_renderDebounceWorkItem)
        m_renderDebounceWorkItem->cancel();
}

void LiveTranscriptDisplay::setViews(QWidget* window, QTextEdit* transcriptTextView, WaveformView* waveform)
{
    m_window = window;
    m_transcriptTextView = transcriptTextView;
    m_waveform = waveform;
}

void LiveTranscriptDisplay::attachLiveUICallbacks()
{
    if (m_liveUICallbacksAttached)
        return;
    m_liveUICallbacksAttached = true;
    // The service's callbacks and the posted tasks can run after this object is gone; the QPointer
    // turns null then, so each lambda checks it before touching any member.
    QPointer<LiveTranscriptDisplay> self(this);
    m_service.audioLevelCallback = [self](float level) {
        if (self && self->m_waveform)
            self->m_waveform->appendLevel(level);
    };
    m_service.systemAudioLevelCallback = [self](float level) {
        if (self && self->m_waveform)
            self->m_waveform->appendSystemLevel(level);
    };
    m_service.setLevelsWanted(true);
    // However fast updates come, one waits to be posted: it takes the newest transcript when it
    // runs, so a flood of deltas holds no copy of the transcript per delta.
    m_service.onTranscriptUpdate = [self](const LiveTranscript& live) {
        if (!self)
            return;
        // When the service hands in its own transcript no copy is taken, since the posted task
        // reads service.transcript() when it runs and so gets the newest; only a transcript held
        // elsewhere is copied.
        if (&live != &self->m_service.transcript())
            self->m_postedTranscript = live;
        else
            self->m_postedTranscript.reset();
        // std::exchange returns the old flag: if a post is already waiting, this update only
        // replaces what that post will read, so a flood of deltas costs a single post.
        if (std::exchange(self->m_transcriptUpdatePosted, true))
            return;
        MainThread::post([self] {
            // Clearing the flag here lets the next update post again; if detach already cleared
            // it, this stale task renders nothing.
            if (!self || !std::exchange(self->m_transcriptUpdatePosted, false))
                return;
            self->scheduleRenderTranscript(
                self->m_postedTranscript ? *std::exchange(self->m_postedTranscript, std::nullopt) : self->m_service.transcript());
        });
    };
    renderIntoView(m_service.transcript());
    // characterCount counts QTextDocument's trailing paragraph separator, so "hi" gives 3 and the
    // stored length is 2.
    m_transcriptState.lastRenderedLength = m_transcriptTextView ? m_transcriptTextView->document()->characterCount() - 1 : 0;
}

void LiveTranscriptDisplay::detachLiveUICallbacks()
{
    if (!m_liveUICallbacksAttached)
        return;
    m_liveUICallbacksAttached = false;
    m_service.setLevelsWanted(false);
    m_service.audioLevelCallback = nullptr;
    m_service.systemAudioLevelCallback = nullptr;
    m_service.onTranscriptUpdate = nullptr;
    // With the flag cleared, a task already posted finds it false and returns without rendering.
    m_transcriptUpdatePosted = false;
    m_postedTranscript.reset();
    if (m_renderDebounceWorkItem)
        m_renderDebounceWorkItem->cancel();
    m_renderDebounceWorkItem.reset();
    m_transcriptDelayBuffer.clear();
}

void LiveTranscriptDisplay::scheduleRenderTranscript(const LiveTranscript& live)
{
    // Updates within one slot of time take the place of the slot's last: the buffer holds at most
    // one per slot, and each keeps the time of its own arrival.
    const double now = m_clock.monotonicNow();
    // Slots of 0.01 s: updates at 0.000, 0.004 and 0.012 give two entries, the first now stamped
    // 0.004. The slot starts at its first arrival, so 0.012 opens a new slot.
    if (!m_transcriptDelayBuffer.empty() && now - m_transcriptSlotStart < transcriptSlotInterval) {
        m_transcriptDelayBuffer.back() = { now, live };
    } else {
        m_transcriptDelayBuffer.push_back({ now, live });
        m_transcriptSlotStart = now;
    }
    scheduleDelayedTranscriptFlush();
}

void LiveTranscriptDisplay::scheduleDelayedTranscriptFlush()
{
    // A timer already armed re-arms itself after firing, so a second one is never needed.
    if (m_renderDebounceWorkItem || m_transcriptDelayBuffer.empty())
        return;
    const double age = m_clock.monotonicNow() - m_transcriptDelayBuffer.front().receivedAt;
    // The oldest entry 0.3 s old gives max(0.15, 0.7) = 0.7 s; at 0.95 s old it gives 0.15 s, so
    // two flushes are always at least 0.15 s apart.
    const double delay = std::max(renderDebounceInterval, liveTranscriptDisplayDelay - age);
    QPointer<LiveTranscriptDisplay> self(this);
    m_renderDebounceWorkItem = m_clock.schedule(delay, this, [self] {
        if (self)
            self->fireDelayedTranscriptFlush();
    });
}

void LiveTranscriptDisplay::fireDelayedTranscriptFlush()
{
    // Dropped first, because scheduleDelayedTranscriptFlush arms nothing while a timer is held.
    m_renderDebounceWorkItem.reset();
    // A hair of tolerance: an update is ripe at exactly one second even with rounded clock sums.
    const double cutoff = m_clock.monotonicNow() - liveTranscriptDisplayDelay + 1e-6;
    auto ripe = m_transcriptDelayBuffer.end();
    // Entries are in arrival order, so scanning from the back finds the newest ripe one. Example:
    // entries at 0.0, 0.5 and 1.2 with now at 1.6 give a cutoff just over 0.6, so 0.5's transcript
    // is drawn and the first two entries go.
    for (auto it = m_transcriptDelayBuffer.end(); it != m_transcriptDelayBuffer.begin();) {
        --it;
        if (it->receivedAt <= cutoff) {
            ripe = it;
            break;
        }
    }
    if (ripe != m_transcriptDelayBuffer.end()) {
        // Copied before erasing, since the erase invalidates ripe.
        const LiveTranscript live = ripe->live;
        m_transcriptDelayBuffer.erase(m_transcriptDelayBuffer.begin(), ripe + 1);
        renderIntoView(live);
        // The pop-out shows the service's current text, not the delayed one just drawn.
        if (m_transcriptPopover && m_transcriptPopover->isVisible())
            refreshTranscriptPopover();
    }
    // Re-arms for what is left; if the timer fired before anything was ripe, it just waits again.
    scheduleDelayedTranscriptFlush();
}

void LiveTranscriptDisplay::flushPendingRender()
{
    if (m_renderDebounceWorkItem)
        m_renderDebounceWorkItem->cancel();
    m_renderDebounceWorkItem.reset();
    if (m_transcriptDelayBuffer.empty())
        return;
    // Only the newest entry is drawn, however young it is; the older entries are dropped unseen.
    const LiveTranscript live = m_transcriptDelayBuffer.back().live;
    m_transcriptDelayBuffer.clear();
    renderIntoView(live);
    if (m_transcriptPopover && m_transcriptPopover->isVisible())
        refreshTranscriptPopover();
}

void LiveTranscriptDisplay::renderIntoView(const LiveTranscript& live)
{
    if (!m_transcriptTextView)
        return;
    PanelTranscript::apply(PanelTranscript::newestPart(live, m_transcriptState), *m_transcriptTextView, m_transcriptState);
}

void LiveTranscriptDisplay::clearTranscript()
{
    if (m_transcriptTextView)
        m_transcriptTextView->document()->clear(); // the next render replaces the whole text
    m_transcriptState = {};
}

QString LiveTranscriptDisplay::transcriptPlainText(const LiveTranscript& live)
{
    // The combined text comes first. When it is empty the two partials are used, labelled only
    // when both have text: mic "hello" with an empty system partial gives "hello".
    const QString combined = live.combined().trimmed();
    if (!combined.isEmpty())
        return combined;
    const QString m = live.micPartial.trimmed();
    const QString s = live.systemPartial.trimmed();
    if (!m.isEmpty() && !s.isEmpty())
        return QStringLiteral("[Mic] ") + m + QStringLiteral("\n\n[Sys] ") + s;
    return m.isEmpty() ? s : m;
}

void LiveTranscriptDisplay::toggleTranscriptPopover(QWidget* button)
{
    if (m_transcriptPopover && m_transcriptPopover->isVisible()) {
        closeTranscriptPopover();
        return;
    }
    showTranscriptPopover(button);
}

void LiveTranscriptDisplay::showTranscriptPopover(QWidget* anchor)
{
    // Built once and then kept; the QPointer turns null if the window deletes it, and then a new
    // one is built.
    if (!m_transcriptPopover)
        m_transcriptPopover = makeTranscriptPopover();
    refreshTranscriptPopover();
    m_transcriptPopover->move(ScreenPlacement::popoverOrigin(anchor, m_transcriptPopover->size()));
    m_transcriptPopover->show();
}

QWidget* LiveTranscriptDisplay::makeTranscriptPopover()
{
    // Qt::Popup closes the pop-out on a click outside it; the parent ties its lifetime to the
    // panel's window.
    auto* popover = new QWidget(m_window, Qt::Popup);
    popover->setObjectName(QStringLiteral("transcriptPopover"));
    popover->setAttribute(Qt::WA_StyledBackground);
    popover->setStyleSheet(QStringLiteral("#transcriptPopover { background: %1; }").arg(PanelColors::popup().name()));
    popover->setFixedSize(380, 280);
    auto* copy = new QPushButton(QStringLiteral("Copy"), popover);
    copy->setFont(panelFont(11, QFont::Medium));
    copy->setFocusPolicy(Qt::NoFocus);
    DarkControls::applyButton(*copy);
    copy->adjustSize();
    copy->move(380 - 10 - copy->width(), 8);
    // With this as the connection's context, the connection ends when this object is destroyed.
    connect(copy, &QPushButton::clicked, this, [this] { copyTranscriptFromPopover(); });
    m_transcriptPopoverTextView = new QPlainTextEdit(popover);
    m_transcriptPopoverTextView->setReadOnly(true);
    m_transcriptPopoverTextView->setFrameShape(QFrame::NoFrame);
    m_transcriptPopoverTextView->setFont(panelFont(12));
    m_transcriptPopoverTextView->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_transcriptPopoverTextView->document()->setDocumentMargin(8);
    m_transcriptPopoverTextView->setStyleSheet(
        QStringLiteral("QPlainTextEdit { background: transparent; color: %1; }").arg(PanelColors::css(PanelTranscript::finalColor())));
    DarkControls::applyScrollBars(*m_transcriptPopoverTextView);
    // The text view sits 6 px below the Copy button inside 8 px margins: a 24 px button gives top
    // 38 and a height of 280 - 8 - 38 = 234.
    const int top = 8 + copy->height() + 6;
    m_transcriptPopoverTextView->setGeometry(8, top, 380 - 16, 280 - 8 - top);
    return popover;
}

void LiveTranscriptDisplay::closeTranscriptPopover()
{
    if (m_transcriptPopover)
        m_transcriptPopover->close();
}

void LiveTranscriptDisplay::refreshTranscriptPopover()
{
    if (!m_transcriptPopoverTextView)
        return;
    QScrollBar* bar = m_transcriptPopoverTextView->verticalScrollBar();
    // setPlainText resets the scroll, so the reader's position is put back afterwards.
    const int kept = bar ? bar->value() : 0;
    m_transcriptPopoverTextView->setPlainText(PanelTranscript::cuttingLongWords(transcriptPlainText(m_service.transcript())));
    if (bar)
        bar->setValue(kept);
}

void LiveTranscriptDisplay::copyTranscriptFromPopover()
{
    const QString text = transcriptPlainText(m_service.transcript());
    // An empty transcript leaves the pasteboard as it was.
    if (text.isEmpty())
        return;
    Pasteboard& pasteboard = Pasteboard::general();
    pasteboard.clearContents();
    pasteboard.setString(text, PasteboardType::string);
}
