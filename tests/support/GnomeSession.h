#pragma once

// For tests run in scripts/test-gnome-wayland: gnome-shell nested in an Xvfb ($TEST_GNOME_OUTPUT,
// where xdotool's keys and clicks reach the session's focused window), the program on its
// Xwayland; real input on the outer display, the remote-desktop consent dialog, a native GTK
// editor, and a fixture that signs the program in with GNOME holding its shortcuts.

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "ProcessSignal.h"
#include "TestMicrophone.h"
#include "TestWait.h"
#include "Timecode.h"

#include "Platform/Wayland/GnomeKeybindingRegistrar.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <functional>

namespace GnomeSession {
using Binding = KeyRecorderView::Binding;

// Runs xdotool on the X server the session is drawn into: real input to the session.
inline bool outerXdotool(const QStringList& args)
{
    QProcess xdotool;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("DISPLAY"), qEnvironmentVariable("TEST_GNOME_OUTPUT"));
    xdotool.setProcessEnvironment(environment);
    xdotool.start(QStringLiteral("xdotool"), args);
    return xdotool.waitForFinished(30000) && xdotool.exitCode() == 0;
}

// Whether no key is down on the session's keyboard: the keys a paste types come up there too.
inline bool keysUp()
{
    const QByteArray display = qgetenv("TEST_GNOME_OUTPUT");
    xcb_connection_t* c = xcb_connect(display.constData(), nullptr);
    bool up = false;
    if (!xcb_connection_has_error(c)) {
        if (auto* keys = xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr)) {
            up = std::all_of(std::begin(keys->keys), std::end(keys->keys), [](quint8 bits) { return bits == 0; });
            std::free(keys);
        }
    }
    xcb_disconnect(c);
    return up;
}

// Presses keys as xdotool's arguments say, once the last paste's keys are up: a shortcut pressed
// while they are down is another combination.
inline bool pressWhenKeysUp(const QStringList& args)
{
    return TestWait::until(keysUp, 30000) && outerXdotool(args);
}

inline bool pressOnSession(Binding binding)
{
    const QString keys = DesktopProbe::shortcutKeys(binding);
    return !keys.isEmpty() && pressWhenKeysUp({ QStringLiteral("key"), keys });
}

// The colour shown at a point of the session's output.
inline quint32 outputPixel(int x, int y)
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

// The remote-desktop consent dialog on the 800x600 output, as GNOME 43 and GNOME 48 lay it out:
// its "Allow remote interaction" switch and its Share button, pale blue while the switch is off
// and blue once it is on.
struct ConsentDialog {
    int switchX, switchY;
    int shareX, shareY; // beside the button's label
};
constexpr ConsentDialog kConsentDialogs[] = {
    { 590, 239, 570, 198 }, // GNOME 43: centred on the output
    { 650, 223, 715, 88 }, // GNOME 48: a sheet from the top, Share in its header
};
inline bool shareShown(const ConsentDialog& dialog)
{
    const quint32 p = outputPixel(dialog.shareX, dialog.shareY);
    return int(p & 0xFF) - int((p >> 16) & 0xFF) > 0x30;
}
inline bool shareEnabled(const ConsentDialog& dialog)
{
    const quint32 p = outputPixel(dialog.shareX, dialog.shareY);
    return ((p >> 16) & 0xFF) < 0x70 && (p & 0xFF) > 0xC0;
}

// Accepts the dialog with the mouse, as a user does, in whichever layout it shows. Where the
// desktop kept an earlier answer no dialog comes: true once granted() tells the grant came without.
inline bool acceptRemoteInteraction(const std::function<bool()>& granted = {})
{
    // The session draws the pointer into its output: one left on the Share button hides its colour.
    if (!outerXdotool({ "mousemove", "20", "580" }))
        return false;
    const ConsentDialog* shown = nullptr;
    bool grantedWithout = false;
    const bool found = TestWait::until([&] {
        for (const ConsentDialog& dialog : kConsentDialogs)
            if (shareShown(dialog))
                shown = &dialog;
        grantedWithout = !shown && granted && granted();
        return shown || grantedWithout;
    }, 60000);
    if (!found)
        return false;
    if (grantedWithout)
        return true;
    if (!outerXdotool({ "mousemove", QString::number(shown->switchX), QString::number(shown->switchY), "click", "1" }))
        return false;
    if (!TestWait::until([&] { return shareEnabled(*shown); }, 30000))
        return false;
    return outerXdotool({ "mousemove", QString::number(shown->shareX), QString::number(shown->shareY), "click", "1" });
}

// The GTK editor on Wayland, filling the output, and what it printed.
struct WaylandTarget {
    QProcess process;
    QByteArray output;
    WaylandTarget()
    {
        process.start(QStringLiteral("/usr/bin/python3"), // Debian's, which has the GTK bindings
            { QStringLiteral(BRINVO_SOURCE_DIR "/tests/Platform/helpers/wayland-paste-target.py"), QStringLiteral("--maximized") });
    }
    ~WaylandTarget()
    {
        process.kill();
        process.waitForFinished();
    }
    const QByteArray& readAll()
    {
        output += process.readAllStandardOutput();
        return output;
    }
    // Whether it has the keyboard now (READY with no FOCUS-OUT since).
    bool focused()
    {
        const QByteArray& all = readAll();
        const qsizetype ready = all.lastIndexOf("READY\n");
        return ready >= 0 && all.indexOf("FOCUS-OUT\n", ready) < 0;
    }
    // Clicks it until it has the keyboard.
    bool focus()
    {
        return TestWait::until([&] {
            return focused()
                || (outerXdotool({ "mousemove", "400", "400", "click", "1" }) && TestWait::until([&] { return focused(); }, 3000));
        }, 60000);
    }
    // What it holds now, by its last report.
    QString text()
    {
        const QByteArray& all = readAll();
        qsizetype last = all.lastIndexOf("\nTEXT ");
        if (last >= 0)
            ++last;
        else if (all.startsWith("TEXT "))
            last = 0;
        else
            return QString();
        const qsizetype end = all.indexOf('\n', last);
        return QJsonDocument::fromJson("[" + all.mid(last + 5, end < 0 ? -1 : end - last - 5) + "]").array().at(0).toString();
    }
    bool holds(const QString& expected, int timeoutMs = 60000)
    {
        return TestWait::until([&] { return text() == expected; }, timeoutMs);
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
        // The user agreed in an earlier run to GNOME holding the shortcuts: the program's entry is
        // in GNOME's list, and that run wrote each shortcut's entry. GNOME takes an entry's keys a
        // moment after it changes, which nothing shows: the earlier run is the session's first, so
        // that its keys are live long before a test presses them; later runs find the entries as
        // they want them and leave them.
        if (!s_earlierRun) {
            s_earlierRun = true;
            TestWait::output(QStringLiteral("gsettings"), { "set", "org.gnome.settings-daemon.plugins.media-keys",
                "custom-keybindings", "['" + GnomeKeybindingRegistrar::entryPath("voice") + "']" });
            ASSERT_TRUE(launch()) << output();
            ASSERT_TRUE(TestWait::until(entriesWritten, 30000)) << "the program's shortcuts are not in GNOME's settings\n"
                                                                 << output();
            ProcessSignal::send(app.processId(), SIGTERM);
            ASSERT_TRUE(app.waitForFinished(15000)) << output();
        }
    }
    static bool entriesWritten()
    {
        const QString list = TestWait::output(QStringLiteral("gsettings"),
            { "get", "org.gnome.settings-daemon.plugins.media-keys", "custom-keybindings" });
        for (const char* name : { "voice", "stop-and-paste", "history" }) {
            const QString path = GnomeKeybindingRegistrar::entryPath(QLatin1String(name));
            const QString binding = TestWait::output(QStringLiteral("gsettings"),
                { "get", "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:" + path, "binding" }).trimmed();
            if (!list.contains(path) || binding.isEmpty() || binding == QLatin1String("''"))
                return false;
        }
        return true;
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
    // The consent this run's first paste asks, accepted; none comes where GNOME 48 kept the
    // answer of an earlier run, which the program restores.
    bool acceptConsent()
    {
        return acceptRemoteInteraction([&] {
            output();
            return log.contains("the desktop lets Brinvo type into the window in front");
        });
    }
    // The same, once per run; nothing when it was asked already.
    bool acceptConsentOnce()
    {
        if (consentGiven)
            return true;
        consentGiven = acceptConsent();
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
    static inline bool s_earlierRun = false;
};
} // namespace GnomeSession
