/*
 * Draws twelve rounded spokes around the centre, their alpha fading behind a brightest head spoke
 * that advances on each FrameTicker tick. The interval is 1/12 second, so a full cycle takes one
 * second. Starting and stopping only set the ticker's wanted state and repaint; the ticker itself
 * pauses while the widget is hidden.
 */
#include "UI/Onboarding/Kit/BusySpinner.h"

#include "UI/Onboarding/Kit/FrameTicker.h"

#include <QPainter>

#include <cmath>

BusySpinner::BusySpinner(QWidget* parent, Clock& clock)
    : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    m_ticker = new FrameTicker(this, kFrameInterval, clock, [this] {
        // The phase wraps from 11 back to 0.
        m_phase = (m_phase + 1) % kSpokes;
        update();
    });
}

void BusySpinner::startAnimation()
{
    // A repeated start is a no-op.
    if (m_animating)
        return;
    m_animating = true;
    m_ticker->setWanted(true);
    update();
}

void BusySpinner::stopAnimation()
{
    if (!m_animating)
        return;
    m_animating = false;
    m_ticker->setWanted(false);
    // The repaint clears the spokes, since paintEvent draws nothing while stopped.
    update();
}

bool BusySpinner::isTicking() const
{
    return m_ticker->isTicking();
}

void BusySpinner::setColor(const QColor& color)
{
    m_color = color;
    update();
}

QColor BusySpinner::color() const
{
    // An unset colour is invalid, so the spokes follow the palette's text colour until setColor is
    // called.
    return m_color.isValid() ? m_color : palette().color(QPalette::WindowText);
}

QSize BusySpinner::sizeHint() const
{
    return {16, 16};
}

void BusySpinner::paintEvent(QPaintEvent*)
{
    if (!m_animating)
        return;
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal side = std::min(width(), height());
    const qreal outer = side / 2.0;
    // For a 16-pixel spinner: outer is 8, inner is 3.6, and thickness is max(1.5, 1.78) = 1.78.
    const qreal inner = outer * 0.45;
    const qreal thickness = std::max<qreal>(1.5, side / 9.0);
    p.translate(width() / 2.0, height() / 2.0);
    QColor base = color();
    for (int i = 0; i < kSpokes; ++i) {
        // The head spoke is opaque; the trailing ones fade out.
        const int age = (m_phase - i + kSpokes) % kSpokes;
        QColor c = base;
        c.setAlphaF(base.alphaF() * std::max(0.15, 1.0 - age / double(kSpokes)));
        QPen pen(c, thickness, Qt::SolidLine, Qt::RoundCap);
        p.setPen(pen);
        p.save();
        p.rotate(i * 360.0 / kSpokes);
        // The outer end is pulled in by half the thickness, so the round cap stays inside the
        // widget.
        p.drawLine(QPointF(0, -inner), QPointF(0, -(outer - thickness / 2.0)));
        p.restore();
    }
}
