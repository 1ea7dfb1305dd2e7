#pragma once

#include "Foundation/Clock.h"
#include "UI/Onboarding/Kit/FrameTicker.h"
#include "UI/Onboarding/Kit/OnboardingStyle.h"

#include <QColor>
#include <QImage>
#include <QWidget>

#include <vector>

// A glowing burst of coloured dots from the centre, behind a pulsing violet glow (the wizard's
// preparing screen). Emits from creation on; animates only while visible.
class ParticleView : public QWidget {
    Q_OBJECT
public:
    // One kind of particle; a value v with range r is drawn from [v - r, v + r].
    struct Cell {
        QColor color;
        QImage contents; // the dot image of the colour
        double birthRate = 26;
        double lifetime = 3.2, lifetimeRange = 1.2;
        double velocity = 70, velocityRange = 55;
        double scale = 0.16, scaleRange = 0.12, scaleSpeed = -0.03;
        double alphaSpeed = -0.35;
        double spin = 1.4, spinRange = 2.8;
    };
    struct Particle {
        int cell = 0;
        QPointF offset; // from the emission point
        QPointF velocity;
        double age = 0, lifetime = 0, scale = 0, alpha = 1, angle = 0, spin = 0;
    };

    static constexpr double kGlowSide = 340;
    static constexpr double kGlowPulseMin = 0.85, kGlowPulseMax = 1.12;
    static constexpr double kDotImageSide = 24;

    explicit ParticleView(QWidget* parent = nullptr, Clock& clock = Clock::shared(),
        OnboardingStyle::UniformRandom random = OnboardingStyle::systemRandom());

    const std::vector<Cell>& cells() const { return m_cells; }
    const std::vector<Particle>& particles() const { return m_particles; }
    // The glow's square at its unscaled size, centred on the view.
    QRectF glowRect() const;
    QPointF emissionPoint() const { return QRectF(rect()).center(); }
    bool isTicking() const { return m_ticker->isTicking(); }

    // Moves the simulation on by seconds (the frame timer does this; tests may call it).
    void step(double seconds);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // A kDotImageSide-point square image holding an oval of the colour inset by 2 points; none
    // where the image cannot be made.
    static QImage dotImage(const QColor& color);
    double ranged(double value, double range);
    void frame();

    std::vector<Cell> m_cells;
    std::vector<double> m_birthDebt;
    std::vector<Particle> m_particles;
    OnboardingStyle::UniformRandom m_random;
    FrameTicker* m_ticker = nullptr;
    ReversingAnimation m_glowPulse { kGlowPulseMin, kGlowPulseMax, 1.6, 0 };
    double m_startTime = 0;
    double m_lastFrame = 0;
    double m_time = 0;
};
