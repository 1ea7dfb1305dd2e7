/*
 * Answers Workspace queries on X11 by reading window-manager properties through X11Connection, on
 * the root window and on client windows. Workspace::shared hands out one process-wide X11Workspace
 * unless setShared has installed an override. Each query turns a window into a RunningApplication:
 * its _NET_WM_PID, an identifier derived from that process under /proc, and its class from
 * X11Connection::wmClass. activate does not set focus itself. It sends the window manager a
 * _NET_ACTIVE_WINDOW request.
 */
#include "Platform/X11Workspace.h"

#include "Platform/X11Connection.h"
#include "Utilities/BuildVariant.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <xcb/xcb.h>

#include <algorithm>

namespace {
Workspace* s_override = nullptr;
}

Workspace& Workspace::shared()
{
    // An override set through setShared wins for as long as it stays set. Passing nullptr falls
    // back to the static X11Workspace.
    if (s_override)
        return *s_override;
    static X11Workspace workspace;
    return workspace;
}

void Workspace::setShared(Workspace* workspace)
{
    s_override = workspace;
}

std::optional<QString> X11Workspace::bundleIDForPid(qint64 pid)
{
    if (pid <= 0)
        return std::nullopt;
    // The program's own process is named by its build's identifier, with no need to read /proc.
    if (pid == QCoreApplication::applicationPid())
        return BuildVariant::bundleIdentifier();
    QFile cgroup(QStringLiteral("/proc/%1/cgroup").arg(pid));
    if (cgroup.open(QIODevice::ReadOnly)) {
        // A Flatpak sandbox shows in the cgroup file as a scope such as
        // app-flatpak-org.example.App-1234.scope, and that scope yields org.example.App. The lazy
        // id group stops at the last dash that comes before the digits and .scope.
        static const QRegularExpression flatpak(QStringLiteral("app-flatpak-([A-Za-z0-9_.-]+?)-[0-9]+\\.scope"));
        const auto match = flatpak.match(QString::fromUtf8(cgroup.readAll()));
        if (match.hasMatch())
            return match.captured(1);
    }
    // An empty link target means the process is gone or its exe link cannot be read, and the pid
    // then gets no identifier.
    const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    if (exe.isEmpty())
        return std::nullopt;
    return QFileInfo(exe).fileName();
}

RunningApplication X11Workspace::applicationOf(quint32 window) const
{
    RunningApplication app;
    app.window = window;
    // A window without _NET_WM_PID gets pid 0, which bundleIDForPid turns into no identifier.
    app.pid = X11Connection::windowProperty(window, "_NET_WM_PID").value_or(0);
    app.bundleID = bundleIDForPid(app.pid);
    app.wmClass = X11Connection::wmClass(window);
    return app;
}

std::optional<RunningApplication> X11Workspace::frontmostApplication()
{
    const auto active = X11Connection::windowProperty(X11Connection::rootWindow(), "_NET_ACTIVE_WINDOW");
    // A window manager that reports no active window, or reports window 0, gives no frontmost
    // application.
    if (!active || *active == 0)
        return std::nullopt;
    return applicationOf(*active);
}

QString X11Workspace::ownBundleIdentifier() const
{
    return BuildVariant::bundleIdentifier();
}

std::vector<quint32> X11Workspace::clientList()
{
    // _NET_CLIENT_LIST is in the order the windows were first mapped.
    const auto list = X11Connection::property(X11Connection::rootWindow(),
        X11Connection::atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    if (!list)
        return {};
    const auto* windows = reinterpret_cast<const quint32*>(list->constData());
    // The property is read as an array of 32-bit window ids. A trailing partial id is dropped by
    // the integer division.
    return std::vector<quint32>(windows, windows + list->size() / qsizetype(sizeof(quint32)));
}

std::optional<RunningApplication> X11Workspace::runningApplication(const QString& bundleID)
{
    const std::vector<quint32> windows = clientList();
    // Walks from the end of the list, so the most recently mapped window of a matching application
    // is returned.
    for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
        RunningApplication app = applicationOf(*it);
        if (app.bundleID == bundleID)
            return app;
    }
    return std::nullopt;
}

std::optional<RunningApplication> X11Workspace::applicationOfWindow(quint32 window)
{
    const std::vector<quint32> windows = clientList();
    // Only windows the window manager lists as clients count. Window 0 and unmanaged windows give
    // nothing.
    if (!window || std::find(windows.begin(), windows.end(), window) == windows.end())
        return std::nullopt;
    return applicationOf(window);
}

bool X11Workspace::activate(const RunningApplication& application)
{
    auto* c = X11Connection::connection();
    if (!c || !application.window)
        return false;
    xcb_client_message_event_t event {};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = application.window;
    event.type = X11Connection::atom("_NET_ACTIVE_WINDOW");
    event.data.data32[0] = 2; // source: a pager, which window managers obey
    event.data.data32[1] = XCB_CURRENT_TIME;
    // Sent to the root window with the substructure masks so that the window manager receives the
    // request. true means only that it was sent, not that the window became active.
    xcb_send_event(c, 0, X11Connection::rootWindow(),
        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&event));
    xcb_flush(c);
    return true;
}
