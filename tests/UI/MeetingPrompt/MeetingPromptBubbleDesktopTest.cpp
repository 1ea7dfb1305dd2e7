/*
 * Shows the real bubble over a blue frameless helper window on a desktop with no compositing
 * manager. It then grabs the screen where the bubble is and checks that each of its four corner
 * pixels shows the blue behind it. The helper must first be the active window, so it is placed and
 * raised before the bubble appears.
 */
#include "DesktopProbe.h"
#include "TestWait.h"

#include "Platform/X11/X11Connection.h"
#include "UI/MeetingPrompt/MeetingPromptBubbleController.h"

#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QScreen>
#include <QWidget>

#include <gtest/gtest.h>

// Without a compositing manager the bubble's corners are cut round: the blue window behind it
// shows there, not black.
TEST(MeetingPromptBubbleDesktop, TheBubbleHasRoundCornersWithoutACompositor)
{
    ASSERT_FALSE(X11Connection::hasCompositingManager()) << "the test desktop runs a compositor";
    const QColor behind(0x20, 0x90, 0xe0);
    QProcess helper;
    const quint32 window = DesktopProbe::startWindowHelper(helper, QStringLiteral(BRINVO_SOLID_WINDOW),
        { "600", "400", "Behind the bubble", behind.name(), "1", "frameless" });
    ASSERT_NE(window, 0u);
    // Placed and raised by the window manager before the bubble shows over it.
    ASSERT_TRUE(TestWait::until([&] {
        return X11Connection::windowProperty(X11Connection::rootWindow(), "_NET_ACTIVE_WINDOW").value_or(0) == window;
    }, 10000));
    MeetingPromptBubbleController bubble;
    bubble.anchorProvider = [] { return QRect(300, 60, 20, 20); }; // a tray icon over the blue window
    bubble.show();
    const auto id = quint32(bubble.panel()->winId());
    QRect frame;
    ASSERT_TRUE(TestWait::until([&] {
        frame = DesktopProbe::frame(id);
        return frame.isValid() && DesktopProbe::showsDrawing(id);
    }, 10000)) << "the bubble was not drawn";
    // The frame must lie over the helper window, or the corners would show whatever else is behind
    // them rather than the known blue.
    ASSERT_TRUE(QRect(20, 20, 600, 400).contains(frame)) << "the bubble is not over the blue window";

    // Colours count as alike when their red, green and blue differences sum to under 24, which
    // tolerates small rendering differences.
    const auto near = [](QColor a, QColor b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < 24;
    };
    const auto grab = [&] {
        return QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).toImage();
    };
    QImage shot;
    // Six pixels down, in the middle of the top edge, lies inside the bubble, so once that pixel
    // stops matching the blue the bubble is actually on the screen and not only mapped.
    ASSERT_TRUE(TestWait::until([&] {
        shot = grab();
        return !near(shot.pixelColor(shot.width() / 2, 6), behind);
    }, 10000)) << "the bubble never showed on the screen";
    for (const QPoint corner : { QPoint(0, 0), QPoint(shot.width() - 1, 0), QPoint(0, shot.height() - 1),
             QPoint(shot.width() - 1, shot.height() - 1) })
        EXPECT_TRUE(near(shot.pixelColor(corner), behind)) << "a square corner at " << corner.x() << "," << corner.y();
    bubble.hide();
}
