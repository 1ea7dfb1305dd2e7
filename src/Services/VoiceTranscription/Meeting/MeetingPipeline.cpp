/*
 * Ends a meeting recording: it finishes the spool writers, mixes and compresses the audio on a
 * worker thread, sends it for a diarized transcript, and stores the transcript and any meeting
 * notes through `MemoLanding`. `m_run` numbers each meeting, and `isCurrent` only accepts
 * callbacks whose run matches while `m_running` is set. `cancel`, the destructor and `end` all
 * make outstanding callbacks stale, and a stale callback only keeps its audio. Every outcome
 * either removes the audio after the transcript is stored, or preserves it and reports failure
 * through `end`.
 */
#include "Services/VoiceTranscription/Meeting/MeetingPipeline.h"

#include "Foundation/MainThread.h"
#include "Services/Veskel/PendingNotesFetcher.h"
#include "Services/VoiceTranscription/Meeting/MeetingUpload.h"
#include "Services/VoiceTranscription/Landing/MemoLanding.h"
#include "Services/VoiceTranscription/Landing/PreservedRecordings.h"
#include "Services/VoiceTranscription/Session/SessionAudioRouter.h"
#include "Services/VoiceTranscription/AudioFiles/WavFileWriter.h"
#include "Utilities/Hashing.h"
#include "Platform/UserNotifier.h"

#include <QLoggingCategory>
#include <QPointer>
#include <QtConcurrent>

Q_LOGGING_CATEGORY(lcMeetingPipeline, "VoiceTranscription")

namespace {

constexpr int spoolSampleRate = SessionAudioRouter::sampleRate;

void log(const QString& message)
{
    qCInfo(lcMeetingPipeline).noquote() << QStringLiteral("[VoiceTranscription] ") + message;
}

QString describe(const std::exception& e)
{
    return QString::fromUtf8(e.what());
}

} // namespace

MeetingPipeline::MeetingPipeline(MemoLanding& landing, const VoiceTranscriptionService::Relay& relay, Owner owner)
    : m_landing(landing)
    , m_relay(relay)
    , m_owner(std::move(owner))
{
}

MeetingPipeline::~MeetingPipeline()
{
    // The upload's audio stays in the spool folder for the next launch's recovery.
    ++m_run;
    // `++m_run` makes any callback still arriving stale before the task is cancelled.
    if (auto task = std::move(m_task))
        task->cancel();
}

void MeetingPipeline::cancel()
{
    // A cancelled upload reports back as stale: its audio goes to the Recordings folder.
    ++m_run;
    m_running = false;
    if (auto task = std::move(m_task))
        task->cancel();
}

void MeetingPipeline::finish(std::shared_ptr<WavFileWriter> mic, std::shared_ptr<WavFileWriter> system, double seconds,
    const QString& spoolDirectory)
{
    // The run number is captured by every later callback of this meeting.
    const quint64 run = ++m_run;
    m_running = true;
    m_seconds = seconds;
    const qint64 systemBytes = system ? system->dataByteCount() : 0;

    // The system spool is mixed when it holds audio and could be finished; one that could not be
    // finished still holds what was captured, so it stays with the meeting's audio.
    std::optional<QString> systemToMix;
    std::optional<QString> unmixedSystem;
    // An empty system spool is cancelled rather than kept.
    if (system && systemBytes < 1) {
        system->cancel();
    } else if (system) {
        try {
            systemToMix = system->finish();
        } catch (const std::exception& e) {
            log(QStringLiteral("failed to finish system WAV file: ") + describe(e));
            // The unfinished system file is kept as captured, but is not mixed.
            unmixedSystem = system->fileURL();
        }
    }
    // Prefers the finished system file, else the unfinished one; both feed the preservation paths
    // below.
    const std::optional<QString> systemFile = systemToMix ? systemToMix : unmixedSystem;

    if (!mic) {
        if (systemFile)
            m_landing.preserveRecording(*systemFile, QStringLiteral(" system"));
        end(QStringLiteral("No audio was captured."));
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
        end(PreservedRecordings::withKeptSentence(QStringLiteral("Could not finish the recording file: ") + describe(e),
            keepAudio(kept), kept.uploadWav));
        return;
    }

    m_owner.uploading();
    // Booked once, here: the relay's upload books nothing.
    if (m_relay.recordTranscriptionCost)
        m_relay.recordTranscriptionCost(m_relay.transcriptionModel(), seconds);
    log(QStringLiteral("preparing diarization upload (mic wav bytes=%1, sys wav bytes=%2)")
            .arg(micBytes)
            .arg(systemToMix ? systemBytes : 0));

    // `QPointer` lets the main-thread continuation detect that the pipeline was destroyed while
    // the worker ran.
    QPointer<MeetingPipeline> self(this);
    (void)QtConcurrent::run([self, run, micPath, systemToMix, unmixedSystem, spoolDirectory] {
        MeetingUpload upload = MeetingUpload::prepare(micPath, systemToMix, spoolSampleRate, spoolDirectory,
            [](const QString& line) { log(line); });
        if (unmixedSystem)
            upload.keptSystemWav = unmixedSystem;
        // Without the pipeline the files stay in the spool folder for the next launch's recovery.
        MainThread::post([self, run, upload] {
            if (self)
                self->upload(run, upload);
        });
    });
}

void MeetingPipeline::upload(quint64 run, const MeetingUpload& upload)
{
    // A meeting cancelled during the mix keeps its audio and drops the compressed copy.
    if (!isCurrent(run)) {
        upload.removeCompressedCopy();
        keepAudio(upload);
        return;
    }
    if (!m_relay.diarize) {
        upload.removeCompressedCopy();
        failDiarizedRecording(QStringLiteral("Meeting transcription is not available."), run, upload);
        return;
    }
    QPointer<MeetingPipeline> self(this);
    ServiceTaskRef task = m_relay.diarize(upload.sentFile, upload.contentType, m_seconds,
        [self, run, upload](const Result<DiarizedTranscription, QString>& result) {
            // The compressed copy is deleted on every outcome, including when the pipeline no
            // longer exists.
            upload.removeCompressedCopy();
            if (!self)
                return; // the upload WAV stays for the next launch's recovery
            if (result.ok())
                self->completeDiarizedRecording(result.value(), run, upload);
            else
                self->failDiarizedRecording(result.error(), run, upload);
        });
    // A completion that ran at once has already ended the meeting.
    if (isCurrent(run))
        m_task = std::move(task);
}

void MeetingPipeline::completeDiarizedRecording(const DiarizedTranscription& result, quint64 run, const MeetingUpload& upload)
{
    if (!isCurrent(run)) {
        keepAudio(upload);
        return;
    }
    // The finished task is released before storing, so a later `cancel` has nothing to cancel.
    m_task.reset();
    const QString text = result.text.trimmed();
    const QString notes = result.meetingNotes.value_or(QString()).trimmed();
    if (text.isEmpty()) {
        // The audio and any notes stay: the service may have missed what was said.
        if (!notes.isEmpty())
            saveMeetingNotesClip(notes);
        end(PreservedRecordings::withKeptSentence(QStringLiteral("No speech detected."),
            keepAudio(upload), upload.uploadWav));
        return;
    }

    QString failure;
    // `stored` is reported to the owner whether or not the save succeeded.
    const bool stored = m_landing.saveTranscriptClip(text, &failure).has_value();
    m_owner.stored(text);
    if (!notes.isEmpty())
        saveMeetingNotesClip(notes);
    if (!stored) {
        // The audio goes only once its transcript is kept.
        end(PreservedRecordings::withKeptSentence(
            QStringLiteral("Could not save the meeting transcript: ") + PreservedRecordings::wholeSentence(failure),
            keepAudio(upload), upload.uploadWav));
        return;
    }
    // The audio is deleted only after the transcript is saved.
    upload.removeAudio();
    m_running = false;
    UserNotifier::notify(QStringLiteral("Meeting transcript ready"), PendingNotesFetcher::prefixCharacters(text, 140),
        Hashing::sha256(text.toUtf8()));
    if (m_relay.checkNotesSoon)
        m_relay.checkNotesSoon({ 2, 30, 120 });
    m_owner.completed(text);
}

void MeetingPipeline::failDiarizedRecording(const QString& error, quint64 run, const MeetingUpload& upload)
{
    if (!isCurrent(run)) {
        keepAudio(upload);
        return;
    }
    m_task.reset();
    log(QStringLiteral("diarization failed: ") + error);
    end(PreservedRecordings::withKeptSentence(error, keepAudio(upload), upload.uploadWav));
}

void MeetingPipeline::end(const QString& message)
{
    // Clearing `m_running` makes later callbacks for this run take the stale path.
    m_running = false;
    UserNotifier::notify(QStringLiteral("Meeting transcription failed"), message);
    m_owner.failed(message);
}

void MeetingPipeline::saveMeetingNotesClip(const QString& notes)
{
    // Notes are only saved when the landing has history.
    if (!m_landing.hasHistory())
        return;
    const QString text = PendingNotesFetcher::clipText(notes);
    if (m_landing.holds(text))
        return; // the pending-notes check stored them first
    QString failure;
    // A failure here is only logged; the meeting's outcome does not depend on its notes.
    const bool stored = m_landing.saveTranscriptClip(text, &failure).has_value();
    m_owner.stored(text);
    if (!stored) {
        log(QStringLiteral("failed to save meeting notes clip: ") + failure);
        return;
    }
    UserNotifier::notify(QStringLiteral("Meeting notes ready"), PendingNotesFetcher::notificationBody(notes),
        Hashing::sha256(text.toUtf8()));
}

std::optional<QString> MeetingPipeline::keepAudio(const MeetingUpload& upload)
{
    // The system file is preserved too, but only the upload WAV's new path is returned.
    const std::optional<QString> kept = m_landing.preserveRecording(upload.uploadWav);
    if (upload.keptSystemWav)
        m_landing.preserveRecording(*upload.keptSystemWav, QStringLiteral(" system"));
    return kept;
}
