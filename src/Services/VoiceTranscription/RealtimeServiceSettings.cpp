/*
 * Holds the realtime service's settings as process-wide values behind one mutex: each getter
 * returns a copy under the lock, setRealtimeMode changes the mode alone, and setForTesting
 * replaces all of them at once. mayCarryCredential decides from a URL alone whether a credential
 * may be sent to it.
 */
#include "Services/VoiceTranscription/RealtimeServiceSettings.h"

#include <QHostAddress>

#include <mutex>

// Stand-in store until the application settings land.
namespace {
std::mutex g_mutex;
QString g_token;
std::optional<QUrl> g_realtimeBase;
std::optional<QUrl> g_apiBase;
std::optional<QString> g_mode;
// The default session age, in seconds.
int g_maxAge = 1500;
}

namespace RealtimeServiceSettings {

QString deviceToken() { std::lock_guard l(g_mutex); return g_token; }
std::optional<QUrl> realtimeBaseURL() { std::lock_guard l(g_mutex); return g_realtimeBase; }
std::optional<QUrl> apiBaseURL() { std::lock_guard l(g_mutex); return g_apiBase; }
std::optional<QString> realtimeMode() { std::lock_guard l(g_mutex); return g_mode; }
void setRealtimeMode(const QString& mode) { std::lock_guard l(g_mutex); g_mode = mode; }
int sessionMaxAgeSeconds() { std::lock_guard l(g_mutex); return g_maxAge; }

void setForTesting(const QString& token, std::optional<QUrl> realtimeBase, std::optional<QUrl> apiBase,
    std::optional<QString> mode, int maxAge)
{
    std::lock_guard l(g_mutex);
    g_token = token;
    g_realtimeBase = std::move(realtimeBase);
    g_apiBase = std::move(apiBase);
    g_mode = std::move(mode);
    g_maxAge = maxAge;
}

bool mayCarryCredential(const QUrl& url)
{
    // An invalid URL or one without a host never qualifies.
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("https") || scheme == QLatin1String("wss"))
        return true;
    // Any scheme other than the four named here is refused.
    if (scheme != QLatin1String("http") && scheme != QLatin1String("ws"))
        return false;
    const QString host = url.host().toLower();
    if (host == QLatin1String("localhost"))
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

} // namespace RealtimeServiceSettings
