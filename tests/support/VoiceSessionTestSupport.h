#pragma once

#include "AudioProbe.h"
#include "FakeAudioCapture.h"
#include "FakeStreamingClient.h"
#include "FakeSystemEvents.h"
#include "ManualClock.h"
#include "PlatformFakes.h"
#include "ScriptedTask.h"
#include "TestWait.h"

#include "Foundation/MainThread.h"
#include "Foundation/SerialQueue.h"
#include "Services/AppDetector.h"
#include "Services/PasteService.h"
#include "Services/VoiceTranscription/VoiceTranscriptionService.h"
#include "Storage/ClipStore.h"
#include "Storage/DatabaseManager.h"
#include "Storage/DatabaseQueue.h"
#include "Storage/MediaFileManager.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/Settings.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtEndian>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <utility>
#include <vector>

// One meeting upload as the relay was asked for it, with the sent file as it was then.
struct DiarizeRequest {
    QString path;
    QString contentType;
    double seconds = 0;
    std::optional<AudioProbe> probe;
    std::shared_ptr<ScriptedTask> task;
};

inline void PrintTo(const VoiceTranscriptionService::State& s, std::ostream* os)
{
    static const char* names[] = { "idle", "recording", "transcribing", "completed", "error" };
    *os << names[int(s.kind)];
    if (!s.text.isEmpty())
        *os << "(\"" << s.text.toStdString() << "\")";
}

// One coordinator over the platform fakes, a fake audio server, a fake client factory, a manual
// clock, a temporary store and spool folder, and a paste service writing to the fake clipboard.
class VoiceSessionFixture : public ::testing::Test {
protected:
    using Service = VoiceTranscriptionService;
    using State = Service::State;
    using Mode = Settings::CaptureMode;
    using Source = RealtimeTranscriptionSource;

    void SetUp() override
    {
        Settings& settings = Settings::shared();
        settings.setVeskelDeviceToken(QStringLiteral("device-token"));
        settings.setVoiceMemoAIRewriteEnabled(false);
        settings.defaults().setBool(QStringLiteral("transcriptionAutoSummariseEnabled"), false);
        QDir().mkpath(spoolFolder());
        // The window the user dictates into, in front before the session starts.
        workspace.front = FakeWorkspace::app(QStringLiteral("com.example.editor"), 4242);
        workspace.running = { *workspace.front };
        AppDetector::shared().captureCurrentApp();
        makeService();
    }

    void TearDown() override
    {
        service.reset();
        workspace.front.reset();
        AppDetector::shared().captureCurrentApp(); // nothing captured stays for the next test
        Settings& settings = Settings::shared();
        settings.setVeskelDeviceToken({});
        settings.setVoiceMemoAIRewriteEnabled(true);
        settings.defaults().remove(QStringLiteral("transcriptionAutoSummariseEnabled"));
    }

    QString spoolFolder() const { return tmp.path() + QStringLiteral("/spool"); }
    QString recordingsFolder() const { return tmp.path() + QStringLiteral("/data/Recordings"); }
    QStringList recordings() const
    {
        return QDir(recordingsFolder()).entryList(QDir::Files, QDir::Name);
    }
    // Everything in the spool folder, compressed copies included.
    QStringList spoolFiles() const
    {
        return QDir(spoolFolder()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    }
    // Waits for a stopped meeting's mix and compression to reach the relay.
    bool awaitUpload(size_t count = 1)
    {
        return TestWait::until([&] { return uploads.size() >= count; }, 20000);
    }

    // makeClient: the clients' factory in place of the fake clients'.
    void makeService(std::optional<QString> folder = std::nullopt, Service::ClientFactory makeClient = {})
    {
        service.reset();
        Service::Dependencies d;
        capture.clock = &clock; // buffers are captured on the session's time line
        d.capture = &capture;
        d.makeClient = makeClient ? std::move(makeClient) : clients.factory();
        d.clock = &clock;
        d.relay.polish = [this](const QString& text, std::function<void(const Result<QString, QString>&)> done) {
            polishRequests.push_back(text);
            pendingPolish = std::move(done);
        };
        d.relay.recordTranscriptionCost = [this](const QString& model, double seconds) { costs.push_back({ model, seconds }); };
        d.relay.transcriptionModel = [] { return QStringLiteral("gpt-realtime-whisper"); };
        d.systemEvents = &events;
        d.summarise = [this](const QString& text, const QString& prefix) { summaries.push_back({ text, prefix }); };
        d.relay.diarize = [this](const QString& path, const QString& type, double seconds, Service::Relay::DiarizeCompletion done) {
            auto task = std::make_shared<ScriptedTask>(std::move(done));
            uploads.push_back({ path, type, seconds, AudioProbe::of(path), task });
            return task;
        };
        d.relay.checkNotesSoon = [this](const std::vector<double>& delays) { noteChecks.push_back(delays); };
        d.spoolFolder = folder.value_or(spoolFolder());
        d.recordingsFolder = recordingsFolder();
        if (!signsOutTheAccount)
            d.credentialRejected = [this] { ++credentialRejections; return true; };
        service = std::make_unique<Service>(std::move(d));
        service->setClipStore(&store);
        service->setPasteService(paste);
        service->onStateChange = [this](const State& s) { states.push_back(s); };
    }

    // Audio

    static std::vector<float> level(float value, int frames = 480) { return std::vector<float>(frames, value); }
    // Waits until everything captured so far has passed the router.
    void drain()
    {
        service->recorder().flushChunks();
        service->recorder().writingQueue().sync([] {});
    }
    // Streams open on the recorder's start thread: a push waits for its stream to be there.
    void mic(float value, int frames = 480)
    {
        ASSERT_TRUE(TestWait::until([&] { return capture.openMicStreams() > 0; }));
        ASSERT_TRUE(capture.pushMic(level(value, frames)));
        drain();
    }
    void system(float value, int frames = 480)
    {
        ASSERT_TRUE(TestWait::until([&] { return capture.openMonitorStreams() > 0; }));
        ASSERT_TRUE(capture.pushSystem(level(value, frames)));
        drain();
    }
    // Lets posted main-thread work (client state changes, first-audio reports) run.
    static void settle(int ms = 30) { TestWait::spin(ms); }
    // Runs the main-thread work posted so far.
    static bool runPosted()
    {
        auto ran = std::make_shared<bool>(false);
        MainThread::post([ran] { *ran = true; });
        return TestWait::until([ran] { return *ran; });
    }

    QStringList spools() const
    {
        return QDir(spoolFolder()).entryList({ QStringLiteral("*.wav") }, QDir::Files, QDir::Name);
    }
    // The samples of a spool as written so far.
    std::vector<qint16> samples(const QString& name) const
    {
        QFile f(spoolFolder() + QLatin1Char('/') + name);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        const QByteArray bytes = f.readAll().mid(44);
        std::vector<qint16> out(size_t(bytes.size() / 2));
        for (size_t i = 0; i < out.size(); ++i)
            out[i] = qFromLittleEndian<qint16>(bytes.constData() + 2 * i);
        return out;
    }
    // The spool whose samples include the value a level pushes.
    std::optional<std::vector<qint16>> spoolHolding(float value) const
    {
        const qint16 wanted = qint16(value * 32767);
        for (const QString& name : spools()) {
            auto s = samples(name);
            if (std::find(s.begin(), s.end(), wanted) != s.end())
                return s;
        }
        return std::nullopt;
    }

    // Clients and transcript

    std::shared_ptr<FakeStreamingClient> micClient() const { return clients.last(Source::mic); }
    std::shared_ptr<FakeStreamingClient> systemClient() const { return clients.last(Source::system); }

    std::vector<ClipRecord> records() { return store.fetchRecentAudioTranscripts(50, 0); }
    QString pasted() const { return pasteboard.text(PasteboardType::string); }
    // Starts and waits for the microphone's stream (and a monitor stream the mode asks for), which
    // open on the recorder's start thread.
    void start(Mode mode)
    {
        service->startRecording(mode);
        ASSERT_EQ(service->state(), State::recording());
        ASSERT_TRUE(TestWait::until([&] {
            return service->recorder().isMicCaptureRunning()
                && (mode == Mode::voiceMemo || capture.deferMonitor || !capture.hasMonitor
                    || service->recorder().isSystemAudioCaptureRunning());
        }));
    }
    // Stops and lets the fake clients report their end.
    void stop(Service::FinalizeIntent intent = Service::FinalizeIntent::paste)
    {
        service->stopAndTranscribe(intent);
        settle();
    }

    FakePermissions permissions;
    FakePasteboard pasteboard;
    FakeKeyInjector keys;
    FakeWorkspace workspace;
    FakeNotifications notifications;
    FakeSystemEvents events;
    FakeAudioCapture capture;
    ManualClock clock { 1'750'000'000.0 };
    QTemporaryDir tmp;
    DatabaseManager manager { tmp.path() + QStringLiteral("/data") };
    MediaFileManager media { tmp.path() + QStringLiteral("/data/media") };
    ClipStore store { *dbQueue(), media, clock };
    std::shared_ptr<PasteService> paste = std::make_shared<PasteService>(pasteboard, media, clock);
    FakeClientFactory clients;

    std::vector<std::pair<QString, double>> costs;
    std::vector<DiarizeRequest> uploads;
    std::vector<std::vector<double>> noteChecks;
    std::vector<std::pair<QString, QString>> summaries;
    QStringList polishRequests;
    std::function<void(const Result<QString, QString>&)> pendingPolish;
    std::vector<State> states;
    int credentialRejections = 0;
    bool signsOutTheAccount = false; // a refused device token signs VeskelAccount::shared() out, as in the program
    std::unique_ptr<Service> service;

private:
    DatabaseQueue* dbQueue()
    {
        manager.setup();
        return manager.dbQueue();
    }
};
