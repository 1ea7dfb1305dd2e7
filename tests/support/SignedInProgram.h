#pragma once

#include "DesktopProbe.h"

#include "UI/Preferences/KeyRecorderView.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/KeychainSecretStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

#include <functional>
#include <memory>

// The program under test ($BRINVO_PROGRAM) as a signed-in user of a fake service has it: the
// device token in the keyring (a Secret Service must run) and its settings file pointing at the
// service, the onboarding done.
namespace SignedInProgram {

inline const QString token = QStringLiteral("device-token");

// The settings the program reads, opened afresh from its file.
inline std::unique_ptr<Settings> settings()
{
    auto suite = KeyValueStore::openSuite(BuildVariant::settingsSuiteName(QStringLiteral(BRINVO_APP_ID)));
    return suite ? std::make_unique<Settings>(suite, std::make_shared<MemorySecretStore>()) : nullptr;
}

// False when the keyring or the settings file refused; configure adjusts the settings further.
inline bool prepare(const QUrl& service, const std::function<void(Settings&)>& configure = {})
{
    if (!KeychainSecretStore(QString::fromLatin1(Settings::keychainService))
             .set(token, QString::fromLatin1(Settings::deviceTokenKey))
             .ok())
        return false;
    auto suite = KeyValueStore::openSuite(BuildVariant::settingsSuiteName(QStringLiteral(BRINVO_APP_ID)));
    if (!suite)
        return false;
    Settings program(suite, std::make_shared<MemorySecretStore>());
    program.setVeskelServerURLString(service.toString());
    program.setVeskelRealtimeMode(QStringLiteral("proxy"));
    program.setOnboardingState(Settings::OnboardingState::completed);
    program.setCaptureMode(Settings::CaptureMode::voiceMemo);
    if (configure)
        configure(program);
    suite->flush();
    return true;
}

// The token the keyring holds for the program now; empty when there is none.
inline QString storedToken()
{
    return KeychainSecretStore(QString::fromLatin1(Settings::keychainService))
        .string(QString::fromLatin1(Settings::deviceTokenKey))
        .value_or(QString());
}

// The voice shortcut as the settings hold it: as the program logs it ("Alt+Space"), and pressed.
inline QString voiceShortcut()
{
    const auto program = settings();
    return KeyRecorderView::describe(program->voiceHotkeyKeyCode(), program->voiceHotkeyModifiers());
}
inline void pressVoiceShortcut()
{
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("key"), voiceShortcut().toLower() });
}

// The notifications the desktop has shown so far with that title (the shown ones are closed first,
// which moves them to the history).
inline int notificationsTitled(const QString& title)
{
    DesktopProbe::run(QStringLiteral("dunstctl"), { QStringLiteral("close-all") });
    const QString history = DesktopProbe::run(QStringLiteral("dunstctl"), { QStringLiteral("history") });
    int count = 0;
    for (const QJsonValue& group : QJsonDocument::fromJson(history.toUtf8()).object().value(QLatin1String("data")).toArray())
        for (const QJsonValue& shown : group.toArray())
            count += shown.toObject().value(QLatin1String("summary")).toObject().value(QLatin1String("data")).toString() == title;
    return count;
}

} // namespace SignedInProgram
