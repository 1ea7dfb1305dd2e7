/*
 * Presents a Wayland session's applications through a given X11 workspace, adding one made-up
 * application for the native Wayland window that holds the keyboard. Its fixed window id and
 * identifier route lookup and activation to it. An injected check decides whether an active X11
 * window is the compositor's own and so counts as none. An optional callback supplies the native
 * window's class.
 */
#include "Platform/Wayland/WaylandWorkspace.h"

#include "Platform/X11/X11Connection.h"

#include <xcb/xcb.h>

WaylandWorkspace::WaylandWorkspace(Workspace& x11, OwnWindowCheck compositorOwn)
    : m_x11(x11)
    , m_compositorOwn(std::move(compositorOwn))
{
}

bool WaylandWorkspace::unnamedWindow(const RunningApplication& application)
{
    if (!application.wmClass.isEmpty())
        return false;
    const auto titled = [&](quint32 property) {
        const auto title = X11Connection::property(application.window, property, XCB_GET_PROPERTY_TYPE_ANY);
        return title && !title->isEmpty();
    };
    // Both titles are read with any type. The window is unnamed only when neither has bytes, so a
    // window with no class but either title still counts as an application's.
    return !titled(X11Connection::atom("_NET_WM_NAME")) && !titled(XCB_ATOM_WM_NAME);
}

RunningApplication WaylandWorkspace::native() const
{
    return RunningApplication { 0, QString::fromLatin1(nativeWindowID), m_nativeClass ? m_nativeClass() : QString(), nativeWindow };
}

std::optional<RunningApplication> WaylandWorkspace::frontmostApplication()
{
    auto front = m_x11.frontmostApplication();
    // With no check set, every active X11 window counts as an application's.
    if (front && !(m_compositorOwn && m_compositorOwn(*front)))
        return front;
    return native();
}

std::optional<RunningApplication> WaylandWorkspace::runningApplication(const QString& bundleID)
{
    if (bundleID == QLatin1String(nativeWindowID))
        return native();
    return m_x11.runningApplication(bundleID);
}

std::optional<RunningApplication> WaylandWorkspace::applicationOfWindow(quint32 window)
{
    if (window == nativeWindow)
        return native();
    return m_x11.applicationOfWindow(window);
}

bool WaylandWorkspace::activate(const RunningApplication& application)
{
    // A Wayland window cannot be raised from X11; it keeps the keyboard while our panels take none.
    if (application.window == nativeWindow)
        return true;
    return m_x11.activate(application);
}
