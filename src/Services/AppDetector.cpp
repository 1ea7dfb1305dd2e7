#include "Services/AppDetector.h"

#include <QGuiApplication>
#include <QWindow>

namespace {
// One of our panels that asks for no focus (the recording panel, the meeting bubble) stands over
// the user's window; a window manager that gives it the keyboard anyway puts it in front.
bool isOwnPanel(quint32 window)
{
    if (!window || !qGuiApp)
        return false;
    for (const QWindow* own : QGuiApplication::topLevelWindows())
        if (own->handle() && quint32(own->winId()) == window)
            return own->flags().testFlag(Qt::WindowDoesNotAcceptFocus);
    return false;
}
} // namespace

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
        if (front && isOwnPanel(front->window))
            return; // the window it stands over stays the target
        m_lastFrontmostApp.reset();
        m_lastFrontmostWindow.reset();
    } else {
        m_lastFrontmostApp = frontID;
        m_lastFrontmostWindow = front;
    }
}
