#pragma once

#include "Platform/X11/X11Workspace.h"

// The X11 workspace in a Wayland session, where a native Wayland window in front shows to X11 as
// no active window. That window stands as one application with no process or X window: it is the
// paste target while it keeps the keyboard, and needs no activation since our panels leave the
// keyboard with it.
class WaylandSessionWorkspace final : public Workspace {
public:
    std::optional<RunningApplication> frontmostApplication() override;
    QString ownBundleIdentifier() const override;
    std::optional<RunningApplication> runningApplication(const QString& bundleID) override;
    std::optional<RunningApplication> applicationOfWindow(quint32 window) override;
    bool activate(const RunningApplication& application) override;

    // The identifier the native Wayland window in front stands under.
    static QString waylandWindowID();

private:
    static RunningApplication waylandWindow();
    X11Workspace m_x11;
};
