/*
 * Swallows X focus-in and focus-out events for the windows passed to shield. It does this through
 * a native event filter that the first shield call installs on the application, and the filter is
 * never removed. release takes a window out of the set, and an empty set lets every event through.
 */
#include "Platform/X11/X11FocusShield.h"

#include "Platform/X11/X11Connection.h"

#include <QCoreApplication>

#include <xcb/xcb.h>

X11FocusShield& X11FocusShield::shared()
{
    static X11FocusShield shield;
    return shield;
}

void X11FocusShield::shield(quint32 window)
{
    if (!window || !X11Connection::connection())
        return;
    if (!m_installed) {
        QCoreApplication::instance()->installNativeEventFilter(this);
        m_installed = true;
    }
    m_windows.insert(window);
}

void X11FocusShield::release(quint32 window)
{
    m_windows.remove(window);
}

bool X11FocusShield::nativeEventFilter(const QByteArray& eventType, void* message, qintptr*)
{
    if (eventType != "xcb_generic_event_t" || m_windows.isEmpty())
        return false;
    auto* event = static_cast<xcb_generic_event_t*>(message);
    // The top bit marks an event sent by another client, so it is cleared before the type is
    // compared.
    const quint8 type = event->response_type & ~0x80;
    if (type != XCB_FOCUS_IN && type != XCB_FOCUS_OUT)
        return false;
    // Focus-in and focus-out events share one layout.
    return m_windows.contains(reinterpret_cast<xcb_focus_in_event_t*>(event)->event);
}
