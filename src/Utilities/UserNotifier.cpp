/*
 * Posts a notification only after authorization is granted, with the optional clip hash added as
 * user info under "clipHash"; authorization and delivery errors are only logged.
 */
#include "Utilities/UserNotifier.h"

#include "Platform/Notifications.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcUserNotifier, "UserNotifier")

void UserNotifier::notify(const QString& title, const QString& body, const std::optional<QString>& clipHash)
{
    Notifications& centre = Notifications::shared();
    // Title, body and hash are captured by value, since authorization may answer after notify has
    // returned.
    centre.requestAuthorization([&centre, title, body, clipHash](bool granted, const std::optional<QString>& error) {
        if (error) {
            qCWarning(lcUserNotifier).noquote() << "authorization failed:" << *error;
            return;
        }
        if (!granted)
            return;
        QVariantMap userInfo;
        if (clipHash)
            userInfo.insert(QStringLiteral("clipHash"), *clipHash);
        centre.post(title, body, userInfo, [](const std::optional<QString>& deliveryError) {
            if (deliveryError)
                qCWarning(lcUserNotifier).noquote() << "delivery failed:" << *deliveryError;
        });
    });
}
