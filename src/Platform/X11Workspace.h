#pragma once

#include "Platform/Workspace.h"

#include <vector>

// Applications from the EWMH properties of the window manager.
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
    // The managed top-level windows, oldest first.
    static std::vector<quint32> clientList();
};
