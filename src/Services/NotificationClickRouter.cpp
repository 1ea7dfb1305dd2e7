/*
 * Turns a clicked notification's user info into one call posted to the main thread: a known action
 * runs its hook, "none" does nothing, and anything else reveals a clip or the panel. Each hook is
 * read when the posted task runs, so a hook set after the click still applies.
 */
#include "Services/NotificationClickRouter.h"

#include "Foundation/MainThread.h"
#include "Platform/Notifications.h"

#include <utility>

NotificationClickRouter& NotificationClickRouter::shared()
{
    static NotificationClickRouter router;
    return router;
}

void NotificationClickRouter::install()
{
    // The lambda keeps this; the router from shared() is a function-local static, so it outlives
    // every click.
    Notifications::shared().setClickHandler([this](const QVariantMap& userInfo) { didReceive(userInfo); });
}

void NotificationClickRouter::didReceive(const QVariantMap& userInfo)
{
    const QString action = userInfo.value(QString::fromLatin1(actionKey)).toString();
    if (action == QLatin1String(actionNone))
        return;
    for (const auto& [name, hook] : { std::pair { actionHotkeyPreferences, &m_openHotkeyPreferences },
             std::pair { actionPreferences, &m_openPreferences }, std::pair { actionInterviewPrompt, &m_openInterviewPrompt } }) {
        if (action != QLatin1String(name))
            continue;
        MainThread::post([hook] {
            if (*hook)
                (*hook)();
        });
        return;
    }
    const QVariant value = userInfo.value(QStringLiteral("clipHash"));
    // A clipHash that is missing or not a string opens the panel instead.
    const bool isText = value.typeId() == QMetaType::QString;
    const QString hash = isText ? value.toString() : QString();
    MainThread::post([this, isText, hash] {
        if (isText) {
            if (m_revealClip)
                m_revealClip(hash);
        } else if (m_revealPanel) {
            m_revealPanel();
        }
    });
}
