/*
 * Checks the meeting prompt bubble's controller in two ways. Its message text and placement maths
 * are tested as pure static functions. Its ninety-second auto-hide, button callbacks and fallback
 * placement are driven by a ManualClock, so no real time passes. The clock's pending timer count
 * shows whether the hide timer is armed, restarted once or cancelled.
 */
#include <gtest/gtest.h>

#include "ManualClock.h"
#include "UI/MeetingPrompt/MeetingPromptBubbleController.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

// An app name goes into the sentence as given; without one, the message becomes a question
// instead.
TEST(MeetingPromptBubble, Texts)
{
    EXPECT_EQ(MeetingPromptBubbleController::message(QStringLiteral("Zoom")),
        QStringLiteral("Looks like a Zoom meeting. Record it for automated notes?"));
    EXPECT_EQ(MeetingPromptBubbleController::message(QStringLiteral("Microsoft Teams")),
        QStringLiteral("Looks like a Microsoft Teams meeting. Record it for automated notes?"));
    EXPECT_EQ(MeetingPromptBubbleController::message(std::nullopt),
        QStringLiteral("Are you in a meeting? Record it for automated notes?"));
}

TEST(MeetingPromptBubble, PositionUnderTheIconClampedToTheScreenElseTopRight)
{
    // The screen and the work area differ only by the top panel, so the top-right cases show which
    // one is used: their y of 28 + 8 = 36 comes from the work area.
    const QRect screen(0, 0, 1440, 900);
    const QRect work(0, 28, 1440, 872); // a top panel of 28 pixels
    const QSize size(264, 96);
    // Each case pairs an icon rectangle and the areas of its own screen and of the primary screen
    // with the expected origin; nullopt as the origin means the bubble keeps its position.
    struct Case {
        const char* what;
        QRect anchor;
        std::optional<QRect> anchorArea, primaryArea;
        std::optional<QPoint> origin;
    };
    // Worked numbers: a 24-wide icon at x 700 centres to 712 - 264 / 2 = 580, and y is the icon's
    // lower edge 2 + 24 plus 6 = 32. At x 1410 the centred 1290 is clamped to 1440 - 264 - 8 =
    // 1168 only when some area is known. An icon at the bottom of the 900-high screen puts the
    // bubble above it at 876 - 6 - 96 = 774. A zero-size icon counts like an empty one, giving the
    // top-right 1440 - 264 - 16 = 1160.
    const Case cases[] = {
        { "centred 6 below the icon", QRect(700, 2, 24, 24), work, work, QPoint(580, 32) },
        { "right edge stays 8 inside", QRect(1410, 2, 24, 24), work, work, QPoint(1440 - 264 - 8, 32) },
        { "left edge stays 8 inside", QRect(4, 2, 24, 24), work, work, QPoint(8, 32) },
        { "anchor without its own screen uses the primary", QRect(1410, 2, 24, 24), std::nullopt, work,
            QPoint(1168, 32) },
        { "no screen at all leaves x unclamped", QRect(1410, 2, 24, 24), std::nullopt, std::nullopt,
            QPoint(1290, 32) },
        { "bottom tray opens above the icon", QRect(700, 876, 24, 24), screen, screen, QPoint(580, 876 - 6 - 96) },
        { "empty icon geometry: top-right corner", QRect(), std::nullopt, work, QPoint(1440 - 264 - 16, 28 + 8) },
        { "zero-size icon geometry: top-right corner", QRect(700, 2, 0, 0), work, work, QPoint(1160, 36) },
        { "no anchor and no screen: keep the position", QRect(), std::nullopt, std::nullopt, std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(MeetingPromptBubbleController::bubbleOrigin(c.anchor, size, c.anchorArea, c.primaryArea), c.origin)
            << c.what;
}

TEST(MeetingPromptBubble, AutoHidesAfterNinetySecondsRestartedByEachShow)
{
    ManualClock clock;
    MeetingPromptBubbleController bubble(clock);
    int callbacks = 0;
    bubble.onRecord = [&] { ++callbacks; };
    bubble.onDismiss = [&] { ++callbacks; };

    bubble.hide(); // nothing shown yet: harmless
    bubble.show(QStringLiteral("Zoom"));
    ASSERT_TRUE(bubble.panel());
    EXPECT_TRUE(bubble.panel()->isVisible());
    EXPECT_EQ(bubble.currentMessage(), QStringLiteral("Looks like a Zoom meeting. Record it for automated notes?"));
    EXPECT_EQ(bubble.panel()->width(), 264);
    bubble.show(QStringLiteral("Microsoft Teams")); // a longer sentence must still fit
    const QLabel* label = bubble.panel()->findChild<QLabel*>();
    ASSERT_TRUE(label);
    // The label is at least as tall as its wrapped text needs at its width, and the record button
    // sits between the label's bottom and the panel's bottom.
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
    EXPECT_LE(bubble.recordButton()->geometry().bottom(), bubble.panel()->height());
    EXPECT_GE(bubble.recordButton()->geometry().top(), label->geometry().bottom());
    // The panel is shown without taking keyboard focus or activating.
    EXPECT_TRUE(bubble.panel()->windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(bubble.panel()->testAttribute(Qt::WA_ShowWithoutActivating));

    clock.advance(60);
    bubble.show(std::nullopt); // refreshes the text and restarts the full 90 s
    EXPECT_EQ(bubble.currentMessage(), QStringLiteral("Are you in a meeting? Record it for automated notes?"));
    // Only one hide timer is pending after the re-show, so the earlier one was replaced rather
    // than left running.
    EXPECT_EQ(clock.pendingTimers(), 1);
    clock.advance(89);
    EXPECT_TRUE(bubble.panel()->isVisible());
    clock.advance(1);
    EXPECT_FALSE(bubble.panel()->isVisible());
    // Auto-hiding runs neither onRecord nor onDismiss.
    EXPECT_EQ(callbacks, 0);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(MeetingPromptBubble, ButtonsHideTheBubbleBeforeTheirCallbacks)
{
    ManualClock clock;
    MeetingPromptBubbleController bubble(clock);
    QStringList events;
    // Each callback records whether the panel was still visible when it ran, so the expected list
    // proves that the hide came first.
    bubble.onRecord = [&] { events << (bubble.panel()->isVisible() ? "record while visible" : "record"); };
    bubble.onDismiss = [&] { events << (bubble.panel()->isVisible() ? "dismiss while visible" : "dismiss"); };

    bubble.show(QStringLiteral("Slack"));
    QTest::mouseClick(bubble.recordButton(), Qt::LeftButton);
    bubble.show(QStringLiteral("Slack"));
    QTest::mouseClick(bubble.dismissButton(), Qt::LeftButton);
    EXPECT_EQ(events, QStringList({ "record", "dismiss" }));
    EXPECT_EQ(clock.pendingTimers(), 0) << "a click cancels the automatic hide";

    bubble.onRecord = nullptr; // an unset callback is simply not run
    bubble.show(std::nullopt);
    QTest::mouseClick(bubble.recordButton(), Qt::LeftButton);
    EXPECT_FALSE(bubble.panel()->isVisible());
}

TEST(MeetingPromptBubble, AnEmptyTrayGeometryPlacesItAtTheTopRight)
{
    ManualClock clock;
    MeetingPromptBubbleController bubble(clock);
    bubble.anchorProvider = [] { return QRect(); };
    bubble.show(std::nullopt);
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    // area.right() + 1 is the area's exclusive right edge, since QRect::right() is left + width -
    // 1; the bubble sits 16 in from it and 8 below the area's top.
    EXPECT_EQ(bubble.panel()->pos(), QPoint(area.right() + 1 - bubble.panel()->width() - 16, area.top() + 8));
}
