#pragma once

#include "Foundation/Clock.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

// Drives a widget's animation: calls onFrame every interval while the animation is wanted and the
// widget is visible, and keeps no timer otherwise, so a hidden or closed window costs no CPU.
class FrameTicker : public QObject {
    Q_OBJECT
public:
    FrameTicker(QWidget* widget, double interval, Clock& clock, std::function<void()> onFrame);
    ~FrameTicker() override;

    void setWanted(bool wanted);
    bool isWanted() const { return m_wanted; }
    bool isTicking() const { return m_timer && m_timer->isActive(); }
    Clock& clock() const { return m_clock; }

    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void update();

    QPointer<QWidget> m_widget;
    double m_interval;
    Clock& m_clock;
    std::function<void()> m_onFrame;
    Timer m_timer;
    bool m_wanted = false;
};

// A repeating, auto-reversing animation value with ease-in-ease-out timing: from → to over
// duration, then back, phase-shifted by timeOffset.
struct ReversingAnimation {
    double from = 0;
    double to = 1;
    double duration = 1;
    double timeOffset = 0;

    double valueAt(double seconds) const;
};
