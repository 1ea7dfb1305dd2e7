#include "Services/AppDetector.h"

AppDetector::AppDetector(Workspace& workspace)
    : m_workspace(&workspace)
{
}

AppDetector& AppDetector::shared()
{
    static AppDetector detector { FollowShared {} };
    return detector;
}

void AppDetector::captureCurrentApp()
{
    const std::optional<RunningApplication> front = workspace().frontmostApplication();
    std::optional<QString> frontID;
    if (front)
        frontID = front->bundleID;
    if (frontID == workspace().ownBundleIdentifier()) {
        m_lastFrontmostApp.reset();
        m_lastFrontmostWindow.reset();
    } else {
        m_lastFrontmostApp = frontID;
        m_lastFrontmostWindow = front;
    }
}
