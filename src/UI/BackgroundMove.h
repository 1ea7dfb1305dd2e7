#pragma once

#include <QPointF>
#include <QtGlobal>

#include <optional>

class QMouseEvent;
class QWidget;

// Moves a frameless window by a drag on its background. The window manager's move starts only
// once the pointer has moved with the left button held, never on the press: a move asked for after
// the button was let go (a quick click, a touchpad tap, a flick whose motion and release come
// within a few milliseconds) would follow the pointer with no button held, until the next click
// drops the window wherever the pointer is. The motion event still says the button is held when
// the release is already queued behind it, so the X server is asked; and a release that reaches
// the window after the move was asked for ends that move.
class BackgroundMove {
public:
    // A press on the background: true when it was the left button, which may start a move.
    bool press(const QMouseEvent* event);
    // The pointer moved: starts the move once it went far enough with the button still held.
    // True when the event belongs to a drag of the background.
    bool move(QWidget* window, const QMouseEvent* event);
    void release();

private:
    std::optional<QPointF> m_pressedAt; // where the left button went down, until a move or release
    quint32 m_moving = 0; // the X window whose move was asked for, until the release
};
