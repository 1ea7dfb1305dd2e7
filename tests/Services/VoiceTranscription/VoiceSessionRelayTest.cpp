#include "VoiceSessionTestSupport.h"

#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "Services/AI/AIUsageLedger.h"
#include "Services/AI/OpenAIClient.h"
#include "Services/Http/ServiceSession.h"
#include "Services/Veskel/ServerModelConfig.h"
#include "Services/VoiceTranscription/DirectRealtimeSessionAPI.h"
#include "Services/VoiceTranscription/RealtimeTranscriptionClient.h"

#include <QJsonArray>

namespace {

const QByteArray polishPath = "/v1/notes/polish";

QJsonObject polishReply(const QString& content)
{
    return QJsonObject { { "id", "r1" }, { "choices",
        QJsonArray { QJsonObject { { "message", QJsonObject { { "role", "assistant" }, { "content", content } } } } } } };
}

// The coordinator over the fake Brinvo service: the relay's clean-up route and, for the last test,
// real realtime clients on its realtime socket.
class VoiceSessionRelay : public VoiceSessionFixture {
protected:
    void SetUp() override
    {
        VoiceSessionFixture::SetUp();
        Settings& settings = Settings::shared();
        settings.setVeskelServerURLString(fake.rootURL().toString());
        settings.setVeskelRealtimeMode(QStringLiteral("proxy"));
        fake.setDefault("GET", "/v1/models/config",
            FakeAnswer::json(200, QJsonObject { { "models", QJsonObject { { "chat", "gpt-5.4-nano" } } } }));
        fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
        useRelay();
    }
    void TearDown() override
    {
        VoiceSessionFixture::TearDown();
        Settings::shared().setVeskelRealtimeMode(std::nullopt);
    }

    void useRelay(bool realClients = false)
    {
        makeService();
        // makeService() installed the fakes; rebuild with the relay's polish and, when asked, real clients.
        Service::Dependencies d;
        d.capture = &capture;
        d.makeClient = realClients
            ? Service::ClientFactory([](Source source, const QString& model, const QString& groupId) {
                  return std::shared_ptr<RealtimeAudioStreamingClient>(RealtimeTranscriptionClient::create(source, model,
                      std::nullopt, 24000, groupId, std::make_shared<DirectRealtimeSessionAPI>(), Clock::system()));
              })
            : clients.factory();
        d.clock = &clock;
        d.relay = Service::relay(openAI, models);
        d.relay.recordTranscriptionCost = [this](const QString& model, double seconds) { costs.push_back({ model, seconds }); };
        d.systemEvents = &events;
        d.spoolFolder = spoolFolder();
        service = std::make_unique<Service>(std::move(d));
        service->setClipStore(&store);
        service->setPasteService(paste);
        service->onStateChange = [this](const State& s) { states.push_back(s); };
    }

    bool settled() const
    {
        const auto k = service->state().kind;
        return k == State::Kind::completed || k == State::Kind::error || k == State::Kind::idle;
    }

    FakeBrinvoService fake;
    ServiceSession session;
    ServerModelConfig models { session, Clock::system() };
    AIUsageLedger ledger { Clock::system() };
    OpenAIClient openAI { session, Clock::system(), models, ledger, 0.001 };
};

} // namespace

TEST_F(VoiceSessionRelay, TheCleanUpReplacesTheTextOnlyWhenItGivesOne)
{
    Settings::shared().setVoiceMemoAIRewriteEnabled(true);
    struct Case {
        const char* name;
        FakeAnswer answer;
        QString expected;
    };
    const QString raw = QStringLiteral("um so the plan is ready");
    const std::vector<Case> cases {
        { "polished", FakeAnswer::json(200, polishReply(QStringLiteral("The plan is ready."))), "The plan is ready." },
        { "empty answer", FakeAnswer::json(200, polishReply(QString())), raw },
        { "server error", FakeAnswer::error(500, QStringLiteral("down")), raw },
    };
    size_t expectedRecords = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.setDefault("POST", polishPath, c.answer);
        start(Mode::voiceMemo);
        micClient()->completed(raw);
        clock.advance(1);
        stop();
        ASSERT_TRUE(TestWait::until([&] { return settled(); }));
        EXPECT_EQ(service->state(), State::completed(c.expected));
        const auto stored = records();
        ASSERT_EQ(stored.size(), ++expectedRecords) << "one record per memo, replaced in place";
        EXPECT_EQ(stored[0].textContent, c.expected);
        EXPECT_EQ(pasted(), c.expected);
        if (c.expected != raw) {
            EXPECT_EQ(service->transcript().mic, c.expected);
            EXPECT_TRUE(service->transcript().entries.isEmpty());
        }
        EXPECT_EQ(fake.requests("POST", polishPath).last().json().value("transcript").toString(), raw);
        service->cancel();
    }

    // Cancelled while the clean-up runs: the raw text stays stored; the late answer changes and
    // pastes nothing.
    const size_t storedBefore = records().size();
    pasteboard.ops.clear();
    FakeAnswer slow = FakeAnswer::json(200, polishReply(QStringLiteral("Too late.")));
    slow.delayMs = 200;
    fake.setDefault("POST", polishPath, slow);
    const int requestsBefore = fake.requestCount("POST", polishPath);
    start(Mode::voiceMemo);
    micClient()->completed(raw);
    clock.advance(1);
    stop();
    service->cancel();
    ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", polishPath) > requestsBefore; }));
    TestWait::spin(400);
    EXPECT_EQ(service->state(), State::idle());
    ASSERT_EQ(records().size(), storedBefore + 1);
    EXPECT_EQ(records()[0].textContent, raw);
    EXPECT_TRUE(pasteboard.ops.empty());
}

TEST_F(VoiceSessionRelay, TheWordsTheServiceSendsAfterTheCommitAreStoredAndPasted)
{
    FakeRealtimeService realtime(fake);
    realtime.setCommitTranscript(QStringLiteral("hello world"));
    useRelay(true);
    start(Mode::voiceMemo);
    ASSERT_TRUE(TestWait::until([&] { return !realtime.frames(QStringLiteral("session.update")).isEmpty(); }));
    for (int i = 0; i < 5; ++i)
        mic(0.3);
    ASSERT_TRUE(TestWait::until([&] { return !realtime.frames(QStringLiteral("input_audio_buffer.append")).isEmpty(); }));
    realtime.sendEvent(0, QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" }, { "delta", "hello" } });
    ASSERT_TRUE(TestWait::until([&] { return service->transcript().micPartial == "hello"; }));

    clock.advance(2);
    service->stopAndTranscribe(Service::FinalizeIntent::paste);
    EXPECT_EQ(service->state(), State::transcribing());
    ASSERT_TRUE(TestWait::until([&] { return settled(); }, 8000));
    EXPECT_EQ(service->state(), State::completed("hello world"));
    const auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].textContent, "hello world");
    EXPECT_EQ(pasted(), "hello world");
    EXPECT_EQ(realtime.frames(QStringLiteral("input_audio_buffer.commit")).size(), 1);
}
