#pragma once

#include "Platform/Workspace.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <optional>

// Remembers the application the user worked in before one of our panels appeared: the target of
// a later paste. Main-thread state.
class AppDetector {
public:
    explicit AppDetector(Workspace& workspace = Workspace::shared());
    // Asks whichever workspace is shared at the time of each capture.
    static AppDetector& shared();

    // Remembers the frontmost application and its window, or none when that application is this
    // program. Does nothing while the keeper says the earlier capture stands, or when the window in
    // front is one of our panels that asks for no focus.
    void captureCurrentApp();
    // While owner lives and keeps() answers true, one of our panels stands in front of the user's
    // window and whatever starts from it pastes there: captures keep what was captured before.
    // One keeper at a time; a later call replaces it.
    void setCaptureKeeper(QObject* owner, std::function<bool()> keeps);
    // The captured application's identifier.
    const std::optional<QString>& lastFrontmostApp() const { return m_lastFrontmostApp; }
    // The captured window with its process and WM_CLASS; none when nothing was captured.
    const std::optional<RunningApplication>& lastFrontmostWindow() const { return m_lastFrontmostWindow; }

private:
    struct FollowShared { };
    explicit AppDetector(FollowShared) { }
    Workspace& workspace() const { return m_workspace ? *m_workspace : Workspace::shared(); }

    Workspace* m_workspace = nullptr; // none: the shared workspace
    std::optional<QString> m_lastFrontmostApp;
    std::optional<RunningApplication> m_lastFrontmostWindow;
    QPointer<QObject> m_keeperOwner;
    std::function<bool()> m_keeps;
};
