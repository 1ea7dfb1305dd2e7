#include "VoiceSessionTestSupport.h"

#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "FreezableTcpRelay.h"
#include "RealtimeTestSupport.h"
#include "Services/VoiceTranscription/Realtime/DirectRealtimeSessionAPI.h"
#include "Services/VoiceTranscription/Landing/LiveTranscript.h"
#include "Services/VoiceTranscription/Realtime/RealtimeTranscriptionClient.h"

#include <QJsonObject>

// A quit while the realtime socket is in trouble: the words the service answered are stored, the
// audio is kept, and the notice names the stretch that is audio only, as after a Stop. Real
// clients over the fake realtime service, reached through a relay that can go silent.
namespace {

using ClientState = RealtimeTranscriptionState;

enum class Trouble {
    outage,    // the socket dropped and nothing answers at the service's address
    reconnect, // the socket dropped; the new one opens and never becomes ready
    stall,     // the socket stays open and passes nothing
};
struct QuitCase {
    const char* name;
    Trouble trouble;
    bool finishingInBackground; // stopped and left to finish before the quit
};

void PrintTo(const QuitCase& c, std::ostream* os)
{
    *os << c.name;
}

class VoiceSessionQuit : public VoiceSessionFixture, public ::testing::WithParamInterface<QuitCase> {
protected:
    void SetUp() override
    {
        VoiceSessionFixture::SetUp();
        Settings& settings = Settings::shared();
        settings.setVeskelServerURLString(QStringLiteral("http://127.0.0.1:%1").arg(link.port()));
        settings.setVeskelRealtimeMode(QStringLiteral("proxy"));
        fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
        makeService(std::nullopt, [this](Source source, const QString&, const QString& groupId) {
            RealtimeTranscriptionTimings timings;
            timings.pingInterval = timings.watchdogInterval = 1e9; // the clock moves in seconds here
            auto client = RealtimeTranscriptionClient::create(source, QStringLiteral("gpt-4o-transcribe"), std::nullopt,
                24000, groupId, std::make_shared<DirectRealtimeSessionAPI>(), clock, timings);
            made.push_back(client);
            return std::shared_ptr<RealtimeAudioStreamingClient>(client);
        });
        service->onClientStateChange = [this](Source, const ClientState& s) { clientState = s; };
    }
    void TearDown() override
    {
        VoiceSessionFixture::TearDown();
        Settings::shared().setVeskelRealtimeMode(std::nullopt);
    }

    // A second of speech at the microphone, taken in by the client (its capture time is now).
    void speak()
    {
        ASSERT_NO_FATAL_FAILURE(mic(0.3, 24000));
        (void)made.back()->delivery(); // runs after the chunks queued on the client
    }
    bool isReconnecting() const { return clientState && clientState->kind == ClientState::Kind::reconnecting; }

    FakeBrinvoService fake;
    FakeRealtimeService realtime { fake };
    FreezableTcpRelay link { fake.port() };
    std::vector<std::shared_ptr<RealtimeTranscriptionClient>> made;
    std::optional<ClientState> clientState;
};

} // namespace

TEST_P(VoiceSessionQuit, TheNoticeNamesTheStretchThatIsAudioOnly)
{
    const QuitCase& c = GetParam();
    start(Mode::voiceMemo);
    const double startedAt = clock.monotonicNow();
    ASSERT_TRUE(TestWait::until([&] { return clientState == ClientState::ready(); }, 20000));

    // The first second is said and answered.
    ASSERT_NO_FATAL_FAILURE(speak());
    ASSERT_TRUE(TestWait::until([&] {
        clock.advance(0.02); // inside the client's batch window
        return realtime.appendedAudio(0).size() == 48000;
    }, 20000));
    for (const QJsonObject& event : {
             QJsonObject { { "type", "input_audio_buffer.speech_stopped" }, { "item_id", "u0" }, { "audio_end_ms", 1000 } },
             QJsonObject { { "type", "input_audio_buffer.committed" }, { "item_id", "u0" } },
             QJsonObject { { "type", "conversation.item.input_audio_transcription.completed" }, { "item_id", "u0" },
                 { "transcript", "the first part" } } })
        realtime.sendEvent(0, event);
    ASSERT_TRUE(TestWait::until([&] { return service->transcript().combined() == "the first part"; }, 20000));
    clock.advance(1);

    switch (c.trouble) {
    case Trouble::outage:
        Settings::shared().setVeskelServerURLString(QStringLiteral("http://127.0.0.1:%1").arg(closedPort()));
        realtime.dropConnection(0);
        ASSERT_TRUE(TestWait::until([&] { return isReconnecting(); }, 20000));
        break;
    case Trouble::reconnect:
        realtime.setSessionUpdateReply(FakeRealtimeService::SessionUpdateReply::never);
        realtime.dropConnection(0);
        ASSERT_TRUE(TestWait::until([&] {
            clock.advance(0.1); // the backoff before the next attempt
            return realtime.connectionCount() == 2 && !realtime.frames(QStringLiteral("session.update"), 1).isEmpty();
        }, 20000));
        ASSERT_TRUE(isReconnecting());
        break;
    case Trouble::stall:
        link.setFrozen(true);
        break;
    }
    // The next second, said in the trouble, reaches no answer.
    const double troubleAt = clock.monotonicNow() - startedAt;
    ASSERT_NO_FATAL_FAILURE(speak());
    clock.advance(0.2); // the client sends what it can
    if (c.finishingInBackground) {
        service->stopAndTranscribe(Service::FinalizeIntent::paste);
        settle();
        ASSERT_EQ(service->state(), State::transcribing());
        ASSERT_TRUE(service->finishInBackground());
    }

    bool done = false;
    service->finishForQuit([&] { done = true; });
    settle();
    ASSERT_FALSE(done) << "the quit did not wait for the client";
    clock.advance(Service::quitWaitBound);
    ASSERT_TRUE(TestWait::until([&] { return done; }, 20000));

    QStringList texts;
    for (const ClipRecord& r : records())
        texts << r.textContent.value_or(QString());
    EXPECT_EQ(texts, QStringList { QStringLiteral("the first part") });
    EXPECT_TRUE(pasted().isEmpty()) << "nothing is pasted on the way out";
    const QStringList kept = recordings();
    ASSERT_EQ(kept.size(), 1) << "the recording was not kept";
    ASSERT_EQ(notifications.posted.size(), 1u) << "told once";
    EXPECT_EQ(notifications.posted[0].title, "Part of the recording was not transcribed");
    EXPECT_EQ(notifications.posted[0].body.toStdString(),
        QStringLiteral("About 1 second of speech from %1 on could not be transcribed. The audio was saved to %2/%3.")
            .arg(LiveTranscript::formatTimestamp(troubleAt), recordingsFolder(), kept[0])
            .toStdString());
    EXPECT_TRUE(spools().isEmpty());
}

INSTANTIATE_TEST_SUITE_P(Trouble, VoiceSessionQuit,
    ::testing::Values(QuitCase { "during an outage", Trouble::outage, false },
        QuitCase { "during a reconnect", Trouble::reconnect, false },
        QuitCase { "during a stall", Trouble::stall, false },
        QuitCase { "during an outage, the memo left to finish", Trouble::outage, true }),
    [](const ::testing::TestParamInfo<QuitCase>& info) {
        switch (info.index) {
        case 0: return std::string("Outage");
        case 1: return std::string("Reconnect");
        case 2: return std::string("Stall");
        default: return std::string("OutageWhileFinishingInBackground");
        }
    });
