/*
 * Runs one dictation or meeting session at a time, from its permission checks to its pasted,
 * stored or failed end, by wiring the recorder, a SessionAudioRouter, the realtime transcription
 * clients, the WAV spools and the landing of the memo together. A session moves idle → recording →
 * transcribing → completed → idle, or ends in an error state, and every change goes through
 * setState so observers and a waiting quit hear of it. startRecording prepares the router, spool
 * and clients before the recorder starts, and adds system-event observers only once the recorder
 * is running. Stopping either discards a too-short take, hands a meeting to MeetingPipeline, or
 * waits for the clients to close and then lands, cleans up and pastes the memo. sessionToken is
 * bumped whenever an asynchronous answer must be ignored, and each delayed callback compares it
 * before acting.
 */
#include "Services/VoiceTranscription/VoiceTranscriptionService.h"

#include "Foundation/Clock.h"
#include "Foundation/MainThread.h"
#include "Platform/SystemEvents.h"
#include "Services/AccessibilityChecker.h"
#include "Services/Veskel/PendingNotesFetcher.h"
#include "Services/Veskel/VeskelAccount.h"
#include "Services/VoiceTranscription/Realtime/ClientRestartTriggers.h"
#include "Services/VoiceTranscription/Realtime/DirectRealtimeSessionAPI.h"
#include "Services/VoiceTranscription/Landing/FinishingMemos.h"
#include "Services/VoiceTranscription/Meeting/MeetingPipeline.h"
#include "Services/VoiceTranscription/Landing/MemoCleanUp.h"
#include "Services/VoiceTranscription/Landing/MemoLanding.h"
#include "Services/VoiceTranscription/Landing/PreservedRecordings.h"
#include "Services/VoiceTranscription/QuitWait.h"
#include "Services/VoiceTranscription/Realtime/RealtimeTranscriptionClient.h"
#include "Services/VoiceTranscription/Session/SessionAudioRouter.h"
#include "Services/VoiceTranscription/Session/SessionCaptureEvents.h"
#include "Services/VoiceTranscription/Session/SessionSpools.h"
#include "Services/VoiceTranscription/Session/SessionTranscriptionClients.h"
#include "Services/VoiceTranscription/VoiceTranscriptionRecorder.h"
#include "Services/VoiceTranscription/AudioFiles/WavFileWriter.h"
#include "Platform/UserNotifier.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QUuid>

#include <exception>

Q_LOGGING_CATEGORY(lcVoiceService, "VoiceTranscription")

namespace {

using Kind = VoiceTranscriptionService::State::Kind;
using CaptureMode = Settings::CaptureMode;
using ClientSource = RealtimeTranscriptionSource;

// Each realtime client made by the default factory gets this rate, so the audio the clients
// receive and the spools write share the router's one sample rate.
constexpr int spoolSampleRate = SessionAudioRouter::sampleRate;
// Longest wait for stopping clients to close when one never reports its end.
constexpr double closeWaitBound = 8.0;
// How long the completed state stays before completeFinalize's scheduled step returns the service
// to idle.
constexpr double completedHoldSeconds = 0.4;
// A stop shorter than this discards the take: e.g. a 0.25 s recording tears everything down and
// goes idle with no transcript. It is also the least system-audio time that
// recordTranscriptionCost reports.
constexpr double shortestRecording = 0.3;

// Every message goes out under the VoiceTranscription logging category with a fixed prefix and
// without Qt's quoting.
void log(const QString& message)
{
    qCInfo(lcVoiceService).noquote() << QStringLiteral("[VoiceTranscription] ") + message;
}

// Exception texts are read as UTF-8 so messages with non-ASCII characters reach the log and the
// error state intact.
QString describe(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

// The service's whole per-session state, held behind m so the helper objects built in the
// constructor can be handed references to its members.
struct VoiceTranscriptionService::Session {
    // Set in the constructor from the injected clock or the shared one, so it is never null
    // afterwards.
    Clock* clock = nullptr;
    ClientFactory makeClient;
    Relay relay;
    SummaryHandOff summarise;
    // Asked when a client error says the device token was rejected; a true answer marks the abort
    // as a sign-out.
    std::function<bool()> credentialRejected;

    std::unique_ptr<VoiceTranscriptionRecorder> recorder;
    std::shared_ptr<SessionAudioRouter> router; // shared with the recorder's writer queue
    // The session's words and, once it stops, its microphone spool, until they have landed.
    MemoLanding::Memo memo;
    std::unique_ptr<MemoLanding> landing;

    // The intent given to stopAndTranscribe; put back to paste every time it has been used or
    // abandoned.
    FinalizeIntent pendingFinalizeIntent = FinalizeIntent::paste;
    // A new uppercase UUID for each streaming start; the client factory reads it on every call, so
    // clients started together share it.
    QString recordingGroupID;
    // Whether system audio is being captured now; cleared when a mode switch stops system capture.
    bool includesSystemAudio = false;
    // Whether system audio was captured at any point of this session; it changes the finalize
    // intent and is only cleared at completion or reset.
    bool capturedSystemAudioInSession = false;
    double accumulatedSystemAudioDuration = 0;
    // Monotonic start of the current stretch of system capture; empty while none runs. Its length
    // is folded into accumulatedSystemAudioDuration when the stretch ends.
    std::optional<double> systemAudioStartedAt; // monotonic
    // What the recorder's stopRecording answered for the last stop; used for the cost and the
    // meeting pipeline.
    double recordingDurationSeconds = 0;

    // The live realtime client of each source, and at the stop the closing ones.
    std::unique_ptr<SessionTranscriptionClients> clients;
    // Its WAV spools.
    std::unique_ptr<SessionSpools> spools;
    // What the recorder reports.
    std::unique_ptr<SessionCaptureEvents> capture;
    // Bumped whenever an asynchronous outcome (clean-up, system events) of a session goes stale.
    quint64 sessionToken = 0;

    // Wake and network return, watched while recording.
    std::unique_ptr<ClientRestartTriggers> restarts;

    // The end of a meeting recording, from its stop to its stored transcript.
    std::unique_ptr<MeetingPipeline> meeting;

    // The clean-up of a stopped voice memo.
    std::unique_ptr<MemoCleanUp> cleanUp;

    // A quit waiting for the session to end.
    std::unique_ptr<QuitWait> quit;
    // Memos stopped earlier that finish while this session runs.
    std::unique_ptr<FinishingMemos> finishing;
    // The first transcript line of a voice memo dictated after a meeting part.
    std::optional<qsizetype> memoPartFrom;
};

// MARK: construction

VoiceTranscriptionService& VoiceTranscriptionService::shared()
{
    // Made once on first call with default dependencies and never deleted, so it stays valid for
    // every later caller.
    static auto* service = new VoiceTranscriptionService(Dependencies {});
    return *service;
}

// Each empty dependency falls back to a shared default; the helper objects are then built in an
// order where each one's references already exist.
VoiceTranscriptionService::VoiceTranscriptionService(Dependencies d)
    : m(std::make_unique<Session>())
{
    m->clock = d.clock ? d.clock : &Clock::shared();
    // The default factory builds a realtime client per source with the given model and group ID,
    // the spool sample rate and a new direct session API.
    m->makeClient = d.makeClient ? std::move(d.makeClient)
                                 : ClientFactory([](ClientSource source, const QString& model, const QString& groupId) {
                                       return std::shared_ptr<RealtimeAudioStreamingClient>(RealtimeTranscriptionClient::create(source,
                                           model, std::nullopt, spoolSampleRate, groupId, std::make_shared<DirectRealtimeSessionAPI>()));
                                   });
    // A relay without a polish function counts as not given, and the shared relay is used instead.
    m->relay = d.relay.polish ? std::move(d.relay) : sharedRelay();
    SystemEvents& events = d.systemEvents ? *d.systemEvents : SystemEvents::shared();
    m->summarise = std::move(d.summarise);
    // By default a rejected credential is dropped from the account, and the answer tells whether
    // that happened.
    m->credentialRejected = d.credentialRejected ? std::move(d.credentialRejected)
                                                 : std::function<bool()>([] { return VeskelAccount::shared().dropRejectedCredential(); });

    // The clip store and paste service are read through lambdas at each use, so values set on the
    // service after construction are the ones used.
    m->landing = std::make_unique<MemoLanding>(*m->clock, [this] { return m_clipStore; },
        [this] { return m_pasteService.get(); }, d.recordingsFolder);
    // finishing, meeting and cleanUp all take *m->landing, so landing has to be built first.
    m->finishing = std::make_unique<FinishingMemos>(*m->clock, *m->landing);
    m->quit = std::make_unique<QuitWait>(*m->clock);
    // The meeting pipeline reports through these four callbacks: upload started, transcript ready
    // (replaces the live text and completes as a paste), failure (lasting error), and text to
    // summarise.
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
    // The clean-up's two callbacks: its text replaces the shown transcript, and its final text is
    // pasted and completes the session.
    m->cleanUp = std::make_unique<MemoCleanUp>(*m->landing, m->memo, m->relay, MemoCleanUp::Owner {
        [this](const QString& text) {
            replaceTranscript(text);
            reportTranscript();
        },
        [this](const QString& text) {
            insertAndPaste(text);
            completeFinalize(text);
        } });
    // Callbacks that may run after the service is gone check this guard and do nothing once it is
    // null.
    QPointer<VoiceTranscriptionService> self(this);
    m->restarts = std::make_unique<ClientRestartTriggers>(events, [self] {
        if (self)
            self->restartLiveClientsIfRecording();
    });
    // The router's callbacks (first microphone audio, spool write failure) are posted to the main
    // thread before they touch the service, so they may be called from the writer queue.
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
                    self->m->capture->handleSpoolWriteFailure();
            });
        });
    // An injected capture backend is paired with the service's clock; otherwise the recorder uses
    // its own shared backend and clock.
    m->recorder = d.capture ? std::make_unique<VoiceTranscriptionRecorder>(*d.capture, *m->clock)
                            : std::make_unique<VoiceTranscriptionRecorder>();
    // The client maker reads the model and recordingGroupID at each call. Client errors are only
    // acted on while recording or transcribing; in any other state they are dropped.
    m->clients = std::make_unique<SessionTranscriptionClients>(
        [this](ClientSource source) { return m->makeClient(source, m->relay.transcriptionModel(), m->recordingGroupID); },
        *m->clock, *m->router, *m->recorder,
        SessionTranscriptionClients::Owner {
            [this](ClientSource source, const QString& text) {
                appendPartial(text, source);
                reportTranscript();
            },
            [this](ClientSource source, const QString& text) {
                completeTranscript(text, source);
                reportTranscript();
            },
            [this](ClientSource source, quint64 generation, const ClientState& state) {
                clientStateChanged(source, generation, state);
            },
            [this](ClientSource source, const RealtimeTranscriptionError& error) {
                if (m_state.kind == Kind::recording || m_state.kind == Kind::transcribing)
                    handleClientError(source, error);
            } });
    // The spools share the router and the memo, so a spool made here is what the router writes the
    // microphone into.
    m->spools = std::make_unique<SessionSpools>(d.spoolFolder, *m->clock, m->router, *m->recorder, m->memo);
    // The third callback is the recorder's fatal error: it stops capture, clients, spools and
    // observers and shows the error, keeping no transcript.
    m->capture = std::make_unique<SessionCaptureEvents>(*this, *m->recorder, m->router, *m->clients, m->memo,
        SessionCaptureEvents::Owner {
            [this] { return m->includesSystemAudio; },
            [this](const QString& message) { sessionFault(message); },
            [this](const VoiceTranscriptionRecorder::Error& error) {
                m->recorder->cancelRecording();
                m->clients->tearDownClients();
                m->spools->cancelSpools();
                m->restarts->removeSystemEventObservers();
                clearSystemAudioBookkeeping();
                m_recordingStartedAt.reset();
                setState(State::error(error.localizedDescription()));
            } });
    // Installed last: the handlers reach the clients, router and spools, which all exist by now.
    m->capture->installRecorderHandlers();
    // Sets the recorder's chunk batching from the clients present, which at construction are none.
    m->clients->updateChunkBatching();
}

VoiceTranscriptionService::~VoiceTranscriptionService()
{
    // The recorder is only cancelled when it records; the clients and spools are torn down either
    // way.
    if (m->recorder && m->recorder->isRecording())
        m->recorder->cancelRecording();
    m->clients->tearDownClients();
    m->spools->cancelSpools();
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
    // This is where a quit waiting in finishForQuit ends: at the first state that is neither
    // recording nor transcribing.
    if (m->quit->isWaiting() && m_state.kind != Kind::recording && m_state.kind != Kind::transcribing)
        m->quit->finishQuitWait();
}

void VoiceTranscriptionService::reportTranscript()
{
    if (onTranscriptUpdate)
        onTranscriptUpdate(m->memo.transcript);
}

// MARK: starting, stopping, cancelling

void VoiceTranscriptionService::startRecording(CaptureMode mode)
{
    // Only an idle service starts; a start while recording, transcribing or showing a result is
    // ignored.
    if (m_state.kind != Kind::idle)
        return;
    // The last recording's words go, also when this start is refused.
    if (auto stray = std::exchange(m->memo, {}).spool)
        stray->cancel();
    reportTranscript();

    // Without microphone authorization the start is deferred: the access request calls
    // startRecording again on a grant, which runs every check anew.
    if (AccessibilityChecker::microphoneAuthorizationStatus() != MicrophoneAuthorization::authorized) {
        requestMicrophoneThenStart(mode);
        return;
    }
    // Without AI enabled the start waits only while the token is still being read or the keyring
    // is pending; otherwise it ends in a sign-in error.
    if (!Settings::shared().isAIEnabled()) {
        const Settings::DeviceTokenState token = Settings::shared().deviceTokenState();
        if (token == Settings::DeviceTokenState::reading || token == Settings::DeviceTokenState::waitingForKeyring) {
            startOnceSignInIsRead(mode);
            return;
        }
        setState(State::error(QStringLiteral("You are not signed in to Brinvo. Sign in from Preferences → Account.")));
        return;
    }
    // Modes that capture system audio need screen-recording permission; the settings are opened
    // and the start ends in an error.
    if (Settings::capturesSystemAudio(mode) && !AccessibilityChecker::isScreenRecordingGranted()) {
        AccessibilityChecker::openScreenRecordingSettings();
        setState(State::error(QStringLiteral(
            "Screen Recording permission is required for Sys audio. Enable Brinvo in System Settings, then quit and reopen the app.")));
        return;
    }

    // Fresh session values.
    ++m->sessionToken;
    m->cleanUp->drop();
    m->capture->setMicRestarting(false);
    m->memoPartFrom.reset();
    m->clients->forgetReplacedDelivery();
    m_captureMode = mode;
    // Every mode but voice memo begins with system audio on, so both flags start true for Live AI
    // and meeting recordings.
    m->includesSystemAudio = m->capturedSystemAudioInSession = mode != CaptureMode::voiceMemo;
    m->accumulatedSystemAudioDuration = 0;
    const double now = m->clock->now();
    m_recordingStartedAt = now;
    m->memo.startedMonotonic = m->clock->monotonicNow();
    m->systemAudioStartedAt = Settings::capturesSystemAudio(mode) ? std::optional<double>(m->memo.startedMonotonic) : std::nullopt;
    // The router gets both the wall-clock start and the recorder's capture-clock now, so chunk
    // capture times can be placed on the session's timeline.
    m->router->begin(now, m->recorder->captureTimeNow());

    // Microphone spool.
    try {
        auto spool = m->spools->makeSpool();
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

    // A meeting streams to no client: it records into the microphone and system WAV spools for the
    // meeting pipeline.
    if (mode == CaptureMode::meetingRecording) {
        m->spools->ensureSystemWavWriter(m_recordingStartedAt.has_value());
        log(QStringLiteral("starting (mode=systemAudio, local WAV capture)"));
    } else {
        // Streaming modes get a new group ID before their clients are made, since the factory
        // reads it at each call.
        m->recordingGroupID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
        log(QStringLiteral("starting (model=%1, mode=%2)").arg(m->relay.transcriptionModel(), Settings::rawValue(mode)));
        m->clients->startClient(ClientSource::mic);
        if (mode == CaptureMode::liveAI)
            m->clients->startClient(ClientSource::system);
    }

    VoiceTranscriptionRecorder& recorder = *m->recorder;
    // Set before startRecording so the recorder opens system capture and the microphone gate for
    // this mode from the first buffer.
    recorder.setIncludeSystemAudio(mode != CaptureMode::voiceMemo);
    recorder.setMicGateEnabled(mode == CaptureMode::liveAI);
    // When the recorder refuses to start (a permission missing), the clients, spools and system
    // bookkeeping made above are undone and the error is shown.
    try {
        recorder.startRecording();
    } catch (const std::exception& e) {
        log(QStringLiteral("recorder.startRecording threw: ") + describe(e));
        m->clients->tearDownClients();
        m->spools->cancelSpools();
        clearSystemAudioBookkeeping();
        m_recordingStartedAt.reset();
        setState(State::error(describe(e)));
        return;
    }

    // Wake and network observers are only installed once the recorder runs, so they can only
    // restart clients of a live recording.
    m->restarts->installSystemEventObservers();
    setState(State::recording());
}

void VoiceTranscriptionService::startOnceSignInIsRead(CaptureMode mode)
{
    // While the keyring has not given the stored sign-in yet, "signed out" is no answer: the start
    // waits for it, unless the session was given up or another started meanwhile.
    log(QStringLiteral("the start waits for the keyring to give the stored sign-in"));
    QPointer<VoiceTranscriptionService> self(this);
    // The token taken now lets stillWanted tell whether this start was cancelled or replaced while
    // the keyring answered.
    const quint64 token = m->sessionToken;
    const auto stillWanted = [self, token] {
        return self && self->m->sessionToken == token && self->m_state.kind == Kind::idle;
    };
    // Of the three callbacks, the first retries the whole start once the token is read, the second
    // is left empty, and the third shows the keyring-locked message; the first and third act only
    // while stillWanted holds.
    Settings::shared().loadVeskelDeviceToken(
        [self, stillWanted, mode] {
            if (stillWanted())
                self->startRecording(mode);
        },
        {},
        [self, stillWanted] {
            if (stillWanted())
                self->setState(State::error(VeskelAccount::keyringLockedMessage));
        });
}

void VoiceTranscriptionService::requestMicrophoneThenStart(CaptureMode mode)
{
    QPointer<VoiceTranscriptionService> self(this);
    // On a grant the start runs again; on a refusal an error is shown only if the service is still
    // idle, with the message chosen by whether the status is restricted or denied.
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
    // Only a running recording stops; in any other state this is a no-op.
    if (m_state.kind != Kind::recording)
        return;
    m->pendingFinalizeIntent = intent;
    // stopRecording returns only after every queued chunk has reached the router, so the spools
    // and clients have all the audio from here on.
    m->recordingDurationSeconds = m->recorder->stopRecording();
    const double systemSeconds = finishSystemAudioDuration();

    // A take under shortestRecording is dropped whole: nothing is transcribed, stored or billed.
    if (m->recordingDurationSeconds < shortestRecording) {
        m->clients->tearDownClients();
        m->spools->cancelSpools();
        m->restarts->removeSystemEventObservers();
        clearSystemAudioBookkeeping();
        m_recordingStartedAt.reset();
        setState(State::idle());
        return;
    }
    // A session that was a meeting at some point ends as one: only the spools hold that part.
    if (m_captureMode == CaptureMode::meetingRecording || m->spools->hasMeetingSpool()) {
        handOffMemoPart();
        finalizeDiarizedRecording();
        return;
    }

    // Voice memo and Live AI keep their audio only when part of it could not be transcribed.
    m->spools->holdSpoolForTranscript();
    beginClosingClients();
    setState(State::transcribing());
    recordTranscriptionCost(systemSeconds);
    // With no client left to close the memo lands at once; otherwise finalize runs when the last
    // client ends (clientStateChanged) or when closeWaitBound expires.
    if (!m->clients->isClosing())
        finalize();
}

void VoiceTranscriptionService::cancel()
{
    // Bumped first, so answers from the clean-up, the closing clients or a pending sign-in are
    // ignored once the session is gone.
    ++m->sessionToken;
    m->cleanUp->drop();
    m->meeting->cancel();
    if (m->recorder->isRecording())
        m->recorder->cancelRecording();
    m->clients->tearDownClients();
    m->spools->cancelSpools();
    m->restarts->removeSystemEventObservers();
    clearSystemAudioBookkeeping();
    // Unlike a stop, a cancel keeps no words: the journal is discarded and the memo emptied before
    // the state turns idle.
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

void VoiceTranscriptionService::discardJournal()
{
    if (m->memo.journal)
        m->memo.journal->discard();
}

void VoiceTranscriptionService::setLevelsWanted(bool wanted)
{
    m->recorder->setLevelsWanted(wanted);
}

// MARK: clients

void VoiceTranscriptionService::handleClientError(ClientSource source, const RealtimeTranscriptionError& error)
{
    // One failed item leaves the client running: its open line is closed and the session goes on.
    if (error.code == RealtimeTranscriptionError::itemFailedCode) {
        log(rawValue(source) + QStringLiteral(" transcription of one item failed: ") + error.message);
        endStreamedLine(source, false); // its words stay; the session's end tells about its audio
        return;
    }
    log(rawValue(source) + QStringLiteral(" realtime error: ") + error.message);
    // The abort counts as a sign-out only when the error says the device token was rejected and
    // the rejected credential was in fact dropped.
    const bool signedOut = error.deviceTokenRejected && m->credentialRejected && m->credentialRejected();
    abortPreservingTranscript(error.message, signedOut);
}

void VoiceTranscriptionService::replaceClient(ClientSource source)
{
    // The callback receives the outgoing client: its delivery summary is kept for the session's
    // end, its open line is ended (kept for replacement when its shown text was handed to the new
    // client), and each text it held becomes a finished line.
    m->clients->replaceClient(source, [this, source](const std::shared_ptr<RealtimeAudioStreamingClient>& old) {
        const RealtimeAudioDelivery::Summary delivery = old->delivery();
        m->clients->addReplacedDelivery(delivery);
        endStreamedLine(source, delivery.shownTextHandedOver);
        for (const QString& text : old->takeHeldText()) // answered, waiting for audio handed over
            completeTranscript(text, source);
        reportTranscript();
    });
}

void VoiceTranscriptionService::beginClosingClients()
{
    // The timeout lands the memo only if the session is still the same one; a cancel or
    // finishInBackground in the meantime has bumped the token.
    const quint64 token = m->sessionToken;
    m->clients->beginClosingClients(closeWaitBound, [this, token] {
        if (m->sessionToken != token)
            return;
        log(QStringLiteral("realtime clients did not close in time; finalizing with what arrived"));
        finalize();
    });
}

void VoiceTranscriptionService::clientStateChanged(ClientSource source, quint64 generation, const ClientState& state)
{
    // States of clients that are no longer live belong to memos handed to FinishingMemos, which
    // tracks their ends.
    if (!m->clients->isLiveClient(source, generation))
        return m->finishing->clientStateChanged(generation, state); // handed over on its way here
    if (onClientStateChange)
        onClientStateChange(source, state);
    // A reconnect ends the open line; when resent audio is unanswered the words shown stay until
    // the new answer replaces them.
    if (state.kind == ClientState::Kind::reconnecting) {
        if (state.certificateRefused)
            m->memo.certificateRefused = true; // told when the memo ends
        endStreamedLine(source, state.resendsUnanswered);
    }
    if (!state.isFinal())
        return;
    // finalize runs only when clientEnded answers true and the service is already transcribing, so
    // ends during recording do not land the memo.
    if (m->clients->clientEnded(generation, state) && m_state.kind == Kind::transcribing)
        finalize();
}

// MARK: system-audio time and cost

void VoiceTranscriptionService::accumulateSystemAudioDuration()
{
    if (!m->systemAudioStartedAt)
        return;
    // e.g. a stretch started at monotonic 100.0 and ended at 130.5 adds 30.5 s; the start is
    // cleared, so a second call adds nothing.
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
    // The microphone's duration is always reported; system seconds only when at least
    // shortestRecording, e.g. 12 s with 0.2 s of system audio reports just the 12 s.
    m->relay.recordTranscriptionCost(model, m->recordingDurationSeconds);
    if (systemSeconds >= shortestRecording)
        m->relay.recordTranscriptionCost(model, systemSeconds);
}

// MARK: mode and microphone switching

bool VoiceTranscriptionService::trySetMode(CaptureMode mode)
{
    // Outside a recording the mode is only remembered for the next start.
    if (m_state.kind != Kind::recording) {
        m_captureMode = mode;
        return true;
    }
    if (mode == m_captureMode)
        return true;
    if (Settings::capturesSystemAudio(mode) && !AccessibilityChecker::isScreenRecordingGranted())
        return false;
    // A meeting relies on the microphone spool; a session without one (a Live AI start whose spool
    // failed) cannot become a meeting.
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
            // ensureSystemWavWriter is evaluated first and always runs; madeSpool ends true only
            // when no system spool existed and the writer was ensured, so a failed start cancels
            // only a spool this call made.
            madeSpool = !m->router->hasSystemSpool();
            madeSpool = m->spools->ensureSystemWavWriter(m_recordingStartedAt.has_value()) && madeSpool;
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

    // Open lines are closed before their clients are cancelled, so the words shown so far stay as
    // finished lines.
    if (plan.stopMicStreaming)
        finalizePartial(ClientSource::mic);
    if (plan.stopSystemStreaming)
        finalizePartial(ClientSource::system);
    if (plan.stopMicStreaming || plan.stopSystemStreaming)
        reportTranscript();
    if (plan.stopSystemStreaming)
        m->clients->cancelClient(ClientSource::system);
    if (plan.stopMicStreaming)
        m->clients->cancelClient(ClientSource::mic);

    if (plan.stopSystemCapture) {
        m->recorder->stopSystemAudioCaptureIfNeeded();
        // The system stretch is closed after capture stops, so its length counts in the session's
        // system-audio time.
        accumulateSystemAudioDuration();
        m->includesSystemAudio = false;
    }

    if (plan.startMicStreaming || plan.startSystemStreaming) {
        // A new group ID is made only when no client of either source is left; a client still
        // running keeps the current group.
        if (!m->clients->hasClient(ClientSource::mic) && !m->clients->hasClient(ClientSource::system)) {
            m->recordingGroupID = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
            m->router->logNextChunk();
        }
        m->memo.tracking.clear();
        if (plan.startMicStreaming)
            m->clients->startClient(ClientSource::mic);
        if (plan.startSystemStreaming)
            m->clients->startClient(ClientSource::system);
    }

    // Switching to a meeting without a new system capture (it already ran) still needs the system
    // WAV writer.
    if (!plan.startSystemCapture && mode == CaptureMode::meetingRecording)
        m->spools->ensureSystemWavWriter(m_recordingStartedAt.has_value());

    m->recorder->setMicGateEnabled(mode == CaptureMode::liveAI);
    // The meeting part still ends as a meeting; a memo dictated after it is pasted on its own.
    m->memoPartFrom = mode == CaptureMode::voiceMemo && m->spools->hasMeetingSpool() ? std::optional(m->memo.transcript.entries.size()) : std::nullopt;
    m_captureMode = mode;
    log(QStringLiteral("capture mode switched to ") + Settings::rawValue(mode) + QStringLiteral(" mid-recording"));
    return true;
}

void VoiceTranscriptionService::restartMicCapture()
{
    if (m_state.kind != Kind::recording)
        return;
    // Meetings have no clients, so only streaming modes replace the microphone client before the
    // device switch.
    const bool streaming = m_captureMode != CaptureMode::meetingRecording;
    if (streaming) {
        // What the old client has not had answered goes to the new one.
        m->router->logNextChunk();
        replaceClient(ClientSource::mic);
        m->memo.tracking.forget(ClientSource::mic);
    }
    // Marked before the recorder switches so the capture events treat the device switch as a
    // restart and not as a failure.
    m->capture->setMicRestarting(true);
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
    // Meetings stream to no client, so there is nothing to restart in that mode.
    if (m_state.kind != Kind::recording || m_captureMode == CaptureMode::meetingRecording)
        return;
    m->router->logNextChunk();
    replaceClient(ClientSource::mic);
    if (m->includesSystemAudio)
        replaceClient(ClientSource::system);
    // Only after the hand-over: the lines a pause cut the words shown into stay counted while
    // those words wait for the new clients' answers, which replace all of them.
    m->memo.tracking.forget(ClientSource::mic);
    m->memo.tracking.forget(ClientSource::system);
    log(QStringLiteral("live clients restarted"));
}

void VoiceTranscriptionService::sessionFault(const QString& message)
{
    // A meeting's fault keeps what was captured: the recording stops and goes to the meeting
    // pipeline, and the user is notified instead of shown an error state.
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
    const SessionTranscriptionClients::Ended ended = m->clients->endClosing();
    m->clients->releaseClientsForGracefulClose();
    m->restarts->removeSystemEventObservers();
    m->memo.delivery = ended.delivery;
    m->memo.untranscribed = ended.untranscribed;
    const MemoLanding::Landed landed = m->landing->land(m->memo);
    reportTranscript();
    const QString& text = landed.text;
    if (text.isEmpty()) {
        m->pendingFinalizeIntent = FinalizeIntent::paste;
        // An empty landing ends in an error; a lasting one when landing has already told the user
        // about it.
        setState(landed.told ? State::lastingError(landed.message) : State::error(landed.message));
        resetSessionBookkeeping();
        return;
    }
    triggerAutoSummariseIfNeeded(text);
    // The intent is reduced by whether system audio was captured in the session before deciding
    // between pasting and only storing.
    const FinalizeIntent intent = effectiveFinalizeIntent(m->pendingFinalizeIntent, m->capturedSystemAudioInSession);
    m->pendingFinalizeIntent = FinalizeIntent::paste;
    if (intent == FinalizeIntent::skipPaste) {
        completeFinalize(text);
        return;
    }
    const Settings& settings = Settings::shared();
    if (shouldRewriteBeforePaste(m_captureMode, settings.voiceMemoAIRewriteEnabled(), settings.isAIEnabled())) {
        // The raw words are kept before the clean-up runs; the cleaned text replaces them in place.
        m->cleanUp->begin(text, landed.record);
        setState(State::transcribing()); // reported again: the clean-up can now be skipped
        const quint64 token = m->sessionToken;
        m->cleanUp->rewriteAndPaste(text, [this, token] {
            return m->sessionToken == token && m_state.kind == Kind::transcribing;
        });
        return;
    }
    insertAndPaste(text);
    completeFinalize(text);
}

void VoiceTranscriptionService::insertAndPaste(const QString& text)
{
    // A memo still finishing from before lands first (the memos go with the coordinator).
    m->finishing->afterEarlierMemos([this, text] { m->landing->paste(text); });
}

bool VoiceTranscriptionService::isCleaningUp() const
{
    return m_state.kind == Kind::transcribing && m->cleanUp->isRunning();
}

void VoiceTranscriptionService::pasteRawTranscript()
{
    if (!isCleaningUp())
        return;
    // Bumped before skip, so a clean-up answer arriving later is dropped and the raw text is what
    // gets pasted.
    ++m->sessionToken; // the clean-up's answer is dropped
    const QString raw = m->cleanUp->skip();
    log(QStringLiteral("clean-up skipped — pasting raw transcript"));
    insertAndPaste(raw);
    completeFinalize(raw);
}

bool VoiceTranscriptionService::finishInBackground()
{
    // Only a session waiting on closing clients can be left behind; a clean-up, a meeting upload
    // or a quit waiting on it keep the service.
    if (m_state.kind != Kind::transcribing || isCleaningUp() || !m->clients->isClosing() || m->quit->isWaiting())
        return false; // a meeting's upload, nothing left to wait for, or a quit waiting for it
    // The memo and its closing clients move to FinishingMemos, which lands the memo when they end
    // or after closeWaitBound; the service goes idle at once and can start again.
    MemoLanding::Memo memo = std::exchange(m->memo, {});
    auto [clients, ended] = m->clients->handOverClosing();
    memo.delivery = ended.delivery;
    // An untranscribed mark already on the memo is kept; the clients' ends can only add to it.
    memo.untranscribed = memo.untranscribed || ended.untranscribed;
    const bool paste = effectiveFinalizeIntent(m->pendingFinalizeIntent, m->capturedSystemAudioInSession) == FinalizeIntent::paste;
    ++m->sessionToken;
    m->clients->releaseClientsForGracefulClose();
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
    // Only a voice memo dictated after a meeting part, with its microphone client running, is
    // split off; otherwise nothing changes.
    if (!from || m_captureMode != CaptureMode::voiceMemo || !m->clients->hasClient(ClientSource::mic))
        return;
    MemoLanding::Memo memo;
    memo.audioElsewhere = true; // in the meeting's spools
    const quint64 generation = m->clients->generation(ClientSource::mic);
    const auto client = m->clients->takeClient(ClientSource::mic);
    // The transcript is cut at from: entries from there on, and the open microphone partial, move
    // to the memo, and the session keeps the meeting part's lines.
    memo.transcript.entries = m->memo.transcript.entries.mid(*from); // the memo's lines are its own
    m->memo.transcript.entries.resize(*from);
    memo.transcript.micPartial = std::exchange(m->memo.transcript.micPartial, QString());
    memo.tracking = m->memo.tracking;
    memo.startedMonotonic = m->memo.startedMonotonic;
    m->finishing->add(std::move(memo), { { generation, client } }, m->pendingFinalizeIntent == FinalizeIntent::paste,
        closeWaitBound);
    // The client is stopped only after FinishingMemos holds it, so an end reported at once already
    // finds its memo.
    client->stop(); // once handed over: it may report its end at once
}

void VoiceTranscriptionService::triggerAutoSummariseIfNeeded(const QString& text)
{
    const Settings& settings = Settings::shared();
    // Summaries run only for Live AI, with the setting and AI on and a summarise hand-off
    // installed.
    if (!m->summarise || !settings.transcriptionAutoSummariseEnabled() || !settings.isAIEnabled()
        || m_captureMode != CaptureMode::liveAI)
        return;
    // More than 999 characters as the user sees them (grapheme clusters).
    if (PendingNotesFetcher::prefixCharacters(text, 999) == text)
        return;
    // The hand-off is copied into the posted task, so a later setSummaryHandOff does not change a
    // summary already queued.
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
    // The hold ends only if nothing moved the state on meanwhile, e.g. a new error keeps its state
    // instead of being reset to idle.
    m->clock->schedule(completedHoldSeconds, this, [self] {
        if (self && self->m_state.kind == Kind::completed)
            self->setState(State::idle());
    });
}

void VoiceTranscriptionService::abortPreservingTranscript(const QString& message, bool signedOut)
{
    // Bumped first so closing clients and the clean-up of this session stop counting.
    ++m->sessionToken;
    if (m->recorder->isRecording())
        m->recorder->stopRecording();
    m->clients->tearDownClients();
    // The memo takes its audio before landing, so the audio of the aborted session can be kept
    // with it.
    m->spools->takeMemoAudio();
    const MemoLanding::Landed landed = m->landing->land(m->memo, { message, signedOut });
    reportTranscript();
    if (!landed.text.isEmpty())
        triggerAutoSummariseIfNeeded(landed.text);
    m->spools->cancelSpools();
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
    // The streamed transcript is stored before the clients are torn down, while its live
    // system-side words are still in the memo.
    storeStreamedTranscript();
    discardJournal(); // from here the meeting's audio is its record
    m->clients->tearDownClients();
    // The router hands over both spools, microphone first, ending their use by the session.
    return m->router->takeSpools(true);
}

void VoiceTranscriptionService::finalizeDiarizedRecording()
{
    auto [mic, system] = takeMeetingSpools();
    // The meeting pipeline takes the spools, the stop's duration and the spool directory; its
    // outcome comes back through the Owner callbacks set in the constructor.
    m->meeting->finish(std::move(mic), std::move(system), m->recordingDurationSeconds, m->spools->spoolDirectory());
}

void VoiceTranscriptionService::storeStreamedTranscript()
{
    // A Live AI part's system audio is not in the spools (they hold silence for it): its live
    // transcript is the only record of the other side's words.
    m->memo.endOpenLines(currentTranscriptTimestamp());
    // Only a session with system-side live words stores a transcript here; the memo is marked as
    // having its audio elsewhere.
    if (m->memo.transcript.system.trimmed().isEmpty())
        return;
    reportTranscript();
    m->memo.audioElsewhere = true;
    const MemoLanding::Landed landed = m->landing->land(m->memo);
    if (!landed.text.isEmpty())
        triggerAutoSummariseIfNeeded(landed.text);
}

void VoiceTranscriptionService::keepMeetingSpoolsForRecovery()
{
    // The recorder stops before the spools are taken, so they hold every chunk captured up to now.
    m->recorder->stopRecording();
    SessionSpools::keepForRecovery(takeMeetingSpools());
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
    if (m_state.kind == Kind::recording && m->spools->hasMeetingSpool()) {
        m->pendingFinalizeIntent = FinalizeIntent::skipPaste;
        handOffMemoPart();
    }
    // done is wrapped so it also waits, up to quitWaitBound, for the memos still finishing.
    if (!m->finishing->isEmpty())
        done = m->finishing->joinForQuit(quitWaitBound, std::move(done));
    // A second quit call joins the first wait; only the first call goes on to end the session.
    if (!m->quit->join(std::move(done)))
        return; // already waiting: the first bound holds for both
    // done is called by setState once the session has ended
    const bool meeting = m_captureMode == CaptureMode::meetingRecording || m->spools->hasMeetingSpool();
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
            m->cleanUp->drop();
        } else if (m->clients->isClosing()) {
            m->pendingFinalizeIntent = FinalizeIntent::skipPaste;
            waitForClients = true;
        }
        // A meeting's upload files stay in the spool folder for the next launch's recovery.
        break;
    default:
        break;
    }
    // setState has already finished the wait when the session reached idle, completed or an error
    // above.
    if (!m->quit->isWaiting())
        return; // the session has ended already
    // Without clients to wait for, or when the stop did not reach transcribing, the quit goes on
    // now.
    if (!waitForClients || m_state.kind != Kind::transcribing) {
        m->quit->finishQuitWait();
        return;
    }
    // After quitWaitBound the memo lands with whatever arrived; finalize's state change ends the
    // wait.
    m->quit->bound(quitWaitBound, [this] {
        log(QStringLiteral("quitting before the realtime clients closed; storing what arrived"));
        if (m_state.kind == Kind::transcribing)
            finalize(); // ends the wait through setState
    });
}

QString VoiceTranscriptionService::preservedRecordingsURL()
{
    // The folder is created if missing before its path is returned.
    const QString folder = PreservedRecordings::defaultFolder();
    PreservedRecordings::ensureFolder(folder);
    return folder;
}

// MARK: live transcript

double VoiceTranscriptionService::currentTranscriptTimestamp() const
{
    // Seconds since the memo's monotonic start, e.g. started at 50.0 and now 62.5 gives 12.5; 0
    // when no recording start is set.
    return m_recordingStartedAt ? m->clock->monotonicNow() - m->memo.startedMonotonic : 0;
}

void VoiceTranscriptionService::appendPartial(const QString& delta, ClientSource source)
{
    // The delta gets both the monotonic now and the session time, so the memo can place it in its
    // open line of that source.
    m->memo.addDelta(delta, source, m->clock->monotonicNow(), currentTranscriptTimestamp());
}

void VoiceTranscriptionService::completeTranscript(const QString& text, ClientSource source)
{
    m->memo.addLine(text, source, currentTranscriptTimestamp());
}

void VoiceTranscriptionService::endStreamedLine(ClientSource source, bool audioSentAgain)
{
    // When the same audio was sent again, the shown words stay until the next answer replaces
    // them; otherwise the open line is closed for good.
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
    // Everything of the old transcript goes; only the given text remains, as microphone text.
    LiveTranscript replaced;
    replaced.mic = text;
    m->memo.transcript = replaced;
}
