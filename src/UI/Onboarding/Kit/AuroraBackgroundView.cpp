/*
 * Paints the onboarding backdrop into an image cached by pixel size and ratio, and animates dots
 * over it. The dots are made once, on the first resize with a positive width, from the injected
 * random source. That same step records the start time and asks the FrameTicker to run. Each tick
 * invalidates only the union of the dots' old and new bounds. paintEvent then blits the cached
 * backdrop and draws every dot at the clock's time since the start.
 */
#include "UI/Onboarding/Kit/AuroraBackgroundView.h"

#include <QLinearGradient>
#include <QPainter>
#include <QRadialGradient>
#include <QResizeEvent>

// Each tier holds a base dot size, a base alpha and a float drift in points. Higher tiers are
// larger, more opaque and travel farther.
const AuroraBackgroundView::Tier AuroraBackgroundView::kTiers[3] = {
    { 1.6, 0.16, 8 },
    { 2.6, 0.26, 14 },
    { 4.0, 0.38, 22 },
};

namespace {

QColor rgba(int r, int g, int b, double a)
{
    QColor c(r, g, b);
    c.setAlphaF(float(a));
    return c;
}

} // namespace

AuroraBackgroundView::AuroraBackgroundView(QWidget* parent, Clock& clock, OnboardingStyle::UniformRandom random)
    : QWidget(parent)
    , m_random(std::move(random))
{
    // The backdrop covers every pixel, so Qt need not clear the area before painting.
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_ticker = new FrameTicker(this, OnboardingStyle::kFrameInterval, clock, [this] { frame(); });
}

void AuroraBackgroundView::paintBackdrop(QPainter& p, const QSizeF& size)
{
    // For an empty size nothing is painted, and backdrop() keeps its plain white fill.
    const double W = size.width(), H = size.height();
    if (W <= 0 || H <= 0)
        return;
    // The steps are given with the origin at the bottom-left: flip y.
    auto at = [H](double x, double y) { return QPointF(x, H - y); };
    const QRectF all(0, 0, W, H);
    auto linear = [&](QPointF from, QPointF to, std::initializer_list<std::pair<double, QColor>> stops) {
        QLinearGradient g(from, to);
        g.setSpread(QGradient::PadSpread);
        for (const auto& [location, color] : stops)
            g.setColorAt(location, color);
        p.fillRect(all, g);
    };
    // Each bloom fades from its colour at the centre to the same colour at zero alpha at the
    // radius. A radius of zero or less is skipped.
    auto bloom = [&](QPointF centre, double radius, const QColor& color) {
        if (radius <= 0)
            return;
        QRadialGradient g(centre, radius);
        g.setColorAt(0, color);
        QColor clear = color;
        clear.setAlphaF(0);
        g.setColorAt(1, clear);
        p.fillRect(all, g);
    };

    // The steps are layered in order, each filling the whole rect. This first step is a gradient
    // from the top-left corner toward the bottom edge at 55% of the width.
    linear(at(0, H), at(0.55 * W, 0),
        { { 0, rgba(127, 106, 242, 1) }, { 0.3, rgba(167, 149, 238, 1) }, { 0.55, rgba(207, 192, 240, 1) },
            { 1, rgba(238, 148, 205, 1) } });
    bloom(at(0.80 * W, 0.80 * H), 0.95 * W, rgba(206, 222, 255, 0.85));
    bloom(at(0.06 * W, 0.98 * H), 0.90 * W, rgba(116, 85, 247, 0.88));
    bloom(at(0.04 * W, 0.08 * H), 0.80 * W, rgba(255, 100, 180, 0.80));
    bloom(at(0.90 * W, 0.02 * H), 0.80 * W, rgba(255, 236, 224, 0.80));
    // This gradient is clear from the top down to 72% of the height, then reaches 0.55 white at
    // the bottom edge.
    linear(at(0, H), at(0, 0), { { 0, rgba(255, 255, 255, 0) }, { 0.72, rgba(255, 255, 255, 0) }, { 1, rgba(255, 255, 255, 0.55) } });
    bloom(at(0.55 * W, 0.64 * H), 0.75 * W, rgba(255, 255, 255, 0.5));
    p.fillRect(all, rgba(255, 255, 255, 0.10));
}

const QImage& AuroraBackgroundView::backdrop(qreal dpr)
{
    // For example, 800×600 at a ratio of 2 gives 1600×1200 pixels. The image is rebuilt only when
    // that pixel size or the ratio changes.
    const QSize pixels = (QSizeF(size()) * dpr).toSize();
    if (m_backdrop.size() != pixels || !qFuzzyCompare(m_backdrop.devicePixelRatio(), dpr)) {
        // A new QImage's contents are undefined, so it is filled white before the steps are
        // painted over it.
        m_backdrop = QImage(pixels, QImage::Format_RGB32);
        m_backdrop.setDevicePixelRatio(dpr);
        m_backdrop.fill(Qt::white);
        QPainter p(&m_backdrop);
        // The image carries the ratio, so painting happens in device-independent size, not pixels.
        paintBackdrop(p, size());
    }
    return m_backdrop;
}

void AuroraBackgroundView::paintFrame(QPainter& p, double seconds)
{
    // The painter's device ratio picks the cached image; without a device, the ratio falls back to
    // 1.
    p.drawImage(QPointF(0, 0), backdrop(p.device() ? p.device()->devicePixelRatioF() : 1.0));
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    for (const Dot& d : m_dots) {
        const double rise = d.floatY.valueAt(seconds);
        const double opacity = d.pulse.valueAt(seconds);
        // The dot colour is black, with alpha = dot alpha × pulse. For example, 0.30 × 0.45 gives
        // 0.135 at the dimmest point of the pulse.
        p.setBrush(rgba(0, 0, 0, d.alpha * opacity));
        p.drawEllipse(d.position - QPointF(0, rise), d.size / 2, d.size / 2);
    }
}

void AuroraBackgroundView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    paintFrame(p, m_ticker->clock().monotonicNow() - m_startTime);
}

QRegion AuroraBackgroundView::dotRegion(double seconds) const
{
    QRegion region;
    for (const Dot& d : m_dots) {
        const QPointF c = d.position - QPointF(0, d.floatY.valueAt(seconds));
        // One extra point of padding covers the antialiased edge, and toAlignedRect rounds
        // outward.
        const double r = d.size / 2 + 1;
        region += QRectF(c.x() - r, c.y() - r, 2 * r, 2 * r).toAlignedRect();
    }
    return region;
}

void AuroraBackgroundView::frame()
{
    const QRegion now = dotRegion(m_ticker->clock().monotonicNow() - m_startTime);
    // The old bounds are included so the backdrop repaints where each dot has just left.
    update(now + m_lastDots);
    m_lastDots = now;
}

void AuroraBackgroundView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    buildDotsIfNeeded();
    update();
}

void AuroraBackgroundView::buildDotsIfNeeded()
{
    // Dots are built only once. A width of zero or less defers building to a later resize.
    if (m_dotsBuilt || width() <= 0)
        return;
    m_dotsBuilt = true;
    const double W = width(), H = height();
    m_dots.reserve(kDotCount);
    for (int i = 0; i < kDotCount; ++i) {
        Dot d;
        // The tier is clamped so a random value of 1 or more still maps to tier 2.
        d.tier = std::min(2, int(m_random() * 3));
        const Tier& t = kTiers[d.tier];
        // For example, tier 1 gives a size of 2.6 plus a value in [-0.4, 0.6], so 2.2 to 3.2.
        d.size = t.baseSize + uniform(-0.4, 0.6);
        d.alpha = t.baseAlpha + uniform(-0.03, 0.08);
        // The y value lands in (0, H], measured from the top.
        d.position = QPointF(uniform(0, W), H - uniform(0, H));
        // The one-way float time is 7 to 15 seconds minus the tier, so tier 2 takes 5 to 13
        // seconds. The random offset keeps dots out of step.
        d.floatY = { -t.drift, t.drift, uniform(7, 15) - d.tier, uniform(0, 10) };
        d.pulse = { 0.45, 1.0, uniform(3, 7), uniform(0, 6) };
        m_dots.push_back(d);
    }
    // The start time is taken after the dots are made, so animation time starts at zero.
    m_startTime = m_ticker->clock().monotonicNow();
    m_ticker->setWanted(true);
}
