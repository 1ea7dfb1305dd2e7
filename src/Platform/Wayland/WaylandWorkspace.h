#pragma once

#include "Platform/Workspace.h"

#include <functional>

// The applications of a Wayland session as seen from Xwayland: its X11 windows as the X11
// workspace tells them, and, while none of them is active, the native Wayland window that has the
// keyboard, which X11 cannot name: it stands as one application (nativeWindowID) that is in front
// and active as long as no X11 window is, and a paste to it goes to whatever holds the keyboard.
// An active X11 window that is no application's (no class, no name: mutter 48 names one of its own
// while a native window has the keyboard) counts as none.
class WaylandWorkspace final : public Workspace {
public:
    // Whether the X11 window in front is the compositor's own rather than an application's.
    using OwnWindowCheck = std::function<bool(const RunningApplication&)>;
    explicit WaylandWorkspace(Workspace& x11, OwnWindowCheck compositorOwn = unnamedWindow);

    // No class and no title: what no application's top-level window is.
    static bool unnamedWindow(const RunningApplication& application);

    static constexpr const char* nativeWindowID = "wayland-window";
    // No X11 window has this id (they have 29 bits).
    static constexpr quint32 nativeWindow = 0xFFFFFFFFu;

    std::optional<RunningApplication> frontmostApplication() override;
    QString ownBundleIdentifier() const override { return m_x11.ownBundleIdentifier(); }
    std::optional<RunningApplication> runningApplication(const QString& bundleID) override;
    std::optional<RunningApplication> applicationOfWindow(quint32 window) override;
    bool activate(const RunningApplication& application) override;

    // Where the compositor tells which native window is in front: its app id, which the native
    // window's application then carries as its class (empty when it tells none).
    void setNativeWindowClass(std::function<QString()> appId) { m_nativeClass = std::move(appId); }

private:
    RunningApplication native() const;
    Workspace& m_x11;
    OwnWindowCheck m_compositorOwn;
    std::function<QString()> m_nativeClass;
};
