/*
 * Ends a dictated memo: it closes any partial lines, decides whether the spooled audio is kept or
 * cancelled, saves the transcript to the clip history and returns the outcome as a Landed value.
 * Memo lines pass through LiveTranscript and, when there is one, a TranscriptJournal. Storing the
 * text in the history is what discards the journal. The history and the paste service come from
 * getters called at each use, so either may be absent at that moment. store and update log
 * failures instead of throwing, and keepFile and keepAudio return no path when nothing was kept.
 */
#include "Services/VoiceTranscription/MemoLanding.h"

#include "Foundation/Clock.h"
#include "Monitor/ClipboardEntry.h"
#include "Services/AppDetector.h"
#include "Services/PasteService.h"
#include "Services/VoiceTranscription/NoteStoreFailure.h"
#include "Services/VoiceTranscription/PreservedRecordings.h"
#include "Services/VoiceTranscription/WavFileWriter.h"
#include "Storage/ClipRecord.h"
#include "Storage/ClipStore.h"
#include "Utilities/Hashing.h"
#include "Utilities/UserNotifier.h"

#include <QDateTime>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcMemoLanding, "VoiceTranscription")

namespace {

using Source = RealtimeTranscriptionSource;

const char* const partialSavedSuffix = " (partial transcript saved to the history)";

void log(const QString& message)
{
    qCInfo(lcMemoLanding).noquote() << QStringLiteral("[VoiceTranscription] ") + message;
}

} // namespace

// MARK: the memo's lines

void MemoLanding::Memo::addDelta(const QString& delta, Source source, double now, double at)
{
    transcript.appendPartial(delta, source, tracking, now, at);
}

// A finished line goes into the transcript first. Then, when the memo has a journal, it goes into
// the journal under the live source mapped from source, with the same time offset.
void MemoLanding::Memo::addLine(const QString& text, Source source, double at)
{
    transcript.completeTranscript(text, source, tracking, at);
    if (journal)
        journal->append(LiveTranscript::liveTranscriptSource(source), at, text);
}

// Turns a source's unfinished partial into a finished line at time at, so words heard but never
// completed still reach the text and the journal. An empty partial adds nothing.
void MemoLanding::Memo::endOpenLine(Source source, double at)
{
    const QString partial = transcript.partial(LiveTranscript::liveTranscriptSource(source));
    if (!partial.isEmpty())
        addLine(partial, source, at);
}

void MemoLanding::Memo::endOpenLines(double at)
{
    // Mic is closed before system, so when both have partials the mic line is appended first.
    endOpenLine(Source::mic, at);
    endOpenLine(Source::system, at);
}

// MARK: landing

MemoLanding::MemoLanding(Clock& clock, std::function<ClipStore*()> history, std::function<PasteService*()> clipboard,
    QString recordingsFolder)
    : m_clock(clock)
    , m_history(std::move(history))
    , m_clipboard(std::move(clipboard))
    , m_recordingsFolder(std::move(recordingsFolder))
{
}

MemoLanding::Landed MemoLanding::land(Memo& memo, const Ending& ending)
{
    // Open lines are closed before the text is read, so the last partial words are in landed.text.
    // They are timed in seconds since the memo started, on the monotonic clock.
    memo.endOpenLines(m_clock.monotonicNow() - memo.startedMonotonic);
    Landed landed;
    landed.text = memo.text();
    const bool failed = !ending.failure.isEmpty();
    // Only audio this object manages counts here. With audioElsewhere set, the spool stays in the
    // memo, kept stays empty and untranscribed is false.
    const bool untranscribed = !memo.audioElsewhere && (memo.untranscribed || memo.delivery.hasUnansweredSpeech());

    // A failure keeps whatever audio there is; a stop only what went unanswered.
    std::optional<QString> kept;
    if (!memo.audioElsewhere) {
        // Moving the spool out leaves the memo without it. From here it is either handed to
        // keepAudio or, when present, cancelled.
        std::shared_ptr<WavFileWriter> spool = std::move(memo.spool);
        if (failed || untranscribed)
            kept = keepAudio(std::move(spool));
        else if (spool)
            spool->cancel();
    }

    if (failed) {
        QString refusal;
        if (!landed.text.isEmpty()) {
            landed.record = storeWords(memo, landed.text, &refusal);
            if (!landed.record)
                NoteStoreFailure::tell(landed.text, refusal, m_clipboard());
        }
        // When the partial text was saved, the failure text gets the partial-saved suffix.
        // Otherwise the failure text stands alone.
        landed.message = landed.record ? ending.failure + QString::fromLatin1(partialSavedSuffix) : ending.failure;
        if (kept) {
            landed.message = PreservedRecordings::withSavedSentence(landed.message, kept);
            UserNotifier::notify(QStringLiteral("Recording stopped"), landed.message);
            // told records that this method has already posted a notification for this landing.
            landed.told = true;
        }
        return landed;
    }

    if (untranscribed && !landed.text.isEmpty()) {
        log(QStringLiteral("part of the recording was not transcribed"));
        UserNotifier::notify(QStringLiteral("Part of the recording was not transcribed"),
            RealtimeAudioDelivery::notTranscribedNotice(memo.delivery, memo.startedMonotonic, kept));
        landed.told = true;
    }
    // With no text, the journal is discarded because there is nothing to keep in it. When audio
    // was kept, the message points to the file instead of reporting no speech.
    if (landed.text.isEmpty()) {
        if (memo.journal)
            memo.journal->discard();
        landed.message = QStringLiteral("No speech detected.");
        if (kept) {
            landed.message = PreservedRecordings::withSavedSentence(QStringLiteral("The recording could not be transcribed"), kept);
            UserNotifier::notify(QStringLiteral("Recording not transcribed"), landed.message);
            landed.told = true;
        }
        return landed;
    }
    QString refusal;
    landed.record = storeWords(memo, landed.text, &refusal);
    if (!landed.record)
        NoteStoreFailure::tell(landed.text, refusal, m_clipboard());
    return landed;
}

// Builds a plain-text clip for the paste service. The hash is SHA-256 of the UTF-8 bytes, and
// byteSize counts bytes, not characters ("é" gives 2). Without a paste service nothing happens.
void MemoLanding::paste(const QString& text) const
{
    PasteService* service = m_clipboard();
    if (!service)
        return;
    const QByteArray utf8 = text.toUtf8();
    ClipRecord record;
    record.contentType = toString(ClipboardContentType::text);
    record.textContent = text;
    record.dataHash = Hashing::sha256(utf8);
    record.sourceApp = QString::fromLatin1(kVoiceSourceApp);
    record.byteSize = utf8.size();
    record.createdAt = m_clock.now();
    // Dictation goes in as typed text, taking the look of the place it lands in.
    service->paste(record, AppDetector::shared().lastFrontmostApp(), PasteMode::plain);
}

// MARK: the history

std::optional<qint64> MemoLanding::store(const QString& text, QString* refusal) const
{
    try {
        ClipStore* history = m_history();
        // A missing history is raised as an exception, so it takes the same catch path as a failed
        // insert and still yields a refusal reason.
        if (!history)
            throw std::runtime_error("the transcript database is not available.");
        return history->insert(TranscriptJournal::clipEntry(text, m_clock.now()));
    } catch (const std::exception& e) {
        log(QStringLiteral("failed to save clip: ") + QString::fromUtf8(e.what()));
        if (refusal)
            *refusal = NoteStoreFailure::reason(e);
        return std::nullopt;
    }
}

std::optional<qint64> MemoLanding::storeWords(Memo& memo, const QString& text, QString* refusal) const
{
    // The journal is discarded only after the insert returned a record, so a failed store leaves
    // it in place.
    const std::optional<qint64> record = store(text, refusal);
    if (record && memo.journal)
        memo.journal->discard();
    return record;
}

// Replaces a record's text together with a fresh hash and byte size. A missing history is ignored
// and a failed update is only logged; neither reaches the caller.
void MemoLanding::update(qint64 record, const QString& text) const
{
    ClipStore* history = m_history();
    if (!history)
        return;
    const QByteArray utf8 = text.toUtf8();
    try {
        history->updateText(record, text, Hashing::sha256(utf8), utf8.size());
    } catch (const std::exception& e) {
        log(QStringLiteral("failed to update clip: ") + QString::fromUtf8(e.what()));
    }
}

// MARK: the audio

std::optional<QString> MemoLanding::keepFile(const QString& path, const QString& suffix) const
{
    try {
        QString folder = m_recordingsFolder;
        if (folder.isEmpty())
            folder = PreservedRecordings::defaultFolder();
        PreservedRecordings::ensureFolder(folder);
        // The clock's seconds become milliseconds and then local time for the file name; for
        // example, 1.5 s after the epoch is 1500 ms.
        const QDateTime now = QDateTime::fromMSecsSinceEpoch(qint64(m_clock.now() * 1000.0)).toLocalTime();
        const QString moved = PreservedRecordings::moveInto(path, folder, now, suffix);
        log(QStringLiteral("preserved failed-upload recording at ") + moved);
        return moved;
    } catch (const PreservedRecordings::Error& e) {
        log(QStringLiteral("failed to preserve recording: ") + e.message());
        return std::nullopt;
    }
}

std::optional<QString> MemoLanding::keepAudio(std::shared_ptr<WavFileWriter> spool) const
{
    if (!spool)
        return std::nullopt;
    // A spool whose data is no larger than keepableDataBytes is cancelled instead of kept.
    if (spool->dataByteCount() <= PreservedRecordings::keepableDataBytes) {
        spool->cancel();
        return std::nullopt;
    }
    QString path;
    try {
        path = spool->finish();
    } catch (const std::exception& e) {
        // What was written stays readable; the header is only behind.
        log(QStringLiteral("failed to finish the untranscribed recording: ") + QString::fromUtf8(e.what()));
        path = spool->fileURL();
    }
    return keepFile(path);
}
