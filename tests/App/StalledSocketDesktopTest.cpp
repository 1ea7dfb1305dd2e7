#include "StalledSocketDesktop.h"

#include <QElapsedTimer>

// The link goes silent for 12 s in the middle of a memo: what was said before, during and after
// the stall is pasted and stored. A link silent that long is a late one: the program may keep its
// socket or take a new one.
TEST_F(StalledSocketDesktop, AMemoWhoseSocketStallsForTwelveSecondsIsPastedAndStoredWhole)
{
    // A second of the timecode reaches the service, then the link goes silent for 12 s while the
    // memo goes on, then it comes back.
    ASSERT_TRUE(microphone.play(Timecode::blocks(0, 180 * 50))) << "the timecode could not be played";
    pressVoiceShortcut();
    ASSERT_TRUE(TestWait::until([&] { return realtime.appendedAudio(0).size() >= 48000; }, 20000))
        << "no audio reached the realtime socket\n" << output();
    link->setFrozen(true);
    QElapsedTimer stall;
    stall.start();
    ASSERT_TRUE(TestWait::until([&] { return stall.elapsed() >= 12000; }, 20000));
    link->setFrozen(false);
    // Everything said during the stall and a second after it, on the socket in use.
    const auto last = [&] { return realtime.connectionCount() - 1; };
    ASSERT_TRUE(TestWait::until([&] { return realtime.appendedAudio(last()).size() >= 14 * 48000; }, 30000))
        << realtime.appendedAudio(last()).size() << " bytes on the last socket\n" << output();
    ASSERT_NO_FATAL_FAILURE(stopAndExpectEverySecondPastedAndStored());
    const auto first = Timecode::stretches(realtime.appendedAudio(0));
    const auto heard = Timecode::stretches(realtime.appendedAudio(last()));
    EXPECT_GE(heard.back().last - first[0].first, 13 * 50) << "the recording stopped before the stall's audio";
}
