/*
 * Small X11 helpers on the connection that Qt's xcb platform already holds. They work only in a
 * QGuiApplication on X11 and otherwise answer null, none or nothing. They intern atoms, read
 * window properties, query the compositing selection and the pointer buttons, and send desktop
 * hints and move-resize messages. Queries block on their replies; writes are flushed at once.
 */
#include "Platform/X11/X11Connection.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

#include <cstdlib>
#include <vector>

namespace X11Connection {

xcb_connection_t* connection()
{
    auto* app = qGuiApp;
    if (!app)
        return nullptr;
    auto* x11 = app->nativeInterface<QNativeInterface::QX11Application>();
    return x11 ? x11->connection() : nullptr;
}

quint32 rootWindow()
{
    auto* c = connection();
    if (!c)
        return 0;
    const xcb_setup_t* setup = xcb_get_setup(c);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
    // Always the first screen's root, whichever screen the display named.
    return it.rem ? it.data->root : 0;
}

quint32 atom(const char* name)
{
    auto* c = connection();
    if (!c)
        return XCB_ATOM_NONE;
    // only_if_exists is 0, so a name the server lacks is created instead of answered as None.
    auto cookie = xcb_intern_atom(c, 0, uint16_t(qstrlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(c, cookie, nullptr);
    if (!reply)
        return XCB_ATOM_NONE;
    const quint32 a = reply->atom;
    free(reply);
    return a;
}

std::optional<QByteArray> property(quint32 window, quint32 prop, quint32 type)
{
    auto* c = connection();
    if (!c || !window || prop == XCB_ATOM_NONE)
        return std::nullopt;
    // 1 << 16 units of 32 bits allow up to 256 KiB; longer values are cut.
    auto cookie = xcb_get_property(c, 0, window, prop, type, 0, 1 << 16);
    xcb_get_property_reply_t* reply = xcb_get_property_reply(c, cookie, nullptr);
    if (!reply)
        return std::nullopt;
    std::optional<QByteArray> result;
    // A missing property has type None and gives none. An existing empty property, or one of
    // another type than asked, gives an empty array.
    if (reply->type != XCB_ATOM_NONE) {
        const int length = xcb_get_property_value_length(reply);
        result = QByteArray(static_cast<const char*>(xcb_get_property_value(reply)), length);
    }
    free(reply);
    return result;
}

std::optional<quint32> windowProperty(quint32 window, const char* name)
{
    auto bytes = property(window, atom(name), XCB_GET_PROPERTY_TYPE_ANY);
    if (!bytes || bytes->size() < 4)
        return std::nullopt;
    quint32 value;
    // Reads the first four bytes in host order, so a list yields its first element.
    memcpy(&value, bytes->constData(), 4);
    return value;
}

QString wmClass(quint32 window)
{
    auto bytes = property(window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING);
    if (!bytes)
        return {};
    // "instance\0class\0"
    const QList<QByteArray> parts = bytes->split('\0');
    // A value with no separator after the instance gives one part and thus an empty class.
    return parts.size() >= 2 ? QString::fromLocal8Bit(parts.at(1)) : QString();
}

bool hasCompositingManager()
{
    xcb_connection_t* c = connection();
    const quint32 selection = c ? atom("_NET_WM_CM_S0") : 0;
    if (selection == XCB_ATOM_NONE)
        return false;
    xcb_get_selection_owner_reply_t* reply
        = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
    const bool owned = reply && reply->owner != XCB_WINDOW_NONE;
    free(reply);
    return owned;
}

void setOnAllDesktops(quint32 window)
{
    xcb_connection_t* c = connection();
    const quint32 desktop = c ? atom("_NET_WM_DESKTOP") : 0;
    if (desktop == XCB_ATOM_NONE)
        return;
    const quint32 allDesktops = 0xFFFFFFFF;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, desktop, XCB_ATOM_CARDINAL, 32, 1, &allDesktops);
    xcb_flush(c);
}

void setPanelDesktopHints(quint32 window, std::initializer_list<const char*> states)
{
    xcb_connection_t* c = connection();
    if (!c || !window)
        return;
    // STICKY always leads and the given states follow. REPLACE drops whatever states the window
    // had.
    std::vector<quint32> atoms { atom("_NET_WM_STATE_STICKY") };
    for (const char* state : states)
        atoms.push_back(atom(state));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom("_NET_WM_STATE"), XCB_ATOM_ATOM, 32,
        uint32_t(atoms.size()), atoms.data());
    // Also sets _NET_WM_DESKTOP to every desktop and flushes both writes.
    setOnAllDesktops(window);
}

std::optional<bool> leftButtonHeld()
{
    xcb_connection_t* c = connection();
    if (!c)
        return std::nullopt;
    xcb_query_pointer_reply_t* reply = xcb_query_pointer_reply(c, xcb_query_pointer(c, rootWindow()), nullptr);
    if (!reply)
        return std::nullopt;
    const bool held = reply->mask & XCB_BUTTON_MASK_1;
    std::free(reply);
    return held;
}

void cancelMoveResize(quint32 window)
{
    xcb_connection_t* c = connection();
    if (!c || !window)
        return;
    constexpr quint32 cancel = 11; // _NET_WM_MOVERESIZE_CANCEL
    xcb_client_message_event_t message {};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom("_NET_WM_MOVERESIZE");
    // Per EWMH, data32[2] is the direction, [3] the button and [4] the source; the position fields
    // stay 0 for a cancel.
    message.data.data32[2] = cancel;
    message.data.data32[3] = 1; // the left button
    message.data.data32[4] = 1; // from an application
    // Client messages for the window manager go to the root with both substructure masks, as EWMH
    // asks.
    xcb_send_event(c, false, rootWindow(), XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
        reinterpret_cast<const char*>(&message));
    xcb_flush(c);
}

} // namespace X11Connection
