#include "DesktopProbe.h"
#include "TempClipStore.h"
#include "TestWait.h"
#include "VoicePanel/ShownPanel.h"

#include "Foundation/Clock.h"
#include "Platform/X11/X11Connection.h"
#include "UI/MeetingPrompt/MeetingPromptBubbleController.h"
#include "UI/SearchPanel/SearchPanelController.h"

#include <QProcess>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>

#include <signal.h>
#include <xcb/xcb.h>

namespace {

bool setDesktop(int desktop)
{
    return QProcess::execute(QStringLiteral("xdotool"), { QStringLiteral("set_desktop"), QString::number(desktop) }) == 0
        && TestWait::until([&] {
               const std::vector<quint32> current = DesktopProbe::cardinals(X11Connection::rootWindow(),
                   "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL);
               return !current.empty() && int(current[0]) == desktop;
           });
}

// Whether the X server shows the window: the window manager unmaps what is not on the current desktop.
bool viewable(quint32 window)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool shown = false;
    if (!xcb_connection_has_error(c)) {
        xcb_get_window_attributes_reply_t* attributes
            = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr);
        shown = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
    }
    xcb_disconnect(c);
    return shown;
}

bool asksSticky(quint32 window)
{
    const std::vector<quint32> states = DesktopProbe::cardinals(window, "_NET_WM_STATE", XCB_ATOM_ATOM);
    return std::find(states.begin(), states.end(), X11Connection::atom("_NET_WM_STATE_STICKY")) != states.end();
}

// Stops the window manager for a while: what a client asks for at map stays on its window unread
// (openbox replaces _NET_WM_STATE with the states it keeps itself, sticky not among them).
struct FrozenWindowManager {
    const pid_t pid = pid_t(qEnvironmentVariableIntValue("TEST_DESKTOP_WM_PID"));
    FrozenWindowManager() { EXPECT_TRUE(pid > 0 && ::kill(pid, SIGSTOP) == 0) << "no window manager pid"; }
    ~FrozenWindowManager() { thaw(); }
    void thaw()
    {
        if (pid > 0)
            ::kill(pid, SIGCONT);
    }
};

struct RestoreFirstDesktop {
    ~RestoreFirstDesktop() { setDesktop(0); }
};

int currentDesktop()
{
    const std::vector<quint32> current = DesktopProbe::cardinals(X11Connection::rootWindow(), "_NET_CURRENT_DESKTOP", XCB_ATOM_CARDINAL);
    return current.empty() ? -1 : int(current[0]);
}

// Switches to the desktop beside as the user does: openbox's stock Ctrl+Alt+Right or Left.
bool switchWithKeys(int to)
{
    const int from = currentDesktop();
    if (std::abs(to - from) != 1)
        return false;
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("key"), to > from ? QStringLiteral("ctrl+alt+Right") : QStringLiteral("ctrl+alt+Left") });
    return TestWait::until([&] { return currentDesktop() == to; }, 10000);
}

// Whether the user sees the window: the X server has it viewable, on top at its middle.
bool seen(quint32 window)
{
    return viewable(window) && DesktopProbe::windowAt(DesktopProbe::frame(window).center()) == window;
}

// A normal window of another program over the whole screen on a desktop: what a panel must show
// above. Made before the panel, so that it takes no focus from it.
struct Cover {
    explicit Cover(int desktop)
        : desktop(desktop)
    {
        id = DesktopProbe::startWindowHelper(helper, QStringLiteral(BRINVO_SOLID_WINDOW), { "1440", "900", "Cover", "#808080", "1", "frameless" });
        if (id)
            DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("set_desktop_for_window"), QString::number(id), QString::number(desktop) });
        placed = id && TestWait::until([&] {
            return DesktopProbe::cardinals(id, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL) == std::vector<quint32> { quint32(desktop) };
        });
    }
    ~Cover()
    {
        helper.kill();
        helper.waitForFinished(5000);
    }
    const int desktop;
    QProcess helper;
    quint32 id = 0;
    bool placed = false;
};

// The user switches from the current desktop to the cover's, beside it: the panel is seen there,
// above the cover. Then a panel the window manager keeps on every desktop is taken off all but the
// one shown: switched back, the user no longer sees it (the check tells a panel that follows from
// one that does not). Ends on the desktop it started on.
void expectFollowsTheUser(quint32 window, const Cover& cover, bool keptByTheWindowManager = true)
{
    const int from = currentDesktop();
    ASSERT_TRUE(switchWithKeys(cover.desktop));
    EXPECT_TRUE(TestWait::until([&] { return seen(window); }, 10000)) << "left behind on desktop " << from + 1;
    if (!keptByTheWindowManager) {
        ASSERT_TRUE(switchWithKeys(from));
        return;
    }
    DesktopProbe::run(QStringLiteral("xdotool"),
        { QStringLiteral("set_desktop_for_window"), QString::number(window), QString::number(cover.desktop) });
    ASSERT_TRUE(TestWait::until([&] {
        return DesktopProbe::cardinals(window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL) == std::vector<quint32> { quint32(cover.desktop) };
    }));
    ASSERT_TRUE(switchWithKeys(from));
    EXPECT_TRUE(TestWait::until([&] { return !viewable(window); })) << "a panel on one desktop only is seen on another";
}

} // namespace

TEST(StickyPanelsDesktop, TheHistoryPanelOpensOnTheCurrentDesktopAndFollowsTheUser)
{
    RestoreFirstDesktop restore;
    ASSERT_EQ(DesktopProbe::cardinals(X11Connection::rootWindow(), "_NET_NUMBER_OF_DESKTOPS", XCB_ATOM_CARDINAL),
        std::vector<quint32> { 4 });
    const Cover cover(2);
    ASSERT_TRUE(cover.placed);
    TempClipStore disk(Clock::system());
    SearchPanelController panel(Clock::system());
    panel.setClipStore(&disk.store);
    panel.setup();

    for (const int desktop : { 1, 3 }) {
        SCOPED_TRACE(desktop);
        ASSERT_TRUE(setDesktop(desktop));
        FrozenWindowManager frozen;
        panel.toggle();
        const auto window = quint32(panel.window()->winId());
        // Sticky, as xfwm4 needs it (it takes "every desktop" for its last one), and on every desktop.
        EXPECT_TRUE(TestWait::until([&] { return asksSticky(window); })) << "the history panel does not ask to be sticky";
        EXPECT_EQ(DesktopProbe::cardinals(window, "_NET_WM_DESKTOP", XCB_ATOM_CARDINAL), std::vector<quint32> { 0xFFFFFFFF });
        frozen.thaw();
        ASSERT_TRUE(TestWait::until([&] { return viewable(window); }, 10000))
            << "the history panel opened out of sight on desktop " << desktop + 1;
        // Switched to another desktop while it is open, the user still sees it.
        expectFollowsTheUser(window, cover);
        panel.hide();
        ASSERT_TRUE(TestWait::until([&] { return !panel.window()->isVisible(); }));
    }
}

TEST(StickyPanelsDesktop, TheMeetingPromptShowsOnWhicheverDesktopIsCurrent)
{
    RestoreFirstDesktop restore;
    const Cover cover(3);
    ASSERT_TRUE(cover.placed);
    MeetingPromptBubbleController bubble;
    ASSERT_TRUE(setDesktop(2));
    bubble.show();
    const auto window = quint32(bubble.panel()->winId());
    ASSERT_TRUE(TestWait::until([&] { return viewable(window); }, 10000));
    expectFollowsTheUser(window, cover, false); // a window the window manager does not manage
    bubble.hide();
}

TEST(StickyPanelsDesktop, TheRecordingPanelFollowsTheUserToAnotherDesktop)
{
    RestoreFirstDesktop restore;
    const Cover cover(2);
    ASSERT_TRUE(cover.placed);
    ASSERT_TRUE(setDesktop(1));
    ShownPanel shown;
    ASSERT_TRUE(TestWait::until([&] { return viewable(shown.id); }, 10000)) << "the panel was not shown";
    expectFollowsTheUser(shown.id, cover);
}
