#include "UI/BackgroundMove.h"

#include <QGuiApplication>
#include <QMouseEvent>
#include <QStyleHints>
#include <QWidget>
#include <QWindow>

bool BackgroundMove::press(const QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return false;
    m_pressedAt = event->globalPosition();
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
    if (QWindow* handle = window->windowHandle())
        handle->startSystemMove();
    return true;
}
