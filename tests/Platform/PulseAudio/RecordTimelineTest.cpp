#include <gtest/gtest.h>

#include "Platform/PulseAudio/RecordTimeline.h"

#include <cmath>
#include <optional>
#include <vector>

namespace {

constexpr double rate = 24000;
constexpr uint64_t fragment = 480; // 20 ms

// A source capturing from t = 100 s on, read in 20 ms fragments, each arriving `latency` after
// its last frame was captured; the reader reads what is there at each of its wake-ups.
struct Source {
    RecordTimeline timeline { rate };
    double captured = 100.0; // capture time of the next frame the server has
    double readerAt = 100.0; // when the reader wakes next
    std::vector<RecordTimeline::Gap> gaps;

    // The reader wakes every 20 ms for `seconds` and reads everything captured up to then (less
    // what the server's buffer dropped; the source captured nothing while paused).
    void run(double seconds, double latency = 0.005)
    {
        const double until = readerAt + seconds;
        while (readerAt < until - 1e-9) {
            readerAt += 0.02;
            read(readerAt, latency);
        }
    }
    void read(double at, double latency = 0.005)
    {
        uint64_t frames = 0;
        while (captured + 0.02 <= at - latency + 1e-9) {
            captured += 0.02;
            frames += fragment;
        }
        if (const auto gap = timeline.arrived(frames, at))
            gaps.push_back(*gap);
    }
    // The reader held for seconds: the server keeps `buffer` seconds and drops what comes after
    // until the reader is back.
    void hold(double seconds, double buffer)
    {
        const double back = readerAt + seconds;
        const double kept = std::min(seconds, buffer);
        // What the buffer kept arrives at once, then the audio captured from `back` on.
        const uint64_t keptFrames = uint64_t(std::llround(kept * rate / fragment)) * fragment;
        readerAt = back;
        if (const auto gap = timeline.arrived(keptFrames, readerAt))
            gaps.push_back(*gap);
        captured = seconds > buffer ? back - 0.005 : captured + kept;
    }
    // Nothing captured for seconds; a fragment already on its way arrives after the pause began.
    void pause(double seconds, bool inFlight)
    {
        timeline.setPaused(true);
        if (inFlight) {
            readerAt += 0.02;
            captured += 0.02;
            if (const auto gap = timeline.arrived(fragment, readerAt))
                gaps.push_back(*gap);
        }
        readerAt += seconds;
        captured = readerAt;
        timeline.setPaused(false);
    }
};

} // namespace

TEST(RecordTimeline, NamesExactlyTheStretchesThatNeverArrivedAndKeepsEveryFrameInPlace)
{
    struct Case {
        const char* name;
        std::function<void(Source&)> act;
        std::optional<std::pair<double, double>> gap; // from, to, seconds after the start
        bool paused = false;
    };
    const std::vector<Case> cases {
        { "on time", [](Source& s) { s.run(2); }, std::nullopt },
        { "held 2 s, all kept", [](Source& s) { s.run(1); s.hold(2, 8); s.run(2); }, std::nullopt },
        { "reads 150 ms late now and then", [](Source& s) {
              for (int i = 0; i < 10; ++i) { s.run(0.5); s.readerAt += 0.15; s.read(s.readerAt); }
              s.run(1); }, std::nullopt },
        { "held 10 s, 8 s kept", [](Source& s) { s.run(1); s.hold(10, 8); s.run(2); },
            std::pair { 9.0, 11.0 } },
        { "held 60 s, 8 s kept", [](Source& s) { s.run(1); s.hold(60, 8); s.run(2); },
            std::pair { 9.0, 61.0 } },
        { "paused 5 s", [](Source& s) { s.run(1); s.pause(5, false); s.run(2); }, std::pair { 1.0, 6.0 }, true },
        { "paused 5 s, a read in flight at the pause", [](Source& s) { s.run(1); s.pause(5, true); s.run(2); },
            std::pair { 1.02, 6.02 }, true },
        { "a reader falling 1.5 s further behind before it catches up", [](Source& s) {
              s.run(1);
              for (int i = 0; i < 30; ++i) { // reads every 100 ms, each half of what came
                  s.readerAt += 0.1;
                  s.read(s.readerAt, 0.05 * i + 0.05);
              }
              s.run(2); }, std::nullopt },
        { "a source clock 100 ppm slow for an hour", [](Source& s) {
              for (int i = 0; i < 3600 * 50; ++i) {
                  s.readerAt += 0.02;
                  s.read(s.readerAt, 0.005 + i * 0.02 * 1e-4);
              } }, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Source s;
        c.act(s);
        if (!c.gap) {
            EXPECT_TRUE(s.gaps.empty()) << s.gaps.size() << " gaps, the first " << s.gaps[0].to - s.gaps[0].from << " s";
            continue;
        }
        ASSERT_EQ(s.gaps.size(), 1u);
        EXPECT_NEAR(s.gaps[0].from - 100.0, c.gap->first, 0.05); // a fragment and its latency
        EXPECT_NEAR(s.gaps[0].to - 100.0, c.gap->second, 0.05);
        EXPECT_EQ(s.gaps[0].paused, c.paused);
        // The frames after the stretch lie where they were captured.
        EXPECT_NEAR(s.timeline.endTime(), s.captured, 0.05);
        EXPECT_NEAR(s.timeline.captureTime(s.timeline.originFrom()), s.gaps[0].to, 1e-6);
    }
}

// While the frames are behind the clock their times are not known: they wait; a stop then names
// what is still missing, and what never came after the last frame.
TEST(RecordTimeline, AStopJudgesALateStretchAsItStandsAndNamesTheMissingEnd)
{
    Source s;
    s.run(1);
    s.hold(10, 8);
    EXPECT_TRUE(s.timeline.isLate());
    EXPECT_LT(s.timeline.settledFrames(), s.timeline.frames());
    const auto open = s.timeline.settleOpen(s.readerAt);
    ASSERT_TRUE(open);
    EXPECT_NEAR(open->to - open->from, 2.0, 0.03);
    EXPECT_EQ(s.timeline.settledFrames(), s.timeline.frames());
    EXPECT_FALSE(s.timeline.closingGap(s.readerAt + 0.1)) << "a read 100 ms ago is on time";

    // Paused to the stop: the rest is named as paused.
    s.timeline.setPaused(true);
    const auto rest = s.timeline.closingGap(s.readerAt + 3);
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->paused);
    EXPECT_NEAR(rest->to - rest->from, 3.0, 0.03);
}
