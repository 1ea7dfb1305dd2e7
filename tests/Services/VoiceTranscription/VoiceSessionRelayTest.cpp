#include "VoiceSessionTestSupport.h"

#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "RealtimeTestSupport.h"
#include "Services/AI/AIUsageLedger.h"
#include "Services/AI/OpenAIClient.h"
#include "Services/Http/ServiceSession.h"
#include "Services/Veskel/ServerModelConfig.h"
#include "Services/VoiceTranscription/Realtime/DirectRealtimeSessionAPI.h"
#include "Services/VoiceTranscription/Realtime/RealtimeTranscriptionClient.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QtEndian>
#include <QThread>

#include <atomic>
#include <cmath>
#include <map>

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

    // Real clients run on clientClock (the system clock unless a test drives them by hand).
    void useRelay(bool realClients = false, Clock* clientClock = &Clock::system())
    {
        makeService();
        // makeService() installed the fakes; rebuild with the relay's polish and, when asked, real clients.
        Service::Dependencies d;
        d.capture = &capture;
        d.makeClient = realClients
            ? Service::ClientFactory([clientClock](Source source, const QString& model, const QString& groupId) {
                  RealtimeTranscriptionTimings timings;
                  timings.pingInterval = 1e9; // long jumps of a manual clock would time pings out
                  return std::shared_ptr<RealtimeAudioStreamingClient>(RealtimeTranscriptionClient::create(source, model,
                      std::nullopt, 24000, groupId, std::make_shared<DirectRealtimeSessionAPI>(), *clientClock, timings));
              })
            : clients.factory();
        d.clock = &clock;
        d.relay = Service::relay(openAI, models);
        d.relay.recordTranscriptionCost = [this](const QString& model, double seconds) { costs.push_back({ model, seconds }); };
        d.systemEvents = &events;
        d.spoolFolder = spoolFolder();
        d.recordingsFolder = recordingsFolder();
        d.credentialRejected = [this] { ++credentialRejections; return true; };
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

TEST_F(VoiceSessionRelay, AMemoStoppedWhileTheCredentialRequestIsUnansweredIsStoredAndPastedWhole)
{
    FakeRealtimeService realtime(fake);
    realtime.setCommitTranscript(QStringLiteral("every word of it"));
    Settings::shared().setVeskelRealtimeMode(std::nullopt); // the client asks for a direct session first
    // The credential request is answered only once the test lets it go, after the stop.
    auto release = std::make_shared<std::atomic<bool>>(false);
    const QString wsURL = realtime.wsURL(QStringLiteral("/direct/1")).toString();
    fake.setHandler("POST", "/v1/realtime/client_secrets", [release, wsURL](const FakeRequest&) {
        QElapsedTimer waited;
        waited.start();
        while (!release->load() && waited.elapsed() < 20000)
            QThread::msleep(5);
        return FakeAnswer::json(200, QJsonObject { { "mode", "direct" }, { "session_id", 1 },
            { "client_secret", QJsonObject { { "value", "secret-1" }, { "expires_at", QDateTime::currentSecsSinceEpoch() + 600 } } },
            { "ws_url", wsURL }, { "model", "gpt-realtime-whisper" } });
    });
    useRelay(true);
    start(Mode::voiceMemo);
    ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/v1/realtime/client_secrets") == 1; }));
    for (int i = 0; i < 5; ++i)
        mic(0.3);
    clock.advance(5);
    service->stopAndTranscribe(Service::FinalizeIntent::paste);
    settle();
    EXPECT_EQ(service->state(), State::transcribing());
    release->store(true);

    ASSERT_TRUE(TestWait::until([&] { return settled(); }, 10000));
    EXPECT_EQ(service->state(), State::completed("every word of it"));
    const auto stored = records();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].textContent, "every word of it");
    EXPECT_EQ(pasted(), "every word of it");
    EXPECT_EQ(realtime.appendedAudio().size(), 5 * 480 * 2);
    EXPECT_EQ(realtime.frames(QStringLiteral("input_audio_buffer.commit")).size(), 1);
    EXPECT_TRUE(recordings().isEmpty());
    EXPECT_TRUE(spools().isEmpty());
}

TEST_F(VoiceSessionRelay, AServiceGoneMidMemoPastesWhatCameAndKeepsTheAudioWithANotice)
{
    FakeRealtimeService realtime(fake);
    useRelay(true, &clock);
    std::optional<RealtimeTranscriptionState> clientState;
    service->onClientStateChange = [&](Source, const RealtimeTranscriptionState& s) { clientState = s; };
    start(Mode::voiceMemo);
    const double startedAt = clock.monotonicNow();
    ASSERT_TRUE(TestWait::until([&] { return clientState == RealtimeTranscriptionState::ready(); }));
    mic(0.3, 24000);
    ASSERT_TRUE(TestWait::until([&] {
        clock.advance(0.12); // the batch window of the client
        return realtime.appendedAudio().size() == 48000;
    }));
    // The service answers that second.
    for (const QJsonObject& event : {
             QJsonObject { { "type", "input_audio_buffer.speech_stopped" }, { "item_id", "u0" }, { "audio_end_ms", 1000 } },
             QJsonObject { { "type", "input_audio_buffer.committed" }, { "item_id", "u0" } },
             QJsonObject { { "type", "conversation.item.input_audio_transcription.completed" }, { "item_id", "u0" },
                 { "transcript", "the first part" } } })
        realtime.sendEvent(0, event);
    ASSERT_TRUE(TestWait::until([&] { return service->transcript().mic == "the first part"; }));
    clock.advance(1);

    // The service goes away: the socket drops and nothing answers at its address any more.
    Settings::shared().setVeskelServerURLString(QStringLiteral("http://127.0.0.1:%1").arg(closedPort()));
    realtime.dropConnection(0);
    ASSERT_TRUE(TestWait::until([&] { return clientState && clientState->kind == RealtimeTranscriptionState::Kind::reconnecting; }));
    const double goneAt = clock.monotonicNow() - startedAt;
    mic(0.3, 24000); // said while it is gone; the clock stands until the client has taken it in
    service->stopAndTranscribe(Service::FinalizeIntent::paste);
    // Both end 8 s on: the service's wait for the closing client and that client's wait for a
    // session to send the held audio to, which it sets on its own thread.
    ASSERT_TRUE(TestWait::until([&] { return clock.pendingTimersDueIn(8) == 2; }));
    clock.advance(8);
    ASSERT_TRUE(TestWait::until([&] { return settled(); }, 10000));

    EXPECT_EQ(service->state(), State::completed("the first part"));
    EXPECT_EQ(pasted(), "the first part");
    const QStringList kept = recordings();
    ASSERT_EQ(kept.size(), 1);
    const auto& told = notifications.posted;
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].title, "Part of the recording was not transcribed");
    EXPECT_EQ(told[0].body.toStdString(),
        QStringLiteral("About 1 second of speech from %1 on could not be transcribed. The audio was saved to %2/%3.")
            .arg(LiveTranscript::formatTimestamp(goneAt), recordingsFolder(), kept[0])
            .toStdString());
    EXPECT_TRUE(spools().isEmpty());
}

TEST_F(VoiceSessionRelay, ASocketRefusingTheDeviceTokenEndsTheSignInAndKeepsTheAudio)
{
    FakeRealtimeService realtime(fake);
    realtime.setAcceptedBearer(QStringLiteral("a-token-the-service-still-knows"));
    // The socket opens (and refuses the token) only once the memo has audio: a refusal that
    // comes first ends the session before the capture starts, with nothing to keep. The client
    // asks for a session first; the answer, held until then, sends it to the relay's socket.
    Settings::shared().setVeskelRealtimeMode(std::nullopt);
    auto release = std::make_shared<std::atomic<bool>>(false);
    fake.setHandler("POST", "/v1/realtime/client_secrets", [release](const FakeRequest&) {
        QElapsedTimer waited;
        waited.start();
        while (!release->load() && waited.elapsed() < 20000)
            QThread::msleep(5);
        return FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } });
    });
    useRelay(true, &clock);
    start(Mode::voiceMemo);
    mic(0.3, 48000);
    release->store(true);
    ASSERT_TRUE(TestWait::until([&] { return service->state().kind == State::Kind::error; }));
    EXPECT_EQ(credentialRejections, 1);
    const QStringList kept = recordings();
    ASSERT_EQ(kept.size(), 1);
    EXPECT_EQ(service->state(), State::error(QStringLiteral("Brinvo is no longer signed in. Sign in again from Preferences → Account. "
                                                            "The audio was saved to %1/%2.")
                                                 .arg(recordingsFolder(), kept[0])));
    EXPECT_EQ(realtime.handshakes().size(), 1);
}

// The real client over the fake realtime service: the end of a memo keeps and names the audio the
// service did not answer, and says "No speech detected." only for silence.
TEST_F(VoiceSessionRelay, TheEndOfAMemoKeepsAndNamesWhatTheServiceDidNotAnswer)
{
    enum class Reply { transcript, nothing, failed };
    struct Case {
        const char* name;
        float level;
        Reply reply;
        QString shown;    // a partial the service streamed before the stop
        QString expected; // completed text, or the start of the error
        const char* title; // the notification, none when empty
        QString notice;    // its body before the saved sentence
    };
    const Case cases[] = {
        { "answered", 0.3f, Reply::transcript, {}, "every word", "", {} },
        { "speech answered with nothing", 0.3f, Reply::nothing, {}, "The recording could not be transcribed. ",
            "Recording not transcribed", "The recording could not be transcribed. " },
        { "silence answered with nothing", 0.001f, Reply::nothing, {}, "No speech detected.", "", {} },
        { "its item failed after words were shown", 0.3f, Reply::failed, "seven words were shown live for it",
            "seven words were shown live for it", "Part of the recording was not transcribed", {} }, // no stretch went without words
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notifications.posted.clear();
        FakeRealtimeService realtime(fake);
        if (c.reply == Reply::transcript)
            realtime.setCommitTranscript(QStringLiteral("every word"));
        if (c.reply == Reply::failed)
            realtime.setCommitHandler([&realtime](int connection, const QString& item) {
                realtime.sendEvent(connection, QJsonObject { { "type", "conversation.item.input_audio_transcription.failed" },
                                                   { "item_id", item }, { "error", QJsonObject { { "message", "bad audio" } } } });
            });
        useRelay(true, &clock);
        std::optional<RealtimeTranscriptionState> clientState;
        service->onClientStateChange = [&](Source, const RealtimeTranscriptionState& s) { clientState = s; };
        start(Mode::voiceMemo);
        ASSERT_TRUE(TestWait::until([&] { return clientState == RealtimeTranscriptionState::ready(); }));
        mic(c.level, 24000);
        mic(c.level, 24000);
        ASSERT_TRUE(TestWait::until([&] {
            clock.advance(0.02); // inside the client's batch window, far from its watchdog's probe
            return realtime.appendedAudio().size() >= 2 * 24000 * 2 - 3 * 960;
        }));
        if (!c.shown.isEmpty()) {
            realtime.sendEvent(0, QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" }, { "delta", c.shown } });
            ASSERT_TRUE(TestWait::until([&] { return service->transcript().micPartial == c.shown; }));
        }
        clock.advance(1);
        service->stopAndTranscribe(Service::FinalizeIntent::paste);
        ASSERT_TRUE(TestWait::until([&] { return !realtime.frames(QStringLiteral("input_audio_buffer.commit")).isEmpty(); }));
        if (c.reply == Reply::nothing) {
            ASSERT_TRUE(TestWait::until([&] { return clock.pendingTimersDueIn(4) >= 1; }));
            clock.advance(4); // the client's wait for the answer
        }
        ASSERT_TRUE(TestWait::until([&] { return settled(); }, 10000));

        const QStringList kept = recordings();
        const QString saved = kept.isEmpty() ? QString() : QStringLiteral("The audio was saved to %1/%2.").arg(recordingsFolder(), kept[0]);
        if (service->state().kind == State::Kind::completed) {
            EXPECT_EQ(service->state(), State::completed(c.expected));
            EXPECT_EQ(pasted(), c.expected);
        } else {
            EXPECT_EQ(service->state(), State::error(c.expected + saved));
        }
        EXPECT_EQ(kept.size(), QString::fromLatin1(c.title).isEmpty() ? 0 : 1);
        if (QString::fromLatin1(c.title).isEmpty()) {
            EXPECT_TRUE(notifications.posted.empty());
        } else {
            ASSERT_EQ(notifications.posted.size(), 1u) << "told once";
            EXPECT_EQ(notifications.posted[0].title, c.title);
            EXPECT_EQ(notifications.posted[0].body, c.notice + saved);
        }
        EXPECT_TRUE(spools().isEmpty());
        service->cancel();
        QDir(recordingsFolder()).removeRecursively();
    }
}

// The real client over the fake realtime service: a microphone switch hands everything the old
// client has not had answered to the new one, also beyond what the client holds in memory (90 s):
// the new client reads that back from the spool.
TEST_F(VoiceSessionRelay, AMicrophoneSwitchLosesNothingSaidBeforeIt)
{
    const struct {
        const char* name;
        int seconds; // said before the switch, taken by the first socket
        bool socketDown;
    } cases[] = {
        { "a second, the socket down", 1, true },
        { "100 seconds, the socket down", 100, true },
        { "100 seconds, the socket up", 100, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        notifications.posted.clear();
        FakeRealtimeService realtime(fake);
        // The answer names the seconds its socket heard since its last commit ("s4" for the
        // fifth), each as often as it began there.
        std::map<int, qsizetype> committed;
        realtime.setCommitHandler([&](int connection, const QString& item) {
            const QByteArray audio = realtime.appendedAudio(connection);
            const qsizetype from = std::exchange(committed[connection], audio.size());
            QStringList seconds;
            int last = -1;
            for (qsizetype at = from; at + 1 < audio.size(); at += 2) {
                const double level = qFromLittleEndian<qint16>(audio.constData() + at) / 32767.0;
                const int second = int(std::lround((level - 0.2) / 0.001));
                if (second != last)
                    seconds << QStringLiteral("s%1").arg(second);
                last = second;
            }
            realtime.sendEvent(connection, QJsonObject { { "type", "conversation.item.input_audio_transcription.completed" },
                                               { "item_id", item }, { "transcript", seconds.join(' ') } });
        });
        useRelay(true, &clock);
        std::optional<RealtimeTranscriptionState> clientState;
        service->onClientStateChange = [&](Source, const RealtimeTranscriptionState& s) { clientState = s; };
        start(Mode::voiceMemo);
        ASSERT_TRUE(TestWait::until([&] { return clientState == RealtimeTranscriptionState::ready(); }));
        int second = 0;
        const auto say = [&] { mic(0.2f + 0.001f * float(second++), 24000); };
        for (int i = 0; i < c.seconds; ++i)
            say(); // taken by the socket, not answered
        ASSERT_TRUE(TestWait::until([&] {
            clock.advance(0.02); // the client's batch window
            return realtime.appendedAudio(0).size() == c.seconds * 48000;
        }, 20000));
        if (c.socketDown) {
            realtime.dropConnection(0);
            ASSERT_TRUE(TestWait::until([&] { return clientState && clientState->kind == RealtimeTranscriptionState::Kind::reconnecting; }));
        }
        say(); // a second said while it reconnects, or on the first socket
        service->restartMicCapture();
        // And one on the new microphone, after that one: it takes over as it delivers.
        ASSERT_TRUE(TestWait::until([&] { return capture.openMicStreams() == 2; }));
        ASSERT_TRUE(capture.pushMic(level(0.2f + 0.001f * float(second++), 24000), capture.captureTimeNow()));
        ASSERT_TRUE(TestWait::until([&] { return capture.openMicStreams() == 1; }));
        drain();
        ASSERT_EQ(spools().size(), 1);
        const std::vector<qint16> spooled = samples(spools()[0]);
        ASSERT_EQ(spooled.size(), size_t(second * 24000));
        ASSERT_TRUE(TestWait::until([&] { return clientState == RealtimeTranscriptionState::ready(); }));
        clock.advance(1);
        service->stopAndTranscribe(Service::FinalizeIntent::paste);
        ASSERT_TRUE(TestWait::until([&] { return settled(); }, 20000));

        // Every second once, in order, over the answers of every commit.
        QStringList said;
        for (int i = 0; i < second; ++i)
            said << QStringLiteral("s%1").arg(i);
        EXPECT_EQ(service->state(), State::completed(said.join(' ')));
        EXPECT_EQ(pasted(), said.join(' '));
        EXPECT_TRUE(recordings().isEmpty());
        EXPECT_TRUE(notifications.posted.empty());
        service->cancel();
    }
}
