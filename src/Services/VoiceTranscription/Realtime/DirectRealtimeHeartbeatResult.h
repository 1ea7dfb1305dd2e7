#pragma once

#include <QJsonObject>

// The service's acknowledgement of one heartbeat (an HTTP 200 reply with a JSON object body).
struct DirectRealtimeHeartbeatResult {
    QJsonObject body;
};
