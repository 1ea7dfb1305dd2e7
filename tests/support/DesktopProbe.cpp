/*
 * Gives desktop tests an X11 view of the system under test. It starts helper processes: the tray
 * panel, the keyring daemon, the program named by BRINVO_PROGRAM and window helpers. It finds
 * windows and tray icons through xdotool and xwininfo, and reads geometry, pixels, EWMH properties
 * and keyboard grab state over xcb. Keys are pressed or held through XTEST or xdotool. Most probes
 * open and close a short-lived xcb connection of their own, the geometry and property helpers
 * share X11Connection's, and waits go through TestWait.
 */
#include "DesktopProbe.h"

#include "TestWait.h"

#include "Platform/CarbonKeyMap.h"
#include "Platform/X11/X11Connection.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>

#include <X11/Xlib.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <unistd.h>

namespace DesktopProbe {

// Every xdotool, xwininfo, xset and dunstctl query below reads its output through this.
QString run(const QString& program, const QStringList& args)
{
    return TestWait::output(program, args);
}

// Connects to the display named by the given environment variable and returns true only when no
// bit of the server's 256-bit key map is set, that is, no key is down. A failed connection or
// reply gives false.
bool keysUpOn(const char* displayVariable)
{
    const QByteArray display = qgetenv(displayVariable);
    xcb_connection_t* c = xcb_connect(display.constData(), nullptr);
    bool up = false;
    if (!xcb_connection_has_error(c)) {
        if (auto* keys = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
            up = std::all_of(std::begin(keys->keys), std::end(keys->keys), [](quint8 bits) { return bits == 0; });
            std::free(keys);
        }
    }
    // The connection is freed even after an error, since xcb_connect returns an error-state
    // connection object.
    xcb_disconnect(c);
    return up;
}

// Points DISPLAY at the display named by the variable, in a copy of the system environment.
// Success needs exit code 0 within 30 seconds.
bool xdotoolOn(const char* displayVariable, const QStringList& args)
{
    QProcess xdotool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable(displayVariable));
    xdotool.setProcessEnvironment(environment);
    xdotool.start(QStringLiteral("xdotool"), args);
    return xdotool.waitForFinished(30000) && xdotool.exitCode() == 0;
}

// The helper must print a line "WINDOW <decimal id>". Earlier lines are read and discarded, and
// "WINDOW 4194305" yields 4194305. The result is 0 if the helper does not start within 5 s or
// prints no such line within 10 s.
quint32 startWindowHelper(QProcess& helper, const QString& program, const QStringList& args)
{
    helper.start(program, args);
    if (!helper.waitForStarted(5000))
        return 0;
    quint32 id = 0;
    TestWait::until([&] {
        const QByteArray line = helper.readLine().trimmed();
        if (line.startsWith("WINDOW "))
            id = line.mid(7).toUInt();
        return id != 0;
    }, 10000);
    return id;
}

// Returns the xdotool ids of visible windows matching windowClass, as a set, so order and
// duplicates are dropped.
QSet<QString> visibleWindows(const QString& windowClass)
{
    const QStringList ids = run(QStringLiteral("xdotool"),
        { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"), windowClass })
                                .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return QSet<QString>(ids.begin(), ids.end());
}

// Starts trayer docked at the top right at 120x32 pixels, then waits up to 10 s until a trayer
// window is visible, so tray icons have a panel to embed into.
bool startTray(QProcess& tray)
{
    tray.start(QStringLiteral("trayer"),
        { QStringLiteral("--edge"), QStringLiteral("top"), QStringLiteral("--align"), QStringLiteral("right"),
            QStringLiteral("--widthtype"), QStringLiteral("pixel"), QStringLiteral("--width"), QStringLiteral("120"),
            QStringLiteral("--height"), QStringLiteral("32"), QStringLiteral("--SetDockType"), QStringLiteral("true") });
    return tray.waitForStarted()
        && TestWait::until([] { return !visibleWindows(QStringLiteral("trayer")).isEmpty(); }, 10000);
}

// Returns the first window of the process whose title is exactly one of the listed names, or 0
// when none matches, since value(0) is then empty.
quint32 preferencesWindow(qint64 pid)
{
    const QString ids = run(QStringLiteral("xdotool"),
        { QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"), QString::number(pid),
            QStringLiteral("--name"), QStringLiteral("^(Brinvo Preferences|General|Hotkey|Account|Interview|Permissions)$") });
    return ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0).toUInt();
}

// Asks the window manager to close the window with an EWMH _NET_CLOSE_WINDOW message sent to the
// root window, rather than destroying the window directly.
void closeWindow(quint32 window)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (!xcb_connection_has_error(c)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        const char name[] = "_NET_CLOSE_WINDOW";
        xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
        if (atom) {
            xcb_client_message_event_t event {};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 32;
            event.window = window;
            event.type = atom->atom;
            event.data.data32[0] = XCB_CURRENT_TIME;
            event.data.data32[1] = 2; // source: a pager
            // These masks deliver the request to the window manager, which listens on the root
            // window.
            xcb_send_event(c, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                reinterpret_cast<const char*>(&event));
            std::free(atom);
        }
        // Blocking on a reply flushes the queued event before the disconnect.
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // the server has it
    }
    xcb_disconnect(c);
}

// Starts a secrets-only keyring daemon in its own session and unlocks it with a password written
// on stdin. It then waits up to 15 s for org.freedesktop.secrets on the session bus.
bool startKeyring(QProcess& keyring)
{
    keyring.setProcessChannelMode(QProcess::MergedChannels);
    // Its own session: signals sent to the test runner's process group never reach it.
    keyring.setChildProcessModifier([] { ::setsid(); });
    keyring.start(QStringLiteral("gnome-keyring-daemon"),
        { QStringLiteral("--foreground"), QStringLiteral("--unlock"), QStringLiteral("--components=secrets") });
    if (!keyring.waitForStarted())
        return false;
    keyring.write("brinvo-test"); // the login keyring's password, made when missing
    // Closing stdin ends the password input.
    keyring.closeWriteChannel();
    return TestWait::until([] {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
    }, 15000);
}

// Returns false when BRINVO_PROGRAM is unset or the start fails. Output is merged so tests read a
// single stream.
bool startProgram(QProcess& program)
{
    const QString path = qEnvironmentVariable("BRINVO_PROGRAM");
    if (path.isEmpty())
        return false;
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(path, {});
    return program.waitForStarted();
}

// Lists, as hex ids, the windowClass tray icons docked in any trayer panel. xwininfo -tree prints
// each child as 0x... "name": ("instance" "class"), and the id is captured when the class equals
// windowClass, which is escaped so it matches literally.
QStringList dockedIcons(const QString& windowClass)
{
    const QStringList panels = run(QStringLiteral("xdotool"),
        { QStringLiteral("search"), QStringLiteral("--class"), QStringLiteral("trayer") })
                                   .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    const QRegularExpression icon(
        QStringLiteral("(0x[0-9a-f]+) \"[^\"]*\": \\(\"[^\"]*\" \"%1\"\\)").arg(QRegularExpression::escape(windowClass)));
    QStringList icons;
    for (const QString& panel : panels) {
        auto it = icon.globalMatch(run(QStringLiteral("xwininfo"), { QStringLiteral("-tree"), QStringLiteral("-id"), panel }));
        while (it.hasNext()) {
            // Embedded is not yet clickable: the icon takes clicks once the program has drawn it.
            const QString id = it.next().captured(1);
            // The id is parsed in base 16, so "0x1a00003" gives 27262979.
            if (showsDrawing(id.toUInt(nullptr, 16)))
                icons << id;
        }
    }
    return icons;
}

// Reads a viewable window of at least 24-bit depth as an RGB32 image. The result is null when a
// reply fails or the data length differs from width x height x 4; for example, 22x22 needs 1936
// bytes.
QImage windowImage(quint32 window)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    QImage picture;
    if (!xcb_connection_has_error(c)) {
        xcb_get_geometry_reply_t* geometry = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
        xcb_get_window_attributes_reply_t* attributes
            = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        if (geometry && attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE && geometry->depth >= 24) {
            xcb_get_image_reply_t* image = xcb_get_image_reply(c,
                xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, geometry->width, geometry->height, ~0u), nullptr);
            if (image && xcb_get_image_data_length(image) == int(geometry->width) * geometry->height * 4)
                picture = QImage(xcb_get_image_data(image), geometry->width, geometry->height, QImage::Format_RGB32).copy();
            std::free(image);
        }
        std::free(attributes);
        std::free(geometry);
    }
    xcb_disconnect(c);
    return picture;
}

// Returns true when any pixel differs from the top-left one. A flat single colour, or an
// unreadable window giving an empty image, counts as not drawn.
bool showsDrawing(quint32 window)
{
    const QImage image = windowImage(window);
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (image.pixel(x, y) != image.pixel(0, 0))
                return true;
    return false;
}

// Tries to grab the keyboard on the root window. ALREADY_GRABBED means another client holds it,
// while a grab that succeeds is this probe's own.
bool keyboardGrabbed()
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool held = false;
    if (!xcb_connection_has_error(c)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        xcb_grab_keyboard_reply_t* reply = xcb_grab_keyboard_reply(c,
            xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC), nullptr);
        held = reply && reply->status == XCB_GRAB_STATUS_ALREADY_GRABBED;
        std::free(reply);
    }
    xcb_disconnect(c); // ends a grab the probe took
    return held;
}

// Number of notifications dunst shows now; non-numeric output gives 0.
int displayedNotifications()
{
    return run(QStringLiteral("dunstctl"), { QStringLiteral("count"), QStringLiteral("displayed") }).trimmed().toInt();
}

// Counts dunst history entries whose summary equals title. The JSON nests data, then groups, then
// entries, and each field keeps its value under "data". Each match adds a bool worth 1.
int closedNotifications(const QString& title)
{
    const QJsonObject history = QJsonDocument::fromJson(run(QStringLiteral("dunstctl"), { QStringLiteral("history") }).toUtf8()).object();
    int count = 0;
    for (const QJsonValue& group : history.value(QStringLiteral("data")).toArray())
        for (const QJsonValue& entry : group.toArray())
            count += entry.toObject().value(QStringLiteral("summary")).toObject().value(QStringLiteral("data")).toString() == title;
    return count;
}

// Picks the Veskel folder when it already holds tamblix.db, and Veskel-Dev otherwise.
QString programDataFolder()
{
    const QString base = qEnvironmentVariable("XDG_DATA_HOME");
    const QString prod = base + QStringLiteral("/Veskel");
    return QFile::exists(prod + QStringLiteral("/tamblix.db")) ? prod : base + QStringLiteral("/Veskel-Dev");
}

// Reads a property as 32-bit values. A trailing partial value is dropped, so 10 bytes give 2
// values, and a missing property gives an empty vector.
std::vector<quint32> cardinals(quint32 window, const char* name, quint32 type)
{
    std::vector<quint32> values;
    if (const auto bytes = X11Connection::property(window, X11Connection::atom(name), type)) {
        values.resize(size_t(bytes->size()) / 4);
        std::memcpy(values.data(), bytes->constData(), values.size() * 4);
    }
    return values;
}

// Position in the EWMH stacking list, which runs bottom to top, or -1 when the window is not
// listed.
int stackIndex(quint32 window)
{
    const std::vector<quint32> stacking = cardinals(X11Connection::rootWindow(), "_NET_CLIENT_LIST_STACKING", XCB_ATOM_WINDOW);
    const auto at = std::find(stacking.begin(), stacking.end(), window);
    return at == stacking.end() ? -1 : int(at - stacking.begin());
}

// The window's size, with its origin translated to root coordinates so a reparented client reports
// its place on screen. A failed reply gives a null rect.
QRect frame(quint32 window)
{
    xcb_connection_t* c = X11Connection::connection();
    QRect r;
    if (!c)
        return r;
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    xcb_translate_coordinates_reply_t* t
        = xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, X11Connection::rootWindow(), 0, 0), nullptr);
    if (g && t)
        r = QRect(t->dst_x, t->dst_y, g->width, g->height);
    std::free(g);
    std::free(t);
    return r;
}

// Returns the managed client at a root-coordinate point. The root's child there is a client or a
// frame around one, so each listed client is walked up to its top-level ancestor and compared with
// it. Without a match the child itself is returned; with nothing there, 0.
quint32 windowAt(const QPoint& point)
{
    xcb_connection_t* c = X11Connection::connection();
    if (!c)
        return 0;
    const xcb_window_t root = X11Connection::rootWindow();
    // The top-level window (a client, or the window manager's frame around one) the server has there.
    const auto topLevel = [&](xcb_window_t window) -> xcb_window_t {
        // A failed tree query yields parent 0, which ends the walk.
        while (window && window != root) {
            xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
            const xcb_window_t parent = tree ? tree->parent : 0;
            std::free(tree);
            if (parent == root)
                return window;
            window = parent;
        }
        return 0;
    };
    xcb_translate_coordinates_reply_t* t = xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, root, root, qint16(point.x()), qint16(point.y())), nullptr);
    const xcb_window_t under = t ? t->child : 0;
    std::free(t);
    if (!under)
        return 0;
    for (const quint32 client : cardinals(root, "_NET_CLIENT_LIST", XCB_ATOM_WINDOW))
        if (topLevel(client) == under)
            return client;
    return under;
}

// _NET_FRAME_EXTENTS holds left, right, top and bottom, so a client at (100,50) sized 400x300 with
// extents 2,2,24,2 becomes (98,26) sized 404x326. Without all four extents the result is null
// unless frameless, which keeps the bare client rect.
QRect framed(quint32 window, bool frameless)
{
    const QRect client = frame(window);
    const auto extents = cardinals(window, "_NET_FRAME_EXTENTS", XCB_ATOM_CARDINAL);
    if (client.isNull() || (extents.size() != 4 && !frameless))
        return {};
    if (extents.size() != 4)
        return client;
    return client.adjusted(-int(extents[0]), -int(extents[2]), int(extents[1]), int(extents[3]));
}

bool framedInside(quint32 window, const QRect& area, bool frameless)
{
    const QRect placed = framed(window, frameless);
    return !placed.isNull() && area.contains(placed);
}

// Uses the first desktop's x, y, width and height, or a null rect when the property is short.
QRect workArea()
{
    const auto area = cardinals(X11Connection::rootWindow(), "_NET_WORKAREA", XCB_ATOM_CARDINAL);
    return area.size() >= 4 ? QRect(int(area[0]), int(area[1]), int(area[2]), int(area[3])) : QRect();
}

QString shortcutKeys(KeyRecorderView::Binding binding)
{
    return shortcutKeys(KeyRecorderView::storedKeyCode(binding), KeyRecorderView::storedModifiers(binding));
}

// Maps the key code to an X keycode and its unshifted keysym name, then puts the lower-cased
// modifier caps before it. For example, caps Ctrl, Shift, A with keysym a give "ctrl+shift+a". The
// result is empty when there is no keycode or keysym name.
QString shortcutKeys(int keyCode, quint64 modifiers)
{
    const std::optional<quint8> keycode = CarbonKeyMap::xKeycode(quint32(keyCode));
    if (!keycode)
        return {};
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    QString key;
    if (!xcb_connection_has_error(c)) {
        if (xcb_key_symbols_t* symbols = xcb_key_symbols_alloc(c)) {
            if (const char* name = XKeysymToString(xcb_key_symbols_get_keysym(symbols, *keycode, 0)))
                key = QString::fromLatin1(name);
            xcb_key_symbols_free(symbols);
        }
    }
    xcb_disconnect(c);
    if (key.isEmpty())
        return {};
    // The key caps' modifier names are xdotool's, in lower case.
    QStringList keys = KeyRecorderView::keycapParts(keyCode, modifiers);
    // The last cap is the key itself, replaced by the keysym name xdotool understands.
    keys.removeLast();
    for (QString& modifier : keys)
        modifier = modifier.toLower();
    keys << key;
    return keys.join(QLatin1Char('+'));
}

// Sends Ctrl press, key press, key release and Ctrl release through XTEST. The round trip flushes
// them, and the result is true whenever the connection worked.
bool pressKeycodeWithCtrl(quint8 keycode)
{
    constexpr quint8 controlL = 37;
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool sent = false;
    if (!xcb_connection_has_error(c)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        for (const auto& [type, code] : { std::pair(XCB_KEY_PRESS, controlL), std::pair(XCB_KEY_PRESS, keycode),
                 std::pair(XCB_KEY_RELEASE, keycode), std::pair(XCB_KEY_RELEASE, controlL) })
            xcb_test_fake_input(c, type, code, XCB_CURRENT_TIME, root, 0, 0, 0);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); // round trip: all sent
        sent = true;
    }
    xcb_disconnect(c);
    return sent;
}

// Built from the same describe() text, so the line can be matched in the program's merged output.
QByteArray shortcutRegisteredLine(KeyRecorderView::Binding binding)
{
    const QString keys = KeyRecorderView::describe(KeyRecorderView::storedKeyCode(binding), KeyRecorderView::storedModifiers(binding));
    return QStringLiteral("shortcut %1 registered").arg(keys).toUtf8();
}

// Returns false when the binding has no key name or xdotool fails.
bool pressShortcut(KeyRecorderView::Binding binding)
{
    const QString keys = shortcutKeys(binding);
    return !keys.isEmpty() && QProcess::execute(QStringLiteral("xdotool"), { QStringLiteral("key"), keys }) == 0;
}

// Sets auto-repeat on with a 660 ms delay and a rate of 25, then reads xset q back. simplified()
// collapses spacing so both settings can be matched as phrases.
bool stockAutoRepeat()
{
    if (QProcess::execute(QStringLiteral("xset"), { "r", "on" }) != 0
        || QProcess::execute(QStringLiteral("xset"), { "r", "rate", "660", "25" }) != 0)
        return false;
    const QString state = run(QStringLiteral("xset"), { QStringLiteral("q") }).simplified();
    return state.contains(QLatin1String("auto repeat: on"))
        && state.contains(QLatin1String("auto repeat delay: 660 repeat rate: 25"));
}

// Holds keys until heldEnough is true or timeoutMs passes, and releases them even after a timeout.
// The result is true only when both xdotool calls succeed and the condition was met.
bool holdKeys(const QString& keys, const std::function<bool()>& heldEnough, int timeoutMs)
{
    if (QProcess::execute(QStringLiteral("xdotool"), { QStringLiteral("keydown"), keys }) != 0)
        return false;
    const bool held = TestWait::until(heldEnough, timeoutMs);
    return QProcess::execute(QStringLiteral("xdotool"), { QStringLiteral("keyup"), keys }) == 0 && held;
}

} // namespace DesktopProbe
