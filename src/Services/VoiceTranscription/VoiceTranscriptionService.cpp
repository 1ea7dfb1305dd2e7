#include "Services/VoiceTranscription/VoiceTranscriptionService.h"

#include "Foundation/Clock.h"
#include "Foundation/MainThread.h"
#include "Foundation/SerialQueue.h"
#include "Monitor/ClipboardEntry.h"
#include "Platform/SystemEvents.h"
#include "Services/AI/OpenAIClient.h"
#include "Services/AccessibilityChecker.h"
#include "Services/AppDetector.h"
#include "Services/PasteService.h"
#include "Services/Veskel/PendingNotesFetcher.h"
#include "Services/Veskel/ServerModelConfig.h"
#include "Services/Veskel/VeskelAccount.h"
#include "Services/VoiceTranscription/DirectRealtimeSessionAPI.h"
#include "Services/VoiceTranscription/FinishingMemos.h"
#include "Services/VoiceTranscription/LiveTranscript.h"
#include "Services/VoiceTranscription/TranscriptJournal.h"
#include "Services/VoiceTranscription/MeetingUpload.h"
#include "Services/VoiceTranscription/NoteStoreFailure.h"
#include "Services/VoiceTranscription/PreservedRecordings.h"
#include "Services/VoiceTranscription/RealtimeTranscriptionClient.h"
#include "Services/VoiceTranscription/VoiceTranscriptionRecorder.h"
#include "Services/VoiceTranscription/WavFileWriter.h"
#include "Storage/ClipRecord.h"
#include "Storage/ClipStore.h"
#include "Utilities/AppPaths.h"
#include "Utilities/Hashing.h"
#include "Utilities/UserNotifier.h"

#include <QDateTime>
#include <QFile>
#include <QLoggingCategory>
#include <QPointer>
#include <QUuid>

#include <cmath>
#include <QtConcurrent>

#include <atomic>
#include <exception>
#include <map>
#include <mutex>
#include <vector>

Q_LOGGING_CATEGORY(lcVoiceService, "VoiceTranscription")

namespace {

using Kind = VoiceTranscriptionService::State::Kind;
using CaptureMode = Settings::CaptureMode;
using ClientSource = RealtimeTranscriptionSource;

constexpr int spoolSampleRate = 24000;
// A system spool more than this many samples behind the recording's elapsed time is topped up.
constexpr qint64 alignmentSlackSamples = 12000;
// Longest wait for stopping clients to close when one never reports its end.
constexpr double closeWaitBound = 8.0;
constexpr double completedHoldSeconds = 0.4;
constexpr double shortestRecording = 0.3;

const char* const partialSavedSuffix = " (partial transcript saved to the history)";
const char* const notTranscribedTitle = "Part of the recording was not transcribed";

void log(const QString& message)
{
    qCInfo(lcVoiceService).noquote() << QStringLiteral("[VoiceTranscription] ") + message;
}

QString describe(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

// The part of a session that the audio router reads on the writer queue. Main changes a client or
// spool only with the lock held; the router holds it for one chunk.
struct VoiceTranscriptionService::Routing {
    std::mutex mutex;
    std::shared_ptr<RealtimeAudioStreamingClient> micClient;
    std::shared_ptr<RealtimeAudioStreamingClient> systemClient;
    std::shared_ptr<WavFileWriter> micSpool;
    std::shared_ptr<WavFileWriter> systemSpool;
    std::optional<double> recordingStartedAt;
    // Capture times (the recorder's capture clock) of the session's start and of the microphone's
    // first captured sample, which is the spools' first sample.
    double recordingStartedAtCapture = 0;
    std::optional<double> firstMicCapturedAt;
    // System chunks (with their capture times) that came before the microphone's first one.
    std::vector<std::pair<QByteArray, double>> earlySystemAudio;
    qint64 earlySystemSamples = 0;
    bool writeFailureReported = false;
    // The system spool that has taken a captured chunk.
    std::weak_ptr<WavFileWriter> placedSystemSpool;

    // Locked. Appends a system chunk where its capture time puts it. A monitor that started late or
    // paused leaves the spool behind the microphone: the gap is filled with silence. A burst the
    // server held back covers its own time and is not padded for it.
    void spoolSystemAudio(const QByteArray& chunk, double capturedAt)
    {
        if (!systemSpool)
            return;
        if (recordingStartedAt) {
            const double origin = firstMicCapturedAt.value_or(recordingStartedAtCapture);
            const qint64 position = std::llround((capturedAt - origin) * spoolSampleRate);
            const qint64 written = systemSpool->dataByteCount() / 2;
            const qint64 lag = position - written;
            // The first captured chunk goes exactly where it was captured, whatever silence the
            // spool was given before it: a monitor that started a little after the microphone
            // would otherwise sound early against it, as an echo. What it holds from before the
            // spool's end is left out. Later chunks are topped up only for a real gap.
            if (placedSystemSpool.lock() != systemSpool) {
                const qint64 early = std::clamp<qint64>(-lag, 0, chunk.size() / 2);
                if (early == chunk.size() / 2)
                    return;
                placedSystemSpool = systemSpool;
                systemSpool->appendSilence(std::max<qint64>(lag, 0));
                systemSpool->append(early > 0 ? chunk.mid(early * 2) : chunk);
                return;
            }
            if (lag > alignmentSlackSamples)
                systemSpool->appendSilence(lag);
        }
        systemSpool->append(chunk);
    }
    // Locked.
    void releaseEarlySystemAudio()
    {
        for (const auto& [chunk, capturedAt] : std::exchange(earlySystemAudio, {}))
            spoolSystemAudio(chunk, capturedAt);
        earlySystemSamples = 0;
    }
    std::atomic<bool> hasCapturedMicAudio { false };
    std::atomic<bool> firstChunkLogged { false };
};


// A client told to stop, kept (with its callbacks) until it reports its end.
struct VoiceTranscriptionService::ClosingClient {
    ClientSource source;
    quint64 generation = 0;
    std::shared_ptr<RealtimeAudioStreamingClient> client;
    bool finished = false;
    bool delivered = false; // it ended stopped: everything it was sent went out and was committed
};

struct VoiceTranscriptionService::Session {
    Clock* clock = nullptr;
    ClientFactory makeClient;
    Relay relay;
    SystemEvents* systemEvents = nullptr;
    SummaryHandOff summarise;
    QString spoolFolder;
    QString recordingsFolder;
    std::function<void()> credentialRejected;

    std::unique_ptr<VoiceTranscriptionRecorder> recorder;
    std::shared_ptr<Routing> routing = std::make_shared<Routing>();
    LiveTranscript transcript;
    TranscriptJournal journal; // the answered words on disk beside the spool, until they are stored

    FinalizeIntent pendingFinalizeIntent = FinalizeIntent::paste;
    QString recordingGroupID;
    bool includesSystemAudio = false;
    bool capturedSystemAudioInSession = false;
    double accumulatedSystemAudioDuration = 0;
    std::optional<double> systemAudioStartedAt; // monotonic
    double recordingStartedMonotonic = 0; // beside m_recordingStartedAt, for durations
    double recordingDurationSeconds = 0;
    LiveTranscript::DeltaTracking tracking;

    // Generation of the live client of each source; 0 when there is none.
    quint64 nextGeneration = 0;
    quint64 micGeneration = 0;
    quint64 systemGeneration = 0;
    std::vector<ClosingClient> closing;
    RealtimeAudioDelivery::Summary replacedDelivery; // of the session's replaced clients
    // The microphone's latest start is a restart on another device, not the session's first.
    bool micRestarting = false;
    Timer closeBound;
    // The microphone spool of a stopped streamed session, kept until its transcript is in.
    std::shared_ptr<WavFileWriter> stoppedMicSpool;
    // Bumped whenever an asynchronous outcome (clean-up, system events) of a session goes stale.
    quint64 sessionToken = 0;

    SystemEventSubscriptionPtr wakeObserver;
    SystemEventSubscriptionPtr pathMonitor;
    NetworkPathStatus lastPathStatus = NetworkPathStatus::satisfied;
    bool pathMonitorPrimed = false;
    quint64 observerToken = 0;

    // The running upload of a meeting recording.
    ServiceTaskRef diarizeTask;

    // The raw text of a stopped voice memo while its clean-up runs, and the record it is stored as.
    std::optional<QString> cleanUpRaw;
    std::optional<qint64> cleanUpClipId;

    // A quit waiting for the session to end, and its bound.
    std::function<void()> quitDone;
    Timer quitBound;
    // Memos stopped earlier that finish while this session runs.
    std::unique_ptr<FinishingMemos> finishing;
    // The first transcript line of a voice memo dictated after a meeting part.
    std::optional<qsizetype> memoPartFrom;
};

// MARK: construction

VoiceTranscriptionService& VoiceTranscriptionService::shared()
{
    static auto* service = new VoiceTranscriptionService(Dependencies {});
    return *service;
}

VoiceTranscriptionService::VoiceTranscriptionService(Dependencies d)
    : m(std::make_unique<Session>())
{
    m->clock = d.clock ? d.clock : &Clock::shared();
    m->makeClient = d.makeClient ? std::move(d.makeClient)
                                 : ClientFactory([](ClientSource source, const QString& model, const QString& groupId) {
                                       return std::shared_ptr<RealtimeAudioStreamingClient>(RealtimeTranscriptionClient::create(source,
                                           model, std::nullopt, spoolSampleRate, groupId, std::make_shared<DirectRealtimeSessionAPI>()));
                                   });
    m->relay = d.relay.polish ? std::move(d.relay) : sharedRelay();
    m->systemEvents = d.systemEvents ? d.systemEvents : &SystemEvents::shared();
    m->summarise = std::move(d.summarise);
    m->spoolFolder = d.spoolFolder;
    m->recordingsFolder = d.recordingsFolder;
    m->credentialRejected = d.credentialRejected ? std::move(d.credentialRejected)
                                                 : std::function<void()>([] { VeskelAccount::shared().credentialRejected(); });

    m->finishing = std::make_unique<FinishingMemos>(*m->clock, FinishingMemos::Sink {
        [this](std::shared_ptr<WavFileWriter> spool) { return keepSpool(std::move(spool)); },
        [this] { return m_clipStore; }, [this] { return m_pasteService.get(); },
        [this](const QString& text) { pasteNow(text); } });
    m->recorder = d.capture ? std::make_unique<VoiceTranscriptionRecorder>(*d.capture, *m->clock)
                            : std::make_unique<VoiceTranscriptionRecorder>();
    installRecorderHandlers();
    updateChunkBatching();
}

VoiceTranscriptionService::~VoiceTranscriptionService()
{
    if (m->recorder && m->recorder->isRecording())
        m->recorder->cancelRecording();
    tearDownClients();
    cancelSpools();
    if (auto task = std::move(m->diarizeTask))
        task->cancel();
}

void VoiceTranscriptionService::setSummaryHandOff(SummaryHandOff handOff)
{
    m->summarise = std::move(handOff);
}

bool VoiceTranscriptionService::hasCapturedMicAudio() const
{
    return m->routing->hasCapturedMicAudio.load();
}

double VoiceTranscriptionService::recordingDuration() const
{
    return m->recorder->recordingDuration();
}

VoiceTranscriptionRecorder& VoiceTranscriptionService::recorder()
{
    return *m->recorder;
}

const VoiceTranscriptionService::LiveTranscript& VoiceTranscriptionService::transcript() const
{
    return m->transcript;
}

void VoiceTranscriptionService::setState(const State& state)
{
    m_state = state;
    if (onStateChange)
        onStateChange(m_state);
    if (m->quitDone && m_state.kind != Kind::recording && m_state.kind != Kind::transcribing)
        finishQuitWait();
}

void VoiceTranscriptionService::reportTranscript()
{
    if (onTranscriptUpdate)
        onTranscriptUpdate(m->transcript);
}

// MARK: starting, stopping, cancelling

void VoiceTranscriptionService::startRecording(CaptureMode mode)
{
    if (m_state.kind != Kind::idle)
        return;

    if (AccessibilityChecker::microphoneAuthorizationStatus() != MicrophoneAuthorization::authorized) {
        requestMicrophoneThenStart(mode);
        return;
    }
    if (!Settings::shared().isAIEnabled()) {
        setState(State::error(QStringLiteral("You are not signed in to Brinvo. Sign in from Preferences → Account.")));
        return;
    }
    if (Settings::capturesSystemAudio(mode) && !AccessibilityChecker::isScreenRecordingGranted()) {
        AccessibilityChecker::openScreenRecordingSettings();
        setState(State::error(QStringLiteral(
            "Screen Recording permission is required for Sys audio. Enable Brinvo in System Settings, then quit and reopen the app.")));
        return;
    }

    // Fresh session values.
    ++m->sessionToken;
    m->cleanUpRaw.reset();
    m->cleanUpClipId.reset();
    m->micRestarting = false;
    m->memoPartFrom.reset();
    m->replacedDelivery = {};
    resetTranscript();
    reportTranscript();
    m_captureMode = mode;
    m->includesSystemAudio = m->capturedSystemAudioInSession = mode != CaptureMode::voiceMemo;
    m->accumulatedSystemAudioDuration = 0;
    m->routing->firstChunkLogged = false;
    m->routing->hasCapturedMicAudio = false;
    m->tracking.clear();
    const double now = m->clock->now();
    m_recordingStartedAt = now;
    m->recordingStartedMonotonic = m->clock->monotonicNow();
    m->systemAudioStartedAt = Settings::capturesSystemAudio(mode) ? std::optional<double>(m->recordingStartedMonotonic) : std::nullopt;
    {
        std::lock_guard lock(m->routing->mutex);
        m->routing->recordingStartedAt = now;
        m->routing->recordingStartedAtCapture = m->recorder->captureTimeNow();
        m->routing->firstMicCapturedAt.reset();
        m->routing->earlySystemAudio.clear();
        m->routing->earlySystemSamples = 0;
        m->routing->writeFailureReported = false;
    }

    // Microphone spool.
    try {
        auto spool = makeSpool();
        m->journal.begin(spool->fileURL(), now);
        std::lock_guard lock(m->routing->mutex);
        m->routing->micSpool = std::move(spool);
    } catch (const std::exception& e) {
        log(QStringLiteral("failed to create WAV writer: ") + describe(e));
        if (mode != CaptureMode::liveAI) {
            m_recordingStartedAt.reset();
            setState(State::error(QStringLiteral("Could not create the recording file: ") + describe(e)));
            return;
        }
    }

    if (mode == CaptureMode::meetingRecording) {
        ensureSystemWavWriter();
        log(QStringLiteral("starting (mode=systemAudio, local WAV capture)"));
    } else {
        m->recordingGroupID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        log(QStringLiteral("starting (model=%1, mode=%2)").arg(m->relay.transcriptionModel(), Settings::rawValue(mode)));
        startClient(ClientSource::mic);
        if (mode == CaptureMode::liveAI)
            startClient(ClientSource::system);
    }

    VoiceTranscriptionRecorder& recorder = *m->recorder;
    recorder.setIncludeSystemAudio(mode != CaptureMode::voiceMemo);
    recorder.setMicGateEnabled(mode == CaptureMode::liveAI);
    try {
        recorder.startRecording();
    } catch (const std::exception& e) {
        log(QStringLiteral("recorder.startRecording threw: ") + describe(e));
        tearDownClients();
        cancelSpools();
        clearSystemAudioBookkeeping();
        m_recordingStartedAt.reset();
        setState(State::error(describe(e)));
        return;
    }

    installSystemEventObservers();
    setState(State::recording());
}

void VoiceTranscriptionService::requestMicrophoneThenStart(CaptureMode mode)
{
    QPointer<VoiceTranscriptionService> self(this);
    AccessibilityChecker::requestMicrophoneAccess([self, mode](bool granted) {
        if (!self)
            return;
        if (granted) {
            self->startRecording(mode);
            return;
        }
        if (self->m_state.kind != Kind::idle)
            return;
        const MicrophoneAuthorization status = AccessibilityChecker::microphoneAuthorizationStatus();
        if (status == MicrophoneAuthorization::restricted || status == MicrophoneAuthorization::denied)
            self->setState(State::error(QStringLiteral("No audio server is answering. Start PulseAudio or PipeWire, then try again.")));
        else
            self->setState(State::error(QStringLiteral(
                "Microphone access denied. Grant permission in System Settings → Privacy & Security → Microphone.")));
    });
}

void VoiceTranscriptionService::stopAndTranscribe(FinalizeIntent intent)
{
    if (m_state.kind != Kind::recording)
        return;
    m->pendingFinalizeIntent = intent;
    m->recordingDurationSeconds = m->recorder->stopRecording();
    const double systemSeconds = finishSystemAudioDuration();

    if (m->recordingDurationSeconds < shortestRecording) {
        tearDownClients();
        cancelSpools();
        removeSystemEventObservers();
        clearSystemAudioBookkeeping();
        m_recordingStartedAt.reset();
        setState(State::idle());
        return;
    }
    // A session that was a meeting at some point ends as one: only the spools hold that part.
    if (m_captureMode == CaptureMode::meetingRecording || hasMeetingSpool()) {
        handOffMemoPart();
        finalizeDiarizedRecording();
        return;
    }

    // Voice memo and Live AI keep their audio only when part of it could not be transcribed.
    holdSpoolForTranscript();
    beginClosingClients();
    setState(State::transcribing());
    recordTranscriptionCost(systemSeconds);
    if (m->closing.empty())
        finalize();
}

void VoiceTranscriptionService::cancel()
{
    ++m->sessionToken;
    // A raw text stored before its clean-up stays stored.
    m->cleanUpRaw.reset();
    m->cleanUpClipId.reset();
    // A cancelled upload reports back as stale: its audio goes to the Recordings folder.
    if (auto task = std::move(m->diarizeTask))
        task->cancel();
    if (m->recorder->isRecording())
        m->recorder->cancelRecording();
    tearDownClients();
    cancelSpools();
    removeSystemEventObservers();
    clearSystemAudioBookkeeping();
    resetTranscript();
    m->journal.discard();
    m->tracking.clear();
    m_recordingStartedAt.reset();
    reportTranscript();
    setState(State::idle());
}

void VoiceTranscriptionService::clearSystemAudioBookkeeping()
{
    m->includesSystemAudio = false;
    m->capturedSystemAudioInSession = false;
    m->accumulatedSystemAudioDuration = 0;
    m->systemAudioStartedAt.reset();
}

void VoiceTranscriptionService::resetSessionBookkeeping()
{
    clearSystemAudioBookkeeping();
    m_recordingStartedAt.reset();
}

// MARK: spools

QString VoiceTranscriptionService::spoolDirectory() const
{
    return m->spoolFolder.isEmpty() ? AppPaths::spoolFolder() : m->spoolFolder;
}

std::shared_ptr<WavFileWriter> VoiceTranscriptionService::makeSpool() const
{
    return std::make_shared<WavFileWriter>(spoolSampleRate, 1, spoolDirectory());
}

std::pair<std::shared_ptr<WavFileWriter>, std::shared_ptr<WavFileWriter>> VoiceTranscriptionService::takeSpools()
{
    std::lock_guard lock(m->routing->mutex);
    return { std::move(m->routing->micSpool), std::move(m->routing->systemSpool) };
}

void VoiceTranscriptionService::cancelSpools()
{
    auto [mic, system] = takeSpools();
    if (mic)
        mic->cancel();
    if (system)
        system->cancel();
    if (auto stopped = std::move(m->stoppedMicSpool))
        stopped->cancel();
}

void VoiceTranscriptionService::holdSpoolForTranscript()
{
    auto [mic, system] = takeSpools();
    if (system)
        system->cancel();
    if (auto earlier = std::exchange(m->stoppedMicSpool, std::move(mic)))
        earlier->cancel();
}

std::optional<QString> VoiceTranscriptionService::keepUntranscribedAudio()
{
    std::shared_ptr<WavFileWriter> mic = std::move(m->stoppedMicSpool);
    std::shared_ptr<WavFileWriter> system;
    {
        std::lock_guard lock(m->routing->mutex);
        if (!mic)
            mic = std::move(m->routing->micSpool);
        else if (auto other = std::move(m->routing->micSpool))
            other->cancel();
        system = std::move(m->routing->systemSpool);
    }
    if (system)
        system->cancel();
    return keepSpool(std::move(mic));
}

std::optional<QString> VoiceTranscriptionService::keepSpool(std::shared_ptr<WavFileWriter> mic)
{
    if (!mic)
        return std::nullopt;
    if (mic->dataByteCount() <= PreservedRecordings::keepableDataBytes) {
        mic->cancel();
        return std::nullopt;
    }
    QString path;
    try {
        path = mic->finish();
    } catch (const std::exception& e) {
        // What was written stays readable; the header is only behind.
        log(QStringLiteral("failed to finish the untranscribed recording: ") + describe(e));
        path = mic->fileURL();
    }
    return preserveRecording(path);
}

bool VoiceTranscriptionService::ensureSystemWavWriter()
{
    const qint64 expected = m_recordingStartedAt
        ? qint64((m->clock->monotonicNow() - m->recordingStartedMonotonic) * spoolSampleRate)
        : 0;
    std::shared_ptr<WavFileWriter> spool;
    QString micSpool;
    {
        std::lock_guard lock(m->routing->mutex);
        spool = m->routing->systemSpool;
        if (m->routing->micSpool)
            micSpool = m->routing->micSpool->fileURL();
    }
    if (!spool) {
        try {
            spool = std::make_shared<WavFileWriter>(spoolSampleRate, 1, spoolDirectory(), WavFileWriter::Source::system, micSpool);
        } catch (const std::exception& e) {
            log(QStringLiteral("failed to create system WAV writer: ") + describe(e));
            return false;
        }
        std::lock_guard lock(m->routing->mutex);
        m->routing->systemSpool = spool;
    }
    // The silence that brings the spool up to the recording's length can be minutes of audio: it is
    // written on the writer queue, in order with the chunks, and outside the routing lock.
    m->recorder->flushChunks();
    m->recorder->writingQueue().async([routing = m->routing, spool, expected] {
        qint64 gap = 0;
        {
            std::lock_guard lock(routing->mutex);
            if (routing->systemSpool != spool)
                return;
            routing->releaseEarlySystemAudio();
            const qint64 written = spool->dataByteCount() / 2;
            if (written == 0 || expected - written > alignmentSlackSamples)
                gap = expected - written;
        }
        spool->appendSilence(gap);
    });
    return true;
}

// MARK: clients and routing

void VoiceTranscriptionService::setLevelsWanted(bool wanted)
{
    m->recorder->setLevelsWanted(wanted);
}

void VoiceTranscriptionService::installRecorderHandlers()
{
    QPointer<VoiceTranscriptionService> self(this);
    VoiceTranscriptionRecorder& recorder = *m->recorder;
    recorder.setLevelsWanted(false);
    recorder.audioLevelCallback = [self](float level) {
        if (self && self->audioLevelCallback)
            self->audioLevelCallback(level);
    };
    recorder.systemAudioLevelCallback = [self](float level) {
        if (self && self->systemAudioLevelCallback)
            self->systemAudioLevelCallback(level);
    };
    recorder.systemAudioErrorHandler = [self](const VoiceTranscriptionRecorder::Error& error) {
        if (self)
            self->handleSystemAudioError(error);
    };
    recorder.micAudioErrorHandler = [self](const VoiceTranscriptionRecorder::Error& error) {
        if (self)
            self->handleMicAudioError(error);
    };
    recorder.micStartErrorHandler = [self](const VoiceTranscriptionRecorder::Error& error) {
        if (self)
            self->handleMicStartError(error);
    };
    recorder.micSourceChangedHandler = [self](const VoiceTranscriptionRecorder::InputDevice& device) {
        if (!self || self->m_state.kind != Kind::recording)
            return;
        log(QStringLiteral("microphone moved to ") + device.uid);
        UserNotifier::notify(QStringLiteral("Microphone changed"),
            QStringLiteral("The microphone in use went away. Recording continues from \u201C%1\u201D.").arg(device.name));
    };
    std::shared_ptr<Routing> routing = m->routing;
    recorder.audioChunkHandler = [self, routing](const QByteArray& chunk, VoiceTranscriptionRecorder::Source source,
                                     double capturedAt) {
        route(*routing, chunk, source == VoiceTranscriptionRecorder::Source::system, capturedAt, self);
    };
}

void VoiceTranscriptionService::route(Routing& routing, const QByteArray& chunk, bool isSystem, double capturedAt,
    QPointer<VoiceTranscriptionService> service)
{
    if (!routing.firstChunkLogged.exchange(true))
        log(QStringLiteral("first audio chunk captured (source=%1, bytes=%2)")
                .arg(isSystem ? QStringLiteral("system") : QStringLiteral("mic"))
                .arg(chunk.size()));
    if (!isSystem && !routing.hasCapturedMicAudio.exchange(true)) {
        MainThread::post([service] {
            if (service && service->onMicAudioStart)
                service->onMicAudioStart();
        });
    }

    std::lock_guard lock(routing.mutex);
    if (isSystem) {
        if (routing.systemSpool) {
            // System audio that comes before the microphone's first chunk waits for it (half a
            // second at most), since that chunk is where the spools start.
            if (!routing.firstMicCapturedAt && routing.micSpool
                && routing.earlySystemSamples + chunk.size() / 2 <= alignmentSlackSamples) {
                routing.earlySystemAudio.emplace_back(chunk, capturedAt);
                routing.earlySystemSamples += chunk.size() / 2;
            } else {
                routing.releaseEarlySystemAudio();
                routing.spoolSystemAudio(chunk, capturedAt);
            }
        }
    } else {
        if (!routing.firstMicCapturedAt) {
            routing.firstMicCapturedAt = capturedAt;
            routing.releaseEarlySystemAudio();
        }
        if (routing.micSpool)
            routing.micSpool->append(chunk);
    }
    const bool writeFailed = (routing.micSpool && routing.micSpool->writeFailure())
        || (routing.systemSpool && routing.systemSpool->writeFailure());
    if (writeFailed && !routing.writeFailureReported) {
        routing.writeFailureReported = true;
        MainThread::post([service] {
            if (service)
                service->handleSpoolWriteFailure();
        });
    }
    const std::shared_ptr<RealtimeAudioStreamingClient>& client = isSystem ? routing.systemClient : routing.micClient;
    if (client)
        client->sendAudio(chunk);
}

std::shared_ptr<RealtimeAudioStreamingClient> VoiceTranscriptionService::makeClient(ClientSource source, quint64 generation)
{
    auto client = m->makeClient(source, m->relay.transcriptionModel(), m->recordingGroupID);
    QPointer<VoiceTranscriptionService> self(this);
    // Each callback runs on main and only while its client is still the session's.
    const auto onMain = [](std::function<void()> fn) {
        if (MainThread::isCurrent())
            fn();
        else
            MainThread::post(std::move(fn));
    };
    client->setOnPartial([self, source, generation, onMain](const QString& text) {
        onMain([self, source, generation, text] {
            if (self && self->isLiveClient(source, generation)) {
                self->appendPartial(text, source);
                self->reportTranscript();
            }
        });
    });
    client->setOnCompleted([self, source, generation, onMain](const QString& text) {
        onMain([self, source, generation, text] {
            if (self && self->isLiveClient(source, generation)) {
                self->completeTranscript(text, source);
                self->reportTranscript();
            }
        });
    });
    client->setOnStateChange([self, source, generation](const ClientState& state) {
        MainThread::post([self, source, generation, state] {
            if (self)
                self->clientStateChanged(source, generation, state);
        });
    });
    client->setOnError([self, source, generation](const RealtimeTranscriptionError& error) {
        MainThread::post([self, source, generation, error] {
            if (!self || !self->isLiveClient(source, generation))
                return;
            if (self->m_state.kind != Kind::recording && self->m_state.kind != Kind::transcribing)
                return;
            self->handleClientError(source, error);
        });
    });
    return client;
}

void VoiceTranscriptionService::handleClientError(ClientSource source, const RealtimeTranscriptionError& error)
{
    if (error.code == RealtimeTranscriptionError::itemFailedCode) {
        log(rawValue(source) + QStringLiteral(" transcription of one item failed: ") + error.message);
        endStreamedLine(source, false); // its words stay; the session's end tells about its audio
        return;
    }
    log(rawValue(source) + QStringLiteral(" realtime error: ") + error.message);
    if (error.deviceTokenRejected && m->credentialRejected)
        m->credentialRejected();
    abortPreservingTranscript(error.message);
}

void VoiceTranscriptionService::replaceClient(ClientSource source)
{
    const quint64 generation = ++m->nextGeneration;
    auto client = makeClient(source, generation);
    std::shared_ptr<RealtimeAudioStreamingClient> old;
    {
        // Held while the old client's audio moves, so that no chunk passes in between.
        std::lock_guard lock(m->routing->mutex);
        auto& slot = source == ClientSource::mic ? m->routing->micClient : m->routing->systemClient;
        old = std::exchange(slot, client);
        if (old) {
            old->setOnPartial({});
            old->setOnCompleted({});
            old->setOnStateChange({});
            old->setOnError({});
            for (const QByteArray& chunk : old->takeHeldAudio())
                client->sendAudio(chunk);
        }
    }
    if (old) {
        const RealtimeAudioDelivery::Summary delivery = old->delivery();
        m->replacedDelivery += delivery;
        endStreamedLine(source, delivery.handedOverSentBytes > 0);
    }
    (source == ClientSource::mic ? m->micGeneration : m->systemGeneration) = generation;
    updateChunkBatching();
    client->start();
}

void VoiceTranscriptionService::startClient(ClientSource source)
{
    const quint64 generation = ++m->nextGeneration;
    auto client = makeClient(source, generation);
    (source == ClientSource::mic ? m->micGeneration : m->systemGeneration) = generation;
    {
        std::lock_guard lock(m->routing->mutex);
        (source == ClientSource::mic ? m->routing->micClient : m->routing->systemClient) = client;
    }
    updateChunkBatching();
    client->start();
}

std::shared_ptr<RealtimeAudioStreamingClient> VoiceTranscriptionService::takeClient(ClientSource source)
{
    (source == ClientSource::mic ? m->micGeneration : m->systemGeneration) = 0;
    updateChunkBatching();
    std::lock_guard lock(m->routing->mutex);
    return std::move(source == ClientSource::mic ? m->routing->micClient : m->routing->systemClient);
}

void VoiceTranscriptionService::updateChunkBatching()
{
    VoiceTranscriptionRecorder& recorder = *m->recorder;
    if (hasClient(ClientSource::mic) || hasClient(ClientSource::system)) {
        recorder.setChunkBatchMilliseconds(0);
        recorder.flushChunks(); // a new client gets what waits at once
    } else {
        recorder.setChunkBatchMilliseconds(VoiceTranscriptionRecorder::fileBatchMilliseconds);
    }
}

void VoiceTranscriptionService::cancelClient(ClientSource source)
{
    if (auto client = takeClient(source))
        client->cancel();
}

bool VoiceTranscriptionService::hasClient(ClientSource source) const
{
    return (source == ClientSource::mic ? m->micGeneration : m->systemGeneration) != 0;
}

bool VoiceTranscriptionService::isLiveClient(ClientSource source, quint64 generation) const
{
    if (generation == (source == ClientSource::mic ? m->micGeneration : m->systemGeneration))
        return true;
    for (const ClosingClient& c : m->closing)
        if (c.generation == generation)
            return true;
    return false;
}

void VoiceTranscriptionService::tearDownClients()
{
    cancelClient(ClientSource::mic);
    cancelClient(ClientSource::system);
    for (ClosingClient& c : m->closing)
        c.client->cancel();
    releaseClosingClients();
}

void VoiceTranscriptionService::beginClosingClients()
{
    for (ClientSource source : { ClientSource::mic, ClientSource::system }) {
        const quint64 generation = source == ClientSource::mic ? m->micGeneration : m->systemGeneration;
        if (auto client = takeClient(source))
            m->closing.push_back(ClosingClient { source, generation, std::move(client), false });
    }
    // stop() may report the end at once: every client is in the list before the first stop.
    for (ClosingClient& c : std::vector<ClosingClient>(m->closing))
        c.client->stop();
    if (!m->closing.empty()) {
        QPointer<VoiceTranscriptionService> self(this);
        const quint64 token = m->sessionToken;
        m->closeBound = m->clock->schedule(closeWaitBound, this, [self, token] {
            if (!self || self->m->sessionToken != token || self->m->closing.empty())
                return;
            log(QStringLiteral("realtime clients did not close in time; finalizing with what arrived"));
            self->finalize();
        });
    }
}

void VoiceTranscriptionService::releaseClosingClients()
{
    if (m->closeBound) {
        m->closeBound->cancel();
        m->closeBound.reset();
    }
    for (ClosingClient& c : m->closing) {
        c.client->setOnPartial({});
        c.client->setOnCompleted({});
        c.client->setOnStateChange({});
        c.client->setOnError({});
    }
    m->closing.clear();
}

void VoiceTranscriptionService::clientStateChanged(ClientSource source, quint64 generation, const ClientState& state)
{
    if (!isLiveClient(source, generation))
        return m->finishing->clientStateChanged(generation, state); // handed over on its way here
    if (onClientStateChange)
        onClientStateChange(source, state);
    if (state.kind == ClientState::Kind::reconnecting)
        endStreamedLine(source, state.resendsUnanswered);
    if (!state.isFinal())
        return;
    bool waiting = false;
    bool wasClosing = false;
    for (ClosingClient& c : m->closing) {
        if (c.generation == generation) {
            c.finished = true;
            c.delivered = state.kind == ClientState::Kind::stopped;
            wasClosing = true;
        }
        waiting = waiting || !c.finished;
    }
    if (wasClosing && !waiting && m_state.kind == Kind::transcribing)
        finalize();
}

// MARK: system-audio time and cost

void VoiceTranscriptionService::accumulateSystemAudioDuration()
{
    if (!m->systemAudioStartedAt)
        return;
    m->accumulatedSystemAudioDuration += m->clock->monotonicNow() - *m->systemAudioStartedAt;
    m->systemAudioStartedAt.reset();
}

double VoiceTranscriptionService::finishSystemAudioDuration()
{
    accumulateSystemAudioDuration();
    return m->accumulatedSystemAudioDuration;
}

void VoiceTranscriptionService::recordTranscriptionCost(double systemSeconds)
{
    if (!m->relay.recordTranscriptionCost)
        return;
    const QString model = m->relay.transcriptionModel();
    m->relay.recordTranscriptionCost(model, m->recordingDurationSeconds);
    if (systemSeconds >= shortestRecording)
        m->relay.recordTranscriptionCost(model, systemSeconds);
}

// MARK: mode and microphone switching

bool VoiceTranscriptionService::trySetMode(CaptureMode mode)
{
    if (m_state.kind != Kind::recording) {
        m_captureMode = mode;
        return true;
    }
    if (mode == m_captureMode)
        return true;
    if (Settings::capturesSystemAudio(mode) && !AccessibilityChecker::isScreenRecordingGranted())
        return false;
    bool hasMicSpool;
    {
        std::lock_guard lock(m->routing->mutex);
        hasMicSpool = m->routing->micSpool != nullptr;
    }
    if (mode == CaptureMode::meetingRecording && !hasMicSpool) {
        log(QStringLiteral("mode switch to systemAudio refused — no WAV spool for this session"));
        return false;
    }

    const ModeTransitionPlan plan = transitionPlan(m_captureMode, mode);

    // System capture (and a meeting's spool) starts before anything stops, so a refusal leaves the
    // session as it was.
    if (plan.startSystemCapture) {
        bool madeSpool = false;
        if (mode == CaptureMode::meetingRecording) {
            {
                std::lock_guard lock(m->routing->mutex);
                madeSpool = m->routing->systemSpool == nullptr;
            }
            madeSpool = ensureSystemWavWriter() && madeSpool;
        }
        try {
            m->recorder->startSystemAudioCaptureIfNeeded();
        } catch (const std::exception& e) {
            log(QStringLiteral("system audio start failed on mode switch: ") + describe(e));
            if (madeSpool) {
                std::shared_ptr<WavFileWriter> spool;
                {
                    std::lock_guard lock(m->routing->mutex);
                    spool = std::move(m->routing->systemSpool);
                }
                spool->cancel();
            }
            return false;
        }
        m->includesSystemAudio = true;
        m->capturedSystemAudioInSession = true;
        m->systemAudioStartedAt = m->clock->monotonicNow();
    }

    if (plan.stopMicStreaming)
        finalizePartial(ClientSource::mic);
    if (plan.stopSystemStreaming)
        finalizePartial(ClientSource::system);
    if (plan.stopMicStreaming || plan.stopSystemStreaming)
        reportTranscript();
    if (plan.stopSystemStreaming)
        cancelClient(ClientSource::system);
    if (plan.stopMicStreaming)
        cancelClient(ClientSource::mic);

    if (plan.stopSystemCapture) {
        m->recorder->stopSystemAudioCaptureIfNeeded();
        accumulateSystemAudioDuration();
        m->includesSystemAudio = false;
    }

    if (plan.startMicStreaming || plan.startSystemStreaming) {
        if (!hasClient(ClientSource::mic) && !hasClient(ClientSource::system)) {
            m->recordingGroupID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
            m->routing->firstChunkLogged = false;
        }
        m->tracking.clear();
        if (plan.startMicStreaming)
            startClient(ClientSource::mic);
        if (plan.startSystemStreaming)
            startClient(ClientSource::system);
    }

    if (!plan.startSystemCapture && mode == CaptureMode::meetingRecording)
        ensureSystemWavWriter();

    m->recorder->setMicGateEnabled(mode == CaptureMode::liveAI);
    // The meeting part still ends as a meeting; a memo dictated after it is pasted on its own.
    m->memoPartFrom = mode == CaptureMode::voiceMemo && hasMeetingSpool() ? std::optional(m->transcript.entries.size()) : std::nullopt;
    m_captureMode = mode;
    log(QStringLiteral("capture mode switched to ") + Settings::rawValue(mode) + QStringLiteral(" mid-recording"));
    return true;
}

void VoiceTranscriptionService::restartMicCapture()
{
    if (m_state.kind != Kind::recording)
        return;
    const bool streaming = m_captureMode != CaptureMode::meetingRecording;
    if (streaming) {
        // What the old client has not had answered goes to the new one.
        m->routing->firstChunkLogged = false;
        replaceClient(ClientSource::mic);
        m->tracking.forget(ClientSource::mic);
    }
    m->micRestarting = true;
    m->recorder->restartMicCapture();
    log(streaming ? QStringLiteral("mic capture restarted with new input device")
                  : QStringLiteral("mic capture restarted with new input device (offline mode)"));
}

// MARK: system events and restarts

void VoiceTranscriptionService::installSystemEventObservers()
{
    if (m->wakeObserver)
        return;
    const quint64 token = ++m->observerToken;
    QPointer<VoiceTranscriptionService> self(this);
    m->pathMonitorPrimed = false;
    m->wakeObserver = m->systemEvents->observeWake([self, token] {
        if (!self || self->m->observerToken != token)
            return;
        log(QStringLiteral("system woke from sleep — restarting realtime clients"));
        self->restartLiveClientsIfRecording();
    });
    m->pathMonitor = m->systemEvents->monitorNetworkPath([self, token](NetworkPathStatus status) {
        MainThread::post([self, token, status] {
            if (self && self->m->observerToken == token)
                self->handlePathUpdate(status);
        });
    });
}

void VoiceTranscriptionService::removeSystemEventObservers()
{
    ++m->observerToken;
    m->wakeObserver.reset();
    m->pathMonitor.reset();
    m->lastPathStatus = NetworkPathStatus::satisfied;
}

void VoiceTranscriptionService::handlePathUpdate(NetworkPathStatus status)
{
    const NetworkPathStatus previous = m->lastPathStatus;
    m->lastPathStatus = status;
    if (!m->pathMonitorPrimed) {
        m->pathMonitorPrimed = true;
        return;
    }
    const bool wasSatisfied = previous == NetworkPathStatus::satisfied;
    const bool isSatisfied = status == NetworkPathStatus::satisfied;
    if (!wasSatisfied && isSatisfied) {
        log(QStringLiteral("network path became satisfied — restarting realtime clients"));
        restartLiveClientsIfRecording();
    } else if (wasSatisfied && !isSatisfied) {
        log(QStringLiteral("network path lost (status=%1) — clients will reconnect when path returns")
                .arg(networkPathStatusName(status)));
    }
}

void VoiceTranscriptionService::restartLiveClientsIfRecording()
{
    if (m_state.kind == Kind::recording)
        restartLiveClients();
}

void VoiceTranscriptionService::restartLiveClients()
{
    if (m_state.kind != Kind::recording || m_captureMode == CaptureMode::meetingRecording)
        return;
    m->routing->firstChunkLogged = false;
    m->tracking.clear();
    replaceClient(ClientSource::mic);
    if (m->includesSystemAudio)
        replaceClient(ClientSource::system);
    log(QStringLiteral("live clients restarted"));
}

void VoiceTranscriptionService::handleSystemAudioError(const VoiceTranscriptionRecorder::Error& error)
{
    const bool acts = m_state.kind == Kind::recording || (m->recorder->isRecording() && m->includesSystemAudio);
    if (!acts)
        return;
    log(QStringLiteral("system audio capture error: ") + error.localizedDescription());
    sessionFault(captureFailureMessage(error, true, m_captureMode));
}

void VoiceTranscriptionService::handleMicAudioError(const VoiceTranscriptionRecorder::Error& error)
{
    if (m_state.kind != Kind::recording)
        return;
    log(QStringLiteral("microphone capture error: ") + error.localizedDescription());
    sessionFault(captureFailureMessage(error, false, m_captureMode));
}

// The microphone's stream could not start (it starts after startRecording or restartMicCapture
// returned). A session that never had its microphone ends as a start that failed.
void VoiceTranscriptionService::handleMicStartError(const VoiceTranscriptionRecorder::Error& error)
{
    if (m_state.kind != Kind::recording)
        return;
    if (std::exchange(m->micRestarting, false)) {
        log(QStringLiteral("mic restart failed: ") + error.localizedDescription());
        if (m_captureMode != CaptureMode::meetingRecording)
            cancelClient(ClientSource::mic);
        sessionFault(QStringLiteral("Failed to switch microphone: ") + error.localizedDescription());
        return;
    }
    log(QStringLiteral("recorder start failed: ") + error.localizedDescription());
    m->recorder->cancelRecording();
    tearDownClients();
    cancelSpools();
    removeSystemEventObservers();
    clearSystemAudioBookkeeping();
    m_recordingStartedAt.reset();
    setState(State::error(error.localizedDescription()));
}

void VoiceTranscriptionService::handleSpoolWriteFailure()
{
    log(QStringLiteral("recording file write failed; later audio is not spooled"));
    // Voice memo and Live AI delete their spools at the end anyway; a meeting would lose its audio.
    if (m_state.kind == Kind::recording && m_captureMode == CaptureMode::meetingRecording)
        sessionFault(QStringLiteral("The recording file could not be written. The audio captured so far is kept."));
}

void VoiceTranscriptionService::sessionFault(const QString& message)
{
    if (m_captureMode == CaptureMode::meetingRecording) {
        // What was captured so far still goes to the meeting pipeline.
        if (m_state.kind == Kind::recording) {
            m->recordingDurationSeconds = m->recorder->stopRecording();
            finishSystemAudioDuration();
            finalizeDiarizedRecording();
        }
        UserNotifier::notify(QStringLiteral("Meeting recording stopped"), message);
        return;
    }
    abortPreservingTranscript(message);
}

// MARK: finalizing

void VoiceTranscriptionService::finalize()
{
    // The clients have sent their last words (or given up): the transcript is complete.
    finalizePartial(ClientSource::mic);
    finalizePartial(ClientSource::system);
    reportTranscript();
    const QString text = m->transcript.combined().trimmed();
    bool untranscribed = false;
    RealtimeAudioDelivery::Summary delivery = std::exchange(m->replacedDelivery, {});
    for (ClosingClient& c : m->closing) {
        if (!c.finished)
            c.client->cancel(); // its audio arrives too late for this text
        else
            delivery += c.client->delivery();
        untranscribed = untranscribed || !c.delivered;
    }
    untranscribed = untranscribed || delivery.hasUnansweredSpeech();
    releaseClosingClients();
    removeSystemEventObservers();
    std::optional<QString> kept;
    if (untranscribed) {
        kept = keepUntranscribedAudio();
        if (!text.isEmpty()) {
            log(QStringLiteral("part of the recording was not transcribed"));
            UserNotifier::notify(QString::fromLatin1(notTranscribedTitle),
                RealtimeAudioDelivery::notTranscribedNotice(delivery, m->recordingStartedMonotonic, kept));
        }
    } else if (auto spool = std::move(m->stoppedMicSpool)) {
        spool->cancel();
    }

    if (text.isEmpty()) {
        m->pendingFinalizeIntent = FinalizeIntent::paste;
        QString message = QStringLiteral("No speech detected.");
        if (kept) {
            message = PreservedRecordings::joinSentences(QStringLiteral("The recording could not be transcribed"),
                PreservedRecordings::savedSentence(*kept));
            UserNotifier::notify(QStringLiteral("Recording not transcribed"), message);
        }
        setState(State::error(message));
        resetSessionBookkeeping();
        return;
    }
    const FinalizeIntent intent = effectiveFinalizeIntent(m->pendingFinalizeIntent, m->capturedSystemAudioInSession);
    m->pendingFinalizeIntent = FinalizeIntent::paste;
    if (intent == FinalizeIntent::skipPaste) {
        saveTranscriptClip(text);
        completeFinalize(text);
        return;
    }
    const Settings& settings = Settings::shared();
    if (shouldRewriteBeforePaste(m_captureMode, settings.voiceMemoAIRewriteEnabled(), settings.isAIEnabled())) {
        // The raw words are kept before the clean-up runs; the cleaned text replaces them in place.
        qint64 id = 0;
        m->cleanUpRaw = text;
        if (saveTranscriptClip(text, Hashing::sha256(text.toUtf8()), nullptr, &id))
            m->cleanUpClipId = id;
        setState(State::transcribing()); // reported again: the clean-up can now be skipped
        rewriteAndPaste(text);
        return;
    }
    insertAndPaste(text);
    completeFinalize(text);
}

void VoiceTranscriptionService::rewriteAndPaste(const QString& raw)
{
    QPointer<VoiceTranscriptionService> self(this);
    const quint64 token = m->sessionToken;
    m->relay.polish(raw, [self, token, raw](const Result<QString, QString>& result) {
        if (!self)
            return;
        QString text = raw;
        if (result.ok()) {
            if (!result.value().isEmpty())
                text = result.value();
        } else {
            log(QStringLiteral("note polish failed — pasting raw transcript: ") + result.error());
        }
        if (self->m->sessionToken != token || self->m_state.kind != Kind::transcribing)
            return; // cancelled, skipped or replaced meanwhile
        self->m->cleanUpRaw.reset();
        const std::optional<qint64> clipId = std::exchange(self->m->cleanUpClipId, std::nullopt);
        if (text != raw) {
            self->replaceTranscript(text);
            self->reportTranscript();
        }
        QString unsaved; // told when the raw text was refused
        if (!clipId)
            self->saveTranscriptClip(text, std::nullopt, &unsaved);
        else if (text != raw)
            self->updateTranscriptClip(*clipId, text);
        self->pasteText(text);
        self->completeFinalize(text);
    });
}

void VoiceTranscriptionService::insertAndPaste(const QString& text)
{
    saveTranscriptClip(text, Hashing::sha256(text.toUtf8()));
    pasteText(text);
}

void VoiceTranscriptionService::pasteText(const QString& text)
{
    // A memo still finishing from before lands first (the memos go with the coordinator).
    m->finishing->afterEarlierMemos([this, text] { pasteNow(text); });
}

void VoiceTranscriptionService::pasteNow(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    const QString hash = Hashing::sha256(utf8);
    ClipRecord record;
    record.contentType = toString(ClipboardContentType::text);
    record.textContent = text;
    record.dataHash = hash;
    record.sourceApp = QString::fromLatin1(kVoiceSourceApp);
    record.byteSize = utf8.size();
    record.createdAt = m->clock->now();

    const std::optional<QString> target = AppDetector::shared().lastFrontmostApp();
    // Dictation goes in as typed text, taking the look of the place it lands in.
    if (m_pasteService)
        m_pasteService->paste(record, target, PasteMode::plain);
}

bool VoiceTranscriptionService::saveTranscriptClip(const QString& text, const std::optional<QString>& hash,
    QString* failure, qint64* rowId)
{
    QString why = QStringLiteral("the transcript database is not available.");
    const auto refused = [&] { // a caller without a failure text leaves the telling to the store
        if (failure)
            *failure = why;
        else
            NoteStoreFailure::tell(text, why, m_pasteService.get());
    };
    if (!m_clipStore) {
        refused();
        return false;
    }
    const QByteArray utf8 = text.toUtf8();
    ClipboardEntry entry;
    entry.contentType = ClipboardContentType::text;
    entry.textContent = text;
    entry.dataHash = hash ? *hash : Hashing::sha256(utf8);
    entry.sourceApp = QString::fromLatin1(kVoiceSourceApp);
    entry.byteSize = utf8.size();
    entry.createdAt = m->clock->now();
    entry.isIndexed = true;
    bool stored = false;
    try {
        const qint64 id = m_clipStore->insert(entry);
        if (rowId)
            *rowId = id;
        stored = true;
        m->journal.discard();
    } catch (const std::exception& e) {
        log(QStringLiteral("failed to save clip: ") + describe(e));
        why = NoteStoreFailure::reason(e);
        refused();
    }
    triggerAutoSummariseIfNeeded(text);
    return stored;
}

void VoiceTranscriptionService::updateTranscriptClip(qint64 id, const QString& text)
{
    if (!m_clipStore)
        return;
    const QByteArray utf8 = text.toUtf8();
    try {
        m_clipStore->updateText(id, text, Hashing::sha256(utf8), utf8.size());
    } catch (const std::exception& e) {
        // The raw text stays stored.
        log(QStringLiteral("failed to update clip: ") + describe(e));
    }
}

bool VoiceTranscriptionService::isCleaningUp() const
{
    return m_state.kind == Kind::transcribing && m->cleanUpRaw.has_value();
}

void VoiceTranscriptionService::pasteRawTranscript()
{
    if (!isCleaningUp())
        return;
    ++m->sessionToken; // the clean-up's answer is dropped
    const QString raw = *std::exchange(m->cleanUpRaw, std::nullopt);
    QString unsaved; // told when the raw text was refused
    if (!std::exchange(m->cleanUpClipId, std::nullopt))
        saveTranscriptClip(raw, std::nullopt, &unsaved);
    log(QStringLiteral("clean-up skipped — pasting raw transcript"));
    pasteText(raw);
    completeFinalize(raw);
}

bool VoiceTranscriptionService::finishInBackground()
{
    if (m_state.kind != Kind::transcribing || isCleaningUp() || m->closing.empty() || m->quitDone)
        return false; // a meeting's upload, nothing left to wait for, or a quit waiting for it
    FinishingMemos::Memo memo;
    memo.delivery = std::exchange(m->replacedDelivery, {});
    for (const ClosingClient& c : m->closing) {
        if (!c.finished)
            memo.clients.emplace_back(c.generation, c.client);
        else
            memo.delivery += c.client->delivery();
        memo.untranscribed = memo.untranscribed || (c.finished && !c.delivered);
    }
    memo.transcript = m->transcript;
    memo.tracking = m->tracking;
    memo.startedMonotonic = m->recordingStartedMonotonic;
    memo.spool = std::move(m->stoppedMicSpool);
    memo.paste = effectiveFinalizeIntent(m->pendingFinalizeIntent, m->capturedSystemAudioInSession) == FinalizeIntent::paste;
    ++m->sessionToken;
    releaseClosingClients();
    m->finishing->add(std::move(memo), closeWaitBound);
    removeSystemEventObservers();
    m->pendingFinalizeIntent = FinalizeIntent::paste;
    resetSessionBookkeeping();
    resetTranscript();
    m->tracking.clear();
    reportTranscript();
    setState(State::idle());
    return true;
}

void VoiceTranscriptionService::handOffMemoPart()
{
    const std::optional<qsizetype> from = std::exchange(m->memoPartFrom, std::nullopt);
    if (!from || m_captureMode != CaptureMode::voiceMemo || !hasClient(ClientSource::mic))
        return;
    FinishingMemos::Memo memo; // its audio is in the meeting's spool
    const quint64 generation = m->micGeneration;
    const auto client = takeClient(ClientSource::mic);
    memo.clients.emplace_back(generation, client);
    memo.transcript.entries = m->transcript.entries.mid(*from); // the memo's lines are its own
    m->transcript.entries.resize(*from);
    memo.transcript.micPartial = std::exchange(m->transcript.micPartial, QString());
    memo.tracking = m->tracking;
    memo.startedMonotonic = m->recordingStartedMonotonic;
    memo.paste = m->pendingFinalizeIntent == FinalizeIntent::paste;
    m->finishing->add(std::move(memo), closeWaitBound);
    client->stop(); // once handed over: it may report its end at once
}

void VoiceTranscriptionService::triggerAutoSummariseIfNeeded(const QString& text)
{
    const Settings& settings = Settings::shared();
    if (!m->summarise || !settings.transcriptionAutoSummariseEnabled() || !settings.isAIEnabled()
        || m_captureMode != CaptureMode::liveAI)
        return;
    // More than 999 characters as the user sees them (grapheme clusters).
    if (PendingNotesFetcher::prefixCharacters(text, 999) == text)
        return;
    MainThread::post([summarise = m->summarise, text] {
        summarise(text, Settings::shared().transcriptionSummarisationPrompt());
    });
}

void VoiceTranscriptionService::completeFinalize(const QString& text)
{
    setState(State::completed(text));
    m_recordingStartedAt.reset();
    m->capturedSystemAudioInSession = false;
    QPointer<VoiceTranscriptionService> self(this);
    m->clock->schedule(completedHoldSeconds, this, [self] {
        if (self && self->m_state.kind == Kind::completed)
            self->setState(State::idle());
    });
}

void VoiceTranscriptionService::abortPreservingTranscript(const QString& message)
{
    ++m->sessionToken;
    if (m->recorder->isRecording())
        m->recorder->stopRecording();
    finalizePartial(ClientSource::mic);
    finalizePartial(ClientSource::system);
    reportTranscript();
    const QString text = m->transcript.combined().trimmed();
    const bool saved = !text.isEmpty() && saveTranscriptClip(text);

    tearDownClients();
    const std::optional<QString> kept = keepUntranscribedAudio();
    cancelSpools();
    removeSystemEventObservers();
    resetSessionBookkeeping();
    resetTranscript();
    m->tracking.clear();
    reportTranscript();
    QString shown = saved ? message + QString::fromLatin1(partialSavedSuffix) : message;
    if (kept) {
        shown = PreservedRecordings::joinSentences(shown, PreservedRecordings::savedSentence(*kept));
        UserNotifier::notify(QStringLiteral("Recording stopped"), shown);
    }
    setState(State::error(shown));
}

// MARK: meeting recordings

std::pair<std::shared_ptr<WavFileWriter>, std::shared_ptr<WavFileWriter>> VoiceTranscriptionService::takeMeetingSpools()
{
    removeSystemEventObservers();
    storeStreamedTranscript();
    m->journal.discard(); // from here the meeting's audio is its record
    tearDownClients();
    std::shared_ptr<WavFileWriter> mic, system;
    {
        std::lock_guard lock(m->routing->mutex);
        m->routing->releaseEarlySystemAudio();
        mic = std::move(m->routing->micSpool);
        system = std::move(m->routing->systemSpool);
    }
    return { std::move(mic), std::move(system) };
}

void VoiceTranscriptionService::finalizeDiarizedRecording()
{
    auto [mic, system] = takeMeetingSpools();
    const qint64 systemBytes = system ? system->dataByteCount() : 0;

    // The system spool is mixed when it holds audio and could be finished; one that could not be
    // finished still holds what was captured, so it stays with the meeting's audio.
    std::optional<QString> systemToMix;
    std::optional<QString> unmixedSystem;
    if (system && systemBytes < 1) {
        system->cancel();
    } else if (system) {
        try {
            systemToMix = system->finish();
        } catch (const std::exception& e) {
            log(QStringLiteral("failed to finish system WAV file: ") + describe(e));
            unmixedSystem = system->fileURL();
        }
    }
    const std::optional<QString> systemFile = systemToMix ? systemToMix : unmixedSystem;

    if (!mic) {
        m->pendingFinalizeIntent = FinalizeIntent::paste;
        if (systemFile)
            preserveRecording(*systemFile, QStringLiteral(" system"));
        resetSessionBookkeeping();
        setState(State::error(QStringLiteral("No audio was captured.")));
        return;
    }

    const qint64 micBytes = mic->dataByteCount();
    QString micPath;
    try {
        micPath = mic->finish();
    } catch (const std::exception& e) {
        log(QStringLiteral("failed to finish WAV file: ") + describe(e));
        MeetingUpload kept;
        kept.uploadWav = mic->fileURL();
        kept.keptSystemWav = systemFile;
        QString message = QStringLiteral("Could not finish the recording file: ") + describe(e);
        message = PreservedRecordings::withKeptSentence(message, preserveMeetingAudio(kept), kept.uploadWav);
        m->pendingFinalizeIntent = FinalizeIntent::paste;
        resetSessionBookkeeping();
        setState(State::error(message));
        return;
    }

    setState(State::transcribing());
    // Booked once, here: the relay's upload books nothing.
    if (m->relay.recordTranscriptionCost)
        m->relay.recordTranscriptionCost(m->relay.transcriptionModel(), m->recordingDurationSeconds);
    log(QStringLiteral("preparing diarization upload (mic wav bytes=%1, sys wav bytes=%2)")
            .arg(micBytes)
            .arg(systemToMix ? systemBytes : 0));

    QPointer<VoiceTranscriptionService> self(this);
    const quint64 session = m->sessionToken;
    const QString directory = spoolDirectory();
    (void)QtConcurrent::run([self, session, micPath, systemToMix, unmixedSystem, directory] {
        MeetingUpload upload = MeetingUpload::prepare(micPath, systemToMix, spoolSampleRate, directory,
            [](const QString& line) { log(line); });
        if (unmixedSystem)
            upload.keptSystemWav = unmixedSystem;
        // Without the coordinator the files stay in the spool folder for the next launch's recovery.
        MainThread::post([self, session, upload] {
            if (self)
                self->uploadMeeting(session, upload);
        });
    });
}

void VoiceTranscriptionService::storeStreamedTranscript()
{
    // A Live AI part's system audio is not in the spools (they hold silence for it): its live
    // transcript is the only record of the other side's words.
    finalizePartial(ClientSource::mic);
    finalizePartial(ClientSource::system);
    if (m->transcript.system.trimmed().isEmpty())
        return;
    reportTranscript();
    const QString text = m->transcript.combined().trimmed();
    if (!text.isEmpty())
        saveTranscriptClip(text);
}

bool VoiceTranscriptionService::hasMeetingSpool() const
{
    std::lock_guard lock(m->routing->mutex);
    return m->routing->systemSpool != nullptr;
}

void VoiceTranscriptionService::keepMeetingSpoolsForRecovery()
{
    m->recorder->stopRecording();
    auto [mic, system] = takeMeetingSpools();
    // Finished, they are whole WAV files; the next launch moves them to the Recordings folder.
    for (const auto& spool : { mic, system }) {
        if (!spool)
            continue;
        try {
            spool->finish();
        } catch (const std::exception& e) {
            log(QStringLiteral("failed to finish WAV file at quit: ") + describe(e));
        }
    }
    log(QStringLiteral("quitting during a meeting recording; its audio stays for the next launch"));
    resetSessionBookkeeping();
    setState(State::idle());
}

void VoiceTranscriptionService::finishForQuit(std::function<void()> done)
{
    if (!done)
        done = [] {};
    if (!m->finishing->isEmpty())
        done = m->finishing->joinForQuit(quitWaitBound, std::move(done));
    if (m->quitDone) {
        // Already waiting: the first bound holds for both.
        m->quitDone = [first = std::move(m->quitDone), done = std::move(done)] {
            first();
            done();
        };
        return;
    }
    m->quitDone = std::move(done); // called by setState once the session has ended
    const bool meeting = m_captureMode == CaptureMode::meetingRecording || hasMeetingSpool();
    bool waitForClients = false;
    switch (m_state.kind) {
    case Kind::recording:
        if (meeting) {
            keepMeetingSpoolsForRecovery();
            break;
        }
        // The clients commit what they hold; the text is stored, not pasted.
        stopAndTranscribe(FinalizeIntent::skipPaste);
        waitForClients = true;
        break;
    case Kind::transcribing:
        if (isCleaningUp()) {
            // The raw text is stored; the clean-up is dropped.
            ++m->sessionToken;
            m->cleanUpRaw.reset();
            m->cleanUpClipId.reset();
        } else if (!m->closing.empty()) {
            m->pendingFinalizeIntent = FinalizeIntent::skipPaste;
            waitForClients = true;
        }
        // A meeting's upload files stay in the spool folder for the next launch's recovery.
        break;
    default:
        break;
    }
    if (!m->quitDone)
        return; // the session has ended already
    if (!waitForClients || m_state.kind != Kind::transcribing) {
        finishQuitWait();
        return;
    }
    QPointer<VoiceTranscriptionService> self(this);
    m->quitBound = m->clock->schedule(quitWaitBound, this, [self] {
        if (!self || !self->m->quitDone)
            return;
        log(QStringLiteral("quitting before the realtime clients closed; storing what arrived"));
        if (self->m_state.kind == Kind::transcribing)
            self->finalize(); // ends the wait through setState
        self->finishQuitWait();
    });
}

void VoiceTranscriptionService::finishQuitWait()
{
    if (m->quitBound) {
        m->quitBound->cancel();
        m->quitBound.reset();
    }
    if (auto done = std::exchange(m->quitDone, {}))
        done();
}

bool VoiceTranscriptionService::isCurrentMeeting(quint64 session) const
{
    return m->sessionToken == session && m_state.kind == Kind::transcribing;
}

void VoiceTranscriptionService::uploadMeeting(quint64 session, const MeetingUpload& upload)
{
    if (!isCurrentMeeting(session)) {
        upload.removeCompressedCopy();
        preserveMeetingAudio(upload);
        return;
    }
    if (!m->relay.diarize) {
        upload.removeCompressedCopy();
        failDiarizedRecording(QStringLiteral("Meeting transcription is not available."), session, upload);
        return;
    }
    QPointer<VoiceTranscriptionService> self(this);
    ServiceTaskRef task = m->relay.diarize(upload.sentFile, upload.contentType, m->recordingDurationSeconds,
        [self, session, upload](const Result<DiarizedTranscription, QString>& result) {
            upload.removeCompressedCopy();
            if (!self)
                return; // the upload WAV stays for the next launch's recovery
            if (result.ok())
                self->completeDiarizedRecording(result.value(), session, upload);
            else
                self->failDiarizedRecording(result.error(), session, upload);
        });
    // A completion that ran at once has already moved the session on.
    if (isCurrentMeeting(session))
        m->diarizeTask = std::move(task);
}

void VoiceTranscriptionService::completeDiarizedRecording(const DiarizedTranscription& result, quint64 session,
    const MeetingUpload& upload)
{
    if (!isCurrentMeeting(session)) {
        preserveMeetingAudio(upload);
        return;
    }
    m->diarizeTask.reset();
    const QString text = result.text.trimmed();
    m->pendingFinalizeIntent = FinalizeIntent::paste;
    if (text.isEmpty()) {
        // The audio and any notes stay: the service may have missed what was said.
        const QString notes = result.meetingNotes.value_or(QString()).trimmed();
        if (!notes.isEmpty())
            saveMeetingNotesClip(notes);
        QString message = QStringLiteral("No speech was found in the meeting recording.");
        message = PreservedRecordings::withKeptSentence(message, preserveMeetingAudio(upload), upload.uploadWav);
        resetSessionBookkeeping();
        UserNotifier::notify(QStringLiteral("Meeting transcription failed"), message);
        setState(State::error(message));
        return;
    }

    replaceTranscript(text);
    reportTranscript();
    const QString hash = Hashing::sha256(text.toUtf8());
    QString failure;
    const bool stored = saveTranscriptClip(text, hash, &failure);
    const QString notes = result.meetingNotes.value_or(QString()).trimmed();
    if (!notes.isEmpty())
        saveMeetingNotesClip(notes);

    if (!stored) {
        // The audio goes only once its transcript is kept.
        if (!failure.isEmpty() && !failure.endsWith(QLatin1Char('.')))
            failure += QLatin1Char('.');
        QString message = QStringLiteral("Could not save the meeting transcript: ") + failure;
        message = PreservedRecordings::withKeptSentence(message, preserveMeetingAudio(upload), upload.uploadWav);
        resetSessionBookkeeping();
        UserNotifier::notify(QStringLiteral("Meeting transcription failed"), message);
        setState(State::error(message));
        return;
    }
    upload.removeAudio();
    UserNotifier::notify(QStringLiteral("Meeting transcript ready"), PendingNotesFetcher::prefixCharacters(text, 140), hash);
    if (m->relay.checkNotesSoon)
        m->relay.checkNotesSoon({ 2, 30, 120 });
    completeFinalize(text);
}

void VoiceTranscriptionService::failDiarizedRecording(const QString& error, quint64 session, const MeetingUpload& upload)
{
    if (!isCurrentMeeting(session)) {
        preserveMeetingAudio(upload);
        return;
    }
    m->diarizeTask.reset();
    m->pendingFinalizeIntent = FinalizeIntent::paste;
    resetSessionBookkeeping();
    log(QStringLiteral("diarization failed: ") + error);
    QString message = error;
    message = PreservedRecordings::withKeptSentence(message, preserveMeetingAudio(upload), upload.uploadWav);
    UserNotifier::notify(QStringLiteral("Meeting transcription failed"), message);
    setState(State::error(message));
}

void VoiceTranscriptionService::saveMeetingNotesClip(const QString& notes)
{
    if (!m_clipStore)
        return;
    const QString text = PendingNotesFetcher::clipText(notes);
    const QString hash = Hashing::sha256(text.toUtf8());
    bool known = false;
    try {
        known = m_clipStore->containsHash(hash);
    } catch (const std::exception&) {
        // counts as not stored
    }
    if (known)
        return; // the pending-notes check stored them first
    QString failure;
    if (!saveTranscriptClip(text, hash, &failure)) {
        log(QStringLiteral("failed to save meeting notes clip: ") + failure);
        return;
    }
    UserNotifier::notify(QStringLiteral("Meeting notes ready"), PendingNotesFetcher::notificationBody(notes), hash);
}

QString VoiceTranscriptionService::preservedRecordingsURL()
{
    const QString folder = PreservedRecordings::defaultFolder();
    PreservedRecordings::ensureFolder(folder);
    return folder;
}

std::optional<QString> VoiceTranscriptionService::preserveRecording(const QString& path, const QString& suffix)
{
    try {
        QString folder = m->recordingsFolder;
        if (folder.isEmpty())
            folder = preservedRecordingsURL();
        else
            PreservedRecordings::ensureFolder(folder);
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(qint64(m->clock->now() * 1000.0)).toLocalTime();
        const QString moved = PreservedRecordings::moveInto(path, folder, now, suffix);
        log(QStringLiteral("preserved failed-upload recording at ") + moved);
        return moved;
    } catch (const PreservedRecordings::Error& e) {
        log(QStringLiteral("failed to preserve recording: ") + e.message());
        return std::nullopt;
    }
}

std::optional<QString> VoiceTranscriptionService::preserveMeetingAudio(const MeetingUpload& upload)
{
    const std::optional<QString> kept = preserveRecording(upload.uploadWav);
    if (upload.keptSystemWav)
        preserveRecording(*upload.keptSystemWav, QStringLiteral(" system"));
    return kept;
}

// MARK: live transcript

double VoiceTranscriptionService::currentTranscriptTimestamp() const
{
    return m_recordingStartedAt ? m->clock->monotonicNow() - m->recordingStartedMonotonic : 0;
}

void VoiceTranscriptionService::appendPartial(const QString& delta, ClientSource source)
{
    m->transcript.appendPartial(delta, source, m->tracking, m->clock->monotonicNow(), currentTranscriptTimestamp());
}

void VoiceTranscriptionService::completeTranscript(const QString& text, ClientSource source)
{
    m->transcript.completeTranscript(text, source, m->tracking, currentTranscriptTimestamp());
    m->journal.append(LiveTranscript::liveTranscriptSource(source), currentTranscriptTimestamp(), text);
}

void VoiceTranscriptionService::endStreamedLine(ClientSource source, bool audioSentAgain)
{
    if (audioSentAgain)
        m->transcript.discardPartial(source, m->tracking);
    else
        finalizePartial(source);
    reportTranscript();
}

void VoiceTranscriptionService::finalizePartial(ClientSource source)
{
    const QString partial = m->transcript.partial(LiveTranscript::liveTranscriptSource(source));
    if (!partial.isEmpty())
        completeTranscript(partial, source);
}

void VoiceTranscriptionService::resetTranscript()
{
    m->transcript = LiveTranscript();
}

void VoiceTranscriptionService::replaceTranscript(const QString& text)
{
    LiveTranscript replaced;
    replaced.mic = text;
    m->transcript = replaced;
}
