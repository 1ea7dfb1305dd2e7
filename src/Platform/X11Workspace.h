#pragma once

#include "Platform/Workspace.h"

// Applications from the EWMH properties of the window manager.
class X11Workspace final : public Workspace {
public:
    std::optional<RunningApplication> frontmostApplication() override;
    QString ownBundleIdentifier() const override;
    std::optional<RunningApplication> runningApplication(const QString& bundleID) override;
    bool activate(const RunningApplication& application) override;

    // The identifier of a process: a Flatpak id, else the executable's base name.
    static std::optional<QString> bundleIDForPid(qint64 pid);

private:
    RunningApplication applicationOf(quint32 window) const;
};
