#include "Platform/Wayland/WaylandWorkspace.h"

WaylandWorkspace::WaylandWorkspace(Workspace& x11)
    : m_x11(x11)
{
}

RunningApplication WaylandWorkspace::native() const
{
    return RunningApplication { 0, QString::fromLatin1(nativeWindowID), m_nativeClass ? m_nativeClass() : QString(), nativeWindow };
}

std::optional<RunningApplication> WaylandWorkspace::frontmostApplication()
{
    if (auto front = m_x11.frontmostApplication())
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
