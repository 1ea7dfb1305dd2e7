#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "PasteTarget.h"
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

#include <xcb/xcb.h>

#include <algorithm>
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

// Whether no key is down on the session's keyboard: the keys a paste types come up there too.
bool keysUp()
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
bool pressWhenKeysUp(const QStringList& args)
{
    return TestWait::until(keysUp, 30000) && outerXdotool(args);
}

bool pressOnSession(Binding binding)
{
    const QString keys = DesktopProbe::shortcutKeys(binding);
    return !keys.isEmpty() && pressWhenKeysUp({ QStringLiteral("key"), keys });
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
    // The session draws the pointer into its output: one left on the Share button hides its colour.
    if (!outerXdotool({ "mousemove", "20", "580" }) || !TestWait::until(shareShown, 60000))
        return false;
    if (!outerXdotool({ "mousemove", QString::number(kSwitchX), QString::number(kSwitchY), "click", "1" }))
        return false;
    if (!TestWait::until(shareEnabled, 30000))
        return false;
    return outerXdotool({ "mousemove", QString::number(kShareX), QString::number(kShareY), "click", "1" });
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

// Makes Xwayland's active window one with no name and no class, as mutter 48 names one of its own
// while a native Wayland window has the keyboard (mutter 43 names none).
class CompositorsOwnActiveWindow {
public:
    CompositorsOwnActiveWindow()
    {
        m_c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_c))
            return;
        m_root = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data->root;
        m_window = xcb_generate_id(m_c);
        const quint32 overrideRedirect = 1;
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, m_root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
            XCB_COPY_FROM_PARENT, XCB_CW_OVERRIDE_REDIRECT, &overrideRedirect);
        const char name[] = "_NET_ACTIVE_WINDOW";
        if (auto* reply = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, sizeof name - 1, name), nullptr)) {
            m_activeAtom = reply->atom;
            std::free(reply);
        }
    }
    ~CompositorsOwnActiveWindow() { xcb_disconnect(m_c); }
    // Sets it active now; true once the root says so.
    bool makeActive()
    {
        if (!m_activeAtom)
            return false;
        xcb_change_property(m_c, XCB_PROP_MODE_REPLACE, m_root, m_activeAtom, XCB_ATOM_WINDOW, 32, 1, &m_window);
        auto* reply = xcb_get_property_reply(m_c, xcb_get_property(m_c, 0, m_root, m_activeAtom, XCB_ATOM_WINDOW, 0, 1), nullptr);
        const bool set = reply && xcb_get_property_value_length(reply) == 4
            && *static_cast<const quint32*>(xcb_get_property_value(reply)) == m_window;
        std::free(reply);
        return set;
    }

private:
    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_root = 0, m_window = 0;
    xcb_atom_t m_activeAtom = 0;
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
    static inline bool s_earlierRun = false;
};
} // namespace

// With a native Wayland window in front: memos started and stopped with the shortcuts GNOME
// holds are pasted into it exact, after the one consent to type asked at the first paste; one
// whose keys stay held half a second after the chord lands intact.
TEST_F(WaylandPasteGnome, MemosArePastedIntoANativeWaylandWindowExact)
{
    WaylandTarget target;
    ASSERT_TRUE(launch()) << output();
    EXPECT_TRUE(TestWait::until([] {
        return TestWait::output("gsettings", { "get", "org.gnome.settings-daemon.plugins.media-keys.custom-keybinding:"
                                                   + GnomeKeybindingRegistrar::entryPath("voice"), "name" }).trimmed()
            == "'Brinvo: Voice Transcription'";
    }, 30000)) << "GNOME does not list the voice shortcut by its name";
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
        ASSERT_TRUE(target.holds(pasted)) << target.output.constData() << "\n" << output();
    }

    // Stop & Paste held down half a second after the chord.
    const QString held = QStringLiteral("held keys.");
    ASSERT_TRUE(dictate(held));
    const QString keys = DesktopProbe::shortcutKeys(Binding::voicePaste);
    ASSERT_TRUE(pressWhenKeysUp({ "keydown", keys, "sleep", "0.5", "keyup", keys }));
    pasted += held;
    ASSERT_TRUE(target.holds(pasted)) << target.output.constData() << "\n" << output();
}

// With a native Wayland window in front while Xwayland's active window is the compositor's own
// (GNOME 48): the memo is pasted into the native window after the consent, not left on the
// clipboard as if no window were in front.
TEST_F(WaylandPasteGnome, AMemoIsPastedIntoTheNativeWindowWhileTheCompositorsOwnX11WindowIsActive)
{
    WaylandTarget target;
    CompositorsOwnActiveWindow own;
    ASSERT_TRUE(launch()) << output();
    ASSERT_TRUE(target.focus()) << target.output.constData();
    const QString memo = QStringLiteral("past mutter's own window.");
    ASSERT_TRUE(dictate(memo)) << "no recording started\n" << output();
    ASSERT_TRUE(own.makeActive()) << "the root's active window could not be set";
    ASSERT_TRUE(pressOnSession(Binding::voicePaste));
    ASSERT_TRUE(acceptConsentOnce()) << "no consent dialog to accept\n" << output();
    ASSERT_TRUE(target.holds(memo)) << target.output.constData() << "\n" << output();
}

// A run that pasted, killed without a chance to let go, then started again in the same session:
// GNOME's shortcuts reach the new run, whose paste into the native Wayland window opens a
// remote-input session of its own (GNOME 43 asks the consent again) and lands exact.
TEST_F(WaylandPasteGnome, ShortcutsAndPastesWorkAfterACrashAndARestart)
{
    WaylandTarget target;
    ASSERT_TRUE(launch()) << output();
    ASSERT_TRUE(target.focus()) << target.output.constData();
    const QString before = QStringLiteral("before the crash.");
    ASSERT_TRUE(dictate(before)) << "no recording started\n" << output();
    ASSERT_TRUE(pressOnSession(Binding::voicePaste));
    ASSERT_TRUE(acceptRemoteInteraction()) << "no consent dialog to accept\n" << output();
    ASSERT_TRUE(target.holds(before)) << target.output.constData() << "\n" << output();

    // Killed once the paste's keys are up: the nested session keeps a key down whose release never
    // comes.
    ASSERT_TRUE(TestWait::until(keysUp, 30000)) << "the paste's keys stay down";
    ::kill(pid_t(app.processId()), SIGKILL);
    ASSERT_TRUE(app.waitForFinished(15000));
    ASSERT_TRUE(launch()) << output();
    ASSERT_TRUE(target.focus()) << target.output.constData();
    const QString after = QStringLiteral("after the restart, café.");
    ASSERT_TRUE(dictate(after)) << "no recording started after the restart\n" << output();
    ASSERT_TRUE(pressOnSession(Binding::voicePaste));
    ASSERT_TRUE(acceptRemoteInteraction()) << "no consent dialog after the restart\n" << output();
    ASSERT_TRUE(target.holds(before + after)) << target.output.constData() << "\n" << output();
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
    ASSERT_TRUE(target.holds(memo)) << target.output.constData() << "\n" << output();

    ASSERT_TRUE(pressOnSession(Binding::history));
    ASSERT_TRUE(TestWait::until([&] {
        const QString active = DesktopProbe::run(QStringLiteral("xdotool"), { "getactivewindow", "getwindowname" }).trimmed();
        if (active.startsWith(QLatin1String("Transcript History")))
            pressWhenKeysUp({ "key", "Return" });
        return target.holds(memo + memo, 3000);
    }, 60000)) << target.output.constData() << "\n" << output();
}

// After a paste into a native Wayland window, an X11 window in front in the same session: memos
// are pasted there as in an X session, also with the keys held half a second, and only there.
TEST_F(WaylandPasteGnome, MemosArePastedIntoAnX11WindowInTheSameSessionExact)
{
    WaylandTarget target;
    ASSERT_TRUE(launch()) << output();
    ASSERT_TRUE(target.focus()) << target.output.constData();
    const QString first = QStringLiteral("into Wayland.");
    ASSERT_TRUE(dictate(first)) << "no recording started\n" << output();
    ASSERT_TRUE(pressOnSession(Binding::voicePaste));
    ASSERT_TRUE(acceptConsentOnce()) << "no consent dialog to accept\n" << output();
    ASSERT_TRUE(target.holds(first)) << target.output.constData() << "\n" << output();

    PasteTarget x11;
    ASSERT_TRUE(x11.printed("READY")) << x11.readAll().constData();
    ASSERT_TRUE(PasteTarget::inFront()) << "the X11 window did not take the focus";
    const QString keys = DesktopProbe::shortcutKeys(Binding::voicePaste);
    struct Case {
        QString memo;
        QStringList stop; // xdotool's arguments for Stop & Paste
    };
    const Case cases[] = {
        { QStringLiteral("into X11 caf\u00e9"), { "key", keys } },
        { QStringLiteral("held keys."), { "keydown", keys, "sleep", "0.5", "keyup", keys } },
    };
    QString pasted;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.memo.toStdString());
        ASSERT_TRUE(dictate(c.memo)) << "no recording started\n" << output();
        ASSERT_TRUE(pressWhenKeysUp(c.stop));
        pasted += c.memo;
        ASSERT_TRUE(x11.printed(("PASTED 0 " + pasted + " IN paste-target\n").toUtf8().constData()))
            << x11.readAll().constData() << "\n" << output();
    }
    EXPECT_EQ(target.text(), first) << "the Wayland window got the X11 window's paste";
}
