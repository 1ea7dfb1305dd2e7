/*
 * Draws the recording panel's audio indicator in five modes. setMode resets per-mode data and
 * picks an animation rate. A repeating Clock timer then advances m_animationPhase by 2/fps per
 * tick and requests a repaint, so the phase advances by about 2 per second at any rate. Levels
 * reach append, which smooths each source into its envelope and keeps at most maxSamples samples,
 * and only while recording. paintEvent flips the y axis before draw dispatches to a per-mode
 * routine. Hiding drops the timer, and showing restarts it from the kept m_fps.
 */
#include "UI/VoicePanel/WaveformView.h"

#include "UI/VoicePanel/PanelColors.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

namespace {

constexpr double pi = 3.14159265358979323846;

double degrees(double radians) { return radians * 180.0 / pi; }

} // namespace

WaveformView::WaveformView(Clock& clock, QWidget* parent)
    : QWidget(parent)
    , m_clock(clock)
    , m_modeChangedAt(clock.monotonicNow())
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
    seedIdleLevels();
}

QColor WaveformView::waitingColor() { return QColor::fromRgbF(1.0f, 0.72f, 0.3f, 1.0f); }
QColor WaveformView::systemAudioColor() { return QColor::fromRgbF(0.5f, 0.55f, 0.18f, 0.55f); }

// Idle holds maxSamples zero samples rather than an empty list.
void WaveformView::seedIdleLevels() { m_levels.assign(maxSamples, 0.0f); }

void WaveformView::setMode(Mode mode)
{
    if (mode == m_mode)
        return;
    m_mode = mode;
    // drawReadyCheckmark times its grow-in from this moment.
    m_modeChangedAt = m_clock.monotonicNow();
    switch (mode) {
    case Mode::idle:
        seedIdleLevels();
        stopAnimation();
        break;
    case Mode::waitingForAudio:
        // Entering waiting or recording empties both sample lists and envelopes, so a recording
        // starts from silence. micReady and transcribing keep them.
        m_levels.clear();
        m_systemLevels.clear();
        m_envelope = m_systemEnvelope = 0;
        // Spinner and check mark tick 30 times a second. The bars tick 12 times and the
        // transcribing wave 16.
        startAnimation(30);
        break;
    case Mode::micReady:
        startAnimation(30);
        break;
    case Mode::recording:
        m_levels.clear();
        m_systemLevels.clear();
        m_envelope = m_systemEnvelope = 0;
        startAnimation(12);
        break;
    case Mode::transcribing:
        startAnimation(16);
        break;
    }
    update();
}

void WaveformView::reset()
{
    m_levels.clear();
    m_systemLevels.clear();
    m_envelope = m_systemEnvelope = 0;
    // The phase restarts at 0, while the mode and the running clock stay as they are.
    m_animationPhase = 0;
    seedIdleLevels();
    update();
}

float WaveformView::nextEnvelope(float level, float envelope)
{
    // Loudness is boosted and compressed. A level of 0.1 gives about 0.79, and any level from
    // about 0.154 up gives 1. A negative level makes pow return NaN, which counts as 0.
    const float x = std::pow(level * 6.5f, 0.55f);
    const float c = x >= 0.0f ? std::min(x, 1.0f) : 0.0f; // NaN fails the comparison
    // Each step keeps 55% of the previous envelope. From 0 with level 0.1, the envelope becomes
    // about 0.355.
    return 0.45f * c + 0.55f * envelope;
}

// An envelope of 0.355 appends about 0.41. From about 0.87 up, the sample is 1.
float WaveformView::sampleForEnvelope(float envelope) { return std::min(envelope * 1.15f, 1.0f); }

void WaveformView::append(float level, float& envelope, std::vector<float>& samples)
{
    if (m_mode != Mode::recording)
        return;
    envelope = nextEnvelope(level, envelope);
    samples.push_back(sampleForEnvelope(envelope));
    // The oldest samples are dropped, so only the newest maxSamples remain.
    if (samples.size() > size_t(maxSamples))
        samples.erase(samples.begin(), samples.end() - maxSamples);
}

void WaveformView::appendLevel(float level) { append(level, m_envelope, m_levels); }
void WaveformView::appendSystemLevel(float level) { append(level, m_systemEnvelope, m_systemLevels); }

void WaveformView::startAnimation(int fps)
{
    m_fps = fps;
    runAnimationClock();
}

void WaveformView::runAnimationClock()
{
    // Any earlier timer is cancelled first, so two clocks never advance the phase together.
    if (m_animationTimer)
        m_animationTimer->cancel();
    m_animationTimer.reset();
    if (m_fps <= 0 || !isVisible())
        return; // a hidden view resumes its clock when shown
    // The rate is captured by value, so each tick steps by the rate its own timer was made with.
    const int fps = m_fps;
    m_animationTimer = m_clock.scheduleRepeating(1.0 / fps, this, [this, fps] {
        m_animationPhase += 2.0 / fps;
        update();
    });
}

void WaveformView::stopAnimation()
{
    // With m_fps at 0, showEvent does not restart the clock.
    m_fps = 0;
    if (m_animationTimer)
        m_animationTimer->cancel();
    m_animationTimer.reset();
}

void WaveformView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (m_fps > 0 && !(m_animationTimer && m_animationTimer->isActive()))
        runAnimationClock();
}

void WaveformView::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // The timer goes, but m_fps stays, so showEvent can resume at the same rate.
    if (m_animationTimer)
        m_animationTimer->cancel();
    m_animationTimer.reset();
}

void WaveformView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // After this flip, y = 0 is the bottom edge, as draw expects.
    painter.translate(0, height());
    painter.scale(1, -1);
    draw(painter, QRectF(0, 0, width(), height()));
}

void WaveformView::draw(QPainter& p, const QRectF& bounds) const
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    // No fill: the view is clear, so the panel behind it shows through (a Source fill with
    // transparent would punch a hole through the shared backing store).
    switch (m_mode) {
    case Mode::idle: drawDottedLine(p, bounds); break;
    case Mode::waitingForAudio: drawWarmupSpinner(p, bounds); break;
    case Mode::micReady: drawReadyCheckmark(p, bounds); break;
    case Mode::recording: drawRecordingBars(p, bounds); break;
    case Mode::transcribing: drawTranscribingWave(p, bounds); break;
    }
    p.restore();
}

void WaveformView::drawDottedLine(QPainter& p, const QRectF& bounds) const
{
    p.setPen(Qt::NoPen);
    p.setBrush(PanelColors::white(0.35));
    const double midY = bounds.center().y();
    // Dots 2 px wide, every 6 px, are inset 12 px from each side and centred on the middle line.
    for (double x = bounds.left() + 12; x <= bounds.right() - 12; x += 6)
        p.drawEllipse(QRectF(x, midY - 1, 2, 2));
}

void WaveformView::drawWarmupSpinner(QPainter& p, const QRectF& bounds) const
{
    const QPointF mid = bounds.center();
    QPen pen(PanelColors::withAlpha(waitingColor(), 0.18), 2, Qt::SolidLine, Qt::RoundCap);
    p.setBrush(Qt::NoBrush);
    p.setPen(pen);
    const QRectF square(mid.x() - 11, mid.y() - 11, 22, 22);
    p.drawEllipse(square);

    // The figure is defined with y up: start at -3 x phase, sweeping 1.45 pi clockwise. Qt's arc
    // angles are mirrored by this painter's flipped y axis, so both signs turn over here.
    const double start = -3.0 * m_animationPhase;
    QPainterPath arc;
    arc.arcMoveTo(square, -degrees(start));
    // The sweep is 1.45 pi, that is 261 degrees, so a gap of 99 degrees turns with the phase.
    arc.arcTo(square, -degrees(start), degrees(1.45 * pi));
    pen.setColor(waitingColor());
    p.setPen(pen);
    p.drawPath(arc);
}

void WaveformView::drawReadyCheckmark(QPainter& p, const QRectF& bounds) const
{
    const double t = m_clock.monotonicNow() - m_modeChangedAt;
    // The grow-in lasts 0.25 s with a cubic ease-out. At t = 0.125, a = 0.5, progress = 0.875, and
    // the diameter is 22 x 0.95 = 20.9.
    const double a = 4 * t;
    const double progress = a < 0 ? 0 : 1 - std::pow(1 - std::min(a, 1.0), 3);
    const double diameter = 22 * (0.6 + 0.4 * progress);
    const double r = diameter / 2;
    const QPointF mid = bounds.center();

    p.setPen(Qt::NoPen);
    p.setBrush(PanelColors::withAlpha(PanelColors::green(), 0.9 * progress));
    p.drawEllipse(QRectF(mid.x() - r, mid.y() - r, diameter, diameter));

    QPainterPath tick;
    tick.moveTo(mid.x() - 0.42 * r, mid.y() + 0.02 * r);
    tick.lineTo(mid.x() - 0.1 * r, mid.y() - 0.3 * r);
    tick.lineTo(mid.x() + 0.46 * r, mid.y() + 0.34 * r);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(PanelColors::white(progress), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(tick);
}

void WaveformView::drawRecordingBars(QPainter& p, const QRectF& bounds) const
{
    // Each bar takes a 3.6 px slot, and four slots stay empty. A width of 400 gives 111 slots and
    // 107 visible bars.
    const int slots = int(bounds.width() / 3.6);
    const int visible = std::max(slots - 4, 0);
    const int nSys = std::min(visible, int(m_systemLevels.size()));
    const int nMic = std::min(visible, int(m_levels.size()));
    if (nSys == 0 && nMic == 0) {
        drawDottedLine(p, bounds);
        return;
    }
    // System audio is drawn first, so the microphone bars paint over it.
    if (nSys > 0)
        drawBars(p, bounds, m_systemLevels, nSys, 2, 3.6, systemAudioColor(), false);
    if (nMic > 0)
        drawBars(p, bounds, m_levels, nMic, 2, 3.6, QColor(Qt::white), true);
}

void WaveformView::drawBars(QPainter& p, const QRectF& bounds, const std::vector<float>& samples, int n,
    double barWidth, double step, const QColor& color, bool useIntensityAlpha) const
{
    const int first = std::max(int(samples.size()) - n, 0);
    // The newest n samples are centred as one group, for example 107 bars spanning 385.2 px about
    // the middle.
    const double x0 = bounds.center().x() - n * step / 2;
    const double midY = bounds.center().y();
    const double colorAlpha = color.alphaF();
    p.setPen(Qt::NoPen);
    p.setRenderHint(QPainter::Antialiasing, false); // axis-aligned bars: whole-pixel fills
    for (int i = 0; i < n; ++i) {
        // The floor wobbles between 0.01 and 0.07 with bar index and phase, so silence still
        // moves.
        const double floorLevel = 0.04 + 0.03 * std::sin(0.12 * i + 1.2 * m_animationPhase);
        const double sample = samples[size_t(first + i)];
        const double v = sample > floorLevel ? sample : floorLevel;
        // A full sample fills 90% of the height, and every bar is at least 2 px tall.
        const double height = std::max(v * 0.9 * bounds.height(), 2.0);
        // Alpha runs from 0.35 at the oldest bar to 1.0 at the newest. The max with 1 avoids
        // dividing by zero for a single bar.
        const double position = 0.35 + 0.65 * i / std::max(n - 1, 1);
        double alpha = colorAlpha * position;
        // Microphone bars also fade with quietness: v = 0 keeps 40% of the alpha.
        if (useIntensityAlpha)
            alpha *= 0.4 + 0.6 * v;
        p.fillRect(QRectF(x0 + i * step, midY - height / 2, barWidth, height),
            PanelColors::withAlpha(color, std::min(alpha, 1.0)));
    }
}

void WaveformView::drawTranscribingWave(QPainter& p, const QRectF& bounds) const
{
    const double left = bounds.left() + 16;
    // Dots are 6 px apart and inset 16 px, and there is always at least one.
    const int count = std::max(int((bounds.right() - 16 - left) / 6), 1);
    const double amplitude = 0.32 * bounds.height();
    const double phi = m_animationPhase;
    const double midY = bounds.center().y();
    const double highlight = (1 + std::sin(0.9 * phi)) / 2;
    p.setPen(Qt::NoPen);
    for (int i = 0; i < count; ++i) {
        const double u = double(i) / count;
        const double y = midY
            + amplitude
                * (0.55 * std::sin(2.4 * phi + 6 * u) + 0.3 * std::sin(-1.6 * phi + 11 * u)
                    + 0.4 * std::sin(3.2 * phi + 3.5 * u))
                / 1.25;
        // The highlight drifts between 0 and 1 with the phase. Dots within 0.25 of it brighten
        // linearly toward full white, and all others stay at 0.45.
        const double alpha = std::min(0.45 + 0.55 * std::max(0.0, 1 - 4 * std::abs(u - highlight)), 1.0);
        p.setBrush(PanelColors::white(alpha));
        p.drawEllipse(QRectF(left + 6 * i, y - 1.25, 2.5, 2.5));
    }
}
