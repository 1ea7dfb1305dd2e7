/*
 * Ties a window's corner handling to the shared compositor watch. It starts from the watch's
 * current state and switches between an unmasked translucent window and a masked opaque one
 * whenever that state flips. While masked, it re-cuts the mask after every resize of the window.
 */
#include "UI/RoundedCorners.h"

#include "Platform/X11/X11CompositorWatch.h"
#include "UI/RoundedWindow.h"

#include <QEvent>
#include <QWidget>

RoundedCorners::RoundedCorners(QWidget& window, double radius, std::function<void()> changed)
    : QObject(&window)
    , m_window(window)
    , m_radius(radius)
    , m_changed(std::move(changed))
{
    // The visual is chosen when the native window is made: one with alpha, whatever runs now.
    window.setAttribute(Qt::WA_TranslucentBackground);
    window.installEventFilter(this);
    X11CompositorWatch& watch = X11CompositorWatch::shared();
    m_translucent = watch.isActive();
    // The connection is bound to this object, so it ends when the object goes away along with its
    // parent window.
    connect(&watch, &X11CompositorWatch::activeChanged, this, [this](bool active) { follow(active); });
    updateMask();
}

void RoundedCorners::follow(bool composited)
{
    // A repeated report of the same state does nothing, so changed runs only on a real switch.
    if (composited == m_translucent)
        return;
    m_translucent = composited;
    updateMask();
    m_window.update();
    if (m_changed)
        m_changed();
}

void RoundedCorners::updateMask()
{
    if (m_translucent)
        m_window.clearMask();
    else
        RoundedWindow::applyMask(m_window, m_radius);
}

bool RoundedCorners::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == &m_window && event->type() == QEvent::Resize && !m_translucent)
        RoundedWindow::applyMask(m_window, m_radius);
    // Returning false lets the resize go on to the window as usual.
    return false;
}
