/*
 * Answers geometry questions from the X server through the shared X11Connection: a window's
 * rectangle in root coordinates, the active window's rectangle, whether a work area is published,
 * and a monitor's area less the docks' struts. lessStruts gathers candidate windows from
 * _NET_CLIENT_LIST and two levels of the window tree, reads each one's strut as 32-bit values, and
 * narrows the area one edge at a time. Each request is waited for right away and its reply freed
 * after use. A missing connection or reply gives none, or the area unchanged.
 */
#include "Platform/X11/X11ScreenArea.h"

#include "Platform/X11/X11Connection.h"

#include <xcb/xcb.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace X11ScreenArea {
namespace {

// Reads the property with any type and copies its bytes as native 32-bit values. A trailing
// partial value is dropped (10 bytes give 2 values), and an absent property gives an empty vector.
std::vector<quint32> cardinals(quint32 window, const char* name)
{
    const std::optional<QByteArray> bytes = X11Connection::property(window, X11Connection::atom(name), XCB_GET_PROPERTY_TYPE_ANY);
    std::vector<quint32> values(bytes ? size_t(bytes->size()) / 4 : 0);
    if (!values.empty())
        std::memcpy(values.data(), bytes->constData(), values.size() * 4);
    return values;
}

// A null reply, as for a window already destroyed, counts as not viewable; viewable means mapped
// with every ancestor mapped.
bool viewable(xcb_connection_t* c, quint32 window)
{
    xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
    const bool shown = a && a->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(a);
    return shown;
}

// The windows that may carry struts: the managed clients, and the root's children (a dock the
// window manager did not reparent), with one level of children (clients inside frames).
std::set<quint32> candidates(xcb_connection_t* c)
{
    const quint32 root = X11Connection::rootWindow();
    std::set<quint32> windows;
    const std::optional<QByteArray> list = X11Connection::property(root, X11Connection::atom("_NET_CLIENT_LIST"), XCB_ATOM_WINDOW);
    // Steps through the list 4 bytes at a time; a trailing partial entry is ignored.
    for (qsizetype i = 0; list && i + 4 <= list->size(); i += 4) {
        quint32 w;
        std::memcpy(&w, list->constData() + i, 4);
        windows.insert(w);
    }
    // Each child of the root costs a further query and round trip; the set merges windows found
    // both in the list and in the tree.
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, root), nullptr);
    if (!tree)
        return windows;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        windows.insert(children[i]);
        if (xcb_query_tree_reply_t* inner = xcb_query_tree_reply(c, xcb_query_tree(c, children[i]), nullptr)) {
            const xcb_window_t* grandchildren = xcb_query_tree_children(inner);
            for (int j = 0; j < xcb_query_tree_children_length(inner); ++j)
                windows.insert(grandchildren[j]);
            std::free(inner);
        }
    }
    std::free(tree);
    return windows;
}

} // namespace

// The geometry's x and y are relative to the parent, which may be a frame, so the origin comes
// from translating the window's (0,0) to the root. A missing reply to either request gives none.
std::optional<QRect> windowRect(quint32 window)
{
    xcb_connection_t* c = X11Connection::connection();
    if (!c || !window)
        return std::nullopt;
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    if (!g)
        return std::nullopt;
    xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, window, X11Connection::rootWindow(), 0, 0), nullptr);
    std::optional<QRect> rect;
    if (t)
        rect = QRect(t->dst_x, t->dst_y, g->width, g->height);
    std::free(t);
    std::free(g);
    return rect;
}

std::optional<QRect> activeWindowRect()
{
    const std::optional<quint32> active = X11Connection::windowProperty(X11Connection::rootWindow(), "_NET_ACTIVE_WINDOW");
    // A window withdrawn while the window manager still names it (a hidden panel) is not in front.
    if (!active || !*active || !viewable(X11Connection::connection(), *active))
        return std::nullopt;
    return windowRect(*active);
}

bool hasWorkArea()
{
    // Fewer than four values cannot hold even one desktop's x, y, width and height.
    return cardinals(X11Connection::rootWindow(), "_NET_WORKAREA").size() >= 4;
}

// Starts from area and only moves its edges inward. Each viewable candidate that reserves part of
// an edge, along a span overlapping what is still free, pushes that edge to the strut's depth
// measured from the root's edge.
QRect lessStruts(const QRect& area)
{
    xcb_connection_t* c = X11Connection::connection();
    const std::optional<QRect> root = c ? windowRect(X11Connection::rootWindow()) : std::nullopt;
    if (!root)
        return area;
    QRect free = area;
    for (const quint32 window : candidates(c)) {
        std::vector<quint32> strut = cardinals(window, "_NET_WM_STRUT_PARTIAL");
        // The partial form has 12 values; anything shorter falls back to the 4-value form.
        if (strut.size() < 12) {
            strut = cardinals(window, "_NET_WM_STRUT");
            if (strut.size() < 4)
                continue;
            // Without the partial form a strut spans its whole edge.
            strut.resize(12, 0);
            // Example: on a 1920x1080 root the left and right spans become 0 to 1079 and the top
            // and bottom spans 0 to 1919, their starts staying 0 from the resize.
            strut[5] = strut[7] = quint32(root->height() - 1);
            strut[9] = strut[11] = quint32(root->width() - 1);
        }
        // Checked after the strut, so windows without one cost no attributes request.
        if (!viewable(c, window))
            continue;
        // Two closed ranges overlap when each starts no later than the other ends.
        const auto spans = [](quint32 start, quint32 end, int from, int to) {
            return int(start) <= to && int(end) >= from;
        };
        // left, right, top, bottom, then the start and end of each along its edge
        if (strut[0] && spans(strut[4], strut[5], free.top(), free.bottom()))
            free.setLeft(std::max(free.left(), int(strut[0])));
        // Example: a root 1920 wide with a right strut of 40 leaves the right edge at 1879, the
        // last column outside the strut.
        if (strut[1] && spans(strut[6], strut[7], free.top(), free.bottom()))
            free.setRight(std::min(free.right(), root->width() - 1 - int(strut[1])));
        if (strut[2] && spans(strut[8], strut[9], free.left(), free.right()))
            free.setTop(std::max(free.top(), int(strut[2])));
        if (strut[3] && spans(strut[10], strut[11], free.left(), free.right()))
            free.setBottom(std::min(free.bottom(), root->height() - 1 - int(strut[3])));
    }
    // Struts covering the whole area would leave an inverted rectangle; then the area comes back
    // unreduced.
    return free.isValid() ? free : area;
}

} // namespace X11ScreenArea
