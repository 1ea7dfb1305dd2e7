#pragma once

#include "Services/VoiceTranscription/Landing/MemoLanding.h"
#include "Services/VoiceTranscription/VoiceTranscriptionRecorder.h"
#include "Utilities/Settings.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>

class SessionAudioRouter;
class SessionTranscriptionClients;
class VoiceTranscriptionService;

// What the recorder reports during a session. Its levels go to the service's callbacks; while it
// records, the microphone's moves are told and its pauses reported; its gaps go to the session's
// capture gaps and its chunks to the router (on the writer queue). A capture failure that ends the
// recording goes to the owner with the text the user is told. Main thread, except the chunks.
class SessionCaptureEvents : public QObject {
public:
    using Error = VoiceTranscriptionRecorder::Error;
    using CaptureMode = Settings::CaptureMode;

    struct Owner {
        // The session still captures system audio (its failure counts after the stop too).
        std::function<bool()> includesSystemAudio;
        // The recording ends on a failure, told with message.
        std::function<void(const QString& message)> fault;
        // The session's microphone never started: the session ends as a start that failed.
        std::function<void(const Error& error)> startFailed;
    };

    // memo is the session's, which the microphone's gaps are added to.
    SessionCaptureEvents(VoiceTranscriptionService& service, VoiceTranscriptionRecorder& recorder,
        std::shared_ptr<SessionAudioRouter> router, SessionTranscriptionClients& clients, MemoLanding::Memo& memo,
        Owner owner);

    void installRecorderHandlers();
    // The microphone's next start is a restart on another device, not the session's first.
    void setMicRestarting(bool restarting) { m_micRestarting = restarting; }
    // The router could not write a spool: later audio is not spooled, which ends a meeting.
    void handleSpoolWriteFailure();

private:
    void handleSystemAudioError(const Error& error);
    void handleMicAudioError(const Error& error);
    void handleMicStartError(const Error& error);
    bool recording() const;

    // The user-facing texts of a capture failure that ends a recording in mode.
    static QString systemAudioErrorMessage(const Error& error, CaptureMode mode);
    static QString micAudioErrorMessage(const Error& error, CaptureMode mode);
    // What the server's move of the microphone stream was: the source recorded from went away, the
    // chosen microphone came back, or the default microphone changed.
    static QString micSourceChangeMessage(const VoiceTranscriptionRecorder::InputDevice& device, bool previousRemains,
        const QString& selectedUID);
    // The chosen microphone was not there as the microphone started: it records from the default.
    static QString micSourceMissingMessage(const VoiceTranscriptionRecorder::InputDevice& chosen,
        const VoiceTranscriptionRecorder::InputDevice& recordingFrom);

    VoiceTranscriptionService& m_service;
    VoiceTranscriptionRecorder& m_recorder;
    std::shared_ptr<SessionAudioRouter> m_router; // shared with the recorder's writer queue
    SessionTranscriptionClients& m_clients;
    MemoLanding::Memo& m_memo;
    Owner m_owner;
    // The microphone's latest start is a restart on another device, not the session's first.
    bool m_micRestarting = false;
};
