// Times the recording coordinator against the test desktop's audio server: from startRecording to
// the first chunk at the microphone client over 20 voice memos (target: median <= 50 ms), and from
// stopAndTranscribe to `completed` for a memo without clean-up, the text stored and put on the
// clipboard (target: median <= 20 ms). Outside the test desktop it runs itself inside
// scripts/test-desktop.

#include "FakeStreamingClient.h"
#include "SilentPlayer.h"
#include "TestWait.h"

#include "Platform/Pasteboard.h"
#include "Services/PasteService.h"
#include "Services/VoiceTranscription/VoiceTranscriptionService.h"
#include "Storage/ClipStore.h"
#include "Storage/DatabaseManager.h"
#include "Storage/MediaFileManager.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QApplication>
#include <QLoggingCategory>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <unistd.h>
#include <vector>

namespace {

// Each session adds one sample to each of the two lists, so the figures are taken over 20 values.
constexpr int kSessions = 20;

// The steady clock only moves forward. Nanoseconds keep sub-millisecond detail when the difference
// is divided by 1e6 to give ms.
qint64 nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Figures {
    double median, p90, max;
};

// Sorts its own copy. With 20 samples the median is ms[10], p90 is ms[18] (20*9/10) and max is
// ms[19]. It needs at least one sample, which main provides by reaching this only after every
// session.
Figures figures(std::vector<double> ms)
{
    std::sort(ms.begin(), ms.end());
    return { ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 9 / 10)], ms.back() };
}

void print(const char* what, const Figures& f, double target)
{
    // Only the median is judged against the target; p90 and max are printed for reference.
    std::printf("%-44s median %7.2f ms  p90 %7.2f ms  max %7.2f ms  (target median <= %.0f ms: %s)\n", what, f.median,
        f.p90, f.max, target, f.median <= target ? "met" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    // Outside the test desktop the program replaces itself with the script. The script receives
    // this program's full argv, argv[0] included, and the list ends with nullptr as execv
    // requires.
    if (qEnvironmentVariableIsEmpty("TEST_DESKTOP_DIR")) {
        const QByteArray script = QByteArrayLiteral(BRINVO_SOURCE_DIR) + "/scripts/test-desktop";
        std::vector<char*> args { const_cast<char*>(script.constData()) };
        for (int i = 0; i < argc; ++i)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execv(script.constData(), args.data());
        // execv returns only when it fails.
        std::perror("scripts/test-desktop");
        return 1;
    }

    QApplication app(argc, argv);
    // Info and debug logging are muted so that only the results reach the output.
    QLoggingCategory::setFilterRules(QStringLiteral("*.info=false\n*.debug=false"));
    Settings settings(KeyValueStore::inMemory(), std::make_shared<MemorySecretStore>());
    // Installed as the shared settings until the end of main, where it is cleared before settings
    // is destroyed.
    Settings::setShared(&settings);
    settings.setVeskelDeviceToken(QStringLiteral("bench-token"));
    // Rewriting is off, so the timed stop covers a memo without clean-up.
    settings.setVoiceMemoAIRewriteEnabled(false);

    QTemporaryDir dir;
    DatabaseManager database(dir.path());
    database.setup();
    MediaFileManager media(dir.path() + QStringLiteral("/media"));
    ClipStore store(*database.dbQueue(), media);

    FakeClientFactory clients;
    // Zero means no chunk yet. The value is atomic because the fake client's callback stores it
    // while the loop below reads it.
    std::atomic<qint64> firstAudioAt { 0 };
    // Runs for each client the factory makes, so every session's client stamps its first audio.
    clients.configure = [&](FakeStreamingClient& client) {
        client.onFirstAudio = [&] { firstAudioAt.store(nowNs()); };
    };
    VoiceTranscriptionService::Dependencies deps;
    deps.makeClient = clients.factory();
    deps.relay.polish = [](const QString&, auto) {};
    deps.relay.recordTranscriptionCost = [](const QString&, double) {};
    deps.relay.transcriptionModel = [] { return QStringLiteral("gpt-realtime-whisper"); };
    VoiceTranscriptionService service(std::move(deps));
    service.setClipStore(&store);
    service.setPasteService(std::make_shared<PasteService>(Pasteboard::general(), media));
    service.recorder().setInputDevice(QStringLiteral("fakemic"));

    using Kind = VoiceTranscriptionService::State::Kind;
    // The player stays alive for the whole loop, and 500 ms pass before the first timed start.
    SilentPlayer keepAlive(QStringLiteral("micfeed"));
    TestWait::spin(500);

    std::vector<double> toFirstChunk, toCompleted;
    for (int i = 0; i < kSessions; ++i) {
        // Reset so the wait below sees only this session's chunk.
        firstAudioAt = 0;
        const qint64 started = nowNs();
        service.startRecording(Settings::CaptureMode::voiceMemo);
        // The first start asks the audio server on a thread of its own before it records.
        if (!TestWait::until([&] { return service.state().kind == Kind::recording; }, 5000)) {
            std::fprintf(stderr, "session %d did not start: %s\n", i, qPrintable(service.state().text));
            return 1;
        }
        if (!TestWait::until([&] { return firstAudioAt.load() != 0; }, 5000)) {
            std::fprintf(stderr, "session %d: no microphone chunk\n", i);
            return 1;
        }
        toFirstChunk.push_back(double(firstAudioAt.load() - started) / 1e6);

        // A memo of 0.4 s with its text already final.
        clients.made.back()->completed(QStringLiteral("A short memo for the benchmark, number %1.").arg(i));
        TestWait::spin(400);
        // The clock starts after the 0.4 s spin, so only stopAndTranscribe through completion is
        // timed.
        const qint64 stopped = nowNs();
        service.stopAndTranscribe(VoiceTranscriptionService::FinalizeIntent::paste);
        // The session must leave transcribing within 5 s and end in completed; any other end stops
        // the run with the state's text.
        if (!TestWait::until([&] { return service.state().kind != Kind::transcribing; }, 5000)
            || service.state().kind != Kind::completed) {
            std::fprintf(stderr, "session %d did not complete: %s\n", i, qPrintable(service.state().text));
            return 1;
        }
        toCompleted.push_back(double(nowNs() - stopped) / 1e6);
        // Cancelling returns the service to a state from which the next session can start.
        service.cancel();
        TestWait::spin(50);
    }

    std::printf("VoiceSessionBench, %d voice memos from \"fakemic\"\n", kSessions);
    print("startRecording -> first chunk at the client", figures(toFirstChunk), 50);
    print("stopAndTranscribe -> completed (no clean-up)", figures(toCompleted), 20);
    Settings::setShared(nullptr);
    return 0;
}
