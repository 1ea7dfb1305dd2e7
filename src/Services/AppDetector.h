#pragma once

#include "Platform/Workspace.h"

#include <optional>

// Remembers the application the user worked in before one of our panels appeared: the target of
// a later paste. Main-thread state.
class AppDetector {
public:
    explicit AppDetector(Workspace& workspace = Workspace::shared());
    static AppDetector& shared();

    // The frontmost application's identifier, or none when that application is this program.
    void captureCurrentApp();
    const std::optional<QString>& lastFrontmostApp() const { return m_lastFrontmostApp; }

private:
    Workspace& m_workspace;
    std::optional<QString> m_lastFrontmostApp;
};
