#pragma once

#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QString>
#include <QVariantMap>

#include <functional>

// One call of a desktop portal method that answers through a Request object: the Response signal
// is awaited on the request's path (known before the call from the handle token), so an answer
// that comes at once is not missed. done gets the response code (0 success, 1 cancelled by the
// user, 2 ended otherwise; -1 when the call itself failed) and the results, on the main thread.
namespace PortalRequest {

inline constexpr const char* service = "org.freedesktop.portal.Desktop";
inline constexpr const char* path = "/org/freedesktop/portal/desktop";

using Done = std::function<void(uint code, const QVariantMap& results)>;
inline constexpr uint callFailed = uint(-1);

// Calls interface.method(args..., options) where options gains "handle_token"; returns the
// request's path (for Request.Close).
QString call(QDBusConnection bus, const QString& interface, const QString& method, QVariantList args,
    QVariantMap options, Done done);

// A fresh token for handle_token and session_handle_token.
QString newToken();

// The version a portal interface declares; 0 when the portal or the interface does not answer.
uint version(QDBusConnection bus, const QString& interface);

} // namespace PortalRequest
