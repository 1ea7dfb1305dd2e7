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

void AppDetector::setCaptureKeeper(QObject* owner, std::function<bool()> keeps)
{
    m_keeperOwner = owner;
    m_keeps = std::move(keeps);
}

void AppDetector::captureCurrentApp()
{
    if (m_keeperOwner && m_keeps && m_keeps())
        return;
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
