/*
 * Turns each request into an asynchronous two-step exchange with the shared notification centre:
 * authorization is asked first, and only its callback posts or withdraws. Titles, bodies, tags and
 * click data travel in the callback's captures. A process-wide flag keeps an unavailable
 * notification service to one warning until resetUnavailableReport clears it.
 */
#include "Platform/UserNotifier.h"

#include "Platform/Notifications.h"

#include <QLoggingCategory>

#include <atomic>

Q_LOGGING_CATEGORY(lcUserNotifier, "UserNotifier")

namespace {
// Without a notification server every notification would fail alike: said once per launch.
std::atomic<bool> s_reportedUnavailable { false };
} // namespace

void UserNotifier::resetUnavailableReport()
{
    s_reportedUnavailable = false;
}

void UserNotifier::notify(const QString& title, const QString& body, const std::optional<QString>& clipHash)
{
    QVariantMap userInfo;
    if (clipHash)
        userInfo.insert(QStringLiteral("clipHash"), *clipHash);
    notify(title, body, userInfo);
}

void UserNotifier::notifyTagged(const QString& tag, const QString& title, const QString& body, Lifetime lifetime)
{
    QVariantMap userInfo { { QString::fromLatin1(Notifications::tagKey), tag } };
    // untilWithdrawn adds no key; only untilQuit marks the notice.
    if (lifetime == Lifetime::untilQuit)
        userInfo.insert(QString::fromLatin1(Notifications::untilQuitKey), true);
    notify(title, body, userInfo);
}

void UserNotifier::withdraw(const QString& tag)
{
    // Through the same two steps as a post, so that it never overtakes one asked for before it.
    Notifications& centre = Notifications::shared();
    centre.requestAuthorization([&centre, tag](bool granted, const std::optional<QString>& error) {
        if (granted && !error)
            centre.withdraw(tag);
    });
}

void UserNotifier::notify(const QString& title, const QString& body, const QVariantMap& userInfo)
{
    Notifications& centre = Notifications::shared();
    centre.requestAuthorization([&centre, title, body, userInfo](bool granted, const std::optional<QString>& error) {
        // An error is checked before the grant: exchange sets the flag and returns its old value,
        // so only the first failing call after a launch or reset logs.
        if (error) {
            if (!s_reportedUnavailable.exchange(true))
                qCWarning(lcUserNotifier).noquote() << "notifications are unavailable (" + *error
                        + "); notifications of this session are not shown";
            return;
        }
        // A refusal without an error is dropped without any log.
        if (!granted)
            return;
        centre.post(title, body, userInfo, [](const std::optional<QString>& deliveryError) {
            if (deliveryError)
                qCWarning(lcUserNotifier).noquote() << "delivery failed:" << *deliveryError;
        });
    });
}
