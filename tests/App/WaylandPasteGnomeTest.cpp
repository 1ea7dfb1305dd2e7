#include <gtest/gtest.h>

#include "GnomeSession.h"
#include "PasteTarget.h"

#include <csignal>

// Inside scripts/test-gnome-wayland: gnome-shell nested in an Xvfb, the program on its Xwayland.

using namespace GnomeSession;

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
    ASSERT_TRUE(acceptConsent()) << "no consent dialog to accept\n" << output();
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
    ASSERT_TRUE(acceptConsent()) << "no consent dialog after the restart\n" << output();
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
