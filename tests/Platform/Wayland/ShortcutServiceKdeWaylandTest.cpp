#include "KdeSession.h"
#include "TestWait.h"

#include "Foundation/NotificationCenter.h"
#include "Platform/Wayland/KGlobalAccelHotkeyRegistrar.h"
#include "Services/ShortcutRegistrations.h"
#include "Utilities/Settings.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>

#include <gtest/gtest.h>

#include <map>

// In the nested KDE Plasma Wayland session (scripts/test-kde-wayland): the program's shortcuts as
// KDE's shortcut service holds them, pressed on the real keyboard.

namespace {

const QString kService = QStringLiteral("org.kde.kglobalaccel");
const QString kComponent = QStringLiteral("com.brinvo.shortcut-service-test");

// Qt key codes of the combinations used here.
constexpr int kCtrlAltSpace = 0x0C000020;
constexpr int kCtrlAltJ = 0x0C00004A;

QDBusMessage call(const QString& path, const QString& interface, const QString& method, const QVariantList& args = {})
{
    QDBusMessage message = QDBusMessage::createMethodCall(kService, path, interface, method);
    message.setArguments(args);
    return QDBusConnection::sessionBus().call(message);
}

QDBusMessage callService(const QString& method, const QVariantList& args)
{
    return call(QStringLiteral("/kglobalaccel"), QStringLiteral("org.kde.KGlobalAccel"), method, args);
}

QString componentPath()
{
    const QDBusMessage path = callService(QStringLiteral("getComponent"), { kComponent });
    return path.type() == QDBusMessage::ReplyMessage ? path.arguments().value(0).value<QDBusObjectPath>().path() : QString();
}

using ActionInfo = KdeSession::ShortcutAction;

// The component's actions by id, as allShortcutInfos tells them.
std::map<QString, ActionInfo> actions() { return KdeSession::shortcutActions(kComponent); }

// An action an older build named by its keys, left holding them by a run that was killed.
void leaveKeyNamedAction(const QString& name, int qtKey)
{
    const QStringList id { kComponent, name, QStringLiteral("Brinvo"), QStringLiteral("Brinvo shortcut ") + name };
    ASSERT_EQ(callService(QStringLiteral("doRegister"), { id }).type(), QDBusMessage::ReplyMessage);
    const QDBusReply<QList<int>> keys
        = callService(QStringLiteral("setShortcut"), { id, QVariant::fromValue(QList<int> { qtKey }), 2u | 4u });
    ASSERT_TRUE(keys.isValid() && keys.value().contains(qtKey)) << keys.error().message().toStdString();
}

} // namespace

// The three shortcuts are actions named by what they do, whatever their keys: keys an older build
// left held under actions named by the keys are taken back and those actions go; a shortcut
// changed in Preferences moves its key to the same action, which fires on the new key only.
TEST(KdeShortcutService, ShortcutsAreActionsNamedByWhatTheyDoAndAChangedKeyMovesToTheSameAction)
{
    leaveKeyNamedAction(QStringLiteral("key-49-ctrl-alt"), kCtrlAltSpace);
    leaveKeyNamedAction(QStringLiteral("key-9-super-shift"), 0x12000056);

    Settings& settings = Settings::shared();
    settings.setVoiceHotkeyKeyCode(49); // Space
    settings.setVoiceHotkeyModifiers(Settings::controlKeyMask | Settings::optionKeyMask);
    KGlobalAccelHotkeyRegistrar registrar(kComponent, QStringLiteral("Brinvo"));
    std::map<QString, int> pressed;
    {
        ShortcutRegistrations shortcuts(registrar);
        shortcuts.onVoice = [&] { ++pressed["voice"]; };
        shortcuts.onStopAndPaste = [&] { ++pressed["stop"]; };
        shortcuts.onToggleHistory = [&] { ++pressed["history"]; };
        shortcuts.registerAll();
        shortcuts.observeChanges();
        using B = KeyRecorderView::Binding;
        ASSERT_TRUE(shortcuts.isLive(B::voice) && shortcuts.isLive(B::voicePaste) && shortcuts.isLive(B::history));

        const std::map<QString, ActionInfo> registered = actions();
        EXPECT_EQ(registered.size(), 3u) << "actions named by their keys are still listed";
        const auto brinvo = [](const char* title, int key) { return ActionInfo { title, "Brinvo", { key } }; };
        EXPECT_EQ(registered.count("voice") ? registered.at("voice") : ActionInfo {},
            brinvo("Voice Transcription", kCtrlAltSpace));
        EXPECT_EQ(registered.count("stop-and-paste") ? registered.at("stop-and-paste") : ActionInfo {},
            brinvo("Stop & Paste", 0x0E000020));
        EXPECT_EQ(registered.count("history") ? registered.at("history") : ActionInfo {},
            brinvo("Transcript History", 0x12000056));

        ASSERT_TRUE(KdeSession::pressKeys(QStringLiteral("ctrl+alt+space")));
        ASSERT_TRUE(TestWait::until([&] { return pressed["voice"] == 1; }, 30000)) << "the voice shortcut did not fire";

        // Preferences store the new key and tell the change.
        settings.setVoiceHotkeyKeyCode(38); // J
        NotificationCenter::shared().post(QString::fromLatin1(NotificationName::tamblixHotkeyDidChange));
        const std::map<QString, ActionInfo> changed = actions();
        EXPECT_EQ(changed.size(), 3u);
        EXPECT_EQ(changed.count("voice") ? changed.at("voice") : ActionInfo {}, brinvo("Voice Transcription", kCtrlAltJ));

        ASSERT_TRUE(KdeSession::pressKeys(QStringLiteral("ctrl+alt+space")));
        ASSERT_TRUE(KdeSession::pressKeys(QStringLiteral("ctrl+alt+j")));
        ASSERT_TRUE(TestWait::until([&] { return pressed["voice"] == 2; }, 30000)) << "the changed shortcut did not fire";
        ASSERT_TRUE(KdeSession::pressKeys(QStringLiteral("super+shift+v")));
        ASSERT_TRUE(TestWait::until([&] { return pressed["history"] == 1; }, 30000));
        // The old key, pressed first, reached the shortcut no more.
        EXPECT_EQ(pressed["voice"], 2);
        EXPECT_EQ(pressed["stop"], 0);
        registrar.quit();
    }
    // At quit the actions stay listed, their keys no longer held.
    EXPECT_EQ(actions().size(), 3u);
    const QDBusReply<bool> active = call(componentPath(), QStringLiteral("org.kde.kglobalaccel.Component"), QStringLiteral("isActive"));
    EXPECT_TRUE(active.isValid() && !active.value()) << "the quit left the keys held";
}
