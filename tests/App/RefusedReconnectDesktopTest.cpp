#include "StalledSocketDesktop.h"
#include "SystemBusStandIn.h"

#include <map>

// The real program under the default model, whose service streams words for the audio as it
// arrives and answers at the commit. When a socket goes in the middle of a memo, the next one is
// sent again what the first did not have answered, and its answer replaces the words shown for
// that audio: the paste and the stored memo hold every second of the timecode once, in order.
class ReconnectDesktop : public StalledSocketDesktop {
protected:
    // A word for each piece of audio: the stretch of the timecode it carried.
    void streamWordsForTheAudio()
    {
        QObject::connect(&realtime, &FakeRealtimeService::frameReceived, &realtime, [this](int connection, const QString& type) {
            if (type != QLatin1String("input_audio_buffer.append"))
                return;
            const QByteArray audio = realtime.appendedAudio(connection);
            Answered& said = streamed[connection];
            const qsizetype from = std::exchange(said.bytes, audio.size());
            const QString words = Timecode::describe(Timecode::stretchesSince(audio, from, said.lastBlock));
            if (!words.isEmpty())
                realtime.sendEvent(connection,
                    QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" }, { "delta", " " + words } });
        });
    }

    // Records until the first socket has heard six seconds of the timecode; answers its last block.
    int recordSixSeconds()
    {
        streamWordsForTheAudio();
        EXPECT_TRUE(microphone.play(Timecode::blocks(0, 60 * 50))) << "the timecode could not be played";
        pressVoiceShortcut();
        EXPECT_TRUE(TestWait::until([&] {
            const auto heard = Timecode::stretches(realtime.appendedAudio(0));
            return heard.size() == 1 && heard[0].last - heard[0].first >= 6 * 50;
        }, 30000)) << Timecode::describe(realtime.appendedAudio(0)).toStdString() << " reached the realtime socket\n" << output();
        const auto heard = Timecode::stretches(realtime.appendedAudio(0));
        return heard.empty() ? 0 : heard.back().last;
    }

    // Waits until the newest socket has heard three seconds past block cut.
    void expectTheNewestSocketPast(int cut)
    {
        int last = 0;
        ASSERT_TRUE(TestWait::until([&] {
            last = realtime.connectionCount() - 1;
            const auto heard = Timecode::stretches(realtime.appendedAudio(last));
            return last > 0 && !heard.empty() && heard.back().last >= cut + 3 * 50;
        }, 60000)) << "socket " << last << " heard " << Timecode::describe(realtime.appendedAudio(last)).toStdString() << "\n"
                   << output();
    }

    std::map<int, Answered> streamed; // per connection: the audio its words named
};

TEST_F(ReconnectDesktop, AMemoCutByAServerErrorCloseAndTwoRefusedHandshakesIsPastedAndStoredOnce)
{
    const int cut = recordSixSeconds();
    ASSERT_FALSE(HasFailure());
    realtime.refuseHandshakes(2);
    realtime.closeConnection(0, 1011, QStringLiteral("internal server error"));
    ASSERT_NO_FATAL_FAILURE(expectTheNewestSocketPast(cut));
    EXPECT_EQ(realtime.handshakes().size(), 4) << "the first, two refused and the one accepted";
    ASSERT_NO_FATAL_FAILURE(stopAndExpectEverySecondPastedAndStored());

    const QString notices = DesktopProgram::notificationHistory();
    EXPECT_FALSE(notices.contains(QStringLiteral("could not be transcribed"))) << notices.toStdString();
}

namespace {

// The program's system bus is the stand-in's, from its start on.
class WokenReconnectDesktop : public ReconnectDesktop {
protected:
    SystemBusStandIn bus;
};

} // namespace

// Two replacements of the client in a row, the second while the first replacement is still
// connecting: each resume from sleep restarts the live clients, as the network coming back does.
TEST_F(WokenReconnectDesktop, AMemoWhoseClientIsReplacedTwiceInARowIsPastedAndStoredOnce)
{
    ASSERT_FALSE(bus.address().isEmpty()) << "no stand-in for the system bus";
    const int cut = recordSixSeconds();
    ASSERT_FALSE(HasFailure());
    ASSERT_TRUE(bus.prepareForSleep(false));
    ASSERT_TRUE(bus.prepareForSleep(false));
    ASSERT_TRUE(TestWait::until([&] { return QByteArray::fromStdString(output()).count("live clients restarted") >= 2; }, 30000))
        << "the program did not restart its clients twice\n" << output();
    ASSERT_NO_FATAL_FAILURE(expectTheNewestSocketPast(cut));
    ASSERT_NO_FATAL_FAILURE(stopAndExpectEverySecondPastedAndStored());

    const QString notices = DesktopProgram::notificationHistory();
    EXPECT_FALSE(notices.contains(QStringLiteral("could not be transcribed"))) << notices.toStdString();
}
