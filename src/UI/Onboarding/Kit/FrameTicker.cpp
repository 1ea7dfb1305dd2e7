/*
 * Keeps a repeating clock timer alive only while the animation is wanted and the widget is
 * visible. setWanted, and the Show and Hide events seen through the event filter, each call
 * update, which cancels or schedules the timer. Also holds the easing math for ReversingAnimation.
 */
#include "UI/Onboarding/Kit/FrameTicker.h"

#include <QEasingCurve>
#include <QEvent>

#include <cmath>

FrameTicker::FrameTicker(QWidget* widget, double interval, Clock& clock, std::function<void()> onFrame)
    : QObject(widget)
    , m_widget(widget)
    , m_interval(interval)
    , m_clock(clock)
    , m_onFrame(std::move(onFrame))
{
    // The filter is how Show and Hide events reach update.
    widget->installEventFilter(this);
}

FrameTicker::~FrameTicker()
{
    if (m_timer)
        m_timer->cancel();
}

void FrameTicker::setWanted(bool wanted)
{
    m_wanted = wanted;
    update();
}

bool FrameTicker::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_widget && (event->type() == QEvent::Show || event->type() == QEvent::Hide))
        update();
    // Returning false lets the widget still receive every event.
    return false;
}

void FrameTicker::update()
{
    // m_widget is a QPointer, so a destroyed widget counts as not visible and stops the timer.
    const bool run = m_wanted && m_widget && m_widget->isVisible();
    if (!run) {
        if (m_timer) {
            m_timer->cancel();
            m_timer.reset();
        }
        return;
    }
    // A running timer is kept as is, so repeated calls never schedule a second one.
    if (isTicking())
        return;
    // The callback holds a QPointer, so a tick that arrives after the ticker is destroyed does
    // nothing.
    QPointer<FrameTicker> self(this);
    m_timer = m_clock.scheduleRepeating(m_interval, this, [self] {
        if (self && self->m_onFrame)
            self->m_onFrame();
    });
}

double ReversingAnimation::valueAt(double seconds) const
{
    static const QEasingCurve easeInOut = [] {
        QEasingCurve c(QEasingCurve::BezierSpline);
        c.addCubicBezierSegment(QPointF(0.42, 0), QPointF(0.58, 1), QPointF(1, 1));
        return c;
    }();
    // A duration of zero or less holds the value at to.
    if (duration <= 0)
        return to;
    // For example, with duration 5 and seconds + offset = 7, the phase is 7 and u = 2 − 1.4 = 0.6,
    // on the way back. A negative fmod result is shifted into [0, 2·duration).
    double phase = std::fmod(seconds + timeOffset, 2 * duration);
    if (phase < 0)
        phase += 2 * duration;
    const double u = phase <= duration ? phase / duration : 2 - phase / duration;
    return from + (to - from) * easeInOut.valueForProgress(u);
}
