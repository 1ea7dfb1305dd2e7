#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>

#include <mutex>
#include <optional>
#include <utility>

#include <xcb/xcb.h>

// An xcb connection of our own to DISPLAY, separate from Qt's, so that background threads can
// read window properties and images without touching the GUI thread's connection. Callers hold
// mutex() around every use; the connection is opened on first use and reopened after an error.
class X11PrivateConnection {
public:
    X11PrivateConnection() = default;
    ~X11PrivateConnection();
    X11PrivateConnection(const X11PrivateConnection&) = delete;
    X11PrivateConnection& operator=(const X11PrivateConnection&) = delete;

    std::mutex& mutex() { return m_mutex; }

    // False without an X server. Drops what the connection queued meanwhile: nothing here selects
    // events, so anything queued is a stray error (of a request without a reply).
    bool ensure();
    xcb_connection_t* get() const { return m_connection; }
    xcb_window_t root() const { return m_root; }
    const xcb_setup_t* setup() const;

    xcb_atom_t atom(const char* name);

    // The property's bytes when it exists with the given format; *present tells which.
    QByteArray reply(xcb_get_property_cookie_t cookie, int format, bool* present = nullptr);
    xcb_get_property_cookie_t requestProperty(xcb_window_t window, xcb_atom_t property, xcb_atom_t type,
        uint32_t longLength = 1024);
    // _NET_WM_PID, -1 when unset.
    qint32 pidReply(xcb_get_property_cookie_t cookie);
    // WM_CLASS as instance and class, each empty when unset.
    std::pair<QString, QString> wmClassReply(xcb_get_property_cookie_t cookie);
    // A 32-bit list property (WINDOW, ATOM or CARDINAL), none when absent.
    std::optional<QList<quint32>> cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type);

private:
    std::mutex m_mutex;
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
    QHash<QByteArray, xcb_atom_t> m_atoms;
};
