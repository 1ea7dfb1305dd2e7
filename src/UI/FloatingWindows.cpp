/*
 * Decides, by asking the X server which window manager runs, how floating windows are made, shown,
 * moved and activated. placedOnlyWhenMapped reads the name the window manager publishes on its
 * check window and latches true once that name reads "Weston WM"; kind, prepareToShow, activate
 * and keepWhereAsked all branch on that answer. Under that manager a window is moved by hiding it,
 * destroying its native window and showing it again, so the new native window is created at the
 * current geometry. MapCheck, attached through checkMappedPlace, records the geometry at each Show
 * and, on the first expose after it, moves the native window back with an XCB configure request if
 * it landed elsewhere.
 */
#include "UI/FloatingWindows.h"

#include "Platform/X11/X11Connection.h"
#include "Platform/X11/X11ScreenArea.h"
#include "UI/ScreenPlacement.h"

#include <QByteArray>
#include <QEvent>
#include <QPointer>
#include <QLoggingCategory>
#include <QWidget>
#include <QWindow>

#include <xcb/xcb.h>

Q_LOGGING_CATEGORY(lcFloating, "brinvo.floating")

namespace {

// The name the window manager gives itself on its _NET_SUPPORTING_WM_CHECK window.
QByteArray windowManagerName()
{
    // Without a check window there is no name to compare, so an empty array comes back and no
    // manager is recognised.
    const std::optional<quint32> check = X11Connection::windowProperty(X11Connection::rootWindow(), "_NET_SUPPORTING_WM_CHECK");
    if (!check)
        return {};
    // The name is read as UTF8_STRING from the check window itself, not from the root; a missing
    // property also gives an empty array.
    return X11Connection::property(*check, X11Connection::atom("_NET_WM_NAME"), X11Connection::atom("UTF8_STRING")).value_or(QByteArray());
}

// Remembers where a window was asked to go as it is shown, and once it is exposed puts it there
// when the window manager mapped it elsewhere.
class MapCheck final : public QObject {
public:
    // Owned by the window as its QObject child, so it lives exactly as long as the window does.
    explicit MapCheck(QWidget* window)
        : QObject(window)
        , m_window(window)
    {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The widget's geometry at Show is the place the caller asked for; it is stored before the
        // window manager can move the window, and arming limits the correction to the first expose
        // after this showing.
        if (watched == m_window && event->type() == QEvent::Show) {
            m_asked = m_window->geometry();
            m_armed = true;
            // The QWindow may not exist before the first show and is replaced after its native
            // window is destroyed, as prepareToShow does, so the filter goes onto each new handle.
            if (QWindow* handle = m_window->windowHandle(); handle && handle != m_handle) {
                m_handle = handle;
                handle->installEventFilter(this);
            }
        } else if (watched == m_handle && event->type() == QEvent::Expose && m_armed && m_handle->isExposed()) {
            // Disarmed first, so later exposes of the same showing, including one after the
            // correction, never move the window again.
            m_armed = false;
            correct();
        }
        // Never consumes the event: Show and Expose still reach Qt.
        return false;
    }

private:
    void correct()
    {
        xcb_connection_t* c = X11Connection::connection();
        // Without an XCB connection nothing can be queried; under the manager that keeps windows
        // where they were mapped, a move would be ignored anyway.
        if (!c || FloatingWindows::placedOnlyWhenMapped())
            return;
        const auto id = quint32(m_window->winId());
        // Qt geometry is in device-independent pixels of the window's screen, so it is turned into
        // native X coordinates before comparing with what the X server reports.
        const QRect asked = ScreenPlacement::toNative(m_window->screen(), m_asked);
        const std::optional<QRect> mapped = X11ScreenArea::windowRect(id);
        // Only the position is compared and corrected; a difference in size is left alone.
        if (!mapped || mapped->topLeft() == asked.topLeft())
            return;
        qCInfo(lcFloating) << "mapped at" << mapped->topLeft() << "instead of" << asked.topLeft() << ": moved there";
        const uint32_t place[] = { uint32_t(asked.x()), uint32_t(asked.y()) };
        // A configure request of X and Y only, flushed so it leaves XCB's buffer at once.
        xcb_configure_window(c, id, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, place);
        xcb_flush(c);
    }

    QWidget* m_window;
    QPointer<QWindow> m_handle;
    QRect m_asked;
    bool m_armed = false;
};

} // namespace

namespace FloatingWindows {

bool placedOnlyWhenMapped()
{
    // Asked again until found: at launch the window manager of Xwayland may start after us.
    static bool weston = false;
    // Once true it stays true for the process and no further X round trips happen; while false the
    // root is queried on every call.
    if (!weston && X11Connection::connection() && windowManagerName() == "Weston WM") {
        weston = true;
        qCInfo(lcFloating) << "weston's window manager: floating windows are normal windows, mapped where they go";
    }
    return weston;
}

Qt::WindowType kind() { return placedOnlyWhenMapped() ? Qt::Window : Qt::Tool; }

void prepareToShow(QWidget* window)
{
    // Nothing to do elsewhere, nor for a shown window, whose native window must stay.
    if (!placedOnlyWhenMapped() || window->isVisible())
        return;
    if (window->windowType() == Qt::Tool) { // made before the window manager was known
        // Only the type bits are swapped; every other flag, such as a frameless hint, is kept.
        window->setWindowFlags((window->windowFlags() & ~Qt::WindowType_Mask) | Qt::Window);
        return; // a new native window follows
    }
    // Destroying the platform window while hidden makes the next show create a fresh one at the
    // widget's current geometry, which that window manager honours only at map time.
    if (QWindow* handle = window->windowHandle(); handle && handle->handle())
        handle->destroy();
}

void activate(QWidget* window)
{
    if (!placedOnlyWhenMapped())
        window->activateWindow();
}

void checkMappedPlace(QWidget* window)
{
    // The returned object is owned by the window, so the pointer need not be kept.
    new MapCheck(window);
}

void keepWhereAsked(QWidget* window)
{
    if (!placedOnlyWhenMapped() || !window->isVisible())
        return;
    // Hide, destroy the native window, show: each move or resize of a shown window costs a full
    // remap under that manager.
    window->hide();
    prepareToShow(window);
    window->show();
}

} // namespace FloatingWindows
