/*
 * Implements WindowList for X11 on a private connection. Each public method takes the connection's
 * mutex, opens the connection if needed, and reads EWMH properties of the root or of client
 * windows. clientWindows and stackedWindows take window ids from the window manager's lists
 * (stackedWindows falls back to the root's children) and pass them to describe, which sends every
 * request for every window before reading any reply. icon picks one image out of _NET_WM_ICON.
 * shared returns the pointer set by setShared, else a function-static X11WindowList.
 */
#include "Platform/WindowList.h"

#include "Platform/X11/X11PrivateConnection.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSet>

#include <atomic>
#include <tuple>
#include <utility>
#include <cstdlib>

Q_LOGGING_CATEGORY(lcWindowList, "WindowList")

namespace {

class X11WindowList final : public WindowList {
public:
    // None when there is no server, or when the root has neither client list.
    std::optional<QList<Window>> clientWindows() override
    {
        std::lock_guard lock(m_x.mutex());
        if (!m_x.ensure())
            return std::nullopt;
        std::optional<QList<quint32>> ids = managedWindows();
        if (!ids)
            return std::nullopt;
        return describe(*ids);
    }

    std::optional<QList<Window>> stackedWindows() override
    {
        std::lock_guard lock(m_x.mutex());
        if (!m_x.ensure())
            return std::nullopt;
        std::optional<QList<quint32>> ids = managedWindows();
        // Without a window manager's list, the root's direct children stand in, in the
        // bottom-to-top stacking order QueryTree gives them.
        if (!ids)
            ids = rootChildren();
        if (!ids)
            return std::nullopt;
        return describe(*ids);
    }

    std::optional<quint32> currentDesktop() override
    {
        std::lock_guard lock(m_x.mutex());
        if (!m_x.ensure())
            return std::nullopt;
        // The first value is the current desktop's index; an empty property counts as unknown.
        const auto values = m_x.cardinals(m_x.root(), m_x.atom("_NET_CURRENT_DESKTOP"), XCB_ATOM_CARDINAL);
        if (!values || values->isEmpty())
            return std::nullopt;
        return values->first();
    }

    QImage icon(quint32 window, int size) override
    {
        std::lock_guard lock(m_x.mutex());
        if (!m_x.ensure())
            return {};
        // Only a format-32 reply is used; anything else reads as empty and ends in a null image.
        const QByteArray bytes = m_x.reply(
            m_x.requestProperty(window, m_x.atom("_NET_WM_ICON"), XCB_ATOM_CARDINAL, 1 << 20), 32);
        const auto* data = reinterpret_cast<const quint32*>(bytes.constData());
        const qsizetype count = bytes.size() / 4;
        // Entries are width, height, then width*height ARGB pixels; take the smallest one at least
        // as large as asked, else the largest.
        qsizetype best = -1;
        quint32 bestSide = 0;
        for (qsizetype i = 0; i + 2 <= count;) {
            const quint32 w = data[i], h = data[i + 1];
            const quint64 pixels = quint64(w) * h;
            // Stops at the first entry that is empty, has a side over 1024, or has pixels running
            // past the data; the entries before it stay candidates. The pixel count is taken in 64
            // bits, so w*h cannot overflow.
            if (w == 0 || h == 0 || w > 1024 || h > 1024 || pixels > quint64(count - i - 2))
                break;
            const quint32 side = qMax(w, h);
            // While the best is smaller than asked, any larger entry wins; once it is large
            // enough, only a smaller entry that is still large enough wins. Example, size 48 with
            // entries 16, 32, 64, 128: 16, 32 and 64 each become the best in turn, and 128 does
            // not.
            const bool better = best < 0 || (bestSide < quint32(size) ? side > bestSide : (side >= quint32(size) && side < bestSide));
            if (better) {
                best = i;
                bestSide = side;
            }
            // Skips the entry's two size values and its pixels.
            i += 2 + qsizetype(pixels);
        }
        if (best < 0)
            return {};
        const int w = int(data[best]), h = int(data[best + 1]);
        QImage image(w, h, QImage::Format_ARGB32);
        // Pixels are copied as native 32-bit ARGB values, the layout Format_ARGB32 stores.
        for (int y = 0; y < h; ++y)
            memcpy(image.scanLine(y), data + best + 2 + qsizetype(y) * w, size_t(w) * 4);
        return image;
    }

private:
    // Prefers the stacking-ordered list, else _NET_CLIENT_LIST; none when the root has neither as
    // a WINDOW list.
    std::optional<QList<quint32>> managedWindows()
    {
        auto ids = m_x.cardinals(m_x.root(), m_x.atom("_NET_CLIENT_LIST_STACKING"), XCB_ATOM_WINDOW);
        if (!ids)
            ids = m_x.cardinals(m_x.root(), m_x.atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
        return ids;
    }

    std::optional<QList<quint32>> rootChildren()
    {
        xcb_connection_t* c = m_x.get();
        xcb_generic_error_t* error = nullptr;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, m_x.root()), &error);
        free(error);
        if (!tree)
            return std::nullopt;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        const int n = xcb_query_tree_children_length(tree);
        // All attribute requests go out before the first reply is read, so the children cost one
        // round trip.
        QList<xcb_get_window_attributes_cookie_t> cookies;
        cookies.reserve(n);
        for (int i = 0; i < n; ++i)
            cookies.append(xcb_get_window_attributes(c, children[i]));
        QList<quint32> ids;
        for (int i = 0; i < n; ++i) {
            error = nullptr;
            xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c, cookies[i], &error);
            free(error); // a child gone meanwhile
            // Keeps only input-output windows that are not override-redirect, which leaves out
            // popups and input-only windows.
            if (a && !a->override_redirect && a->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT)
                ids.append(children[i]);
            free(a);
        }
        free(tree);
        return ids;
    }

    // Builds one Window per id, in the order of ids. A field whose property is missing keeps the
    // value Window starts with.
    QList<Window> describe(const QList<quint32>& ids)
    {
        xcb_connection_t* c = m_x.get();
        const xcb_atom_t netWmPid = m_x.atom("_NET_WM_PID");
        const xcb_atom_t netWmName = m_x.atom("_NET_WM_NAME");
        const xcb_atom_t utf8 = m_x.atom("UTF8_STRING");
        const xcb_atom_t windowType = m_x.atom("_NET_WM_WINDOW_TYPE");
        const xcb_atom_t typeNormal = m_x.atom("_NET_WM_WINDOW_TYPE_NORMAL");
        const xcb_atom_t typeDialog = m_x.atom("_NET_WM_WINDOW_TYPE_DIALOG");
        // Any of these standard types makes a window of type other.
        QSet<quint32> otherTypes;
        for (const char* name : { "_NET_WM_WINDOW_TYPE_DESKTOP", "_NET_WM_WINDOW_TYPE_DOCK", "_NET_WM_WINDOW_TYPE_TOOLBAR",
                 "_NET_WM_WINDOW_TYPE_MENU", "_NET_WM_WINDOW_TYPE_UTILITY", "_NET_WM_WINDOW_TYPE_SPLASH",
                 "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_TOOLTIP",
                 "_NET_WM_WINDOW_TYPE_NOTIFICATION", "_NET_WM_WINDOW_TYPE_COMBO", "_NET_WM_WINDOW_TYPE_DND" })
            otherTypes.insert(m_x.atom(name));
        const xcb_atom_t wmState = m_x.atom("_NET_WM_STATE");
        const xcb_atom_t stateHidden = m_x.atom("_NET_WM_STATE_HIDDEN");
        const xcb_atom_t wmDesktop = m_x.atom("_NET_WM_DESKTOP");

        // Send every request first, then collect the replies: one round trip for the whole list.
        struct Pending {
            // Cookies for one window, each answered later in the second loop.
            xcb_get_property_cookie_t pid, wmClass, netName, name, type, state, desktop;
            xcb_get_window_attributes_cookie_t attributes;
            xcb_get_geometry_cookie_t geometry;
            xcb_translate_coordinates_cookie_t origin;
        };
        QList<Pending> pending;
        pending.reserve(ids.size());
        for (quint32 w : ids) {
            pending.append({
                m_x.requestProperty(w, netWmPid, XCB_ATOM_CARDINAL, 1),
                m_x.requestProperty(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 256),
                m_x.requestProperty(w, netWmName, utf8, 1024),
                m_x.requestProperty(w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 1024),
                m_x.requestProperty(w, windowType, XCB_ATOM_ATOM, 64),
                m_x.requestProperty(w, wmState, XCB_ATOM_ATOM, 64),
                m_x.requestProperty(w, wmDesktop, XCB_ATOM_CARDINAL, 1),
                xcb_get_window_attributes(c, w),
                xcb_get_geometry(c, w),
                xcb_translate_coordinates(c, w, m_x.root(), 0, 0),
            });
        }
        // Splits a format-32 reply into native 32-bit values, dropping a partial tail.
        const auto atoms = [](const QByteArray& bytes) {
            QList<quint32> list;
            for (qsizetype off = 0; off + 4 <= bytes.size(); off += 4)
                list.append(*reinterpret_cast<const quint32*>(bytes.constData() + off));
            return list;
        };
        QList<Window> windows;
        windows.reserve(ids.size());
        for (qsizetype i = 0; i < ids.size(); ++i) {
            const Pending& p = pending[i];
            Window win;
            win.id = ids[i];
            win.pid = m_x.pidReply(p.pid);
            std::tie(win.wmInstance, win.wmClass) = m_x.wmClassReply(p.wmClass);
            bool hasNetName = false;
            const QByteArray netName = m_x.reply(p.netName, 8, &hasNetName);
            const QByteArray name = m_x.reply(p.name, 8);
            // _NET_WM_NAME, when present as UTF8_STRING, wins over WM_NAME, which is decoded as
            // Latin-1 whatever its type.
            win.title = hasNetName ? QString::fromUtf8(netName) : QString::fromLatin1(name);
            // The first type of the standard set decides; vendor types in front of it (a frameless
            // Qt window lists _KDE_NET_WM_WINDOW_TYPE_OVERRIDE first) are skipped.
            for (quint32 t : atoms(m_x.reply(p.type, 32))) {
                if (t == typeNormal || t == typeDialog || otherTypes.contains(t)) {
                    win.type = t == typeNormal ? Type::normal : t == typeDialog ? Type::dialog : Type::other;
                    break;
                }
            }
            // Only _NET_WM_STATE_HIDDEN among the states marks a window hidden.
            win.hidden = atoms(m_x.reply(p.state, 32)).contains(stateHidden);
            const QByteArray desktop = m_x.reply(p.desktop, 32);
            // A desktop is taken only from exactly one 32-bit value.
            if (desktop.size() == 4)
                win.desktop = *reinterpret_cast<const quint32*>(desktop.constData());

            // A window gone since it was listed answers with errors: each is taken with its reply
            // (a null error pointer would queue it on the connection, where nothing reads it).
            xcb_generic_error_t* error = nullptr;
            xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c, p.attributes, &error);
            // The error is freed and the variable reset, so the next reply starts from null.
            free(std::exchange(error, nullptr));
            win.viewable = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
            free(a);
            xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, p.geometry, &error);
            free(std::exchange(error, nullptr));
            xcb_translate_coordinates_reply_t* o = xcb_translate_coordinates_reply(c, p.origin, &error);
            free(std::exchange(error, nullptr));
            if (g)
                win.frame = QRect(o ? o->dst_x : g->x, o ? o->dst_y : g->y, g->width, g->height);
            free(g);
            free(o);
            if (win.pid > 0)
                win.executable = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(win.pid))).fileName();
            windows.append(win);
        }
        return windows;
    }

    X11PrivateConnection m_x;
};

// Atomic, so setShared and shared may run on different threads. The object it points to is not
// owned here.
std::atomic<WindowList*> g_override { nullptr };

} // namespace

WindowList& WindowList::shared()
{
    if (WindowList* l = g_override.load())
        return *l;
    static X11WindowList list;
    return list;
}

void WindowList::setShared(WindowList* list)
{
    g_override.store(list);
}
