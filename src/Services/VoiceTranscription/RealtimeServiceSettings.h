#pragma once

#include <QString>
#include <QUrl>

#include <optional>

// The settings the realtime client and the direct-session calls read and write.
namespace RealtimeServiceSettings {

QString deviceToken();
std::optional<QUrl> realtimeBaseURL();
std::optional<QUrl> apiBaseURL();
std::optional<QString> realtimeMode();
void setRealtimeMode(const QString& mode);
int sessionMaxAgeSeconds();

// A credential may go only to an encrypted address (https, wss) or to a loopback host.
bool mayCarryCredential(const QUrl& url);

// Replaces the stand-in values (tests only, until the application settings land).
void setForTesting(const QString& token, std::optional<QUrl> realtimeBase, std::optional<QUrl> apiBase,
    std::optional<QString> mode, int maxAge);

} // namespace RealtimeServiceSettings
