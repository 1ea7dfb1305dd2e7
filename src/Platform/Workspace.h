#pragma once

#include <QString>

#include <optional>

// An application with a top-level window on the desktop.
struct RunningApplication {
    qint64 pid = 0;               // 0 when the window names no process
    std::optional<QString> bundleID; // executable base name or Flatpak id; none when unreadable
    QString wmClass;              // class part of WM_CLASS
    quint32 window = 0;           // its top-level window
};

// The desktop's applications as this program sees them.
class Workspace {
public:
    virtual ~Workspace() = default;

    // The application owning the active window; none when no window is active.
    virtual std::optional<RunningApplication> frontmostApplication() = 0;
    // This program's own identifier; a window of our own process reports it as its bundle id.
    virtual QString ownBundleIdentifier() const = 0;
    // The running application with that identifier whose window appeared last.
    virtual std::optional<RunningApplication> runningApplication(const QString& bundleID) = 0;
    // The application of that top-level window while the window still exists; none once it is
    // gone. A workspace that cannot tell answers none, and callers fall back to the identifier.
    virtual std::optional<RunningApplication> applicationOfWindow(quint32 window)
    {
        Q_UNUSED(window);
        return std::nullopt;
    }
    // Brings the application's window to the front; false when the request could not be sent.
    virtual bool activate(const RunningApplication& application) = 0;

    static Workspace& shared();
    static void setShared(Workspace* workspace); // nullptr restores the X11 workspace
};
