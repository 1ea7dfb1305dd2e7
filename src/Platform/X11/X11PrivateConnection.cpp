/*
 * Holds an xcb connection of its own, apart from Qt's. ensure opens it lazily and reopens it when
 * it breaks, and the cache of interned atoms lives only as long as the connection. Property reads
 * are split into requestProperty, which sends, and reply and its typed helpers, which wait. This
 * lets several requests be in flight before the first answer is read.
 */
#include "Platform/X11/X11PrivateConnection.h"

#include <QLoggingCategory>
#include <QtGlobal>

#include <cstdlib>

Q_LOGGING_CATEGORY(lcX11Private, "X11PrivateConnection")

X11PrivateConnection::~X11PrivateConnection()
{
    if (m_connection)
        xcb_disconnect(m_connection);
}

bool X11PrivateConnection::ensure()
{
    // A live connection is reused, and events already queued on it are discarded so they don't
    // pile up between uses.
    if (m_connection && !xcb_connection_has_error(m_connection)) {
        int dropped = 0;
        while (xcb_generic_event_t* event = xcb_poll_for_queued_event(m_connection)) {
            ++dropped;
            free(event);
        }
        if (dropped)
            qCDebug(lcX11Private) << "dropped" << dropped << "queued events";
        return true;
    }
    // A broken connection is dropped together with its atoms, since atom values belong to the
    // server they were interned on.
    if (m_connection) {
        xcb_disconnect(m_connection);
        m_connection = nullptr;
        m_atoms.clear();
    }
    // With no DISPLAY set, no connection is attempted.
    if (qEnvironmentVariableIsEmpty("DISPLAY"))
        return false;
    int screenNumber = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
    if (!c || xcb_connection_has_error(c)) {
        if (c)
            xcb_disconnect(c);
        qCDebug(lcX11Private) << "no X server";
        return false;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The screen named in DISPLAY is reached by stepping the roots iterator; a screen number past
    // the last screen fails.
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem) {
        xcb_disconnect(c);
        return false;
    }
    m_connection = c;
    m_root = it.data->root;
    return true;
}

const xcb_setup_t* X11PrivateConnection::setup() const
{
    return m_connection ? xcb_get_setup(m_connection) : nullptr;
}

// Interns with only_if_exists off, so the server creates a name it doesn't know yet. Only real
// atoms are cached: a failed lookup gives XCB_ATOM_NONE and is asked again on the next call.
xcb_atom_t X11PrivateConnection::atom(const char* name)
{
    const QByteArray key(name);
    if (auto it = m_atoms.constFind(key); it != m_atoms.constEnd())
        return *it;
    xcb_generic_error_t* error = nullptr;
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        m_connection, xcb_intern_atom(m_connection, 0, uint16_t(key.size()), name), &error);
    free(error);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(r);
    if (a != XCB_ATOM_NONE)
        m_atoms.insert(key, a);
    return a;
}

// Sends without waiting, starting at offset 0 with delete off; longLength counts 32-bit units.
xcb_get_property_cookie_t X11PrivateConnection::requestProperty(xcb_window_t window, xcb_atom_t property,
    xcb_atom_t type, uint32_t longLength)
{
    return xcb_get_property(m_connection, 0, window, property, type, 0, longLength);
}

// Returns bytes only for a property that exists in the asked format; otherwise it returns empty
// with present false. Example: asking for format 32 of an 8-bit property gives empty.
QByteArray X11PrivateConnection::reply(xcb_get_property_cookie_t cookie, int format, bool* present)
{
    xcb_generic_error_t* error = nullptr;
    xcb_get_property_reply_t* r = xcb_get_property_reply(m_connection, cookie, &error);
    free(error);
    QByteArray bytes;
    const bool ok = r && r->type != XCB_ATOM_NONE && r->format == format;
    if (ok)
        bytes = QByteArray(static_cast<const char*>(xcb_get_property_value(r)), xcb_get_property_value_length(r));
    if (present)
        *present = ok;
    free(r);
    return bytes;
}

std::optional<QList<quint32>> X11PrivateConnection::cardinals(xcb_window_t window, xcb_atom_t property, xcb_atom_t type)
{
    if (property == XCB_ATOM_NONE)
        return std::nullopt;
    bool present = false;
    // Reads up to 16384 32-bit values, which is 64 KiB; trailing bytes that fall short of a full
    // value are dropped.
    const QByteArray bytes = reply(requestProperty(window, property, type, 16384), 32, &present);
    if (!present)
        return std::nullopt;
    QList<quint32> values;
    values.reserve(bytes.size() / 4);
    for (qsizetype off = 0; off + 4 <= bytes.size(); off += 4)
        values.append(*reinterpret_cast<const quint32*>(bytes.constData() + off));
    return values;
}

qint32 X11PrivateConnection::pidReply(xcb_get_property_cookie_t cookie)
{
    const QByteArray pid = reply(cookie, 32);
    // Gives -1 unless exactly one 32-bit value came back.
    return pid.size() == 4 ? *reinterpret_cast<const qint32*>(pid.constData()) : -1;
}

std::pair<QString, QString> X11PrivateConnection::wmClassReply(xcb_get_property_cookie_t cookie)
{
    // WM_CLASS holds two NUL-separated strings, instance and then class; a missing part reads as
    // empty.
    const QList<QByteArray> parts = reply(cookie, 8).split('\0');
    return { QString::fromLocal8Bit(parts.value(0)), QString::fromLocal8Bit(parts.value(1)) };
}
