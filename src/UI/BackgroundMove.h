#pragma once

#include <QPointF>

#include <optional>

class QMouseEvent;
class QWidget;

// Moves a frameless window by a drag on its background. The window manager's move starts only
// once the pointer has moved with the left button held, never on the press: a move asked for after
// the button was let go (a quick click, a touchpad tap) would follow the pointer with no button
// held, until the next click drops the window wherever the pointer is.
class BackgroundMove {
public:
    // A press on the background: true when it was the left button, which may start a move.
    bool press(const QMouseEvent* event);
    // The pointer moved: starts the move once it went far enough with the button still held.
    // True when the event belongs to a drag of the background.
    bool move(QWidget* window, const QMouseEvent* event);
    void release() { m_pressedAt.reset(); }

private:
    std::optional<QPointF> m_pressedAt; // where the left button went down, until a move or release
};
