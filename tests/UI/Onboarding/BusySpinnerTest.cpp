/*
 * Drives BusySpinner with a ManualClock: its frame timer runs only while the animation is started
 * and the widget is shown, and a stopped spinner paints nothing.
 */
#include "ManualClock.h"

#include "UI/Onboarding/Kit/BusySpinner.h"

#include <gtest/gtest.h>

TEST(BusySpinner, TicksOnlyWhileStartedAndShown)
{
    ManualClock clock;
    QWidget window;
    auto* spinner = new BusySpinner(&window, clock);
    EXPECT_FALSE(spinner->isAnimating());

    spinner->startAnimation(); // window not shown yet
    EXPECT_TRUE(spinner->isAnimating());
    EXPECT_FALSE(spinner->isTicking());

    window.show();
    EXPECT_TRUE(spinner->isTicking());
    // The 0.001 margin puts the clock just past the third frame's due time, so exactly three
    // frames have ticked.
    clock.advance(BusySpinner::kFrameInterval * 3 + 0.001);
    EXPECT_EQ(spinner->phase(), 3);
    clock.advance(1.0); // a whole turn brings it back
    EXPECT_EQ(spinner->phase(), 3);

    window.hide();
    EXPECT_FALSE(spinner->isTicking());
    // Hiding cancels the timer outright, so no ticks happen until the widget is shown again.
    EXPECT_EQ(clock.pendingTimers(), 0);
    clock.advance(1.0);
    EXPECT_EQ(spinner->phase(), 3);

    window.show();
    EXPECT_TRUE(spinner->isTicking());
    spinner->stopAnimation();
    EXPECT_FALSE(spinner->isTicking());
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(BusySpinner, PaintsNothingWhenStopped)
{
    ManualClock clock;
    BusySpinner spinner(nullptr, clock);
    spinner.resize(16, 16);
    spinner.setColor(Qt::black);
    auto drawn = [&] {
        QImage img(16, 16, QImage::Format_ARGB32_Premultiplied);
        img.fill(Qt::transparent);
        spinner.render(&img, QPoint(), QRegion(), QWidget::DrawChildren);
        int n = 0;
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                n += qAlpha(img.pixel(x, y)) > 0;
        return n;
    };
    EXPECT_EQ(drawn(), 0);
    spinner.startAnimation();
    // Once started, even without being shown, it paints more than 20 of the 256 pixels.
    EXPECT_GT(drawn(), 20);
}
