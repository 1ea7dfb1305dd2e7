#include <gtest/gtest.h>

#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "LateServiceMemo.h"
#include "LateTcpRelay.h"
#include "ManualClock.h"
#include "RealtimeTestSupport.h"
#include "Services/VoiceTranscription/Realtime/RealtimeTranscriptionClient.h"
#include "Utilities/Settings.h"

#include <QJsonObject>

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
    // The stop lands within its bound of 4 s after its commit has left (the clock moving by half
    // seconds, the commit leaves within the first two steps); what the service answers later than
    // that (at most the stretch since the last commit) is not waited for.
    EXPECT_GE(figures.stopSeconds, 0) << "the client never stopped";
    EXPECT_LE(figures.stopSeconds, 5.0);
    EXPECT_GE(figures.secondsAnswered, seconds - 30 - 15) << figures.answers.join(' ').toStdString();
}

// Pongs that never come do not make a socket lost while the service's frames go on arriving;
// once nothing at all comes back, it is lost 20 s after its ping.
TEST(RealtimeLateService, FramesWithoutPongsKeepTheSocketAndNothingAtAllLosesIt)
{
    using State = RealtimeTranscriptionClient::State;
    ManualClock clock;
    FakeBrinvoService service;
    FakeRealtimeService fake(service);
    service.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::raw(200, R"({"mode":"proxy"})", "application/json"));
    LateTcpRelay relay(fake.port(), clock);
    relay.setDroppingPongs(true);
    Settings& settings = Settings::shared();
    settings.setVeskelDeviceToken(QStringLiteral("device-token-1"));
    settings.setVeskelServerURLString(QStringLiteral("http://127.0.0.1:%1").arg(relay.port()));
    settings.setVeskelRealtimeMode(QStringLiteral("proxy"));
    auto client = RealtimeTranscriptionClient::create(RealtimeTranscriptionSource::mic, QStringLiteral("gpt-realtime-whisper"),
        std::nullopt, 24000, std::nullopt, std::make_shared<DirectRealtimeSessionAPI>(), clock, {});
    client->start();
    ASSERT_TRUE(waitUntil([&] { return client->state() == State::ready(); }));

    // A second of the clock; the event sent meanwhile, if any, read by the client.
    const auto second = [&](bool event) {
        const qint64 taken = relay.takenBytes();
        if (event)
            fake.sendEvent(0, QJsonObject { { "type", "rate_limits.updated" } });
        ASSERT_TRUE(waitUntil([&] { return !event || relay.takenBytes() > taken; }));
        clock.advance(1);
        relay.release();
        client->delivery();
        client->delivery(); // queued behind the socket's notice of what it was handed
    };
    // Pings at 25, 50, 75 and 100 s, none answered; an event every 5 s.
    for (int s = 1; s <= 120; ++s) {
        ASSERT_NO_FATAL_FAILURE(second(s % 5 == 0));
        ASSERT_EQ(client->state(), State::ready()) << "at " << s << " s";
    }
    // Nothing from here on: the ping at 125 s (out by the next second) is lost 20 s later.
    for (int s = 121; s < 145; ++s) {
        ASSERT_NO_FATAL_FAILURE(second(false));
        ASSERT_EQ(client->state(), State::ready()) << "at " << s << " s";
    }
    int s = 145;
    for (; s <= 147 && client->state() == State::ready(); ++s)
        ASSERT_NO_FATAL_FAILURE(second(false));
    EXPECT_EQ(client->state(), State::reconnecting(1)) << "at " << s << " s";
}
