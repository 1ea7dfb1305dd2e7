#include "DesktopProbe.h"
#include "TempClipStore.h"
#include "TestWait.h"

#include "Foundation/Clock.h"
#include "Platform/X11Connection.h"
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

} // namespace

TEST(StickyPanelsDesktop, TheHistoryPanelOpensOnTheCurrentDesktopAndFollowsTheUser)
{
    RestoreFirstDesktop restore;
    ASSERT_EQ(DesktopProbe::cardinals(X11Connection::rootWindow(), "_NET_NUMBER_OF_DESKTOPS", XCB_ATOM_CARDINAL),
        std::vector<quint32> { 4 });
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
        ASSERT_TRUE(setDesktop(desktop == 1 ? 2 : 0));
        EXPECT_TRUE(TestWait::until([&] { return viewable(window); })) << "left behind on desktop " << desktop + 1;
        panel.hide();
        ASSERT_TRUE(TestWait::until([&] { return !panel.window()->isVisible(); }));
    }
}

TEST(StickyPanelsDesktop, TheMeetingPromptShowsOnWhicheverDesktopIsCurrent)
{
    RestoreFirstDesktop restore;
    MeetingPromptBubbleController bubble;
    ASSERT_TRUE(setDesktop(2));
    bubble.show();
    const auto window = quint32(bubble.panel()->winId());
    ASSERT_TRUE(TestWait::until([&] { return viewable(window); }, 10000));
    ASSERT_TRUE(setDesktop(1));
    EXPECT_TRUE(TestWait::until([&] { return viewable(window); }));
    bubble.hide();
}
