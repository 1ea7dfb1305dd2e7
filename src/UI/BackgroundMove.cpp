#include "UI/BackgroundMove.h"

#include "Platform/X11/X11Connection.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QStyleHints>
#include <QWidget>
#include <QWindow>

#include <utility>

bool BackgroundMove::press(const QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return false;
    m_pressedAt = event->globalPosition();
    m_moving = 0;
    return true;
}

bool BackgroundMove::move(QWidget* window, const QMouseEvent* event)
{
    if (!m_pressedAt)
        return false;
    if (!(event->buttons() & Qt::LeftButton)) { // the release went elsewhere
        m_pressedAt.reset();
        return false;
    }
    const QPointF travelled = event->globalPosition() - *m_pressedAt;
    if (travelled.manhattanLength() < QGuiApplication::styleHints()->startDragDistance())
        return true;
    m_pressedAt.reset();
    if (X11Connection::leftButtonHeld() == false) // already up: its release is on its way
        return true;
    if (QWindow* handle = window->windowHandle(); handle && handle->startSystemMove())
        m_moving = X11Connection::connection() ? quint32(handle->winId()) : 0;
    return true;
}

void BackgroundMove::release()
{
    m_pressedAt.reset();
    // The button went up before the window manager took the pointer for the move.
    if (m_moving)
        X11Connection::cancelMoveResize(std::exchange(m_moving, 0));
}
