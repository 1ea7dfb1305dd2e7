#pragma once

#include "Services/VoiceTranscription/VoiceTranscriptionService.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class MemoLanding;
class WavFileWriter;
struct MeetingUpload;

// The end of a meeting recording: its spools are finished and mixed into one compressed upload
// for the speaker-labelled transcript, which is stored with the meeting's notes; audio that did
// not become a stored transcript is kept in the Recordings folder and named, and the user is told
// once. One meeting at a time. Main thread, except the mix, which runs on a worker.
class MeetingPipeline : public QObject {
public:
    struct Owner {
        std::function<void()> uploading; // the mix is under way: the session transcribes
        std::function<void(const QString& text)> completed; // stored and told
        std::function<void(const QString& message)> failed; // told, its audio kept where it could be
        std::function<void(const QString& text)> stored; // after each attempt to store a text
    };

    MeetingPipeline(MemoLanding& landing, const VoiceTranscriptionService::Relay& relay, Owner owner);
    ~MeetingPipeline() override;

    // Takes the meeting's spools (either may be none) and ends the meeting, of seconds' length.
    void finish(std::shared_ptr<WavFileWriter> mic, std::shared_ptr<WavFileWriter> system, double seconds,
        const QString& spoolDirectory);
    // The running meeting reports nothing more: its upload is cancelled and its audio kept.
    void cancel();

private:
    bool isCurrent(quint64 run) const { return run == m_run && m_running; }
    void upload(quint64 run, const MeetingUpload& upload);
    void completeDiarizedRecording(const DiarizedTranscription& result, quint64 run, const MeetingUpload& upload);
    void failDiarizedRecording(const QString& error, quint64 run, const MeetingUpload& upload);
    void end(const QString& message);
    void saveMeetingNotesClip(const QString& notes);
    // The upload WAV and an unmixed system spool; the upload WAV's new path when it was kept.
    std::optional<QString> keepAudio(const MeetingUpload& upload);

    MemoLanding& m_landing;
    const VoiceTranscriptionService::Relay& m_relay;
    Owner m_owner;
    quint64 m_run = 0;
    bool m_running = false;
    double m_seconds = 0;
    ServiceTaskRef m_task;
};
