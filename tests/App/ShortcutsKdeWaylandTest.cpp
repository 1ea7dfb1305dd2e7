#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "KdeSession.h"
#include "ProcessSignal.h"
#include "TestMicrophone.h"
#include "TestWait.h"
#include "Timecode.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QJsonObject>
#include <QProcess>

#include <csignal>

// In the nested KDE Plasma Wayland session (scripts/test-kde-wayland): the real program's
// shortcuts, pressed on the real keyboard.

namespace {

const QString kService = QStringLiteral("org.kde.kglobalaccel");

// Whether the program's component in the shortcut service is active (its keys are held).
std::optional<bool> componentActive()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QDBusMessage path = bus.call(QDBusMessage::createMethodCall(kService, QStringLiteral("/kglobalaccel"),
        QStringLiteral("org.kde.KGlobalAccel"), QStringLiteral("getComponent"))
        << QStringLiteral(BRINVO_APP_ID));
    if (path.type() != QDBusMessage::ReplyMessage || path.arguments().isEmpty()) {
        ADD_FAILURE() << path.errorMessage().toStdString();
        return std::nullopt;
    }
    QDBusReply<bool> active = bus.call(QDBusMessage::createMethodCall(
        kService, path.arguments().first().value<QDBusObjectPath>().path(), QStringLiteral("org.kde.kglobalaccel.Component"), QStringLiteral("isActive")));
    if (!active.isValid())
        return std::nullopt;
    return active.value();
}

QDBusMessage callService(const QString& method, const QVariantList& args)
{
    QDBusMessage message = QDBusMessage::createMethodCall(kService, QStringLiteral("/kglobalaccel"), QStringLiteral("org.kde.KGlobalAccel"), method);
    message.setArguments(args);
    return QDBusConnection::sessionBus().call(message);
}

// The program's actions in the shortcut service, in order of id: "id: component title / action title".
std::string actionTitles()
{
    QStringList titles;
    for (const auto& [id, action] : KdeSession::shortcutActions(QStringLiteral(BRINVO_APP_ID)))
        titles << QStringLiteral("%1: %2 / %3").arg(id, action.componentTitle, action.title);
    titles.sort();
    return titles.join(QStringLiteral("; ")).toStdString();
}

quint32 recordingPanel()
{
    return DesktopProbe::run(QStringLiteral("xdotool"),
        { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral("^Brinvo Recording$") })
        .split(QLatin1Char('\n'), Qt::SkipEmptyParts)
        .value(0)
        .toUInt();
}

quint32 activeWindow()
{
    return DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("getactivewindow") }).trimmed().toUInt();
}

bool allRegistered(QByteArray& log, QProcess& app)
{
    return TestWait::until([&] {
        log += app.readAll();
        return log.contains(DesktopProbe::shortcutRegisteredLine(KeyRecorderView::Binding::voice))
            && log.contains(DesktopProbe::shortcutRegisteredLine(KeyRecorderView::Binding::voicePaste))
            && log.contains(DesktopProbe::shortcutRegisteredLine(KeyRecorderView::Binding::history));
    }, 30000);
}

} // namespace

// The voice shortcut starts a recording while a native Wayland editor has the keyboard, and the
// panel opens above the editor and leaves it the keyboard; the shortcuts are listed by what they
// do, an older build's actions named by their keys gone; killed and started again, the program
// gets its keys back; an X11 window in front works too; a quit leaves the keys to the desktop.
TEST(KdeWaylandShortcuts, ActWhateverWindowIsInFrontAndSurviveACrash)
{
    QProcess keyring;
    ASSERT_TRUE(DesktopProbe::startKeyring(keyring)) << keyring.readAll().constData();
    FakeBrinvoService fake;
    FakeRealtimeService realtime(fake);
    fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
    fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
    realtime.setCommitTranscript(QStringLiteral("a memo."));
    const DesktopProgram::VoiceShortcut shortcut = DesktopProgram::signIn(fake);
    ASSERT_FALSE(shortcut.keys.isEmpty()) << "the program could not be signed in";
    const auto recordingsStarted = [&] { return fake.requestCount("POST", "/v1/realtime/client_secrets"); };

    // An older build, killed, left the voice keys held under an action named by them.
    const QStringList keyNamed { QStringLiteral(BRINVO_APP_ID), QStringLiteral("key-49-ctrl-alt"), QStringLiteral("Brinvo"),
        QStringLiteral("Brinvo shortcut Ctrl+Alt+Space") };
    ASSERT_EQ(callService(QStringLiteral("doRegister"), { keyNamed }).type(), QDBusMessage::ReplyMessage);
    ASSERT_EQ(callService(QStringLiteral("setShortcut"), { keyNamed, QVariant::fromValue(QList<int> { 0x0C000020 }), 2u | 4u }).type(),
        QDBusMessage::ReplyMessage);

    TestMicrophone microphone;
    KdeSession::WaylandEditor editor;
    ASSERT_TRUE(editor.awaitFocus()) << "the Wayland editor has no focus\n" << editor.readAll().constData();

    QProcess app;
    QByteArray log;
    const auto output = [&] { return (log += app.readAll()).toStdString(); };
    ASSERT_TRUE(DesktopProgram::launch(app, log, fake, shortcut)) << output();
    ASSERT_TRUE(allRegistered(log, app)) << output();
    EXPECT_EQ(componentActive(), std::optional<bool>(true));
    const std::string named
        = "history: Brinvo / Transcript History; stop-and-paste: Brinvo / Stop & Paste; voice: Brinvo / Voice Transcription";
    EXPECT_EQ(actionTitles(), named);

    ASSERT_TRUE(KdeSession::pressKeys(shortcut.keys));
    ASSERT_TRUE(TestWait::until([&] { return recordingsStarted() == 1; }, 30000))
        << "the voice shortcut started no recording with a Wayland window in front\n" << output();
    ASSERT_TRUE(TestWait::until([&] { return recordingPanel() != 0; }, 30000)) << "no panel shows";
    // Wayland windows are not in the X stacking order: KWin tells where the panel is.
    const auto at = [](const QStringList& order, const QString& caption) {
        for (int i = 0; i < order.size(); ++i)
            if (order[i].startsWith(caption))
                return i;
        return -1;
    };
    QStringList order;
    EXPECT_TRUE(TestWait::until([&] {
        order = KdeSession::stackingOrder();
        const int editorAt = at(order, QStringLiteral("Wayland editor|"));
        return editorAt >= 0 && at(order, QStringLiteral("Brinvo Recording")) > editorAt;
    }, 10000)) << "the panel opened below the Wayland editor in front: " << order.join(QStringLiteral(", ")).toStdString();
    EXPECT_TRUE(editor.focused()) << "the panel took the keyboard from the Wayland editor\n" << editor.readAll().constData();

    // Killed while recording: nothing let the keys go.
    ProcessSignal::send(app.processId(), SIGKILL);
    ASSERT_TRUE(app.waitForFinished(15000));
    log.clear();
    ASSERT_TRUE(editor.awaitFocus());
    ASSERT_TRUE(DesktopProgram::launch(app, log, fake, shortcut)) << output();
    ASSERT_TRUE(allRegistered(log, app)) << output();
    ASSERT_TRUE(KdeSession::pressKeys(shortcut.keys));
    ASSERT_TRUE(TestWait::until([&] { return recordingsStarted() == 2; }, 30000))
        << "after a crash the voice shortcut started no recording\n" << output();
    EXPECT_EQ(actionTitles(), named);
    ASSERT_TRUE(microphone.play(Timecode::blocks(0, 50))) << "the speech could not be played";
    ASSERT_TRUE(microphone.waitUntilPlayed(30000)) << "the speech was not played";
    ASSERT_TRUE(KdeSession::pressKeys(shortcut.keys)); // stop
    ASSERT_TRUE(TestWait::until([&] { return recordingPanel() == 0; }, 30000))
        << "the panel stays after the recording\n" << output();

    // An xterm in front: the panel opens above it and leaves it the keyboard.
    QProcess xterm;
    xterm.start(QStringLiteral("xterm"), { QStringLiteral("-title"), QStringLiteral("front-xterm") });
    quint32 x11Window = 0;
    ASSERT_TRUE(TestWait::until([&] {
        x11Window = DesktopProbe::run(QStringLiteral("xdotool"), { "search", "--onlyvisible", "--name", "^front-xterm$" }).trimmed().toUInt();
        return x11Window && activeWindow() == x11Window;
    }, 30000)) << "the xterm did not take the focus";
    ASSERT_TRUE(KdeSession::pressKeys(shortcut.keys));
    ASSERT_TRUE(TestWait::until([&] { return recordingsStarted() == 3; }, 30000))
        << "the voice shortcut started no recording with an X11 window in front\n" << output();
    quint32 panel = 0;
    ASSERT_TRUE(TestWait::until([&] { return (panel = recordingPanel()) != 0; }, 30000)) << "no panel shows";
    EXPECT_TRUE(TestWait::until([&] { return DesktopProbe::stackIndex(panel) > DesktopProbe::stackIndex(x11Window); }, 10000))
        << "the panel opened below the xterm in front: " << DesktopProbe::stackIndex(panel) << " "
        << DesktopProbe::stackIndex(x11Window);
    EXPECT_EQ(activeWindow(), x11Window) << "the panel took the keyboard from the xterm";

    ProcessSignal::send(app.processId(), SIGTERM);
    EXPECT_TRUE(app.waitForFinished(15000)) << output();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << output();
    EXPECT_EQ(componentActive(), std::optional<bool>(false)) << "the quit left the keys held";
    xterm.kill();
    xterm.waitForFinished();
    keyring.terminate();
    keyring.waitForFinished(5000);
}
