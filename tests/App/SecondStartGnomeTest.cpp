#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "TestWait.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QUuid>

#include <xcb/xcb.h>

#include <cstring>

// Inside scripts/test-gnome-wayland: the program on the session's Xwayland with no tray host, a
// native Wayland editor in front that the user works in, and a second start from a launcher.

namespace {

// A launch as GNOME Shell 43 makes one on Xwayland: a startup sequence whose id carries the X
// server's time now, announced to the window manager, and handed to the program it starts.
class Launch {
public:
    Launch()
    {
        m_c = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(m_c))
            return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_c)).data;
        m_root = screen->root;
        m_window = xcb_generate_id(m_c);
        const quint32 mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
        xcb_create_window(m_c, XCB_COPY_FROM_PARENT, m_window, m_root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
            XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    }
    ~Launch() { xcb_disconnect(m_c); }

    // Announces a new launch; its id, empty when the X server did not answer. The id carries the
    // launch's time as X11 launchers make it, or is a UUID as GNOME 48 makes its tokens.
    QByteArray begin(int number, bool timeInId)
    {
        const quint32 time = serverTime();
        if (!time)
            return {};
        const QByteArray id = timeInId ? "gnome-shell-" + QByteArray::number(QCoreApplication::applicationPid())
                + "-test-brinvo-" + QByteArray::number(number) + "_TIME" + QByteArray::number(time)
                                       : QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
        send("new: ID=" + id + " NAME=Brinvo SCREEN=0 BIN=brinvo DESCRIPTION=Launching\\ Brinvo WMCLASS=Brinvo TIMESTAMP="
            + QByteArray::number(time));
        return id;
    }

private:
    quint32 atom(const char* name)
    {
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(m_c, xcb_intern_atom(m_c, 0, uint16_t(std::strlen(name)), name), nullptr);
        const quint32 a = reply ? reply->atom : 0;
        std::free(reply);
        return a;
    }
    // The time of a property change on our window: the X server's clock now.
    quint32 serverTime()
    {
        xcb_change_property(m_c, XCB_PROP_MODE_APPEND, m_window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(m_c);
        while (xcb_generic_event_t* event = xcb_wait_for_event(m_c)) {
            const bool notify = (event->response_type & 0x7F) == XCB_PROPERTY_NOTIFY;
            const quint32 time = notify ? reinterpret_cast<xcb_property_notify_event_t*>(event)->time : 0;
            std::free(event);
            if (notify)
                return time;
        }
        return 0;
    }
    void send(const QByteArray& message)
    {
        const QByteArray bytes = message + '\0';
        for (qsizetype at = 0; at < bytes.size(); at += 20) {
            xcb_client_message_event_t event {};
            event.response_type = XCB_CLIENT_MESSAGE;
            event.format = 8;
            event.window = m_window;
            event.type = atom(at == 0 ? "_NET_STARTUP_INFO_BEGIN" : "_NET_STARTUP_INFO");
            std::memcpy(event.data.data8, bytes.constData() + at, size_t(std::min<qsizetype>(20, bytes.size() - at)));
            xcb_send_event(m_c, 0, m_root, XCB_EVENT_MASK_PROPERTY_CHANGE, reinterpret_cast<const char*>(&event));
        }
        xcb_flush(m_c);
    }

    xcb_connection_t* m_c = nullptr;
    xcb_window_t m_root = 0, m_window = 0;
};

quint32 activeWindow()
{
    return DesktopProbe::run(QStringLiteral("xdotool"), { "getactivewindow" }).trimmed().toUInt();
}

// The GTK editor on Wayland, filling the output; it has the keyboard while it says so.
struct Editor {
    QProcess process;
    QByteArray output;
    Editor()
    {
        process.start(QStringLiteral("/usr/bin/python3"), // Debian's, which has the GTK bindings
            { QStringLiteral(BRINVO_SOURCE_DIR "/tests/Platform/helpers/wayland-paste-target.py"), QStringLiteral("--maximized") });
    }
    ~Editor()
    {
        process.kill();
        process.waitForFinished();
    }
    bool focused()
    {
        output += process.readAllStandardOutput();
        const qsizetype ready = output.lastIndexOf("READY\n");
        return ready >= 0 && output.indexOf("FOCUS-OUT\n", ready) < 0;
    }
    // Brought in front as the user does (a click, or Alt+Tab past a window that fills the output)
    // until it has the keyboard, then typed into: the window the user works in now.
    bool bringInFrontAndType(const QStringList& userAction)
    {
        if (!TestWait::until([&] {
                return (focused() || DesktopProbe::xdotoolOn("TEST_GNOME_OUTPUT", userAction))
                    && TestWait::until([&] { return focused(); }, 3000);
            }, 60000))
            return false;
        const qsizetype before = output.size();
        return DesktopProbe::xdotoolOn("TEST_GNOME_OUTPUT", { "type", "typed" })
            && TestWait::until([&] { return focused() && output.size() > before && output.endsWith("typed\"\n"); }, 30000);
    }
};
} // namespace

// A start from the launcher while the program runs: the running copy's Preferences, new or open
// behind the window the user works in, comes to the front and takes the keyboard, also for a
// token that tells no launch time (GNOME 48 hands on such).
TEST(SecondStartGnome, PreferencesFromASecondStartComesToTheFront)
{
    ASSERT_FALSE(qEnvironmentVariableIsEmpty("TEST_GNOME_OUTPUT")) << "not inside scripts/test-gnome-wayland";
    {
        auto suite = KeyValueStore::openSuite(BuildVariant::settingsSuiteName(QStringLiteral(BRINVO_APP_ID)));
        ASSERT_TRUE(suite);
        Settings(suite, std::make_shared<MemorySecretStore>()).setOnboardingState(Settings::OnboardingState::completed);
    }
    QProcess first;
    ASSERT_TRUE(DesktopProbe::startProgram(first)) << "BRINVO_PROGRAM did not start";
    QByteArray log;
    const auto output = [&] { return (log += first.readAll()).toStdString(); };
    ASSERT_TRUE(TestWait::until([] {
        return QFile::exists(DesktopProbe::programDataFolder() + QStringLiteral("/brinvo.socket"));
    }, 60000)) << output();

    Editor editor;
    Launch launch;
    // First no Preferences window, then one left open behind the editor (filling the output).
    const QStringList click = { "mousemove", "200", "200", "click", "1" };
    const QStringList altTab = { "key", "alt+Tab" };
    const struct {
        const char* name;
        QStringList userAction;
        bool timeInId;
    } cases[] = {
        { "a new window", click, true },
        { "a window open behind", altTab, true },
        { "a window open behind, a token that tells no time", altTab, false },
    };
    for (int i = 0; i < int(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].name);
        ASSERT_TRUE(editor.bringInFrontAndType(cases[i].userAction)) << "the editor did not take the keyboard";
        const QByteArray id = launch.begin(i, cases[i].timeInId);
        ASSERT_FALSE(id.isEmpty()) << "the X server did not tell its time";
        QProcess second;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("DESKTOP_STARTUP_ID"), QString::fromLatin1(id));
        environment.insert(QStringLiteral("XDG_ACTIVATION_TOKEN"), QString::fromLatin1(id));
        second.setProcessEnvironment(environment);
        ASSERT_TRUE(DesktopProbe::startProgram(second));
        ASSERT_TRUE(second.waitForFinished(30000)) << "the second copy kept running";
        EXPECT_EQ(second.exitCode(), 0) << second.readAll().constData();
        quint32 preferences = 0;
        ASSERT_TRUE(TestWait::until([&] { return (preferences = DesktopProbe::preferencesWindow(first.processId())) != 0; }, 30000))
            << "no Preferences window\n" << output();
        EXPECT_TRUE(TestWait::until([&] { return activeWindow() == preferences && !editor.focused(); }, 30000))
            << "Preferences stayed behind the editor\n" << output();
    }
    first.terminate();
    EXPECT_TRUE(first.waitForFinished(15000)) << output();
}
