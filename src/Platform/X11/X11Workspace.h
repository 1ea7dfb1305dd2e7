#pragma once

#include "Platform/Workspace.h"

#include <vector>

// Applications from the EWMH properties of the window manager (the ICCCM window states where it
// publishes no client list).
class X11Workspace final : public Workspace {
public:
    std::optional<RunningApplication> frontmostApplication() override;
    QString ownBundleIdentifier() const override;
    std::optional<RunningApplication> runningApplication(const QString& bundleID) override;
    std::optional<RunningApplication> applicationOfWindow(quint32 window) override;
    bool activate(const RunningApplication& application) override;

    // The identifier of a process: a Flatpak id, else the executable's base name.
    static std::optional<QString> bundleIDForPid(qint64 pid);

private:
    RunningApplication applicationOf(quint32 window) const;
    // The managed top-level windows, oldest first; bottom of the stack first under a window
    // manager that publishes no client list.
    static std::vector<quint32> clientList();
    static std::vector<quint32> managedWindows();
    enum class KeyboardHolder { nobody, us, another };
    static KeyboardHolder keyboardHolder();
    static void handOnTheKeyboard(int stepsLeft);
};
