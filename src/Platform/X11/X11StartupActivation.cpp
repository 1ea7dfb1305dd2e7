/*
 * Holds one launch token between expect and present. When present gets a window, it attaches the
 * token to the window, asks the window manager to activate it, and ends the startup notification,
 * all on the shared X11Connection. The token lives in a function-local static, so expect must come
 * before present, and one present uses it up. isToken and launchTime only inspect text, and
 * launcherToken only reads the environment.
 */
#include "Platform/X11/X11StartupActivation.h"

#include "Platform/X11/X11Connection.h"

#include <QLoggingCategory>

#include <xcb/xcb.h>

#include <algorithm>
#include <cstring>

Q_LOGGING_CATEGORY(lcStartupActivation, "StartupActivation")

namespace {
// Upper bound, in bytes, on a text that isToken accepts.
constexpr qsizetype kLongestToken = 200;
constexpr char kTimeMark[] = "_TIME";

// Created on first use; empty means no launch waits.
QByteArray& waiting()
{
    static QByteArray token;
    return token;
}

// Startup-notification messages go to the root window in pieces of 20 bytes, the first of type
// _NET_STARTUP_INFO_BEGIN, the message ending with a NUL.
void sendStartupMessage(xcb_connection_t* c, quint32 window, const QByteArray& message)
{
    const quint32 begin = X11Connection::atom("_NET_STARTUP_INFO_BEGIN");
    const quint32 more = X11Connection::atom("_NET_STARTUP_INFO");
    // The closing NUL is sent too. Example: "remove: ID=" plus a 20-byte token is 31 bytes, 32
    // with the NUL, so it goes out as pieces of 20 and 12 bytes, the rest of the last piece zero
    // from the event's initialization.
    const QByteArray bytes = message + '\0';
    for (qsizetype at = 0; at < bytes.size(); at += 20) {
        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 8;
        event.window = window;
        event.type = at == 0 ? begin : more;
        std::memcpy(event.data.data8, bytes.constData() + at, size_t(std::min<qsizetype>(20, bytes.size() - at)));
        xcb_send_event(c, 0, X11Connection::rootWindow(), XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char*>(&event));
    }
}
} // namespace

namespace X11StartupActivation {

bool isToken(QByteArrayView text)
{
    // Each byte must lie strictly between space and DEL, so bytes of non-ASCII UTF-8 fail whether
    // char is signed or not.
    return !text.isEmpty() && text.size() <= kLongestToken
        && std::all_of(text.begin(), text.end(), [](char ch) { return ch > ' ' && ch < 0x7F && ch != '"' && ch != '\\'; });
}

std::optional<quint32> launchTime(const QByteArray& token)
{
    // The last "_TIME" counts, and all that follows it must parse as a decimal: "abc_TIME12345"
    // gives 12345, while "x_TIME12a" and "x_TIME0" give none.
    const qsizetype mark = token.lastIndexOf(kTimeMark);
    if (mark < 0)
        return std::nullopt;
    bool ok = false;
    const quint32 time = token.mid(mark + qsizetype(sizeof kTimeMark - 1)).toUInt(&ok);
    return ok && time != 0 ? std::optional(time) : std::nullopt;
}

QByteArray launcherToken()
{
    // A variable that is set but not a token falls through to the next.
    for (const char* name : { "DESKTOP_STARTUP_ID", "XDG_ACTIVATION_TOKEN" }) {
        const QByteArray token = qgetenv(name);
        if (isToken(token))
            return token;
    }
    return {};
}

void expect(const QByteArray& token)
{
    waiting() = isToken(token) ? token : QByteArray();
}

void present(quint32 window)
{
    xcb_connection_t* c = X11Connection::connection();
    if (!c || !window || waiting().isEmpty())
        return;
    // Taken out before any request, so a later present finds nothing even when this one's requests
    // fail.
    const QByteArray token = std::exchange(waiting(), QByteArray());
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, X11Connection::atom("_NET_STARTUP_ID"),
        X11Connection::atom("UTF8_STRING"), 8, quint32(token.size()), token.constData());
    // The activation request carries the launch's time; without one in the token, only the
    // property and the removal go out.
    if (const auto time = launchTime(token)) {
        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = X11Connection::atom("_NET_ACTIVE_WINDOW");
        event.data.data32[0] = 1; // source: an application
        event.data.data32[1] = *time;
        xcb_send_event(c, 0, X11Connection::rootWindow(),
            XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY, reinterpret_cast<const char*>(&event));
    }
    sendStartupMessage(c, window, "remove: ID=" + token);
    // Sends the property, the request and the message now, not whenever the connection next
    // writes.
    xcb_flush(c);
    qCInfo(lcStartupActivation) << "a window answers the launch that started a second copy";
}

} // namespace X11StartupActivation
