#include "ManualClock.h"

#include "UI/VoicePanel/WaveformView.h"

#include <QImage>
#include <QPainter>
#include <QPalette>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

using Mode = WaveformView::Mode;

// The view's figure drawn into an image the way its paint event draws it (y up).
QImage drawn(const WaveformView& view, int width, int height = 36)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.translate(0, height);
    painter.scale(1, -1);
    view.draw(painter, QRectF(0, 0, width, height));
    return image;
}

int paintedPixels(const QImage& image, int x0 = 0, int x1 = -1)
{
    if (x1 < 0)
        x1 = image.width();
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = x0; x < x1; ++x)
            n += qAlpha(image.pixel(x, y)) > 0;
    return n;
}

} // namespace

TEST(WaveformView, LevelStepsFollowThePowerCurveAndTheEnvelope)
{
    struct Case {
        const char* name;
        std::vector<float> levels;
        float expectedLastSample;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<Case> cases {
        { "one full level is clamped to 1 before smoothing", { 1.0f }, 0.45f * 1.15f },
        { "a quiet level rises on the 0.55 power", { 0.01f }, 0.45f * std::pow(0.065f, 0.55f) * 1.15f },
        { "zeros decay the envelope by 0.55 each", { 1.0f, 0.0f, 0.0f }, 0.45f * 0.55f * 0.55f * 1.15f },
        { "a steady full level drives the sample to 1 and no further", std::vector<float>(20, 1.0f), 1.0f },
        { "negative and not-a-number levels count as silence", { -0.5f, nan }, 0.0f },
    };
    for (const Case& c : cases) {
        ManualClock clock;
        WaveformView view(clock);
        view.setMode(Mode::recording);
        for (float level : c.levels)
            view.appendLevel(level);
        ASSERT_EQ(view.levels().size(), c.levels.size()) << c.name;
        EXPECT_NEAR(view.levels().back(), c.expectedLastSample, 1e-5) << c.name;
        EXPECT_LE(view.levels().back(), 1.0f) << c.name;
    }
}

TEST(WaveformView, ModesKeepOrEmptyTheSamplesAndLevelsOnlyCountWhileRecording)
{
    ManualClock clock;
    WaveformView view(clock);
    EXPECT_EQ(view.levels(), std::vector<float>(WaveformView::maxSamples, 0.0f)); // the idle seed

    view.appendLevel(1);
    view.appendSystemLevel(1);
    EXPECT_EQ(view.levels().size(), size_t(WaveformView::maxSamples));
    EXPECT_TRUE(view.systemLevels().empty());

    view.setMode(Mode::recording);
    EXPECT_TRUE(view.levels().empty());
    for (int i = 0; i < 141; ++i)
        view.appendLevel(i == 0 ? 1.0f : 0.0f);
    ASSERT_EQ(view.levels().size(), size_t(WaveformView::maxSamples));
    EXPECT_FLOAT_EQ(view.levels().front(), 0.45f * 0.55f * 1.15f); // the peak went, its successor leads
    view.appendSystemLevel(0.5f);
    EXPECT_EQ(view.systemLevels().size(), 1u);

    const double changedAt = view.modeChangedAt();
    clock.advance(1);
    view.setMode(Mode::recording); // the same mode: nothing restarts
    EXPECT_EQ(view.modeChangedAt(), changedAt);
    EXPECT_EQ(view.levels().size(), size_t(WaveformView::maxSamples));

    view.setMode(Mode::transcribing); // keeps what it shows
    EXPECT_EQ(view.systemLevels().size(), 1u);
    view.appendLevel(1);
    EXPECT_EQ(view.levels().size(), size_t(WaveformView::maxSamples));

    view.setMode(Mode::idle); // reseeds the microphone line, keeps system audio
    EXPECT_EQ(view.levels(), std::vector<float>(WaveformView::maxSamples, 0.0f));
    EXPECT_EQ(view.systemLevels().size(), 1u);
    view.reset();
    EXPECT_TRUE(view.systemLevels().empty());
    EXPECT_EQ(view.levels().size(), size_t(WaveformView::maxSamples));
}

TEST(WaveformView, TheAnimationClockRunsPerModeOnlyWhileShown)
{
    ManualClock clock;
    WaveformView view(clock);
    view.resize(200, 36);
    view.show();
    EXPECT_EQ(view.animationFps(), 0);

    const std::vector<std::pair<Mode, int>> rates {
        { Mode::waitingForAudio, 30 }, { Mode::micReady, 30 }, { Mode::recording, 12 }, { Mode::transcribing, 16 }
    };
    for (const auto& [mode, fps] : rates) {
        view.setMode(mode);
        EXPECT_EQ(view.animationFps(), fps);
    }
    view.reset();
    clock.advance(1.0 + 1e-6); // 16 ticks of 2/16
    EXPECT_NEAR(view.animationPhase(), 2.0, 1e-9);

    view.hide(); // no redraws for a hidden panel
    EXPECT_EQ(view.animationFps(), 0);
    EXPECT_EQ(clock.pendingTimers(), 0);
    clock.advance(1.0);
    EXPECT_NEAR(view.animationPhase(), 2.0, 1e-9);
    view.show();
    EXPECT_EQ(view.animationFps(), 16);

    view.setMode(Mode::idle);
    EXPECT_EQ(view.animationFps(), 0);
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST(WaveformView, IdleDrawsDotsEverySixPointsInsideTwelvePointMargins)
{
    ManualClock clock;
    WaveformView view(clock);
    const QImage image = drawn(view, 60);
    // Dots at x = 12, 18, ... 48 (48 <= 60 - 12), centred on the middle line.
    for (int x = 12; x <= 48; x += 6) {
        EXPECT_GT(qAlpha(image.pixel(x, 17)), 0) << x;
        EXPECT_EQ(qAlpha(image.pixel(x + 3, 17)), 0) << x;
    }
    EXPECT_EQ(paintedPixels(image, 0, 11), 0);
    EXPECT_EQ(paintedPixels(image, 51, 60), 0);
    EXPECT_EQ(paintedPixels(image), paintedPixels(image, 0, 60)); // nothing off the line
    EXPECT_LE(qAlpha(image.pixel(12, 17)), int(0.35 * 255) + 1); // white at 0.35
}

TEST(WaveformView, RecordingFallsBackToTheDottedLineWithoutRoomOrSamples)
{
    ManualClock clock;
    WaveformView idle(clock);
    WaveformView view(clock);
    view.setMode(Mode::recording);
    EXPECT_EQ(drawn(view, 200), drawn(idle, 200)) << "before the first level";
    for (int i = 0; i < 10; ++i)
        view.appendLevel(1);
    EXPECT_EQ(drawn(view, 17), drawn(idle, 17)) << "fewer than 5 slots";
    EXPECT_NE(drawn(view, 200), drawn(idle, 200));
}

TEST(WaveformView, MicrophoneBarsInWhiteCoverTheOliveSystemBars)
{
    ManualClock clock;
    WaveformView view(clock);
    view.setMode(Mode::recording);
    for (int i = 0; i < 60; ++i) {
        view.appendSystemLevel(1);
        view.appendLevel(i == 59 ? 1.0f : 0.0f);
    }
    // 200 wide: 55 slots, 51 bars; the newest bar starts at 100 - 51 * 1.8 + 50 * 3.6 = 188.2.
    const QImage image = drawn(view, 200);
    const QColor middle = image.pixelColor(189, 18);  // white over olive
    const QColor olive = image.pixelColor(185, 4);    // the bar before, high above its mic floor
    const QColor gap = image.pixelColor(187, 18);     // between bars
    EXPECT_GT(middle.blueF(), 0.8);
    EXPECT_GT(middle.redF(), 0.8);
    EXPECT_GT(olive.alphaF(), 0.3);
    EXPECT_GT(olive.greenF(), olive.blueF() + 0.2) << "olive, not white";
    EXPECT_EQ(gap.alpha(), 0);

    WaveformView systemOnly(clock);
    systemOnly.setMode(Mode::recording);
    systemOnly.appendSystemLevel(1);
    const QImage sys = drawn(systemOnly, 200);
    const QColor bar = sys.pixelColor(99, 18); // one bar, centred: 100 - 1.8
    EXPECT_GT(bar.alphaF(), 0.1);
    EXPECT_GT(bar.greenF(), bar.blueF() + 0.2);
}

TEST(WaveformView, TranscribingDrawsAtLeastOneDotAndCheckMarkGrowsIn)
{
    ManualClock clock;
    WaveformView view(clock);
    view.setMode(Mode::transcribing);
    const QImage narrow = drawn(view, 20);
    EXPECT_GT(paintedPixels(narrow, 16, 19), 0); // the one dot at left = 16, on the middle line
    EXPECT_EQ(paintedPixels(narrow, 0, 15), 0);
    EXPECT_EQ(paintedPixels(narrow, 20), 0);

    view.setMode(Mode::micReady);
    const int start = paintedPixels(drawn(view, 60));
    clock.setNow(clock.now() + 0.25);
    const int grown = paintedPixels(drawn(view, 60));
    EXPECT_EQ(start, 0) << "starts transparent";
    EXPECT_GT(grown, 300) << "a 22 point disc after 0.25 s";
}

// The view grabbed in a parent with a solid background, as the panel shows it.
TEST(WaveformView, ThePanelShowsThroughTheViewAndTheSpinnerTurnsClockwise)
{
    ManualClock clock;
    QWidget panel;
    panel.setAutoFillBackground(true);
    QPalette palette = panel.palette();
    palette.setColor(QPalette::Window, QColor(200, 30, 30));
    panel.setPalette(palette);
    panel.resize(200, 36);
    auto* view = new WaveformView(clock, &panel);
    view->setGeometry(0, 0, 200, 36);
    view->setMode(Mode::waitingForAudio);
    panel.show();

    const QImage shot = panel.grab().toImage();
    // Away from the figure the panel's own colour shows, not a hole.
    EXPECT_EQ(shot.pixelColor(4, 4), QColor(200, 30, 30));
    EXPECT_EQ(shot.pixelColor(190, 30), QColor(200, 30, 30));

    // At phase 0 the arc starts at three o'clock and runs clockwise for 1.45 pi, leaving its gap in
    // the upper right quarter: on screen (y down) the lower right is drawn, the upper right is not.
    // The brightest green near the circle's point at the given angle (counter-clockwise from
    // three o'clock, as seen on screen).
    const auto greenAt = [](const QImage& image, double degrees) {
        const double a = degrees * 3.14159265358979 / 180;
        const int cx = int(std::lround(100 + 11 * std::cos(a))), cy = int(std::lround(18 - 11 * std::sin(a)));
        int best = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                best = std::max(best, image.pixelColor(cx + dx, cy + dy).green());
        return best;
    };
    const auto green = [&](double degrees) { return greenAt(shot, degrees); };
    EXPECT_GT(green(-45), green(45) + 40) << "lower right " << green(-45) << ", upper right " << green(45);
    EXPECT_GT(green(180), green(45) + 40);

    // A moment later the arc's start has moved clockwise: from three o'clock towards six.
    clock.advance(0.2); // phase 0.4: start at -1.2 rad
    const QImage later = panel.grab().toImage();
    const auto greenLater = [&](double degrees) { return greenAt(later, degrees); };
    EXPECT_GT(greenLater(-85), greenLater(-20) + 40);
}
