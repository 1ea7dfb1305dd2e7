#include "Services/VoiceTranscription/VoiceTranscriptionService.h"

VoiceTranscriptionService& VoiceTranscriptionService::shared()
{
    static auto* service = new VoiceTranscriptionService();
    return *service;
}

void VoiceTranscriptionService::startRecording(Settings::CaptureMode mode)
{
    if (m_state.kind != State::Kind::idle)
        return;
    m_captureMode = mode;
    setState(State::recording());
}

void VoiceTranscriptionService::stopAndTranscribe(FinalizeIntent)
{
    if (m_state.kind != State::Kind::recording)
        return;
    // No audio is captured in this build, so there is never any text to keep.
    setState(State::error(QStringLiteral("No speech detected.")));
}

void VoiceTranscriptionService::cancel()
{
    setState(State::idle());
}

void VoiceTranscriptionService::setState(const State& state)
{
    m_state = state;
    if (onStateChange)
        onStateChange(m_state);
}
