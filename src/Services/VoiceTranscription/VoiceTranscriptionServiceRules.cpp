#include "Services/VoiceTranscription/VoiceTranscriptionService.h"

#include "Services/VoiceTranscription/PreservedRecordings.h"

// The coordinator's fixed rules: what a mode switch starts and stops, what a stop pastes, and how
// a capture failure is put to the user.

using CaptureMode = Settings::CaptureMode;

VoiceTranscriptionService::ModeTransitionPlan VoiceTranscriptionService::transitionPlan(CaptureMode from, CaptureMode to)
{
    ModeTransitionPlan plan;
    if (from == to)
        return plan;
    plan.startMicStreaming = !Settings::streamsRealtime(from) && Settings::streamsRealtime(to);
    plan.stopMicStreaming = Settings::streamsRealtime(from) && !Settings::streamsRealtime(to);
    plan.startSystemStreaming = to == CaptureMode::liveAI;
    plan.stopSystemStreaming = from == CaptureMode::liveAI;
    plan.startSystemCapture = !Settings::capturesSystemAudio(from) && Settings::capturesSystemAudio(to);
    plan.stopSystemCapture = Settings::capturesSystemAudio(from) && !Settings::capturesSystemAudio(to);
    return plan;
}

namespace {

// The recorder's own errors carry their texts; the audio server's are put in plain words (its own
// text is in the log): what went away, and what became of the recording.
QString captureFailureMessage(const VoiceTranscriptionRecorder::Error& error, const QString& source, CaptureMode mode)
{
    if (error.recorderError())
        return error.localizedDescription();
    const QString what = error.localizedDescription().contains(QLatin1String("Connection"), Qt::CaseInsensitive)
        ? QStringLiteral("The audio server stopped")
        : source + QStringLiteral(" went away");
    return what
        + (mode == CaptureMode::meetingRecording
                ? QStringLiteral("; the meeting recording stopped and what was recorded was kept.")
                : QStringLiteral("; the recording stopped."));
}

} // namespace

QString VoiceTranscriptionService::micSourceChangeMessage(const VoiceTranscriptionRecorder::InputDevice& device,
    bool previousRemains, const QString& selectedUID)
{
    if (!previousRemains)
        return QStringLiteral("The microphone in use went away. Recording continues from \u201C%1\u201D.").arg(device.name);
    if (!selectedUID.isEmpty() && device.uid == selectedUID)
        return QStringLiteral("\u201C%1\u201D is back. Recording continues from it.").arg(device.name);
    return QStringLiteral("The default microphone changed to \u201C%1\u201D. Recording continues from it.").arg(device.name);
}

QString VoiceTranscriptionService::systemAudioErrorMessage(const VoiceTranscriptionRecorder::Error& error, CaptureMode mode)
{
    if (error.recorderError())
        return error.localizedDescription();
    return QStringLiteral("System audio capture failed: ")
        + PreservedRecordings::wholeSentence(error.localizedDescription())
        + (mode == CaptureMode::meetingRecording
                ? QStringLiteral(" The meeting recording stopped and what was recorded was kept.")
                : QStringLiteral(" The recording stopped."));
}

QString VoiceTranscriptionService::micAudioErrorMessage(const VoiceTranscriptionRecorder::Error& error, CaptureMode mode)
{
    return captureFailureMessage(error, QStringLiteral("The microphone"), mode);
}

VoiceTranscriptionService::FinalizeIntent VoiceTranscriptionService::effectiveFinalizeIntent(FinalizeIntent intent,
    bool capturedSystemAudio)
{
    return capturedSystemAudio ? FinalizeIntent::skipPaste : intent;
}

bool VoiceTranscriptionService::shouldRewriteBeforePaste(CaptureMode mode, bool rewriteEnabled, bool aiEnabled)
{
    return mode == CaptureMode::voiceMemo && rewriteEnabled && aiEnabled;
}
