#pragma once

#include <QString>
#include <QVariantMap>

#include <functional>
#include <optional>

// User-visible notifications with click routing.
class Notifications {
public:
    using ErrorHandler = std::function<void(const std::optional<QString>& error)>;
    using ClickHandler = std::function<void(const QVariantMap& userInfo)>;

    virtual ~Notifications() = default;

    // completion(granted, error) on any thread.
    virtual void requestAuthorization(std::function<void(bool granted, const std::optional<QString>& error)> completion) = 0;
    // Shows title and body (plain text) at once; userInfo comes back to the click handler.
    // completion(error) on any thread.
    virtual void post(const QString& title, const QString& body, const QVariantMap& userInfo, ErrorHandler completion) = 0;
    // Called on the main thread with the userInfo of a clicked notification.
    virtual void setClickHandler(ClickHandler handler) = 0;

    // A userInfo entry that names a notification: a later post with the same tag replaces it on
    // screen, and withdraw(tag) takes it away once what it says no longer holds.
    static constexpr const char* tagKey = "notificationTag";
    virtual void withdraw(const QString& tag) { }
    // A userInfo entry (true) for a notification that tells of this run only: it is withdrawn as
    // the program quits.
    static constexpr const char* untilQuitKey = "notificationUntilQuit";

    static Notifications& shared();
    static void setShared(Notifications* notifications); // nullptr restores the D-Bus implementation
};
