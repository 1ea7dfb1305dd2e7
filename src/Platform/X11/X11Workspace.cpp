#include "Platform/X11/X11Workspace.h"

#include "Platform/X11/X11Connection.h"
#include "Utilities/BuildVariant.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QTimer>
#include <QWindow>

#include <xcb/xcb.h>

#include <algorithm>

namespace {
Workspace* s_override = nullptr;
// After an activation, while we or nobody has the keyboard: looked at this often, this many times
// (as long as a paste waits for its target).
constexpr int keyboardHandOnStepMs = 250;
constexpr int keyboardHandOnSteps = 12;
}

Workspace& Workspace::shared()
{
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
    if (pid == QCoreApplication::applicationPid())
        return BuildVariant::bundleIdentifier();
    QFile cgroup(QStringLiteral("/proc/%1/cgroup").arg(pid));
    if (cgroup.open(QIODevice::ReadOnly)) {
        static const QRegularExpression flatpak(QStringLiteral("app-flatpak-([A-Za-z0-9_.-]+?)-[0-9]+\\.scope"));
        const auto match = flatpak.match(QString::fromUtf8(cgroup.readAll()));
        if (match.hasMatch())
            return match.captured(1);
    }
    const QString exe = QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).symLinkTarget();
    if (exe.isEmpty())
        return std::nullopt;
    return QFileInfo(exe).fileName();
}

RunningApplication X11Workspace::applicationOf(quint32 window) const
{
    RunningApplication app;
    app.window = window;
    app.pid = X11Connection::windowProperty(window, "_NET_WM_PID").value_or(0);
    app.bundleID = bundleIDForPid(app.pid);
    app.wmClass = X11Connection::wmClass(window);
    return app;
}

std::optional<RunningApplication> X11Workspace::frontmostApplication()
{
    const auto active = X11Connection::windowProperty(X11Connection::rootWindow(), "_NET_ACTIVE_WINDOW");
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
        return managedWindows();
    const auto* windows = reinterpret_cast<const quint32*>(list->constData());
    return std::vector<quint32>(windows, windows + list->size() / qsizetype(sizeof(quint32)));
}

std::vector<quint32> X11Workspace::managedWindows()
{
    auto* c = X11Connection::connection();
    if (!c)
        return {};
    const auto children = [c](quint32 parent) {
        std::vector<quint32> result;
        if (xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr)) {
            const xcb_window_t* windows = xcb_query_tree_children(tree);
            result.assign(windows, windows + xcb_query_tree_children_length(tree));
            free(tree);
        }
        return result;
    };
    const quint32 wmState = X11Connection::atom("WM_STATE");
    constexpr quint32 withdrawn = 0;
    const auto managed = [&](quint32 window) {
        const auto state = X11Connection::property(window, wmState, wmState);
        return state && state->size() >= 4 && *reinterpret_cast<const quint32*>(state->constData()) != withdrawn;
    };
    // The window manager marks each window it manages with WM_STATE (normal or iconic), on the
    // client itself: a child of the root, or of the frame it was put into.
    std::vector<quint32> windows;
    for (quint32 top : children(X11Connection::rootWindow())) {
        if (managed(top)) {
            windows.push_back(top);
            continue;
        }
        for (quint32 inner : children(top))
            if (managed(inner))
                windows.push_back(inner);
    }
    return windows;
}

std::optional<RunningApplication> X11Workspace::runningApplication(const QString& bundleID)
{
    const std::vector<quint32> windows = clientList();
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
    xcb_send_event(c, 0, X11Connection::rootWindow(),
        XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&event));
    xcb_flush(c);
    handOnTheKeyboard(keyboardHandOnSteps);
    return true;
}

X11Workspace::KeyboardHolder X11Workspace::keyboardHolder()
{
    auto* c = X11Connection::connection();
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const quint32 focus = reply ? reply->focus : XCB_NONE;
    free(reply);
    if (focus == XCB_NONE || focus == XCB_INPUT_FOCUS_POINTER_ROOT)
        return KeyboardHolder::nobody;
    for (const QWindow* own : QGuiApplication::topLevelWindows())
        if (own->handle() && quint32(own->winId()) == focus)
            return KeyboardHolder::us;
    return KeyboardHolder::another;
}

void X11Workspace::handOnTheKeyboard(int stepsLeft)
{
    // Weston's window manager takes no activation request. It gives the keyboard to a window as it
    // maps it, our panels too, and once the window that had it is gone it gives it to nobody,
    // even after its fade of that window ended, until a window maps: while nobody has it, a
    // window of one pixel mapped for a moment has it give the keyboard to the window it shows in
    // front. That window is not ours to choose; the paste checks it is the target.
    static bool handingOn = false;
    if (handingOn || stepsLeft <= 0)
        return;
    const KeyboardHolder holder = keyboardHolder();
    if (holder == KeyboardHolder::another)
        return;
    auto* c = X11Connection::connection();
    xcb_window_t window = XCB_NONE;
    if (holder == KeyboardHolder::nobody) {
        window = xcb_generate_id(c);
        const quint32 values[] = { xcb_setup_roots_iterator(xcb_get_setup(c)).data->black_pixel, 1 };
        xcb_create_window(c, XCB_COPY_FROM_PARENT, window, X11Connection::rootWindow(), 0, 0, 1, 1, 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c, window);
        xcb_flush(c);
    }
    handingOn = true;
    QTimer::singleShot(keyboardHandOnStepMs, QCoreApplication::instance(), [window, stepsLeft] {
        handingOn = false;
        auto* c = X11Connection::connection();
        if (!c)
            return;
        if (window != XCB_NONE) {
            xcb_destroy_window(c, window);
            xcb_flush(c);
        }
        handOnTheKeyboard(stepsLeft - 1);
    });
}
