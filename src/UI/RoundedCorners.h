#pragma once

#include <QObject>

#include <functional>

class QWidget;

// Keeps a frameless window's round corners right while a compositing manager comes and goes. The
// window always has an alpha channel: while a compositor runs it paints its rounded shape over
// transparent corners (translucent() is true); without one transparent pixels show black, so it
// paints opaque and a mask cuts its corners. Off X the window paints opaque, unmasked.
class RoundedCorners final : public QObject {
public:
    // changed runs after each switch, once the window's mask is set and a repaint asked for.
    RoundedCorners(QWidget& window, double radius, std::function<void()> changed = {});

    bool translucent() const { return m_translucent; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void follow(bool composited);
    void updateMask();

    QWidget& m_window;
    double m_radius;
    std::function<void()> m_changed;
    bool m_translucent = false;
};
