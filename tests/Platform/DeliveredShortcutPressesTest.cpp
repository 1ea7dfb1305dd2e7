#include "ManualClock.h"

#include "Platform/DeliveredShortcutPresses.h"

#include <gtest/gtest.h>

// A held shortcut whose command the desktop runs at each repeat acts once; a press after the
// keyboard was quiet past the repeat delay acts again, and other shortcuts are told apart.
TEST(DeliveredShortcutPresses, RepeatsOfAHeldShortcutActOnceAndAPressAfterTheQuietActsAgain)
{
    ManualClock clock;
    DeliveredShortcutPresses presses(clock);
    presses.setRepeatDelay([] { return 500; });
    const double quiet = (500 + DeliveredShortcutPresses::marginMs) / 1000.0;
    struct Step {
        double after; // seconds since the step before
        const char* name;
        bool acts;
    };
    const Step steps[] = {
        { 0, "stop-and-paste", true },
        { 0.5, "stop-and-paste", false }, // the first repeat, at the delay
        { 0.03, "stop-and-paste", false },
        { 0.03, "history", true }, // another shortcut
        { 0.03, "stop-and-paste", false },
        { 0.2, "stop-and-paste", false }, // a late repeat still counts from the one before
        { quiet + 0.01, "stop-and-paste", true }, // released, pressed again
        { quiet - 0.01, "stop-and-paste", false },
        { quiet + 0.01, "voice", true },
    };
    int i = 0;
    for (const Step& step : steps) {
        clock.advance(step.after);
        EXPECT_EQ(presses.press(QString::fromLatin1(step.name)), step.acts) << "step " << i;
        ++i;
    }
}

// On a busy machine each command takes its own time to tell: when they started decides, so that
// repeats told late, or in another order, stay repeats, and presses told close together that
// started far apart both act.
TEST(DeliveredShortcutPresses, WhenTheCommandsStartedDecidesWhereItIsKnown)
{
    ManualClock clock;
    DeliveredShortcutPresses presses(clock);
    presses.setRepeatDelay([] { return 500; });
    struct Step {
        double after; // seconds since the step before, when told
        std::optional<double> startedAt;
        bool acts;
    };
    const Step steps[] = {
        { 0, 100.0, true },
        { 1.5, 100.5, false }, // the first repeat, told late
        { 2.0, 100.56, false },
        { 0.01, 100.53, false }, // told after a later one
        { 0.01, 102.0, true }, // pressed again after the release
        { 2.0, std::nullopt, true }, // unknown start: when it told
        { 0.1, std::nullopt, false },
    };
    int i = 0;
    for (const Step& step : steps) {
        clock.advance(step.after);
        EXPECT_EQ(presses.press(QStringLiteral("stop-and-paste"), step.startedAt), step.acts) << "step " << i;
        ++i;
    }
}
