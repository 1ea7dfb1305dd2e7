#include <gtest/gtest.h>

#include "LateServiceMemo.h"

// A service that answers 5 to 15 s late, its lateness jumping both ways: every answer and pong
// comes late, and the words stop for up to 11 s where it grows by 10 s.
TEST(RealtimeLateService, AMemoUnderALateServiceKeepsItsSocketAndEveryAnswerOnce)
{
    constexpr int seconds = 240;
    const auto figures = LateServiceMemo::run(seconds, [](int s) {
        if (s < 20)
            return 0.0;
        return (s / 40) % 2 ? 15.0 : 5.0;
    });
    EXPECT_EQ(figures.dropped, 0) << "sockets dropped under a late service";
    EXPECT_EQ(figures.sockets, 1);
    EXPECT_TRUE(figures.answersInOrder) << figures.answers.join(' ').toStdString();
    EXPECT_EQ(figures.secondsAnsweredTwice, 0);
    // The stop lands within its bound of 4 s after its commit; what the service answers later than
    // that (at most the stretch since the last commit) is not waited for.
    EXPECT_GE(figures.stopSeconds, 0) << "the client never stopped";
    EXPECT_LE(figures.stopSeconds, 4.5);
    EXPECT_GE(figures.secondsAnswered, seconds - 30 - 15) << figures.answers.join(' ').toStdString();
}
