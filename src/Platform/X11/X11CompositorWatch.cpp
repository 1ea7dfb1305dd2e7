/*
 * Tracks whether an X compositing manager runs by watching, through XFixes on Qt's own X
 * connection, who owns the screen-0 compositing selection. The singleton subscribes in its
 * constructor, installs itself as a native event filter, then reads the current owner once. The
 * filter updates the state and emits activeChanged only when it flips. Without XFixes the first
 * reading stays for good.
 */
#include "Platform/X11/X11CompositorWatch.h"

#include "Platform/X11/X11Connection.h"

#include <QCoreApplication>
#include <QLoggingCategory>

#include <xcb/xcb.h>
#include <xcb/xfixes.h>

Q_LOGGING_CATEGORY(lcCompositor, "brinvo.compositor")

X11CompositorWatch& X11CompositorWatch::shared()
{
    static X11CompositorWatch watch;
    return watch;
}

X11CompositorWatch::X11CompositorWatch()
{
    xcb_connection_t* c = X11Connection::connection();
    if (!c)
        return;
    const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
    m_selection = X11Connection::atom("_NET_WM_CM_S0");
    if (xfixes && xfixes->present && m_selection) {
        // The version is agreed per client before any other XFixes request; Qt has done so already,
        // asking again is harmless.
        free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 5, 0), nullptr));
        // XFixes event codes start at a base the server assigns per connection, so the filter
        // compares against base plus the notify offset.
        m_notifyEvent = quint8(xfixes->first_event + XCB_XFIXES_SELECTION_NOTIFY);
        xcb_xfixes_select_selection_input(c, X11Connection::rootWindow(), m_selection,
            XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_WINDOW_DESTROY
                | XCB_XFIXES_SELECTION_EVENT_MASK_SELECTION_CLIENT_CLOSE);
        QCoreApplication::instance()->installNativeEventFilter(this);
    } else {
        qCWarning(lcCompositor) << "the X server has no XFixes: a compositing manager is looked for only once";
    }
    // Asked after the selection is watched, so that no change falls between the two.
    m_active = X11Connection::hasCompositingManager();
    qCInfo(lcCompositor) << (m_active ? "a compositing manager runs" : "no compositing manager runs");
}

bool X11CompositorWatch::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (!m_notifyEvent || eventType != "xcb_generic_event_t")
        return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks an event delivered through SendEvent; masking it lets such events match
    // too.
    if ((event->response_type & ~0x80) != m_notifyEvent)
        return false;
    auto* notify = reinterpret_cast<xcb_xfixes_selection_notify_event_t*>(event);
    if (notify->selection != m_selection)
        return false; // Qt follows the clipboard's owners the same way
    // Only a new, real owner counts as running. A destroyed owner window, a closed owning client
    // or an owner set to None all count as stopped.
    const bool active = notify->subtype == XCB_XFIXES_SELECTION_EVENT_SET_SELECTION_OWNER && notify->owner != XCB_WINDOW_NONE;
    if (active != m_active) {
        m_active = active;
        qCInfo(lcCompositor) << (active ? "a compositing manager started" : "the compositing manager stopped");
        Q_EMIT activeChanged(active);
    }
    // Always false, so Qt and any other filter still receive the event.
    return false;
}
