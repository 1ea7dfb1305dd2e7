#pragma once

#include "Foundation/Clock.h"
#include "UI/Onboarding/Kit/FrameTicker.h"
#include "UI/Onboarding/Kit/OnboardingStyle.h"

#include <QImage>
#include <QRegion>
#include <QWidget>

#include <vector>

// The painted violet-and-pink backdrop with 42 slowly floating, pulsing dots, behind all content of
// the onboarding and prompt windows. The backdrop is painted once per size into an image; a frame
// only blits it and draws the dots.
class AuroraBackgroundView : public QWidget {
    Q_OBJECT
public:
    struct Tier {
        double baseSize, baseAlpha, drift;
    };
    struct Dot {
        int tier = 0;
        double size = 0;
        double alpha = 0;
        QPointF position; // widget coordinates, y downwards
        ReversingAnimation floatY; // translation upwards, in points
        ReversingAnimation pulse;  // opacity
    };

    static constexpr int kDotCount = 42;
    static const Tier kTiers[3];

    explicit AuroraBackgroundView(QWidget* parent = nullptr, Clock& clock = Clock::shared(),
        OnboardingStyle::UniformRandom random = OnboardingStyle::systemRandom());

    const std::vector<Dot>& dots() const { return m_dots; }
    bool dotsBuilt() const { return m_dotsBuilt; }
    bool isTicking() const { return m_ticker->isTicking(); }

    // The eight backdrop steps over a size.
    static void paintBackdrop(QPainter& painter, const QSizeF& size);
    // One frame at seconds since the dots were made: the cached backdrop and the dots.
    void paintFrame(QPainter& painter, double seconds);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void buildDotsIfNeeded();
    // Repaints only where dots were or are now, so the content above is not redrawn every frame.
    void frame();
    QRegion dotRegion(double seconds) const;
    const QImage& backdrop(qreal dpr);
    double uniform(double a, double b) { return a + (b - a) * m_random(); }

    OnboardingStyle::UniformRandom m_random;
    FrameTicker* m_ticker = nullptr;
    std::vector<Dot> m_dots;
    bool m_dotsBuilt = false;
    double m_startTime = 0;
    QImage m_backdrop;
    QRegion m_lastDots;
};
