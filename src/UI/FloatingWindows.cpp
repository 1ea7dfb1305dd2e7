#include "UI/FloatingWindows.h"

#include "Platform/X11/X11Connection.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

Q_LOGGING_CATEGORY(lcFloating, "brinvo.floating")

namespace {

// The name the window manager gives itself on its _NET_SUPPORTING_WM_CHECK window.
QByteArray windowManagerName()
{
    const std::optional<quint32> check = X11Connection::windowProperty(X11Connection::rootWindow(), "_NET_SUPPORTING_WM_CHECK");
    if (!check)
        return {};
    return X11Connection::property(*check, X11Connection::atom("_NET_WM_NAME"), X11Connection::atom("UTF8_STRING")).value_or(QByteArray());
}

} // namespace

namespace FloatingWindows {

bool placedOnlyWhenMapped()
{
    // Asked again until found: at launch the window manager of Xwayland may start after us.
    static bool weston = false;
    if (!weston && X11Connection::connection() && windowManagerName() == "Weston WM") {
        weston = true;
        qCInfo(lcFloating) << "weston's window manager: floating windows are normal windows, mapped where they go";
    }
    return weston;
}

Qt::WindowType kind() { return placedOnlyWhenMapped() ? Qt::Window : Qt::Tool; }

void prepareToShow(QWidget* window)
{
    if (!placedOnlyWhenMapped() || window->isVisible())
        return;
    if (window->windowType() == Qt::Tool) { // made before the window manager was known
        window->setWindowFlags((window->windowFlags() & ~Qt::WindowType_Mask) | Qt::Window);
        return; // a new native window follows
    }
    if (QWindow* handle = window->windowHandle(); handle && handle->handle())
        handle->destroy();
}

void activate(QWidget* window)
{
    if (!placedOnlyWhenMapped())
        window->activateWindow();
}

void keepWhereAsked(QWidget* window)
{
    if (!placedOnlyWhenMapped() || !window->isVisible())
        return;
    window->hide();
    prepareToShow(window);
    window->show();
}

} // namespace FloatingWindows
