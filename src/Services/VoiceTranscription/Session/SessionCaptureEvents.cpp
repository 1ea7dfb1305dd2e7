/*
 * Wires the recorder's callbacks for one session and turns its capture failures into the text the
 * owner ends the recording with. Each main-thread handler holds a QPointer to this object and does
 * nothing once it is gone. Several also do nothing unless the service is in its recording state.
 * Levels are forwarded to the service's own callbacks, gaps go into the session's memo, and chunks
 * go straight to the shared router. A microphone start error is a failed start, unless
 * setMicRestarting marked the start as a restart on another device.
 */
#include "Services/VoiceTranscription/Session/SessionCaptureEvents.h"

#include "Foundation/MainThread.h"
#include "Services/VoiceTranscription/Landing/PreservedRecordings.h"
#include "Services/VoiceTranscription/Session/SessionAudioRouter.h"
#include "Services/VoiceTranscription/Session/SessionTranscriptionClients.h"
#include "Services/VoiceTranscription/VoiceTranscriptionService.h"
#include "Platform/UserNotifier.h"

#include <QLoggingCategory>
#include <QPointer>

#include <utility>

Q_LOGGING_CATEGORY(lcCaptureEvents, "VoiceTranscription")

using CaptureMode = Settings::CaptureMode;

namespace {

void log(const QString& message)
{
    qCInfo(lcCaptureEvents).noquote() << QStringLiteral("[VoiceTranscription] ") + message;
}

} // namespace

SessionCaptureEvents::SessionCaptureEvents(VoiceTranscriptionService& service, VoiceTranscriptionRecorder& recorder,
    std::shared_ptr<SessionAudioRouter> router, SessionTranscriptionClients& clients, MemoLanding::Memo& memo, Owner owner)
    : m_service(service)
    , m_recorder(recorder)
    , m_router(std::move(router))
    , m_clients(clients)
    , m_memo(memo)
    , m_owner(std::move(owner))
{
}

bool SessionCaptureEvents::recording() const
{
    return m_service.state().kind == VoiceTranscriptionService::State::Kind::recording;
}

void SessionCaptureEvents::installRecorderHandlers()
{
    // The recorder keeps these lambdas in its own members, so they can be called after this object
    // is destroyed; the QPointer turns null then, and every main-thread handler checks it first.
    QPointer<SessionCaptureEvents> self(this);
    VoiceTranscriptionRecorder& recorder = m_recorder;
    recorder.setLevelsWanted(false);
    recorder.audioLevelCallback = [self](float level) {
        if (self && self->m_service.audioLevelCallback)
            self->m_service.audioLevelCallback(level);
    };
    recorder.systemAudioLevelCallback = [self](float level) {
        if (self && self->m_service.systemAudioLevelCallback)
            self->m_service.systemAudioLevelCallback(level);
    };
    recorder.systemAudioErrorHandler = [self](const Error& error) {
        if (self)
            self->handleSystemAudioError(error);
    };
    recorder.micAudioErrorHandler = [self](const Error& error) {
        if (self)
            self->handleMicAudioError(error);
    };
    recorder.micStartErrorHandler = [self](const Error& error) {
        if (self)
            self->handleMicStartError(error);
    };
    // previousRemains and the selected device's UID pick one of three messages in
    // micSourceChangeMessage; nothing is told once the service has left recording.
    recorder.micSourceChangedHandler = [self](const VoiceTranscriptionRecorder::InputDevice& device, bool previousRemains) {
        if (!self || !self->recording())
            return;
        log(QStringLiteral("microphone moved to ") + device.uid);
        UserNotifier::notify(QStringLiteral("Microphone changed"),
            micSourceChangeMessage(device, previousRemains, self->m_recorder.selectedDeviceUID()));
    };
    recorder.micSourceMissingHandler = [self](const VoiceTranscriptionRecorder::InputDevice& chosen,
                                           const VoiceTranscriptionRecorder::InputDevice& recordingFrom) {
        if (!self || !self->recording())
            return;
        log(QStringLiteral("chosen microphone ") + chosen.uid + QStringLiteral(" not connected; recording from ") + recordingFrom.uid);
        UserNotifier::notify(QStringLiteral("Microphone not connected"), micSourceMissingMessage(chosen, recordingFrom));
    };
    recorder.micPausedHandler = [self](bool paused) {
        if (!self || !self->recording())
            return;
        log(paused ? QStringLiteral("the audio server paused the microphone") : QStringLiteral("the microphone goes on"));
        if (self->m_service.onMicPaused)
            self->m_service.onMicPaused(paused);
    };
    // The gap is added to the memo even when the service no longer shows recording, so a gap
    // reported after the stop still reaches the memo; only the panel message needs recording.
    recorder.micGapHandler = [self](double from, double to, bool paused) {
        if (!self)
            return;
        self->m_memo.captureGaps.add(from, to, paused);
        log(QStringLiteral("nothing was recorded for %1 s").arg(to - from, 0, 'f', 2));
        // A pause showed while it lasted; audio lost is named on the panel once it is known.
        if (!paused && self->recording() && self->m_service.onMicGap)
            self->m_service.onMicGap(
                CaptureGaps::sentence({ CaptureGaps::Gap { from, to, paused } }, self->m_memo.startedMonotonic));
    };
    // This handler runs on the writer queue. It captures its own copy of the router's shared
    // pointer instead of this object, so it keeps the router alive and touches no main-thread
    // state.
    recorder.audioChunkHandler = [router = m_router](const QByteArray& chunk, VoiceTranscriptionRecorder::Source source,
                                     double capturedAt) {
        // Any source other than system is routed as microphone audio.
        router->route(chunk, source == VoiceTranscriptionRecorder::Source::system, capturedAt);
    };
}

void SessionCaptureEvents::handleSystemAudioError(const Error& error)
{
    // System audio failure also counts after the service has left recording, as long as the
    // recorder still records and the owner says the session still includes system audio.
    const bool acts = recording() || (m_recorder.isRecording() && m_owner.includesSystemAudio());
    if (!acts)
        return;
    log(QStringLiteral("system audio capture error: ") + error.localizedDescription());
    m_owner.fault(systemAudioErrorMessage(error, m_service.captureMode()));
}

void SessionCaptureEvents::handleMicAudioError(const Error& error)
{
    if (!recording())
        return;
    log(QStringLiteral("microphone capture error: ") + error.localizedDescription());
    m_owner.fault(micAudioErrorMessage(error, m_service.captureMode()));
}

// The microphone's stream could not start (it starts after startRecording or restartMicCapture
// returned). A session that never had its microphone ends as a start that failed.
void SessionCaptureEvents::handleMicStartError(const Error& error)
{
    if (!recording())
        return;
    // std::exchange reads and clears the flag in one step, so only the first start error after
    // setMicRestarting(true) is taken as a failed switch; a later one, unless the flag is set
    // again, ends the session as a failed start.
    if (std::exchange(m_micRestarting, false)) {
        log(QStringLiteral("mic restart failed: ") + error.localizedDescription());
        // In a meeting the microphone's client is left in place; outside one it is cancelled
        // before the fault ends the recording.
        if (m_service.captureMode() != CaptureMode::meetingRecording)
            m_clients.cancelClient(RealtimeTranscriptionSource::mic);
        m_owner.fault(QStringLiteral("Failed to switch microphone: ") + error.localizedDescription());
        return;
    }
    log(QStringLiteral("recorder start failed: ") + error.localizedDescription());
    m_owner.startFailed(error);
}

void SessionCaptureEvents::handleSpoolWriteFailure()
{
    // The log line is always written; the fault comes only while recording in meeting mode.
    log(QStringLiteral("recording file write failed; later audio is not spooled"));
    // Voice memo and Live AI delete their spools at the end anyway; a meeting would lose its audio.
    if (recording() && m_service.captureMode() == CaptureMode::meetingRecording)
        m_owner.fault(QStringLiteral("The recording file could not be written. The audio captured so far is kept."));
}

namespace {

// The recorder's own errors carry their texts; the audio server's are put in plain words (its own
// text is in the log): what went away, and what became of the recording.
QString captureFailureMessage(const VoiceTranscriptionRecorder::Error& error, const QString& source, CaptureMode mode)
{
    // Errors the recorder raised itself are shown with their own text and no added ending.
    if (error.recorderError())
        return error.localizedDescription();
    // Example: outside a meeting, a description containing "connection" in any case gives "The
    // audio server stopped; the recording stopped."; any other text gives "The microphone went
    // away; the recording stopped."
    const QString what = error.localizedDescription().contains(QLatin1String("Connection"), Qt::CaseInsensitive)
        ? QStringLiteral("The audio server stopped")
        : source + QStringLiteral(" went away");
    return what
        + (mode == CaptureMode::meetingRecording
                ? QStringLiteral("; the meeting recording stopped and what was recorded was kept.")
                : QStringLiteral("; the recording stopped."));
}

} // namespace

QString SessionCaptureEvents::micSourceChangeMessage(const VoiceTranscriptionRecorder::InputDevice& device,
    bool previousRemains, const QString& selectedUID)
{
    // previousRemains false means the device the recording was taken from is gone, whatever device
    // it moved to.
    if (!previousRemains)
        return QStringLiteral("The microphone in use went away. Recording continues from \u201C%1\u201D.").arg(device.name);
    // An empty selected UID means the default is chosen, so the move is never told as the chosen
    // microphone coming back.
    if (!selectedUID.isEmpty() && device.uid == selectedUID)
        return QStringLiteral("\u201C%1\u201D is back. Recording continues from it.").arg(device.name);
    return QStringLiteral("The default microphone changed to \u201C%1\u201D. Recording continues from it.").arg(device.name);
}

QString SessionCaptureEvents::micSourceMissingMessage(const VoiceTranscriptionRecorder::InputDevice& chosen,
    const VoiceTranscriptionRecorder::InputDevice& recordingFrom)
{
    return QStringLiteral("The microphone \u201C%1\u201D is not connected; recording from Default (%2).")
        .arg(chosen.name, recordingFrom.name);
}

QString SessionCaptureEvents::systemAudioErrorMessage(const Error& error, CaptureMode mode)
{
    if (error.recorderError())
        return error.localizedDescription();
    // Unlike the microphone's message, this one shows the server's own description, made a whole
    // sentence, between the lead-in and the ending.
    return QStringLiteral("System audio capture failed: ")
        + PreservedRecordings::wholeSentence(error.localizedDescription())
        + (mode == CaptureMode::meetingRecording
                ? QStringLiteral(" The meeting recording stopped and what was recorded was kept.")
                : QStringLiteral(" The recording stopped."));
}

QString SessionCaptureEvents::micAudioErrorMessage(const Error& error, CaptureMode mode)
{
    // The microphone's failures use the shared helper, so the server's text is kept out of the
    // message and reaches only the log.
    return captureFailureMessage(error, QStringLiteral("The microphone"), mode);
}
