/*
 * Keeps the recording panel's window height equal to a fixed part plus a transcript height that
 * depends on the capture mode and on the user's resizing. applyDrawerLayout drives it: it shows or
 * hides the transcript views, derives minimum and maximum sizes from the window's visible area,
 * resizes the window with its bottom edge kept (at once, or eased by a 60 Hz repeating timer), and
 * then calls the layout callback. A counter of programmatic resizes, lowered one event-loop turn
 * after each end, lets panelWindowDidResize ignore the panel's own resizes and fold only the
 * user's into m_transcriptScrollHeight. The steps that touch the window return early until
 * setViews has given one.
 */
#include "UI/VoicePanel/PanelSizing.h"

#include "Foundation/MainThread.h"
#include "UI/FloatingWindows.h"
#include "UI/VoicePanel/VoiceRecordingPanelWindow.h"

#include <QEasingCurve>

#include <algorithm>
#include <cmath>
#include <utility>

PanelSizing::PanelSizing(
    Clock& clock, std::function<CaptureMode()> selectedCaptureMode, std::function<void()> layoutContent)
    : m_clock(clock)
    , m_selectedCaptureMode(std::move(selectedCaptureMode))
    , m_layoutContent(std::move(layoutContent))
{
}

// Stops a running resize animation, whose callback captures this.
PanelSizing::~PanelSizing()
{
    if (m_resizeAnimation)
        m_resizeAnimation->cancel();
}

void PanelSizing::setViews(VoiceRecordingPanelWindow* window, QWidget* transcriptView, QWidget* popOutButton)
{
    m_window = window;
    m_transcriptView = transcriptView;
    m_popOutButton = popOutButton;
}

// The transcript area exists only in modes that Settings::streamsRealtime reports as streaming.
bool PanelSizing::transcriptAreaVisible() const
{
    return Settings::streamsRealtime(m_selectedCaptureMode());
}

int PanelSizing::effectiveTranscriptHeight() const
{
    return transcriptAreaVisible() ? m_transcriptScrollHeight : 0;
}

int PanelSizing::currentPanelHeight() const { return effectiveTranscriptHeight() + fixedPanelHeight; }

// With no limits computed yet, the constraint is used as it is. Otherwise it is clamped to the
// room under the maximum: maximum 300 leaves 300 - 134 = 166, so a constraint of 400 lays out at
// 166 and one of 120 stays at 120.
int PanelSizing::laidOutTranscriptHeight() const
{
    return m_maximumSize.isEmpty()
        ? m_transcriptScrollHeightConstraint
        : std::clamp(m_maximumSize.height() - fixedPanelHeight, 0, m_transcriptScrollHeightConstraint);
}

// The constraint is set first so the layout callback sees it. Limits come before the resize so the
// target can be clamped to the new maximum, and layout runs last on the final views.
void PanelSizing::applyDrawerLayout(bool animated)
{
    m_transcriptScrollHeightConstraint = effectiveTranscriptHeight();
    const bool visible = transcriptAreaVisible();
    if (m_transcriptView)
        m_transcriptView->setVisible(visible);
    if (m_popOutButton)
        m_popOutButton->setVisible(visible);
    updatePanelResizeLimits();
    resizePanelToCurrentHeight(animated);
    m_layoutContent();
}

// Calls nest, so every begin must be matched by exactly one end.
void PanelSizing::beginProgrammaticResize() { ++m_programmaticResizes; }

// Size changes the program asked for may still be reported on the next turn of the event loop.
void PanelSizing::endProgrammaticResize()
{
    // The decrement is posted, so the QPointer keeps it from touching a panel destroyed before it
    // runs.
    QPointer<PanelSizing> self(this);
    MainThread::post([self] {
        if (self && self->m_programmaticResizes > 0)
            --self->m_programmaticResizes;
    });
}

void PanelSizing::updatePanelResizeLimits()
{
    if (!m_window)
        return;
    // Meeting mode has no transcript, so its minimum height is fixedPanelHeight alone. Other modes
    // ask for 230.
    const bool meeting = m_selectedCaptureMode() == CaptureMode::meetingRecording;
    const std::optional<QRect> area = m_window->visibleArea();
    const QSize minimum = VoiceRecordingPanelWindow::minimumSizeFor(
        area, QSize(VoiceRecordingPanelWindow::minimumWidth, meeting ? fixedPanelHeight : 230));
    QSize maximum = VoiceRecordingPanelWindow::maximumSizeFor(area, minimum);
    // Equal minimum and maximum heights leave the user no vertical resizing in meeting mode.
    if (meeting)
        maximum.setHeight(minimum.height());
    m_minimumSize = minimum;
    m_maximumSize = maximum;
    applyResizeLimits(true);
}

// A window's limits resize it at once when it lies outside them; while the panel resizes itself the
// limits admit its current height too, and the exact ones follow once it has its new height.
void PanelSizing::applyResizeLimits(bool admitCurrentHeight)
{
    if (!m_window || m_minimumSize.isEmpty())
        return;
    QSize minimum = m_minimumSize;
    QSize maximum = m_maximumSize;
    // For example, limits of 230 to 500 while an animation still has the window at 600 become 230
    // to 600, so the window is not snapped mid-animation.
    if (admitCurrentHeight) {
        minimum.setHeight(std::min(minimum.height(), m_window->height()));
        maximum.setHeight(std::max(maximum.height(), m_window->height()));
    }
    // Setting limits can resize the window, so it is marked as the panel's own resize.
    beginProgrammaticResize();
    m_window->setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX); // neither limit is ever set across the other
    m_window->setMinimumSize(minimum);
    m_window->setMaximumSize(maximum);
    endProgrammaticResize();
}

void PanelSizing::resizePanelToCurrentHeight(bool animated)
{
    if (!m_window)
        return;
    // For example, a 400 transcript gives 534, and a maximum of 450 brings the target down to 450.
    const int target = std::min(currentPanelHeight(), m_maximumSize.isEmpty() ? QWIDGETSIZE_MAX : m_maximumSize.height());
    // A newer resize replaces a running one, and the abandoned animation's begin gets its end here
    // so the counter stays balanced.
    if (m_resizeAnimation) {
        m_resizeAnimation->cancel();
        m_resizeAnimation.reset();
        endProgrammaticResize();
    }
    const QRect from = m_window->geometry();
    // The height already matches, so only the exact limits are still needed.
    if (from.height() == target) {
        applyResizeLimits(false);
        return;
    }
    beginProgrammaticResize();
    const int bottom = from.y() + from.height(); // kept: the panel grows and shrinks at the top
    if (!animated || FloatingWindows::placedOnlyWhenMapped()) { // there each step would map it anew
        m_window->setGeometry(from.x(), bottom - target, from.width(), target);
        FloatingWindows::keepWhereAsked(m_window);
        applyResizeLimits(false);
        endProgrammaticResize();
        return;
    }
    const double start = m_clock.monotonicNow();
    const QEasingCurve curve(QEasingCurve::OutCubic);
    // The height is computed from elapsed time rather than a count of ticks, so late ticks do not
    // stretch the animation. For example, going from 230 to 534 at t = 0.5, OutCubic gives 0.875,
    // which yields 230 + 304 * 0.875 = 496.
    m_resizeAnimation = m_clock.scheduleRepeating(1.0 / 60, this, [this, start, from, bottom, target, curve] {
        const double t = std::clamp((m_clock.monotonicNow() - start) / resizeAnimationDuration, 0.0, 1.0);
        const int height = int(std::lround(from.height() + (target - from.height()) * curve.valueForProgress(t)));
        if (m_window)
            m_window->setGeometry(m_window->x(), bottom - height, m_window->width(), height);
        if (t < 1.0)
            return;
        // On the last tick the timer stops, the exact limits replace the relaxed ones, and the
        // begin made before it started is ended.
        m_resizeAnimation->cancel();
        m_resizeAnimation.reset();
        applyResizeLimits(false);
        endProgrammaticResize();
    });
}

void PanelSizing::panelWindowDidResize()
{
    if (!isApplyingProgrammaticResize() && m_window)
        syncFlexibleHeightsToFrame();
}

void PanelSizing::syncFlexibleHeightsToFrame()
{
    // Meeting mode has no flexible height to absorb a resize.
    if (!m_window || m_selectedCaptureMode() == CaptureMode::meetingRecording)
        return;
    // Heights are whole numbers, so the tolerance only skips an exact match. For example, a window
    // at 600 against 134 + 400 moves the transcript to 466, which is then clamped to 96 through
    // 1200.
    const double difference = m_window->height() - currentPanelHeight();
    if (std::abs(difference) <= 0.5)
        return;
    m_transcriptScrollHeight = int(std::clamp<double>(
        m_transcriptScrollHeight + difference, minimumTranscriptHeight, maximumTranscriptHeight));
    m_transcriptScrollHeightConstraint = m_transcriptScrollHeight;
    m_layoutContent();
}

