/*
 * Owns the Wayland display connection and the globals that clipboard and key injection use. open
 * connects and lets one round trip report the globals, so that global binds the first seat and the
 * data-control, fake-input and virtual-keyboard managers. After that, further events are read
 * whenever the socket turns readable. The foreign-toplevel manager is only noted there, and is
 * bound on the first bindForeignToplevels call; flush and roundtrip serve the objects that send
 * requests on this connection.
 */
#include "Platform/Wayland/WaylandClipboardConnection.h"

#include "fake-input-client-protocol.h"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "wlr-foreign-toplevel-management-unstable-v1-client-protocol.h"

#include <QLoggingCategory>
#include <QSocketNotifier>

#include <algorithm>
#include <cstring>

#include <wayland-client.h>

Q_LOGGING_CATEGORY(lcWayland, "Wayland")

std::unique_ptr<WaylandClipboardConnection> WaylandClipboardConnection::open()
{
    // A null name takes the display from the environment (WAYLAND_DISPLAY); a null result means no
    // compositor could be reached.
    wl_display* display = wl_display_connect(nullptr);
    if (!display)
        return nullptr;
    std::unique_ptr<WaylandClipboardConnection> connection(new WaylandClipboardConnection);
    connection->m_display = display;
    connection->m_registry = wl_display_get_registry(display);
    static const wl_registry_listener listener = { &WaylandClipboardConnection::global,
        &WaylandClipboardConnection::globalRemove };
    wl_registry_add_listener(connection->m_registry, &listener, connection.get());
    // global runs during this round trip, so the bound objects exist when open returns. On
    // failure, the unique_ptr's destructor disconnects the display.
    if (wl_display_roundtrip(display) < 0)
        return nullptr;
    // The notifier is parented to the connection, so it is deleted along with it.
    connection->m_notifier = new QSocketNotifier(wl_display_get_fd(display), QSocketNotifier::Read, connection.get());
    connect(connection->m_notifier, &QSocketNotifier::activated, connection.get(), &WaylandClipboardConnection::dispatch);
    return connection;
}

WaylandClipboardConnection::~WaylandClipboardConnection()
{
    if (m_fakeInput)
        org_kde_kwin_fake_input_destroy(m_fakeInput);
    if (m_virtualKeyboard)
        zwp_virtual_keyboard_manager_v1_destroy(m_virtualKeyboard);
    if (m_foreignToplevels) {
        zwlr_foreign_toplevel_manager_v1_stop(m_foreignToplevels);
        zwlr_foreign_toplevel_manager_v1_destroy(m_foreignToplevels);
    }
    if (m_dataControl)
        zwlr_data_control_manager_v1_destroy(m_dataControl);
    if (m_seat)
        wl_seat_destroy(m_seat);
    if (m_registry)
        wl_registry_destroy(m_registry);
    if (m_display)
        wl_display_disconnect(m_display);
}

void WaylandClipboardConnection::global(void* data, wl_registry* registry, quint32 name, const char* interface, quint32 version)
{
    auto* self = static_cast<WaylandClipboardConnection*>(data);
    // Only the first global of each interface is taken; later ones are ignored.
    if (!self->m_seat && std::strcmp(interface, wl_seat_interface.name) == 0) {
        self->m_seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (!self->m_dataControl && std::strcmp(interface, zwlr_data_control_manager_v1_interface.name) == 0) {
        // Bound at the version the compositor offers, capped at 2.
        self->m_dataControlVersion = std::min<quint32>(version, 2);
        self->m_dataControl = static_cast<zwlr_data_control_manager_v1*>(
            wl_registry_bind(registry, name, &zwlr_data_control_manager_v1_interface, self->m_dataControlVersion));
    } else if (!self->m_fakeInput && std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && version >= 4) {
        // A fake-input global older than version 4 is skipped altogether.
        self->m_fakeInput = static_cast<org_kde_kwin_fake_input*>(
            wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 4));
    } else if (!self->m_virtualKeyboard && std::strcmp(interface, zwp_virtual_keyboard_manager_v1_interface.name) == 0) {
        self->m_virtualKeyboard = static_cast<zwp_virtual_keyboard_manager_v1*>(
            wl_registry_bind(registry, name, &zwp_virtual_keyboard_manager_v1_interface, 1));
    } else if (!self->m_foreignToplevelsName && std::strcmp(interface, zwlr_foreign_toplevel_manager_v1_interface.name) == 0) {
        // Only its name and version (capped at 3) are kept. Binding waits for
        // bindForeignToplevels, and later calls return the same object.
        self->m_foreignToplevelsName = name;
        self->m_foreignToplevelsVersion = std::min<quint32>(version, 3);
    }
}

zwlr_foreign_toplevel_manager_v1* WaylandClipboardConnection::bindForeignToplevels()
{
    if (!m_foreignToplevels && m_foreignToplevelsName)
        m_foreignToplevels = static_cast<zwlr_foreign_toplevel_manager_v1*>(wl_registry_bind(
            m_registry, m_foreignToplevelsName, &zwlr_foreign_toplevel_manager_v1_interface, m_foreignToplevelsVersion));
    return m_foreignToplevels;
}

// Removed globals are ignored; objects already bound stay until the destructor.
void WaylandClipboardConnection::globalRemove(void*, wl_registry*, quint32)
{
}

void WaylandClipboardConnection::flush()
{
    wl_display_flush(m_display);
}

bool WaylandClipboardConnection::roundtrip()
{
    // Blocks until the compositor has answered everything sent so far, dispatching the events that
    // came meanwhile; false once the connection has failed.
    return wl_display_roundtrip(m_display) >= 0;
}

void WaylandClipboardConnection::dispatch()
{
    if (wl_display_dispatch(m_display) < 0) {
        qCWarning(lcWayland) << "the Wayland connection ended";
        // Disabling the notifier keeps a dead socket from firing activated again and again.
        m_notifier->setEnabled(false);
        return;
    }
    // Requests made by the handlers that just ran go out without waiting for another flush.
    wl_display_flush(m_display);
}
