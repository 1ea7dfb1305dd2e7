#include "Services/NotificationClickRouter.h"

#include "Foundation/MainThread.h"
#include "Platform/Notifications.h"

NotificationClickRouter& NotificationClickRouter::shared()
{
    static NotificationClickRouter router;
    return router;
}

void NotificationClickRouter::install()
{
    Notifications::shared().setClickHandler([this](const QVariantMap& userInfo) { didReceive(userInfo); });
}

void NotificationClickRouter::didReceive(const QVariantMap& userInfo)
{
    const QString action = userInfo.value(QString::fromLatin1(actionKey)).toString();
    if (action == QLatin1String(actionNone))
        return;
    if (action == QLatin1String(actionHotkeyPreferences)) {
        MainThread::post([this] {
            if (m_openHotkeyPreferences)
                m_openHotkeyPreferences();
        });
        return;
    }
    const QVariant value = userInfo.value(QStringLiteral("clipHash"));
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
