/*
 * Runs and draws a small particle simulation centred on the widget. The FrameTicker calls frame at
 * the kit's frame interval. frame measures the time since the last frame on the injected clock and
 * passes it to step. step advances every particle, drops the dead ones and births new ones for
 * each cell. paintEvent then draws the glow and each dot around the emission point. All randomness
 * comes from the injected source, so a seeded source repeats a run.
 */
#include "UI/Onboarding/Kit/ParticleView.h"

#include <QPainter>
#include <QRadialGradient>

#include <cmath>
#include <numbers>

ParticleView::ParticleView(QWidget* parent, Clock& clock, OnboardingStyle::UniformRandom random)
    : QWidget(parent)
    , m_random(std::move(random))
{
    setAttribute(Qt::WA_TranslucentBackground);
    const QColor colors[] = { OnboardingStyle::violet(), OnboardingStyle::pink(), OnboardingStyle::cyan(),
        OnboardingStyle::violetDeep() };
    // Four cells, one per colour. The last (violetDeep) births 14 particles a second and the
    // others 26, so 92 a second in all.
    for (int i = 0; i < 4; ++i) {
        Cell c;
        c.color = colors[i];
        c.contents = dotImage(colors[i]);
        c.birthRate = i == 3 ? 14 : 26;
        m_cells.push_back(c);
    }
    // One birth debt per cell, sized here because step indexes it by cell.
    m_birthDebt.assign(m_cells.size(), 0.0);
    // Starting both times at now makes the first frame's interval run from construction.
    m_startTime = m_lastFrame = clock.monotonicNow();
    m_ticker = new FrameTicker(this, OnboardingStyle::kFrameInterval, clock, [this] { frame(); });
    m_ticker->setWanted(true);
}

QRectF ParticleView::glowRect() const
{
    const QPointF c = emissionPoint();
    return { c.x() - kGlowSide / 2, c.y() - kGlowSide / 2, kGlowSide, kGlowSide };
}

double ParticleView::ranged(double value, double range)
{
    // m_random() in [0, 1] maps to [-1, 1], so velocity 70 with range 55 gives a speed from 15 to
    // 125.
    return value + range * (2 * m_random() - 1);
}

void ParticleView::frame()
{
    const double now = m_ticker->clock().monotonicNow();
    // After a pause (hidden window) carry on from where it was rather than jump.
    const double dt = std::clamp(now - m_lastFrame, 0.0, 0.1);
    m_lastFrame = now;
    step(dt);
    update();
}

void ParticleView::step(double seconds)
{
    m_time += seconds;
    for (Particle& p : m_particles) {
        p.age += seconds;
        p.offset += p.velocity * seconds;
        p.scale += m_cells[size_t(p.cell)].scaleSpeed * seconds;
        p.alpha += m_cells[size_t(p.cell)].alphaSpeed * seconds;
        p.angle += p.spin * seconds;
    }
    // A particle goes when its lifetime ends or it fades or shrinks to nothing. Alpha starts at 1
    // and falls 0.35 a second, so no particle lasts past about 2.9 s, whatever lifetime up to 4.4
    // s it drew. One born at scale 0.04, shrinking 0.03 a second, goes after about 1.3 s.
    m_particles.erase(std::remove_if(m_particles.begin(), m_particles.end(),
                          [](const Particle& p) { return p.age >= p.lifetime || p.alpha <= 0 || p.scale <= 0; }),
        m_particles.end());

    for (size_t i = 0; i < m_cells.size(); ++i) {
        const Cell& cell = m_cells[i];
        // Fractional births carry over. At 26 a second and a 1/30 s step the debt grows by 0.87 a
        // frame, so most frames birth one particle and the remainder builds toward the next.
        m_birthDebt[i] += cell.birthRate * seconds;
        while (m_birthDebt[i] >= 1) {
            m_birthDebt[i] -= 1;
            Particle p;
            p.cell = int(i);
            const double direction = m_random() * 2 * std::numbers::pi;
            // Speed and lifetime are floored at 0; a particle with a lifetime of 0 is removed on
            // the next step.
            const double speed = std::max(0.0, ranged(cell.velocity, cell.velocityRange));
            p.velocity = QPointF(std::cos(direction), std::sin(direction)) * speed;
            p.lifetime = std::max(0.0, ranged(cell.lifetime, cell.lifetimeRange));
            p.scale = ranged(cell.scale, cell.scaleRange);
            p.spin = ranged(cell.spin, cell.spinRange);
            // Born somewhere within this step: spread over it rather than bunched at its end.
            const double age = m_random() * seconds;
            p.age = age;
            p.offset = p.velocity * age;
            p.scale += cell.scaleSpeed * age;
            p.alpha += cell.alphaSpeed * age;
            m_particles.push_back(p);
        }
    }
}

void ParticleView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c = emissionPoint();

    // A disc that fades from its centre to nothing at its edge. A view cannot paint past its own
    // bounds, so a view lower than the glow at its largest gets a glow scaled down to stay whole.
    const double pulse = m_glowPulse.valueAt(m_time);
    // At its largest the glow is 340 × 1.12 = 380.8 wide. A view whose shorter side is 300 gets
    // fit 0.79, so the radius becomes 170 × pulse × 0.79.
    const double fit = std::min(1.0, std::min(width(), height()) / (kGlowSide * kGlowPulseMax));
    const double radius = kGlowSide / 2 * pulse * fit;
    QRadialGradient glow(c, radius);
    glow.setColorAt(0, OnboardingStyle::withAlpha(OnboardingStyle::violet(), 0.35));
    glow.setColorAt(1, OnboardingStyle::withAlpha(OnboardingStyle::violet(), 0));
    p.setPen(Qt::NoPen);
    p.setBrush(glow);
    p.drawEllipse(c, radius, radius);

    p.setRenderHint(QPainter::SmoothPixmapTransform);
    for (const Particle& particle : m_particles) {
        const QImage& dot = m_cells[size_t(particle.cell)].contents;
        if (dot.isNull())
            continue;
        // A dot's side is 24 times its scale: scale 0.16 gives 3.84.
        const double side = kDotImageSide * particle.scale;
        // Opacity is set afresh for every dot and clamped to [0, 1].
        p.setOpacity(std::clamp(particle.alpha, 0.0, 1.0));
        p.drawImage(QRectF(c + particle.offset - QPointF(side / 2, side / 2), QSizeF(side, side)), dot);
    }
}

QImage ParticleView::dotImage(const QColor& color)
{
    // Drawn at twice its size in points, for sharp scaling.
    constexpr int ratio = 2;
    // The image is 48 × 48 device pixels with a device pixel ratio of 2, so it measures 24 logical
    // points. A failed image comes back null, and paintEvent skips cells with a null image.
    QImage image(int(kDotImageSide) * ratio, int(kDotImageSide) * ratio, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        return {};
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color);
    // The oval runs from 2 to 22 in both directions.
    painter.drawEllipse(QRectF(2, 2, kDotImageSide - 4, kDotImageSide - 4));
    return image;
}
