#include "Services/VoiceTranscription/VoiceTranscriptionService.h"

#include "Foundation/Clock.h"
#include "Foundation/MainThread.h"
#include "Foundation/SerialQueue.h"
#include "Platform/SystemEvents.h"
#include "Services/AccessibilityChecker.h"
#include "Services/Veskel/PendingNotesFetcher.h"
#include "Services/Veskel/VeskelAccount.h"
#include "Services/VoiceTranscription/ClientRestartTriggers.h"
#include "Services/VoiceTranscription/DirectRealtimeSessionAPI.h"
#include "Services/VoiceTranscription/FinishingMemos.h"
#include "Services/VoiceTranscription/MeetingPipeline.h"
#include "Services/VoiceTranscription/MemoLanding.h"
#include "Services/VoiceTranscription/PreservedRecordings.h"
#include "Services/VoiceTranscription/RealtimeTranscriptionClient.h"
#include "Services/VoiceTranscription/SessionAudioRouter.h"
#include "Services/VoiceTranscription/VoiceTranscriptionRecorder.h"
#include "Services/VoiceTranscription/WavFileWriter.h"
#include "Utilities/AppPaths.h"
#include "Utilities/UserNotifier.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QUuid>

#include <exception>
#include <vector>

Q_LOGGING_CATEGORY(lcVoiceService, "VoiceTranscription")

namespace {

using Kind = VoiceTranscriptionService::State::Kind;
using CaptureMode = Settings::CaptureMode;
using ClientSource = RealtimeTranscriptionSource;

constexpr int spoolSampleRate = SessionAudioRouter::sampleRate;
// Longest wait for stopping clients to close when one never reports its end.
constexpr double closeWaitBound = 8.0;
constexpr double completedHoldSeconds = 0.4;
constexpr double shortestRecording = 0.3;

void log(const QString& message)
{
    qCInfo(lcVoiceService).noquote() << QStringLiteral("[VoiceTranscription] ") + message;
}

QString describe(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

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
    SummaryHandOff summarise;
    QString spoolFolder;
    std::function<bool()> credentialRejected;

    std::unique_ptr<VoiceTranscriptionRecorder> recorder;
    std::shared_ptr<SessionAudioRouter> router; // shared with the recorder's writer queue
    // The session's words and, once it stops, its microphone spool, until they have landed.
    MemoLanding::Memo memo;
    std::unique_ptr<MemoLanding> landing;

    FinalizeIntent pendingFinalizeIntent = FinalizeIntent::paste;
    QString recordingGroupID;
    bool includesSystemAudio = false;
    bool capturedSystemAudioInSession = false;
    double accumulatedSystemAudioDuration = 0;
    std::optional<double> systemAudioStartedAt; // monotonic
    double recordingDurationSeconds = 0;

    // Generation of the live client of each source; 0 when there is none.
    quint64 nextGeneration = 0;
    quint64 micGeneration = 0;
    quint64 systemGeneration = 0;
    std::vector<ClosingClient> closing;
    RealtimeAudioDelivery::Summary replacedDelivery; // of the session's replaced clients
    // The microphone's latest start is a restart on another device, not the session's first.
    bool micRestarting = false;
    Timer closeBound;
    // Bumped whenever an asynchronous outcome (clean-up, system events) of a session goes stale.
    quint64 sessionToken = 0;

    // Wake and network return, watched while recording.
    std::unique_ptr<ClientRestartTriggers> restarts;

    // The end of a meeting recording, from its stop to its stored transcript.
    std::unique_ptr<MeetingPipeline> meeting;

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
    SystemEvents& events = d.systemEvents ? *d.systemEvents : SystemEvents::shared();
    m->summarise = std::move(d.summarise);
    m->spoolFolder = d.spoolFolder;
    m->credentialRejected = d.credentialRejected ? std::move(d.credentialRejected)
                                                 : std::function<bool()>([] { return VeskelAccount::shared().dropRejectedCredential(); });

    m->landing = std::make_unique<MemoLanding>(*m->clock, [this] { return m_clipStore; },
        [this] { return m_pasteService.get(); }, d.recordingsFolder);
    m->finishing = std::make_unique<FinishingMemos>(*m->clock, *m->landing);
    m->meeting = std::make_unique<MeetingPipeline>(*m->landing, m->relay, MeetingPipeline::Owner {
        [this] { setState(State::transcribing()); },
        [this](const QString& text) {
            m->pendingFinalizeIntent = FinalizeIntent::paste;
            replaceTranscript(text);
            reportTranscript();
            completeFinalize(text);
        },
        [this](const QString& message) {
            m->pendingFinalizeIntent = FinalizeIntent::paste;
            resetSessionBookkeeping();
            setState(State::lastingError(message));
        },
        [this](const QString& text) { triggerAutoSummariseIfNeeded(text); } });
    QPointer<VoiceTranscriptionService> self(this);
    m->restarts = std::make_unique<ClientRestartTriggers>(events, [self] {
        if (self)
            self->restartLiveClientsIfRecording();
    });
    m->router = std::make_shared<SessionAudioRouter>(
        [self] {
            MainThread::post([self] {
                if (self && self->onMicAudioStart)
                    self->onMicAudioStart();
            });
        },
        [self] {
            MainThread::post([self] {
                if (self)
                    self->handleSpoolWriteFailure();
            });
        });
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
}

void VoiceTranscriptionService::setSummaryHandOff(SummaryHandOff handOff)
{
    m->summarise = std::move(handOff);
}

bool VoiceTranscriptionService::hasCapturedMicAudio() const
{
    return m->router->hasCapturedMicAudio();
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
    return m->memo.transcript;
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
        onTranscriptUpdate(m->memo.transcript);
}

// MARK: starting, stopping, cancelling

void VoiceTranscriptionService::startRecording(CaptureMode mode)
{
    if (m_state.kind != Kind::idle)
        return;
    // The last recording's words go, also when this start is refused.
    if (auto stray = std::exchange(m->memo, {}).spool)
        stray->cancel();
    reportTranscript();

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
    m_captureMode = mode;
    m->includesSystemAudio = m->capturedSystemAudioInSession = mode != CaptureMode::voiceMemo;
    m->accumulatedSystemAudioDuration = 0;
    const double now = m->clock->now();
    m_recordingStartedAt = now;
    m->memo.startedMonotonic = m->clock->monotonicNow();
    m->systemAudioStartedAt = Settings::capturesSystemAudio(mode) ? std::optional<double>(m->memo.startedMonotonic) : std::nullopt;
    m->router->begin(now, m->recorder->captureTimeNow());

    // Microphone spool.
    try {
        auto spool = makeSpool();
        m->memo.journal = std::make_unique<TranscriptJournal>(*m->clock);
        m->memo.journal->begin(spool->fileURL(), now);
        m->router->setMicSpool(std::move(spool));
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

    m->restarts->installSystemEventObservers();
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
        m->restarts->removeSystemEventObservers();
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
    m->meeting->cancel();
    if (m->recorder->isRecording())
        m->recorder->cancelRecording();
    tearDownClients();
    cancelSpools();
    m->restarts->removeSystemEventObservers();
    clearSystemAudioBookkeeping();
    discardJournal();
    m->memo = {};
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
    return m->router->takeSpools();
}

void VoiceTranscriptionService::cancelSpools()
{
    auto [mic, system] = takeSpools();
    if (mic)
        mic->cancel();
    if (system)
        system->cancel();
    if (auto stopped = std::move(m->memo.spool))
        stopped->cancel();
}

void VoiceTranscriptionService::holdSpoolForTranscript()
{
    auto [mic, system] = takeSpools();
    if (system)
        system->cancel();
    if (auto earlier = std::exchange(m->memo.spool, std::move(mic)))
        earlier->cancel();
}

void VoiceTranscriptionService::takeMemoAudio()
{
    auto [recording, system] = m->router->takeSpools(true);
    if (!m->memo.spool)
        m->memo.spool = std::move(recording);
    else if (recording)
        recording->cancel();
    m->memo.systemSpool = std::move(system);
}

void VoiceTranscriptionService::discardJournal()
{
    if (m->memo.journal)
        m->memo.journal->discard();
}

bool VoiceTranscriptionService::ensureSystemWavWriter()
{
    const qint64 expected = m_recordingStartedAt
        ? qint64((m->clock->monotonicNow() - m->memo.startedMonotonic) * spoolSampleRate)
        : 0;
    std::shared_ptr<WavFileWriter> spool = m->router->systemSpool();
    if (!spool) {
        try {
            spool = std::make_shared<WavFileWriter>(spoolSampleRate, 1, spoolDirectory(), WavFileWriter::Source::system,
                m->router->micSpoolPath());
        } catch (const std::exception& e) {
            log(QStringLiteral("failed to create system WAV writer: ") + describe(e));
            return false;
        }
        m->router->setSystemSpool(spool);
    }
    // The silence that brings the spool up to the recording's length is written on the writer
    // queue, in order with the chunks.
    m->recorder->flushChunks();
    m->recorder->writingQueue().async([router = m->router, spool, expected] { router->padSystemSpool(spool, expected); });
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
    recorder.micSourceChangedHandler = [self](const VoiceTranscriptionRecorder::InputDevice& device, bool previousRemains) {
        if (!self || self->m_state.kind != Kind::recording)
            return;
        log(QStringLiteral("microphone moved to ") + device.uid);
        UserNotifier::notify(QStringLiteral("Microphone changed"),
            micSourceChangeMessage(device, previousRemains, self->m->recorder->selectedDeviceUID()));
    };
    recorder.micPausedHandler = [self](bool paused) {
        if (!self || self->m_state.kind != Kind::recording)
            return;
        log(paused ? QStringLiteral("the audio server paused the microphone") : QStringLiteral("the microphone goes on"));
        if (self->onMicPaused)
            self->onMicPaused(paused);
    };
    recorder.micGapHandler = [self](double from, double to) {
        if (!self)
            return;
        self->m->memo.captureGaps.add(from, to);
    };
    recorder.audioChunkHandler = [router = m->router](const QByteArray& chunk, VoiceTranscriptionRecorder::Source source,
                                     double capturedAt) {
        router->route(chunk, source == VoiceTranscriptionRecorder::Source::system, capturedAt);
    };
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
    client->setOnError([self, source, generation, onMain](const RealtimeTranscriptionError& error) {
        auto handle = [self, source, generation, error] {
            if (!self || !self->isLiveClient(source, generation))
                return;
            if (self->m_state.kind != Kind::recording && self->m_state.kind != Kind::transcribing)
                return;
            self->handleClientError(source, error);
        };
        // A failed item comes on main in turn with the text around it.
        if (error.code == RealtimeTranscriptionError::itemFailedCode)
            onMain(std::move(handle));
        else
            MainThread::post(std::move(handle));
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
    const bool signedOut = error.deviceTokenRejected && m->credentialRejected && m->credentialRejected();
    abortPreservingTranscript(error.message, signedOut);
}

void VoiceTranscriptionService::replaceClient(ClientSource source)
{
    const quint64 generation = ++m->nextGeneration;
    auto client = makeClient(source, generation);
    if (const auto old = m->router->replaceClient(source, client)) {
        const RealtimeAudioDelivery::Summary delivery = old->delivery();
        m->replacedDelivery += delivery;
        endStreamedLine(source, delivery.shownTextHandedOver);
        for (const QString& text : old->takeHeldText()) // answered, waiting for audio handed over
            completeTranscript(text, source);
        reportTranscript();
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
    m->router->setClient(source, client);
    updateChunkBatching();
    client->start();
}

std::shared_ptr<RealtimeAudioStreamingClient> VoiceTranscriptionService::takeClient(ClientSource source)
{
    (source == ClientSource::mic ? m->micGeneration : m->systemGeneration) = 0;
    updateChunkBatching();
    return m->router->takeClient(source);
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
    releaseClientsForGracefulClose();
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

void VoiceTranscriptionService::releaseClientsForGracefulClose()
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
    if (mode == CaptureMode::meetingRecording && !m->router->hasMicSpool()) {
        log(QStringLiteral("mode switch to systemAudio refused — no WAV spool for this session"));
        return false;
    }

    const ModeTransitionPlan plan = transitionPlan(m_captureMode, mode);

    // System capture (and a meeting's spool) starts before anything stops, so a refusal leaves the
    // session as it was.
    if (plan.startSystemCapture) {
        bool madeSpool = false;
        if (mode == CaptureMode::meetingRecording) {
            madeSpool = !m->router->hasSystemSpool();
            madeSpool = ensureSystemWavWriter() && madeSpool;
        }
        try {
            m->recorder->startSystemAudioCaptureIfNeeded();
        } catch (const std::exception& e) {
            log(QStringLiteral("system audio start failed on mode switch: ") + describe(e));
            if (madeSpool)
                m->router->takeSystemSpool()->cancel();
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
            m->router->logNextChunk();
        }
        m->memo.tracking.clear();
        if (plan.startMicStreaming)
            startClient(ClientSource::mic);
        if (plan.startSystemStreaming)
            startClient(ClientSource::system);
    }

    if (!plan.startSystemCapture && mode == CaptureMode::meetingRecording)
        ensureSystemWavWriter();

    m->recorder->setMicGateEnabled(mode == CaptureMode::liveAI);
    // The meeting part still ends as a meeting; a memo dictated after it is pasted on its own.
    m->memoPartFrom = mode == CaptureMode::voiceMemo && hasMeetingSpool() ? std::optional(m->memo.transcript.entries.size()) : std::nullopt;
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
        m->router->logNextChunk();
        replaceClient(ClientSource::mic);
        m->memo.tracking.forget(ClientSource::mic);
    }
    m->micRestarting = true;
    m->recorder->restartMicCapture();
    log(streaming ? QStringLiteral("mic capture restarted with new input device")
                  : QStringLiteral("mic capture restarted with new input device (offline mode)"));
}

// MARK: system events and restarts

void VoiceTranscriptionService::restartLiveClientsIfRecording()
{
    if (m_state.kind == Kind::recording)
        restartLiveClients();
}

void VoiceTranscriptionService::restartLiveClients()
{
    if (m_state.kind != Kind::recording || m_captureMode == CaptureMode::meetingRecording)
        return;
    m->router->logNextChunk();
    m->memo.tracking.clear();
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
    sessionFault(systemAudioErrorMessage(error, m_captureMode));
}

void VoiceTranscriptionService::handleMicAudioError(const VoiceTranscriptionRecorder::Error& error)
{
    if (m_state.kind != Kind::recording)
        return;
    log(QStringLiteral("microphone capture error: ") + error.localizedDescription());
    sessionFault(micAudioErrorMessage(error, m_captureMode));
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
    m->restarts->removeSystemEventObservers();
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
    RealtimeAudioDelivery::Summary delivery = std::exchange(m->replacedDelivery, {});
    bool untranscribed = false;
    for (ClosingClient& c : m->closing) {
        if (!c.finished)
            c.client->cancel(); // its audio arrives too late for this text; what it left unanswered is named
        delivery += c.client->delivery();
        untranscribed = untranscribed || !c.delivered;
    }
    releaseClientsForGracefulClose();
    m->restarts->removeSystemEventObservers();
    m->memo.delivery = delivery;
    m->memo.untranscribed = untranscribed;
    const MemoLanding::Landed landed = m->landing->land(m->memo);
    reportTranscript();
    const QString& text = landed.text;
    if (text.isEmpty()) {
        m->pendingFinalizeIntent = FinalizeIntent::paste;
        setState(landed.told ? State::lastingError(landed.message) : State::error(landed.message));
        resetSessionBookkeeping();
        return;
    }
    triggerAutoSummariseIfNeeded(text);
    const FinalizeIntent intent = effectiveFinalizeIntent(m->pendingFinalizeIntent, m->capturedSystemAudioInSession);
    m->pendingFinalizeIntent = FinalizeIntent::paste;
    if (intent == FinalizeIntent::skipPaste) {
        completeFinalize(text);
        return;
    }
    const Settings& settings = Settings::shared();
    if (shouldRewriteBeforePaste(m_captureMode, settings.voiceMemoAIRewriteEnabled(), settings.isAIEnabled())) {
        // The raw words are kept before the clean-up runs; the cleaned text replaces them in place.
        m->cleanUpRaw = text;
        m->cleanUpClipId = landed.record;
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
        // A refused raw text was told at its landing.
        if (!clipId)
            self->m->landing->storeWords(self->m->memo, text);
        else if (text != raw)
            self->m->landing->update(*clipId, raw, text);
        self->insertAndPaste(text);
        self->completeFinalize(text);
    });
}

void VoiceTranscriptionService::insertAndPaste(const QString& text)
{
    // A memo still finishing from before lands first (the memos go with the coordinator).
    m->finishing->afterEarlierMemos([this, text] { m->landing->paste(text); });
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
    // A refused raw text was told at its landing.
    if (!std::exchange(m->cleanUpClipId, std::nullopt))
        m->landing->storeWords(m->memo, raw);
    log(QStringLiteral("clean-up skipped — pasting raw transcript"));
    insertAndPaste(raw);
    completeFinalize(raw);
}

bool VoiceTranscriptionService::finishInBackground()
{
    if (m_state.kind != Kind::transcribing || isCleaningUp() || m->closing.empty() || m->quitDone)
        return false; // a meeting's upload, nothing left to wait for, or a quit waiting for it
    FinishingMemos::Clients clients;
    MemoLanding::Memo memo = std::exchange(m->memo, {});
    memo.delivery = std::exchange(m->replacedDelivery, {});
    for (const ClosingClient& c : m->closing) {
        if (!c.finished)
            clients.emplace_back(c.generation, c.client);
        else
            memo.delivery += c.client->delivery();
        memo.untranscribed = memo.untranscribed || (c.finished && !c.delivered);
    }
    const bool paste = effectiveFinalizeIntent(m->pendingFinalizeIntent, m->capturedSystemAudioInSession) == FinalizeIntent::paste;
    ++m->sessionToken;
    releaseClientsForGracefulClose();
    m->finishing->add(std::move(memo), std::move(clients), paste, closeWaitBound);
    m->restarts->removeSystemEventObservers();
    m->pendingFinalizeIntent = FinalizeIntent::paste;
    resetSessionBookkeeping();
    reportTranscript();
    setState(State::idle());
    return true;
}

void VoiceTranscriptionService::handOffMemoPart()
{
    const std::optional<qsizetype> from = std::exchange(m->memoPartFrom, std::nullopt);
    if (!from || m_captureMode != CaptureMode::voiceMemo || !hasClient(ClientSource::mic))
        return;
    MemoLanding::Memo memo;
    memo.audioElsewhere = true; // in the meeting's spools
    const quint64 generation = m->micGeneration;
    const auto client = takeClient(ClientSource::mic);
    memo.transcript.entries = m->memo.transcript.entries.mid(*from); // the memo's lines are its own
    m->memo.transcript.entries.resize(*from);
    memo.transcript.micPartial = std::exchange(m->memo.transcript.micPartial, QString());
    memo.tracking = m->memo.tracking;
    memo.startedMonotonic = m->memo.startedMonotonic;
    m->finishing->add(std::move(memo), { { generation, client } }, m->pendingFinalizeIntent == FinalizeIntent::paste,
        closeWaitBound);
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

void VoiceTranscriptionService::abortPreservingTranscript(const QString& message, bool signedOut)
{
    ++m->sessionToken;
    if (m->recorder->isRecording())
        m->recorder->stopRecording();
    tearDownClients();
    takeMemoAudio();
    const MemoLanding::Landed landed = m->landing->land(m->memo, { message, signedOut });
    reportTranscript();
    if (!landed.text.isEmpty())
        triggerAutoSummariseIfNeeded(landed.text);
    cancelSpools();
    m->restarts->removeSystemEventObservers();
    resetSessionBookkeeping();
    // The words stay shown under the error until the user moves on (Stop or a new start).
    LiveTranscript shown = std::move(m->memo.transcript);
    m->memo = {};
    m->memo.transcript = std::move(shown);
    setState(State::lastingError(landed.message));
}

// MARK: meeting recordings

std::pair<std::shared_ptr<WavFileWriter>, std::shared_ptr<WavFileWriter>> VoiceTranscriptionService::takeMeetingSpools()
{
    m->restarts->removeSystemEventObservers();
    storeStreamedTranscript();
    discardJournal(); // from here the meeting's audio is its record
    tearDownClients();
    return m->router->takeSpools(true);
}

void VoiceTranscriptionService::finalizeDiarizedRecording()
{
    auto [mic, system] = takeMeetingSpools();
    m->meeting->finish(std::move(mic), std::move(system), m->recordingDurationSeconds, spoolDirectory());
}

void VoiceTranscriptionService::storeStreamedTranscript()
{
    // A Live AI part's system audio is not in the spools (they hold silence for it): its live
    // transcript is the only record of the other side's words.
    m->memo.endOpenLines(currentTranscriptTimestamp());
    if (m->memo.transcript.system.trimmed().isEmpty())
        return;
    reportTranscript();
    m->memo.audioElsewhere = true;
    const MemoLanding::Landed landed = m->landing->land(m->memo);
    if (!landed.text.isEmpty())
        triggerAutoSummariseIfNeeded(landed.text);
}

bool VoiceTranscriptionService::hasMeetingSpool() const
{
    return m->router->hasSystemSpool();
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
    // A memo dictated after a meeting part lands as a memo of its own, stored with the memos
    // finishing; the meeting part's spools stay for recovery.
    if (m_state.kind == Kind::recording && hasMeetingSpool()) {
        m->pendingFinalizeIntent = FinalizeIntent::skipPaste;
        handOffMemoPart();
    }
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

QString VoiceTranscriptionService::preservedRecordingsURL()
{
    const QString folder = PreservedRecordings::defaultFolder();
    PreservedRecordings::ensureFolder(folder);
    return folder;
}

// MARK: live transcript

double VoiceTranscriptionService::currentTranscriptTimestamp() const
{
    return m_recordingStartedAt ? m->clock->monotonicNow() - m->memo.startedMonotonic : 0;
}

void VoiceTranscriptionService::appendPartial(const QString& delta, ClientSource source)
{
    m->memo.addDelta(delta, source, m->clock->monotonicNow(), currentTranscriptTimestamp());
}

void VoiceTranscriptionService::completeTranscript(const QString& text, ClientSource source)
{
    m->memo.addLine(text, source, currentTranscriptTimestamp());
}

void VoiceTranscriptionService::endStreamedLine(ClientSource source, bool audioSentAgain)
{
    if (audioSentAgain)
        LiveTranscript::replaceStreamedOnNextAnswer(source, m->memo.tracking); // shown until then
    else
        finalizePartial(source);
    reportTranscript();
}

void VoiceTranscriptionService::finalizePartial(ClientSource source)
{
    m->memo.endOpenLine(source, currentTranscriptTimestamp());
}

void VoiceTranscriptionService::replaceTranscript(const QString& text)
{
    LiveTranscript replaced;
    replaced.mic = text;
    m->memo.transcript = replaced;
}
