#include <gtest/gtest.h>

#include "KdeSession.h"
#include "PasteTarget.h"
#include "TestWait.h"

#include "Platform/Wayland/KWinActiveWindow.h"

// In the nested KDE Plasma Wayland session (scripts/test-kde-wayland, and Plasma 6 in
// scripts/test-kde6-wayland): the script KWin runs tells the class of each window KWin activates,
// a native Wayland one (its app id) and an X11 one alike.
TEST(KWinActiveWindowKde, TheClassOfEachActivatedWindowIsTold)
{
    KWinActiveWindow active;
    ASSERT_TRUE(active.start()) << "KWin did not load the script";

    KdeSession::WaylandEditor editor;
    ASSERT_TRUE(editor.awaitFocus()) << editor.readAll().constData();
    EXPECT_TRUE(TestWait::until([&] { return active.activeClass() == QLatin1String("wayland-paste-target.py"); }, 30000))
        << "told: " << active.activeClass().toStdString();

    PasteTarget x11;
    ASSERT_TRUE(x11.printed("READY")) << x11.readAll().constData();
    EXPECT_TRUE(TestWait::until([&] { return active.activeClass().contains(QLatin1String("paste")) && active.activeClass() != QLatin1String("wayland-paste-target.py"); }, 30000))
        << "told: " << active.activeClass().toStdString();
}
