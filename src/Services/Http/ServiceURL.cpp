/*
 * Builds service URLs and decides where a credential may be sent. Paths are joined and single
 * segments are encoded here, and a bearer token is allowed only to https or to http on a loopback
 * host.
 */
#include "Services/Http/ServiceURL.h"

#include <QHostAddress>

namespace ServiceURL {

QUrl appendingPath(const QUrl& base, const QString& path)
{
    QUrl url = base;
    QString joined = base.path(QUrl::FullyEncoded);
    // Trailing slashes of the base are dropped and one separator is added. For example, "/api//"
    // plus "v1/x" or "/v1/x" both give "/api/v1/x".
    while (joined.endsWith(QLatin1Char('/')))
        joined.chop(1);
    if (!path.startsWith(QLatin1Char('/')))
        joined += QLatin1Char('/');
    joined += path;
    url.setPath(joined, QUrl::TolerantMode);
    return url;
}

std::optional<QString> pathSegment(const QString& id)
{
    // These values would add an empty segment or change the path's level.
    if (id.isEmpty() || id == QLatin1String(".") || id == QLatin1String(".."))
        return std::nullopt;
    // Unreserved characters stay; everything else, "/" and "%" included, is encoded.
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

bool isLoopbackHost(const QString& host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    QHostAddress address;
    if (!address.setAddress(host))
        return false;
    return address.isLoopback();
}

bool mayCarryCredential(const QUrl& url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https"))
        return true;
    // Any scheme other than https or http is refused.
    return scheme == QLatin1String("http") && isLoopbackHost(url.host());
}

} // namespace ServiceURL
