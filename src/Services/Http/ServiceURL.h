#pragma once

#include <QString>
#include <QUrl>

#include <optional>

// Building service addresses safely.
namespace ServiceURL {

// base with path appended below its own path ("/v1" + "/notes/polish" = "/v1/notes/polish").
// Percent-encoded sequences in path are kept as they are.
QUrl appendingPath(const QUrl& base, const QString& path);

// A server-supplied id encoded as exactly one path segment ("/" and every reserved character
// percent-encoded); nothing for "", "." and "..".
std::optional<QString> pathSegment(const QString& id);

// Whether a credential may be sent to url: https, or http on localhost, 127.0.0.0/8 or ::1.
bool mayCarryCredential(const QUrl& url);
bool isLoopbackHost(const QString& host);

} // namespace ServiceURL
