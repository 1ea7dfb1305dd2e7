#pragma once

#include <QString>
#include <QVariantMap>

#include <optional>

// Posts user-visible notifications; a click on one reveals its record (NotificationClickRouter).
class UserNotifier {
public:
    UserNotifier() = delete;

    // Any thread. Failures are logged, never reported to the caller.
    static void notify(const QString& title, const QString& body, const std::optional<QString>& clipHash = std::nullopt);
    // With the userInfo a click hands to NotificationClickRouter.
    static void notify(const QString& title, const QString& body, const QVariantMap& userInfo);
    // How long a tagged notice stands at most: until withdrawn, or also no longer than this run.
    enum class Lifetime { untilWithdrawn, untilQuit };
    // A notice that stands until withdrawn: a later one with the same tag replaces it.
    static void notifyTagged(const QString& tag, const QString& title, const QString& body,
        Lifetime lifetime = Lifetime::untilWithdrawn);
    // Takes the tagged notice away (nothing happens when none is shown).
    static void withdraw(const QString& tag);
    // Without a notification server the first notification of a launch logs it, later ones fail
    // silently; this forgets that, as at a new launch.
    static void resetUnavailableReport();
};
