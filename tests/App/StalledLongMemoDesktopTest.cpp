#include "StalledSocketDesktop.h"

// A memo of two minutes, whose words the default model gives only at a commit (it streams them
// meanwhile): the socket stalls at 1:50. The next socket is sent again what the service had not
// answered, from memory or from the recording's spool: every second reaches the service, and
// nothing is told as not transcribed.
TEST_F(StalledSocketDesktop, ATwoMinuteMemoWhoseSocketStallsAtOneFiftyReachesTheServiceWhole)
{
    // The service streams a word for each piece of audio it is sent, as the default model does.
    QObject::connect(&realtime, &FakeRealtimeService::frameReceived, &realtime, [this](int connection, const QString& type) {
        if (type == QLatin1String("input_audio_buffer.append"))
            realtime.sendEvent(connection, QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" }, { "delta", " word" } });
    });
    ASSERT_TRUE(microphone.play(Timecode::blocks(0, 180 * 50))) << "the timecode could not be played";
    pressVoiceShortcut();
    ASSERT_TRUE(TestWait::until([&] { return realtime.appendedAudio(0).size() >= 110 * 48000; }, 180000))
        << realtime.appendedAudio(0).size() << " bytes reached the realtime socket\n" << output();
    // Silent until the program has found the stall and goes for its next socket.
    link->setFrozen(true);
    ASSERT_TRUE(TestWait::until([&] {
        output();
        return log.contains("reconnect attempt 1/");
    }, 60000)) << "the program did not notice the stalled socket\n" << output();
    link->setFrozen(false);
    ASSERT_TRUE(TestWait::until([&] { return realtime.connectionCount() >= 2; }, 30000))
        << "the program never came back on a new socket\n" << output();
    const int last = realtime.connectionCount() - 1;
    // On until the memo is two minutes long: the last socket streams what is said now.
    const int began = Timecode::stretches(realtime.appendedAudio(0)).front().first;
    ASSERT_NO_FATAL_FAILURE(awaitLastSocketAt(began + 120 * 50, 60000));
    ASSERT_NO_FATAL_FAILURE(stopAndExpectEverySecondPastedAndStored());

    // Every second on one socket or another, and all of it on the last one.
    const auto covered = heardOnAnySocket();
    EXPECT_EQ(covered.size(), 1u) << "heard on some socket: " << Timecode::describe(covered).toStdString();
    const auto heard = Timecode::stretches(realtime.appendedAudio(last));
    EXPECT_EQ(heard.size(), 1u) << "heard on the last socket: " << Timecode::describe(heard).toStdString();

    const QString notices = DesktopProgram::notificationHistory();
    EXPECT_FALSE(notices.contains(QStringLiteral("not transcribed"))) << notices.toStdString();
    EXPECT_FALSE(notices.contains(QStringLiteral("could not be transcribed"))) << notices.toStdString();
}
