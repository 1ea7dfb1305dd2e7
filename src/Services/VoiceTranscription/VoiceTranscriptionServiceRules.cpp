/*
 * Pure decision functions that the service consults during a mode switch and at a stop. They read
 * no session state, only their arguments and the Settings predicates.
 */
#include "Services/VoiceTranscription/VoiceTranscriptionService.h"

// The coordinator's fixed rules: what a mode switch starts and stops, and what a stop pastes.

using CaptureMode = Settings::CaptureMode;

VoiceTranscriptionService::ModeTransitionPlan VoiceTranscriptionService::transitionPlan(CaptureMode from, CaptureMode to)
{
    ModeTransitionPlan plan;
    // A switch to the same mode starts and stops nothing: every flag stays false.
    if (from == to)
        return plan;
    plan.startMicStreaming = !Settings::streamsRealtime(from) && Settings::streamsRealtime(to);
    plan.stopMicStreaming = Settings::streamsRealtime(from) && !Settings::streamsRealtime(to);
    // System streaming follows liveAI alone, while system capture follows capturesSystemAudio, so
    // a mode may capture system audio without streaming it.
    plan.startSystemStreaming = to == CaptureMode::liveAI;
    plan.stopSystemStreaming = from == CaptureMode::liveAI;
    plan.startSystemCapture = !Settings::capturesSystemAudio(from) && Settings::capturesSystemAudio(to);
    plan.stopSystemCapture = Settings::capturesSystemAudio(from) && !Settings::capturesSystemAudio(to);
    return plan;
}

VoiceTranscriptionService::FinalizeIntent VoiceTranscriptionService::effectiveFinalizeIntent(FinalizeIntent intent,
    bool capturedSystemAudio)
{
    // A recording that captured system audio is never pasted, whatever was asked; otherwise the
    // caller's intent stands.
    return capturedSystemAudio ? FinalizeIntent::skipPaste : intent;
}

bool VoiceTranscriptionService::shouldRewriteBeforePaste(CaptureMode mode, bool rewriteEnabled, bool aiEnabled)
{
    return mode == CaptureMode::voiceMemo && rewriteEnabled && aiEnabled;
}
