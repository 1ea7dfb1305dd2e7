#pragma once

#include <QByteArray>

#include <functional>
#include <optional>

class QNetworkReply;

// The body of a reply read straight from the network layer, bounded as the session's requests
// are: the network layer reads no further ahead than a small buffer, and a body past limit (as
// announced, or as it arrives) aborts the reply, which closes its connection. done runs once,
// when the reply has finished, with the body, or with none when it was too large.
namespace BoundedReply {

void collect(QNetworkReply* reply, qint64 limit, std::function<void(std::optional<QByteArray> body)> done);

} // namespace BoundedReply
