#include "StalledSocketDesktop.h"

#include <cstdio>

namespace {

constexpr int blocksPerSecond = 50;

} // namespace

// A memo of twenty minutes under the default model, which streams words for the audio and gives
// its transcript at a commit. At 10:00 every route to the service is refused for 30 s. The program
// comes back on a new socket that is sent again only the short stretch the service had not
// answered, catches up with what was said meanwhile, and the memo is pasted and stored with every
// block once.
TEST_F(StalledSocketDesktop, ATwentyMinuteMemoWithEveryRouteRefusedThirtySecondsAtTenMinutesCatchesUp)
{
    QObject::connect(&realtime, &FakeRealtimeService::frameReceived, &realtime, [this](int connection, const QString& type) {
        if (type == QLatin1String("input_audio_buffer.append"))
            realtime.sendEvent(connection, QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" }, { "delta", " word" } });
    });
    ASSERT_TRUE(microphone.play(Timecode::blocks(0, 22 * 60 * blocksPerSecond))) << "the timecode could not be played";
    pressVoiceShortcut();
    ASSERT_TRUE(TestWait::until([&] {
        output();
        return !Timecode::stretches(realtime.appendedAudio(0)).empty();
    }, 30000)) << "no timecode reached the realtime socket\n" << output();
    QElapsedTimer memo;
    memo.start();
    const int began = Timecode::stretches(realtime.appendedAudio(0)).front().first;
    const auto atSecond = [&](int second) {
        return TestWait::until([&] {
            output();
            return memo.elapsed() >= qint64(second) * 1000;
        }, (second + 60) * 1000);
    };

    ASSERT_TRUE(atSecond(600));
    const int outageStart = began + 600 * blocksPerSecond;
    const int socketsBefore = realtime.connectionCount();
    link->setRefusing(true);
    ASSERT_TRUE(atSecond(630));
    link->setRefusing(false);
    const int outageEnd = began + 630 * blocksPerSecond;
    QElapsedTimer catchingUp;
    catchingUp.start();

    // Caught up: a new socket has been sent what was said after the outage.
    ASSERT_NO_FATAL_FAILURE(awaitLastSocketAt(outageEnd, 180000));
    const double caughtUpSeconds = catchingUp.elapsed() / 1000.0;
    RecordProperty("caught_up_seconds", QString::number(caughtUpSeconds, 'f', 1).toStdString());
    const int comeback = realtime.connectionCount() - 1;
    ASSERT_GE(comeback, socketsBefore) << "no new socket after the outage\n" << output();
    // The new socket is sent again only what the service had not answered before the outage.
    const auto resent = Timecode::stretches(realtime.appendedAudio(comeback).left(10 * 48000));
    ASSERT_FALSE(resent.empty());
    const int resentSeconds = (outageStart - resent.front().first) / blocksPerSecond;
    RecordProperty("resent_seconds_before_the_outage", resentSeconds);
    std::printf("caught up %.1f s after the outage, sent again from %d s before it\n", caughtUpSeconds, resentSeconds);
    EXPECT_LE(resentSeconds, 60) << "the new socket began at block " << resent.front().first;

    ASSERT_NO_FATAL_FAILURE(awaitLastSocketAt(began + 20 * 60 * blocksPerSecond, 15 * 60 * 1000));
    ASSERT_NO_FATAL_FAILURE(stopAndExpectEverySecondPastedAndStored());

    const auto covered = heardOnAnySocket();
    EXPECT_EQ(covered.size(), 1u) << "heard on some socket: " << Timecode::describe(covered).toStdString();
    const QString notices = DesktopProgram::notificationHistory();
    EXPECT_FALSE(notices.contains(QStringLiteral("not transcribed"))) << notices.toStdString();
    EXPECT_FALSE(notices.contains(QStringLiteral("could not be transcribed"))) << notices.toStdString();
}
