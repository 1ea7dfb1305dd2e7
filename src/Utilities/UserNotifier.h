#pragma once

#include <QString>

#include <optional>

// Posts user-visible notifications; a click on one reveals its record (NotificationClickRouter).
class UserNotifier {
public:
    UserNotifier() = delete;

    // Any thread. Failures are logged, never reported to the caller.
    static void notify(const QString& title, const QString& body, const std::optional<QString>& clipHash = std::nullopt);
};
