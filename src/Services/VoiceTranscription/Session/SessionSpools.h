#pragma once

#include "Services/VoiceTranscription/Landing/MemoLanding.h"

#include <QString>

#include <memory>
#include <utility>

class Clock;
class SessionAudioRouter;
class VoiceTranscriptionRecorder;
class WavFileWriter;

// The WAV spools of a recording session in the spool folder: the microphone's, and the system
// audio's of a meeting (or of a session switched to one), kept in step with the microphone's. The
// router writes the chunks to them; at the end they are cancelled, held with the session's memo
// for its transcript, or handed over. Main thread only.
class SessionSpools {
public:
    using Spool = std::shared_ptr<WavFileWriter>;

    // memo is the session's: the one the stopped microphone spool is held in.
    SessionSpools(QString folder, Clock& clock, std::shared_ptr<SessionAudioRouter> router,
        VoiceTranscriptionRecorder& recorder, MemoLanding::Memo& memo);

    QString spoolDirectory() const;
    // A new microphone spool; throws WavFileWriter's errors.
    Spool makeSpool() const;
    // The microphone and system spools, taken from the router: no chunk reaches them after this.
    std::pair<Spool, Spool> takeSpools();
    // Deletes the spools, the held one too.
    void cancelSpools();
    // At the stop of a streamed session: the microphone spool waits for the transcript.
    void holdSpoolForTranscript();
    // The memo's audio for its landing: the microphone spool, held or recording, and the system
    // spool of a meeting part, which holds that meeting's other side.
    void takeMemoAudio();
    // Makes the system spool when there is none and pads it with silence up to the recording's
    // length (none when it has not started); false when it could not be made.
    bool ensureSystemWavWriter(bool recordingStarted);
    bool hasMeetingSpool() const;
    // Finishes a meeting's spools as whole WAV files, for the next launch's recovery.
    static void keepForRecovery(const std::pair<Spool, Spool>& spools);

private:
    QString m_folder;
    Clock& m_clock;
    std::shared_ptr<SessionAudioRouter> m_router; // shared with the recorder's writer queue
    VoiceTranscriptionRecorder& m_recorder;
    MemoLanding::Memo& m_memo;
};
