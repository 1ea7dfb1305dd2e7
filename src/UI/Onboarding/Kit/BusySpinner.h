#pragma once

#include "Foundation/Clock.h"


#include <QColor>
#include <QWidget>

// The small spinning progress indicator shared by the history panel, the wizard and the prompt
// windows: twelve spokes, one turn a second. Like a progress indicator that is not displayed when
// stopped, it paints nothing until started. The frame timer runs only while the spinner is started
// and visible, so a hidden or closed window costs no CPU.
class BusySpinner : public QWidget {
    Q_OBJECT
public:
    static constexpr int kSpokes = 12;
    static constexpr double kFrameInterval = 1.0 / kSpokes;

    explicit BusySpinner(QWidget* parent = nullptr, Clock& clock = Clock::shared());

    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return m_animating; }
    // Whether a frame timer is scheduled now.
    bool isTicking() const;
    // The spoke drawn brightest, 0..kSpokes-1; advances once per frame.
    int phase() const { return m_phase; }

    // Spoke colour; defaults to the palette's text colour.
    void setColor(const QColor& color);
    QColor color() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    class FrameTicker* m_ticker = nullptr;
    bool m_animating = false;
    int m_phase = 0;
    QColor m_color;
};
