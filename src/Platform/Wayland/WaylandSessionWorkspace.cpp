/*
 * Wraps an X11 workspace so that a native Wayland window in front, which X11 shows as no active
 * window, counts as one application under a fixed identifier. Every other query goes to the X11
 * workspace unchanged.
 */
#include "Platform/Wayland/WaylandSessionWorkspace.h"

QString WaylandSessionWorkspace::waylandWindowID()
{
    return QStringLiteral("wayland-window");
}

RunningApplication WaylandSessionWorkspace::waylandWindow()
{
    return RunningApplication { 0, waylandWindowID(), QString(), 0 };
}

std::optional<RunningApplication> WaylandSessionWorkspace::frontmostApplication()
{
    // Any active X11 window wins. Only when X11 reports none does the native window stand in, so
    // this never answers none.
    if (auto front = m_x11.frontmostApplication())
        return front;
    return waylandWindow();
}

QString WaylandSessionWorkspace::ownBundleIdentifier() const
{
    return m_x11.ownBundleIdentifier();
}

std::optional<RunningApplication> WaylandSessionWorkspace::runningApplication(const QString& bundleID)
{
    if (bundleID == waylandWindowID())
        return waylandWindow();
    return m_x11.runningApplication(bundleID);
}

std::optional<RunningApplication> WaylandSessionWorkspace::applicationOfWindow(quint32 window)
{
    return window ? m_x11.applicationOfWindow(window) : std::nullopt;
}

bool WaylandSessionWorkspace::activate(const RunningApplication& application)
{
    // A Wayland window cannot be raised from X11; the paste goes only if it is still in front.
    if (application.bundleID == waylandWindowID())
        return true;
    return m_x11.activate(application);
}
