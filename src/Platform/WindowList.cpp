/*
 * Lists the window manager's top-level client windows over a private xcb connection, opened on
 * first use and reopened after an error. The shared instance is a static X11 lister unless a test
 * stores another one through the atomic override. A listing reads the root's stacking client list,
 * or else the plain client list. It then fetches each window's pid, class and titles in one batch
 * and resolves the executable from /proc. A mutex serialises listings, since the connection, root
 * and atoms are shared between calls.
 */
#include "Platform/WindowList.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <atomic>
#include <mutex>

#include <xcb/xcb.h>

Q_LOGGING_CATEGORY(lcWindowList, "WindowList")

namespace {

class X11WindowList final : public WindowList {
public:
    ~X11WindowList() override
    {
        if (m_connection)
            xcb_disconnect(m_connection);
    }

    std::optional<QList<Window>> clientWindows() override
    {
        // Held for the whole listing, because ensureConnection may disconnect and replace the
        // connection, root and atoms used below.
        std::lock_guard lock(m_mutex);
        if (!ensureConnection())
            return std::nullopt;

        // The stacking list gives bottom-first order. The plain list, in mapping order, is used
        // only when the stacking one is absent or its atom could not be interned.
        std::optional<QList<quint32>> ids = windowArray(m_root, m_atoms.clientListStacking);
        if (!ids)
            ids = windowArray(m_root, m_atoms.clientList);
        if (!ids)
            return std::nullopt;

        // Send every request first, then collect the replies: one round trip for the whole list.
        struct Pending {
            xcb_get_property_cookie_t pid, wmClass, netName, name;
        };
        QList<Pending> pending;
        pending.reserve(ids->size());
        for (quint32 w : *ids) {
            // Lengths are in 32-bit units: one for the pid, up to 1024 bytes for WM_CLASS and 4096
            // bytes for each title; longer values are cut.
            pending.append({
                xcb_get_property(m_connection, 0, w, m_atoms.netWmPid, XCB_ATOM_CARDINAL, 0, 1),
                xcb_get_property(m_connection, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256),
                xcb_get_property(m_connection, 0, w, m_atoms.netWmName, m_atoms.utf8String, 0, 1024),
                xcb_get_property(m_connection, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            });
        }
        QList<Window> windows;
        for (qsizetype i = 0; i < ids->size(); ++i) {
            Window win;
            win.id = (*ids)[i];
            // A CARDINAL of format 32 arrives as 4 bytes in host order. Anything else leaves pid
            // at -1 and skips the /proc lookup.
            const QByteArray pid = reply(pending[i].pid, 32);
            if (pid.size() == 4)
                win.pid = *reinterpret_cast<const qint32*>(pid.constData());
            // WM_CLASS is "instance\0class\0", so the split gives instance, class and an empty
            // tail. An absent property splits into one empty part, leaving both names empty.
            const QList<QByteArray> cls = reply(pending[i].wmClass, 8).split('\0');
            if (!cls.isEmpty())
                win.wmInstance = QString::fromLocal8Bit(cls.value(0));
            if (cls.size() > 1)
                win.wmClass = QString::fromLocal8Bit(cls.value(1));
            bool hasNetName = false;
            // Both replies are collected even when _NET_WM_NAME exists. An existing but empty
            // _NET_WM_NAME still wins over WM_NAME.
            const QByteArray netName = reply(pending[i].netName, 8, &hasNetName);
            const QByteArray name = reply(pending[i].name, 8);
            win.title = hasNetName ? QString::fromUtf8(netName) : QString::fromLatin1(name);
            // When the exe link cannot be read, symLinkTarget gives an empty string and executable
            // stays empty.
            if (win.pid > 0)
                win.executable = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(win.pid))).fileName();
            windows.append(win);
        }
        return windows;
    }

private:
    struct Atoms {
        xcb_atom_t clientListStacking = XCB_ATOM_NONE;
        xcb_atom_t clientList = XCB_ATOM_NONE;
        xcb_atom_t netWmPid = XCB_ATOM_NONE;
        xcb_atom_t netWmName = XCB_ATOM_NONE;
        xcb_atom_t utf8String = XCB_ATOM_NONE;
    };

    // Reuses a healthy connection; one in error is dropped. Without DISPLAY, after a failed
    // connect or with no matching screen it returns false with m_connection null, so the next call
    // tries again.
    bool ensureConnection()
    {
        if (m_connection && !xcb_connection_has_error(m_connection))
            return true;
        if (m_connection) {
            xcb_disconnect(m_connection);
            m_connection = nullptr;
        }
        if (qEnvironmentVariableIsEmpty("DISPLAY"))
            return false;
        int screenNumber = 0;
        xcb_connection_t* c = xcb_connect(nullptr, &screenNumber);
        if (!c || xcb_connection_has_error(c)) {
            if (c)
                xcb_disconnect(c);
            qCDebug(lcWindowList) << "no X server";
            return false;
        }
        // Steps to the screen xcb_connect chose: for DISPLAY :0.1, screenNumber is 1 and the
        // iterator advances once.
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
        for (int i = 0; i < screenNumber && it.rem; ++i)
            xcb_screen_next(&it);
        if (!it.rem) {
            xcb_disconnect(c);
            return false;
        }
        m_connection = c;
        m_root = it.data->root;
        // Interned once per connection. A failed intern stays XCB_ATOM_NONE, which windowArray
        // treats as an absent list.
        m_atoms.clientListStacking = atom("_NET_CLIENT_LIST_STACKING");
        m_atoms.clientList = atom("_NET_CLIENT_LIST");
        m_atoms.netWmPid = atom("_NET_WM_PID");
        m_atoms.netWmName = atom("_NET_WM_NAME");
        m_atoms.utf8String = atom("UTF8_STRING");
        return true;
    }

    xcb_atom_t atom(const char* name)
    {
        xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
            m_connection, xcb_intern_atom(m_connection, 0, uint16_t(qstrlen(name)), name), nullptr);
        const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
        free(r);
        return a;
    }

    // The property's bytes; *present tells whether the property exists with the requested type.
    QByteArray reply(xcb_get_property_cookie_t cookie, int format, bool* present = nullptr)
    {
        xcb_get_property_reply_t* r = xcb_get_property_reply(m_connection, cookie, nullptr);
        QByteArray bytes;
        // A missing property comes back with type None. A format other than the one asked for is
        // rejected, so bytes are only taken at the expected width.
        const bool ok = r && r->type != XCB_ATOM_NONE && r->format == format;
        if (ok)
            bytes = QByteArray(static_cast<const char*>(xcb_get_property_value(r)),
                xcb_get_property_value_length(r));
        if (present)
            *present = ok;
        free(r);
        return bytes;
    }

    std::optional<QList<quint32>> windowArray(xcb_window_t window, xcb_atom_t property)
    {
        if (property == XCB_ATOM_NONE)
            return std::nullopt;
        bool present = false;
        // 16384 units of 32 bits bound the list at 16384 window ids.
        const QByteArray bytes = reply(
            xcb_get_property(m_connection, 0, window, property, XCB_ATOM_WINDOW, 0, 16384), 32, &present);
        if (!present)
            return std::nullopt;
        QList<quint32> ids;
        // Whole 4-byte ids only; a trailing partial word is dropped.
        for (qsizetype off = 0; off + 4 <= bytes.size(); off += 4)
            ids.append(*reinterpret_cast<const quint32*>(bytes.constData() + off));
        return ids;
    }

    std::mutex m_mutex;
    xcb_connection_t* m_connection = nullptr;
    xcb_window_t m_root = 0;
    Atoms m_atoms;
};

// Read by shared() on every call, so storing null falls back to the static X11 lister at once.
std::atomic<WindowList*> g_override { nullptr };

} // namespace

WindowList& WindowList::shared()
{
    if (WindowList* l = g_override.load())
        return *l;
    // Built on first use, but its connection opens only at the first clientWindows call.
    static X11WindowList list;
    return list;
}

void WindowList::setShared(WindowList* list)
{
    g_override.store(list);
}
