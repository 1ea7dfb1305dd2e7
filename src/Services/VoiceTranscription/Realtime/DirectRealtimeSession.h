#pragma once

#include <QString>
#include <QUrl>

#include <optional>

// A session the service minted for streaming straight to the transcription endpoint.
struct DirectRealtimeSession {
    qint64 sessionId = 0;
    QString clientSecret;
    std::optional<double> expiresAt; // seconds since 1970
    QUrl wsURL;
    QString model;
    double heartbeatInterval = 60; // seconds, never below 10
    bool storeTranscript = false;

    // True only when the secret is known to stay valid for more than minRemaining seconds.
    bool canReuseToken(double now, double minRemaining) const
    {
        return expiresAt && *expiresAt - now > minRemaining;
    }

    bool operator==(const DirectRealtimeSession&) const = default;
};
