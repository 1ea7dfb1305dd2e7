/*
 * Registers the primary global shortcut from the stored key code and modifier bits through a
 * HotkeyRegistrar, and records why a registration failed. When another program holds the shortcut,
 * the user is told once per shortcut. Two process-wide sets track which shortcuts were already
 * reported and which notices are still on screen, so a later successful registration can withdraw
 * its notice; resetHeldShortcutNotices clears both sets.
 */
#include "Services/HotkeyManager.h"

#include "Platform/CarbonKeyMap.h"
#include "Platform/Notifications.h"
#include "Services/NotificationClickRouter.h"
#include "Services/ShortcutKeys.h"
#include "Utilities/Settings.h"
#include "Platform/UserNotifier.h"

#include <QSet>

Q_LOGGING_CATEGORY(lcHotkeyManager, "HotkeyManager")

namespace {
// Main-thread state: registrations happen there.
QSet<QString>& heldShortcutsTold()
{
    // Holds the shortcut descriptions from ShortcutKeys::describe that a notice was already shown
    // for, so a repeated failure of the same keys is only logged.
    static QSet<QString> told;
    return told;
}
// The tags of the notices shown and not withdrawn yet.
QSet<QString>& noticesShown()
{
    static QSet<QString> shown;
    return shown;
}
} // namespace

void HotkeyManager::resetHeldShortcutNotices()
{
    // Forgets the tags without withdrawing the notices they belong to.
    heldShortcutsTold().clear();
    noticesShown().clear();
}

HotkeyManager::HotkeyManager(HotkeyRegistrar& registrar)
    : m_registrar(registrar)
{
}

HotkeyModifiers HotkeyManager::modifiers(quint64 stored)
{
    HotkeyModifiers m;
    // Each flag is a nonzero test of its own bit; any other bits in stored are ignored.
    m.command = stored & CarbonKeyMap::commandBit;
    m.shift = stored & CarbonKeyMap::shiftBit;
    m.option = stored & CarbonKeyMap::optionBit;
    m.control = stored & CarbonKeyMap::controlBit;
    return m;
}

HotkeyRegistrationPtr HotkeyManager::registerStored(HotkeyRegistrar& registrar, int keyCode, quint64 stored,
    const QLoggingCategory& category, const char* unknownKeyFormat, const char* name,
    std::function<void()> onKeyDown, HotkeyFailure* failure)
{
    // There is one tag per shortcut name, so a later success for the same name withdraws that
    // name's notice.
    const QString noticeTag = QStringLiteral("shortcut-") + QLatin1String(name);
    const auto fail = [failure](HotkeyFailure why) {
        if (failure)
            *failure = why;
        // Returns nullptr as the failed registration.
        return nullptr;
    };
    // A negative code fails as an unknown key without asking the registrar.
    const std::optional<HotkeyKey> key = keyCode < 0 ? std::nullopt : registrar.key(quint32(keyCode));
    if (!key) {
        qCWarning(category).noquote() << QString::fromLatin1(unknownKeyFormat).arg(keyCode);
        return fail(HotkeyFailure::unknownKey);
    }
    HotkeyRegistrationPtr registration = registrar.registerNamedHotkey(QLatin1String(name), *key, modifiers(stored));
    if (!registration) {
        // Without a display, the failure is not put down to another program and no notice is
        // shown.
        if (!registrar.hasDisplay())
            return fail(HotkeyFailure::noDisplay); // logged by the registrar
        const QString caps = ShortcutKeys::describe(keyCode, stored);
        qCWarning(category).noquote() << QStringLiteral("shortcut %1 is held by another program; not registered").arg(caps);
        // The warning is logged on every failed attempt, but the notice is shown only the first
        // time for these keys, until the sets are reset.
        if (!heldShortcutsTold().contains(caps)) {
            heldShortcutsTold().insert(caps);
            noticesShown().insert(noticeTag);
            UserNotifier::notify(QStringLiteral("Shortcut not active"),
                QStringLiteral("%1 is used by another program. Choose another shortcut in Preferences.").arg(caps),
                QVariantMap { { QString::fromLatin1(NotificationClickRouter::actionKey),
                                  QString::fromLatin1(NotificationClickRouter::actionHotkeyPreferences) },
                    { QString::fromLatin1(Notifications::tagKey), noticeTag } });
        }
        return fail(HotkeyFailure::heldElsewhere);
    }
    // A success overwrites any earlier failure reason.
    if (failure)
        *failure = HotkeyFailure::none;
    // What the notice said no longer holds.
    if (noticesShown().remove(noticeTag))
        UserNotifier::withdraw(noticeTag);
    registration->setKeyDownHandler(std::move(onKeyDown));
    qCDebug(category).noquote() << QStringLiteral("shortcut %1 registered").arg(ShortcutKeys::describe(keyCode, stored));
    return registration;
}

void HotkeyManager::registerPrimary()
{
    // The old registration is released before the new one is requested.
    hotKey.reset();
    const Settings& settings = Settings::shared();
    // The registration is owned by this manager and dies with it, so `this` is valid in the handler.
    hotKey = registerStored(m_registrar, settings.hotkeyKeyCode(), settings.hotkeyModifiers(), lcHotkeyManager(),
        "unknown carbon key code %1", HotkeyName::history, [this] {
            // The handler is looked up and copied on each key press. A keyDownHandler set after
            // registering therefore takes effect, and one that replaces itself while running is
            // not destroyed in the middle of its call.
            if (auto handler = keyDownHandler)
                handler();
        },
        &failure);
}

void HotkeyManager::reregister()
{
    unregister();
    registerPrimary();
}

void HotkeyManager::unregister()
{
    hotKey.reset();
    // After unregister, failure reads notRegistered until a registration succeeds or fails in some
    // other way.
    failure = HotkeyFailure::notRegistered;
}

QString hotkeyFailureText(HotkeyFailure failure)
{
    switch (failure) {
    case HotkeyFailure::none:
        // No failure gives empty text.
        return QString();
    case HotkeyFailure::notRegistered:
        return QStringLiteral("Not registered \u2014 not active.");
    case HotkeyFailure::unknownKey:
        return QStringLiteral("This key cannot be grabbed on this keyboard \u2014 not active.");
    case HotkeyFailure::noDisplay:
        return QStringLiteral("No X11 display \u2014 global shortcuts are not active.");
    case HotkeyFailure::heldElsewhere:
        return QStringLiteral("In use by another program \u2014 not active.");
    case HotkeyFailure::voiceKeyUnknown:
        return QStringLiteral("Not active while the voice hotkey's key cannot be grabbed.");
    }
    // Reached only for a value outside the listed enumerators.
    return QString();
}
