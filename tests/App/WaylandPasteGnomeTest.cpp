#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "ProcessSignal.h"
#include "TestMicrophone.h"
#include "TestWait.h"
#include "Timecode.h"

#include "Platform/Wayland/GnomeKeybindingRegistrar.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QProcessEnvironment>

#include <xcb/xcb.h>

#include <csignal>

// Inside scripts/test-gnome-wayland: gnome-shell nested in an Xvfb ($TEST_GNOME_OUTPUT, where
// xdotool's keys and clicks reach the session's focused window), the program on its Xwayland.

namespace {
using Binding = KeyRecorderView::Binding;

// Runs xdotool on the X server the session is drawn into: real input to the session.
bool outerXdotool(const QStringList& args)
{
    QProcess xdotool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("TEST_GNOME_OUTPUT"));
    xdotool.setProcessEnvironment(environment);
    xdotool.start(QStringLiteral("xdotool"), args);
    return xdotool.waitForFinished(30000) && xdotool.exitCode() == 0;
}

bool pressOnSession(Binding binding)
{
    const QString keys = DesktopProbe::shortcutKeys(binding);
    return !keys.isEmpty() && outerXdotool({ QStringLiteral("key"), keys });
}

// The colour shown at a point of the session's output.
quint32 outputPixel(int x, int y)
{
    const QByteArray display = qgetenv("TEST_GNOME_OUTPUT");
    xcb_connection_t* c = xcb_connect(display.constData(), nullptr);
    quint32 pixel = 0;
    if (!xcb_connection_has_error(c)) {
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        auto* image = xcb_get_image_reply(c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, root, x, y, 1, 1, ~0u), nullptr);
        if (image && xcb_get_image_data_length(image) >= 4)
            pixel = *reinterpret_cast<const quint32*>(xcb_get_image_data(image)) & 0xFFFFFF;
        std::free(image);
    }
    xcb_disconnect(c);
    return pixel;
}

// GNOME 43's remote-desktop consent dialog, centred on the 800x600 output: its "Allow remote
// interaction" switch and its Share button, which turns blue once the switch is on.
constexpr int kSwitchX = 590, kSwitchY = 239;
constexpr int kShareX = 570, kShareY = 198; // beside its label
// The Share button shows: pale blue while the switch is off.
bool shareShown()
{
    const quint32 p = outputPixel(kShareX, kShareY);
    return int(p & 0xFF) - int((p >> 16) & 0xFF) > 0x30;
}
bool shareEnabled()
{
    const quint32 p = outputPixel(kShareX, kShareY);
    return ((p >> 16) & 0xFF) < 0x70 && (p & 0xFF) > 0xC0;
}

// Accepts the dialog with the mouse, as a user does.
bool acceptRemoteInteraction()
{
    if (!TestWait::until(shareShown, 60000))
        return false;
    if (!outerXdotool({ "mousemove", QString::number(kSwitchX), QString::number(kSwitchY), "click", "1" }))
        return false;
    if (!TestWait::until(shareEnabled, 30000))
        return false;
    return outerXdotool({ "mousemove", QString::number(kShareX), QString::number(kShareY), "click", "1" });
}

// The GTK window on Wayland and what it printed.
struct WaylandTarget {
    QProcess process;
    QByteArray output;
    WaylandTarget()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("GDK_BACKEND"), QStringLiteral("wayland"));
        process.setProcessEnvironment(environment);
        process.start(QStringLiteral(BRINVO_SOURCE_DIR "/tests/App/helpers/wayland-paste-target.py"), {});
    }
    ~WaylandTarget()
    {
        process.kill();
        process.waitForFinished();
    }
    bool printed(const QByteArray& line, int timeoutMs = 60000)
    {
        return TestWait::until([&] {
            output += process.readAllStandardOutput();
            return output.contains(line);
        }, timeoutMs);
    }
    // Clicks it (it fills the output) so that it has the keyboard.
    bool focus()
    {
        return printed("READY") && outerXdotool({ "mousemove", "400", "400", "click", "1" }) && printed("FOCUS True");
    }
    static QByteArray textLine(const QString& text)
    {
        return "TEXT " + QJsonDocument::fromVariant(QVariantList { text }).toJson(QJsonDocument::Compact).mid(1).chopped(1) + "\n";
    }
};

class WaylandPasteGnome : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("TEST_GNOME_OUTPUT")) << "not inside scripts/test-gnome-wayland";
        // One keyring for every test: the secret store keeps its session with the first.
        if (keyring.state() == QProcess::NotRunning)
            ASSERT_TRUE(DesktopProbe::startKeyring(keyring)) << keyring.readAll().constData();
        fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
        fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
        shortcut = DesktopProgram::signIn(fake);
        ASSERT_FALSE(shortcut.keys.isEmpty()) << "the program could not be signed in";
        // The user agreed in an earlier run to GNOME holding the shortcuts: the program's entry
        // is in GNOME's list, and the program writes each shortcut's entry at start.
        TestWait::output(QStringLiteral("gsettings"), { "set", "org.gnome.settings-daemon.plugins.media-keys",
            "custom-keybindings", "['" + GnomeKeybindingRegistrar::entryPath("voice") + "']" });
    }
    void TearDown() override
    {
        if (app.state() != QProcess::NotRunning) {
            ProcessSignal::send(app.processId(), SIGTERM);
            app.waitForFinished(15000);
        }
    }
    static void TearDownTestSuite()
    {
        keyringProcess().terminate();
        keyringProcess().waitForFinished(5000);
    }
    std::string output() { return (log += app.readAll()).toStdString(); }
    bool launch()
    {
        log.clear();
        return DesktopProgram::launch(app, log, fake, shortcut) && TestWait::until([&] {
            output();
            return log.contains(DesktopProbe::shortcutRegisteredLine(Binding::voicePaste))
                && log.contains(DesktopProbe::shortcutRegisteredLine(Binding::history));
        }, 20000);
    }
    // A memo started and stopped with the shortcuts; false when no recording started.
    bool dictate(const QString& text)
    {
        realtime.setCommitTranscript(text);
        const int before = fake.requestCount("POST", "/v1/realtime/client_secrets");
        if (!pressOnSession(Binding::voice))
            return false;
        if (!TestWait::until([&] { return fake.requestCount("POST", "/v1/realtime/client_secrets") > before; }, 30000))
            return false;
        return microphone.play(Timecode::blocks(0, 50)) && microphone.waitUntilPlayed(30000);
    }
    // The consent asked at the first paste of a run, accepted; nothing when it was asked already.
    bool acceptConsentOnce()
    {
        if (consentGiven)
            return true;
        consentGiven = acceptRemoteInteraction();
        return consentGiven;
    }

    static QProcess& keyringProcess()
    {
        static QProcess* process = new QProcess;
        return *process;
    }
    QProcess& keyring = keyringProcess();
    FakeBrinvoService fake;
    FakeRealtimeService realtime { fake };
    DesktopProgram::VoiceShortcut shortcut;
    TestMicrophone microphone;
    QProcess app;
    QByteArray log;
    bool consentGiven = false;
};
} // namespace

// With a native Wayland window in front: memos started and stopped with the shortcuts GNOME
// holds are pasted into it exact, after the one consent to type asked at the first paste; one
// whose keys stay held half a second after the chord lands intact.
TEST_F(WaylandPasteGnome, MemosArePastedIntoANativeWaylandWindowExact)
{
    WaylandTarget target;
    ASSERT_TRUE(launch()) << output();
    EXPECT_EQ(TestWait::output("gsettings", { "get", "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:"
                                                  + GnomeKeybindingRegistrar::entryPath("voice"), "name" }).trimmed(),
        "'Brinvo: Voice Transcription'");
    ASSERT_TRUE(target.focus()) << target.output.constData();

    const QString memos[] = { QStringLiteral("plain memo."), QStringLiteral("Grüße, naïve café – 42"),
        QStringLiteral("emoji 🎙️ ok 👍"), QStringLiteral("first line\nsecond line") };
    QString pasted;
    for (const QString& memo : memos) {
        SCOPED_TRACE(memo.toStdString());
        ASSERT_TRUE(dictate(memo)) << "no recording started\n" << output();
        ASSERT_TRUE(pressOnSession(Binding::voicePaste));
        ASSERT_TRUE(acceptConsentOnce()) << "no consent dialog to accept\n" << output();
        pasted += memo;
        ASSERT_TRUE(target.printed(WaylandTarget::textLine(pasted))) << target.output.constData() << "\n" << output();
    }

    // Stop & Paste held down half a second after the chord.
    const QString held = QStringLiteral("held keys.");
    ASSERT_TRUE(dictate(held));
    const QString keys = DesktopProbe::shortcutKeys(Binding::voicePaste);
    ASSERT_TRUE(outerXdotool({ "keydown", keys, "sleep", "0.5", "keyup", keys }));
    pasted += held;
    ASSERT_TRUE(target.printed(WaylandTarget::textLine(pasted))) << target.output.constData() << "\n" << output();
}

// A run killed without a chance to let go, then started again: GNOME's shortcuts reach the new
// run, whose paste into the native Wayland window asks the consent again (GNOME 43 keeps none).
TEST_F(WaylandPasteGnome, ShortcutsWorkAfterACrashAndARestart)
{
    WaylandTarget target;
    ASSERT_TRUE(launch()) << output();
    ::kill(pid_t(app.processId()), SIGKILL);
    ASSERT_TRUE(app.waitForFinished(15000));
    ASSERT_TRUE(launch()) << output();
    ASSERT_TRUE(target.focus()) << target.output.constData();

    const QString memo = QStringLiteral("after the restart, café.");
    ASSERT_TRUE(dictate(memo)) << "no recording started after the restart\n" << output();
    ASSERT_TRUE(pressOnSession(Binding::voicePaste));
    ASSERT_TRUE(acceptConsentOnce()) << "no consent dialog to accept\n" << output();
    ASSERT_TRUE(target.printed(WaylandTarget::textLine(memo))) << target.output.constData() << "\n" << output();
}

// A history entry chosen with the history shortcut and Return is pasted into the native Wayland
// window that had the keyboard when the shortcut was pressed.
TEST_F(WaylandPasteGnome, AHistoryEntryIsPastedIntoANativeWaylandWindow)
{
    WaylandTarget target;
    ASSERT_TRUE(launch()) << output();
    ASSERT_TRUE(target.focus()) << target.output.constData();
    const QString memo = QStringLiteral("from the history.");
    ASSERT_TRUE(dictate(memo)) << output();
    ASSERT_TRUE(pressOnSession(Binding::voicePaste));
    ASSERT_TRUE(acceptConsentOnce()) << "no consent dialog to accept\n" << output();
    ASSERT_TRUE(target.printed(WaylandTarget::textLine(memo))) << target.output.constData() << "\n" << output();

    ASSERT_TRUE(pressOnSession(Binding::history));
    const QByteArray expected = WaylandTarget::textLine(memo + memo);
    ASSERT_TRUE(TestWait::until([&] {
        const QString active = DesktopProbe::run(QStringLiteral("xdotool"), { "getactivewindow", "getwindowname" }).trimmed();
        if (active.startsWith(QLatin1String("Transcript History")))
            outerXdotool({ "key", "Return" });
        return target.printed(expected, 3000);
    }, 60000)) << target.output.constData() << "\n" << output();
}
