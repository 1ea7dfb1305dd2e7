/*
 * Lands a finished voice memo. Memo feeds transcription deltas and completed lines into its
 * LiveTranscript and mirrors them into an optional journal. It sends only the grown text when the
 * growth can be traced, and the whole streamed text otherwise. land ends the open lines, stores
 * the words in the clip history (leaving them on the clipboard when refused), keeps or cancels the
 * audio spools, and builds the notice and the message. The history helpers find and update clips
 * by SHA-256 hash. The audio helpers finish spools and move them into the recordings folder.
 */
#include "Services/VoiceTranscription/Landing/MemoLanding.h"

#include "Foundation/Clock.h"
#include "Storage/ClipboardEntry.h"
#include "Services/AppDetector.h"
#include "Services/PasteService.h"
#include "Services/Veskel/VeskelAccount.h"
#include "Services/VoiceTranscription/Landing/NoteStoreFailure.h"
#include "Services/VoiceTranscription/Landing/PreservedRecordings.h"
#include "Services/VoiceTranscription/AudioFiles/WavFileWriter.h"
#include "Storage/ClipRecord.h"
#include "Storage/ClipStore.h"
#include "Utilities/Hashing.h"
#include "Platform/UserNotifier.h"

#include <QDateTime>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcMemoLanding, "VoiceTranscription")

namespace {

using Source = RealtimeTranscriptionSource;

const char* const wordsSavedSentence = "The words transcribed so far were saved to the history.";

void log(const QString& message)
{
    qCInfo(lcMemoLanding).noquote() << QStringLiteral("[VoiceTranscription] ") + message;
}

} // namespace

// MARK: the memo's lines

MemoLanding::Memo::JournalStep MemoLanding::Memo::journalStep(Source source) const
{
    // A snapshot of the journal's view: lines counts every entry, line and length describe the
    // source's newest entry, and splits counts the silence gaps that closed its lines. When the
    // source has no entry, line keeps its default.
    JournalStep step;
    const QList<LiveTranscript::Entry>& entries = transcript.entries;
    step.lines = entries.size();
    const LiveTranscript::Source s = LiveTranscript::liveTranscriptSource(source);
    // The search runs backwards because the other source's lines interleave, and only the source's
    // newest line matters.
    for (qsizetype i = entries.size() - 1; i >= 0; --i) {
        if (entries[i].source == s) {
            step.line = i;
            step.length = entries[i].text.size();
            break;
        }
    }
    if (const auto it = tracking.clientChunkSplits.find(source); it != tracking.clientChunkSplits.end())
        step.splits = it->second;
    return step;
}

namespace {

// The end of text without its trailing white space, from at least `from`.
qsizetype endWithoutSpace(QStringView text, qsizetype from)
{
    qsizetype end = text.size();
    // The loop stops at from, so white space before that index is kept. For example, "ab  " with
    // from 0 gives 2.
    while (end > from && text.at(end - 1).isSpace())
        --end;
    return end;
}

} // namespace

std::optional<QString> MemoLanding::Memo::liveGrowth(Source source, const JournalStep& before, const JournalStep& now,
    const QString& delta) const
{
    const QList<LiveTranscript::Entry>& entries = transcript.entries;
    // No growth can be traced when either snapshot lacks a line, when the source waits for a
    // replacement, or when its line is final. The caller then sends the whole streamed text.
    if (before.line < 0 || now.line < 0 || tracking.awaitingReplacement.contains(source) || entries[now.line].isFinal)
        return std::nullopt;
    const QString& earlier = entries[before.line].text;
    // The words the source's last line held before the delta, without trailing white space.
    const qsizetype kept = endWithoutSpace(QStringView(earlier).first(std::min(before.length, earlier.size())), 0);
    if (kept == 0)
        return std::nullopt; // it held no words: the live words start anew
    // The line went on when the line count, index and splits are unchanged and the length grew by
    // exactly the delta. For example, "hello " (length 6, kept 5) plus "world" is now "hello
    // world", so end is 11 and " world" is returned.
    if (now.lines == before.lines && now.line == before.line && now.splits == before.splits
        && now.length == before.length + delta.size()) {
        // The same line went on: the white space it ended with and the delta.
        const qsizetype end = endWithoutSpace(earlier, kept);
        return earlier.sliced(kept, end - kept);
    }
    // A new line was opened by this delta: one more line sits at the old count, splits rose by
    // one, and the old line kept its length. The trimmed new text is returned with a leading
    // space, or empty when it is blank.
    if (now.lines == before.lines + 1 && now.line == before.lines && now.splits == before.splits + 1
        && entries[before.line].text.size() == before.length) {
        // A silence closed the line and the delta opened the next.
        const QString opened = entries[now.line].text.trimmed();
        return opened.isEmpty() ? QString() : QLatin1Char(' ') + opened;
    }
    return std::nullopt;
}

void MemoLanding::Memo::addDelta(const QString& delta, Source source, double now, double at)
{
    // This is read before appendPartial, which may end the wait for a replacement.
    const bool replacing = tracking.awaitingReplacement.contains(source);
    const JournalStep before = journalStep(source);
    transcript.appendPartial(delta, source, tracking, now, at);
    if (!journal)
        return;
    // While the wait lasts, nothing reaches the journal. Once the answer takes over, no step is
    // known, so the code below sends the whole streamed text.
    if (replacing) {
        // The words shown stay until the answer replaces them: the journal has them until then,
        // and takes the answer's words whole.
        m_journalSteps.erase(source);
        if (tracking.awaitingReplacement.contains(source))
            return;
    }
    const JournalStep after = journalStep(source);
    const auto known = m_journalSteps.find(source);
    // Growth is trusted only when the stored step equals the snapshot before this delta, meaning
    // the journal saw exactly the previous state.
    const std::optional<QString> grown
        = known != m_journalSteps.end() && known->second == before ? liveGrowth(source, before, after, delta) : std::nullopt;
    m_journalSteps[source] = after;
    if (grown) {
        journal->growLive(LiveTranscript::liveTranscriptSource(source), *grown);
        return;
    }
    // Otherwise the whole streamed text replaces the live line, timed from its first line. When
    // nothing streamed, it is an empty line at at.
    const std::optional<LiveTranscript::Streamed> streamed = transcript.streamed(source, tracking);
    journal->setLive(LiveTranscript::liveTranscriptSource(source), streamed ? streamed->timestamp : at,
        streamed ? streamed->text : QString());
}

void MemoLanding::Memo::addLine(const QString& text, Source source, double at)
{
    // With the step gone, the next delta resends the whole live text instead of growth measured
    // against a line that no longer exists.
    m_journalSteps.erase(source);
    // The journal takes the line as the transcript has it, from when its first streamed words showed.
    const std::optional<double> line = transcript.completeTranscript(text, source, tracking, at);
    // completeTranscript returns none for a blank text, and then the journal gets nothing.
    if (journal && line)
        journal->append(LiveTranscript::liveTranscriptSource(source), *line, text);
}

void MemoLanding::Memo::endOpenLine(Source source, double)
{
    // The wait is cleared before finalizeStreamed so the shown words are finalized rather than
    // held for an answer.
    tracking.awaitingReplacement.erase(source); // the words shown count as said
    m_journalSteps.erase(source);
    // The journal takes every line the source streamed since its last completed one, as it stands.
    for (const LiveTranscript::Entry& line : transcript.finalizeStreamed(source, tracking))
        if (journal)
            journal->append(line.source, line.timestamp, line.text);
}

void MemoLanding::Memo::endOpenLines(double at)
{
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

MemoLanding::Landed MemoLanding::land(Memo& memo)
{
    return land(memo, Ending());
}

MemoLanding::Landed MemoLanding::land(Memo& memo, const Ending& ending)
{
    // Open lines are ended first so that memo.text() includes the streamed words. The recording
    // time passed here is not used by endOpenLine.
    memo.endOpenLines(m_clock.monotonicNow() - memo.startedMonotonic);
    Landed landed;
    landed.text = memo.text();
    Outcome outcome;
    outcome.ending = ending;
    outcome.hasWords = !landed.text.isEmpty();
    // Audio kept elsewhere never counts as untranscribed.
    outcome.untranscribed = !memo.audioElsewhere && (memo.untranscribed || memo.delivery.hasUnansweredSpeech());
    outcome.delivery = memo.delivery;
    outcome.startedMonotonic = memo.startedMonotonic;
    outcome.notRecorded = memo.captureGaps.sentence(memo.startedMonotonic);
    outcome.certificateRefused = memo.certificateRefused;

    // On success storeWords discards the journal. On refusal the journal stays and the words are
    // left on the clipboard. With no words, the journal is discarded here.
    if (outcome.hasWords) {
        QString refusal;
        landed.record = storeWords(memo, landed.text, &refusal);
        if (!landed.record) {
            outcome.refusal = refusal;
            NoteStoreFailure::leaveOnClipboard(landed.text, m_clipboard());
        }
    } else if (memo.journal) {
        memo.journal->discard();
    }
    // A failure keeps whatever audio there is; a stop only what went unanswered.
    if (!memo.audioElsewhere) {
        // Both spools are moved out so the memo no longer holds them. Each one is either kept or
        // cancelled below.
        std::shared_ptr<WavFileWriter> spool = std::move(memo.spool);
        std::shared_ptr<WavFileWriter> system = std::move(memo.systemSpool);
        // Audio is kept after a failure, when speech went unanswered, or whenever a system spool
        // exists. Otherwise the microphone spool is cancelled.
        if (!ending.failure.isEmpty() || outcome.untranscribed || system) {
            // A meeting part's two sides stay side by side, each named for what it holds.
            const auto worthKeeping = [](const std::shared_ptr<WavFileWriter>& s) {
                return s && s->dataByteCount() > PreservedRecordings::keepableDataBytes;
            };
            // The " microphone" suffix is added only when both sides exceed keepableDataBytes. A
            // microphone recording alone keeps the plain name.
            const bool bothSides = worthKeeping(spool) && worthKeeping(system);
            const QDateTime time = localNow();
            outcome.audio = keepAudio(std::move(spool), bothSides ? QStringLiteral(" microphone") : QString(), time);
            outcome.systemAudio = keepAudio(std::move(system), QStringLiteral(" system"), time);
        } else if (spool) {
            spool->cancel();
        }
    }
    if (outcome.untranscribed && outcome.hasWords)
        log(QStringLiteral("part of the recording was not transcribed"));

    // The notice goes to UserNotifier. The message comes from the same outcome, so it can repeat
    // the notice's body.
    const std::optional<Notice> told = notice(outcome);
    if (told)
        UserNotifier::notify(told->title, told->body);
    landed.told = told.has_value();
    landed.message = message(outcome, told);
    return landed;
}

namespace {

// Where the kept audio is, as sentences; empty when none was kept.
QString audioSentence(const MemoLanding::Outcome& outcome)
{
    QStringList saved;
    QStringList stranded;
    // Both the microphone and system results are read. A side that was kept has a path, and a side
    // that could not be moved is stranded.
    for (const MemoLanding::KeptAudio* audio : { &outcome.audio, &outcome.systemAudio }) {
        if (audio->path)
            saved << *audio->path;
        if (audio->stranded)
            stranded << *audio->stranded;
    }
    const QString savedTo = saved.isEmpty() ? QString() : PreservedRecordings::savedSentence(saved);
    if (stranded.isEmpty())
        return savedTo;
    // Only the first stranded file is named. It is called "The rest of the audio" when another
    // file was saved.
    return PreservedRecordings::joinSentences(savedTo,
        PreservedRecordings::strandedSentence(stranded.front(),
            saved.isEmpty() ? QStringLiteral("The audio") : QStringLiteral("The rest of the audio")));
}

} // namespace

std::optional<MemoLanding::Notice> MemoLanding::notice(const Outcome& outcome)
{
    std::optional<Notice> told = noticeOfWords(outcome);
    // The sentence about time not recorded is added to the words notice, or becomes a notice of
    // its own.
    if (!outcome.notRecorded.isEmpty()) {
        if (!told)
            told = Notice { QString::fromLatin1(notRecordedTitle), outcome.notRecorded };
        else
            told->body = PreservedRecordings::joinSentences(told->body, outcome.notRecorded);
    }
    if (outcome.certificateRefused) {
        // Said first: it is why the rest of the notice may be.
        const QString refused = QString::fromLatin1(certificateRefusedSentence);
        if (!told)
            told = Notice { QString::fromLatin1(certificateRefusedTitle), refused };
        else
            told->body = PreservedRecordings::joinSentences(refused, told->body);
    }
    return told;
}

std::optional<MemoLanding::Notice> MemoLanding::noticeOfWords(const Outcome& outcome)
{
    using PreservedRecordings::joinSentences;
    const QString audio = audioSentence(outcome);
    const QString refused = outcome.refusal ? NoteStoreFailure::message(*outcome.refusal) : QString();
    // After a failure the body starts with the failure. Then comes the saved or refused sentence
    // when there are words, and then the audio sentence. A signed-out ending changes the title.
    if (!outcome.ending.failure.isEmpty()) {
        QString body = outcome.ending.failure;
        if (outcome.hasWords)
            body = joinSentences(body, outcome.refusal ? refused : QString::fromLatin1(wordsSavedSentence));
        return Notice { outcome.ending.signedOut ? VeskelAccount::rejectedTitle : QStringLiteral("Recording stopped"),
            PreservedRecordings::wholeSentence(joinSentences(body, audio)) };
    }
    // A memo without words is told only when speech went untranscribed and some audio was kept.
    if (!outcome.hasWords) {
        if (!outcome.untranscribed || audio.isEmpty())
            return std::nullopt; // nothing was said, or nothing worth keeping
        return Notice { QStringLiteral("Recording not transcribed"),
            joinSentences(QStringLiteral("The recording could not be transcribed"), audio) };
    }
    QString unanswered;
    // When the microphone audio is stranded, the unanswered sentence is used only for wordless
    // speech, and the audio sentence follows it.
    if (outcome.untranscribed && outcome.audio.stranded)
        unanswered = joinSentences(outcome.delivery.hasWordlessSpeech()
                ? RealtimeAudioDelivery::unansweredSentence(outcome.delivery, outcome.startedMonotonic)
                : QString(),
            audio);
    else if (outcome.untranscribed)
        unanswered = RealtimeAudioDelivery::notTranscribedNotice(outcome.delivery, outcome.startedMonotonic, outcome.audio.path);
    // A refused store takes the title whatever else happened, and its reason comes first.
    if (outcome.refusal)
        return Notice { QString::fromLatin1(NoteStoreFailure::title), joinSentences(refused, unanswered) };
    if (!unanswered.isEmpty()) {
        // Unanswered audio whose shown words landed was transcribed: only where speech had no
        // words, or the service could not transcribe an utterance, is any of it not transcribed.
        const bool wordsMissing = outcome.delivery.hasWordlessSpeech() || outcome.delivery.failedItems > 0;
        return Notice { wordsMissing ? QStringLiteral("Part of the recording was not transcribed") : QString::fromLatin1(keptTitle),
            unanswered };
    }
    return std::nullopt;
}

QString MemoLanding::message(const Outcome& outcome, const std::optional<Notice>& notice)
{
    // A message is given only after a failure or when there are no words. Otherwise it is empty,
    // because the landed text speaks for itself.
    if (!outcome.ending.failure.isEmpty() || !outcome.hasWords)
        return notice ? notice->body : QStringLiteral("No speech detected.");
    return {};
}

void MemoLanding::paste(const QString& text) const
{
    PasteService* service = m_clipboard();
    if (!service)
        return;
    // The hash and byte size both come from the UTF-8 bytes.
    const QByteArray utf8 = text.toUtf8();
    ClipRecord record;
    record.contentType = toString(ClipboardContentType::text);
    record.textContent = text;
    record.dataHash = Hashing::sha256(utf8);
    record.sourceApp = QString::fromLatin1(kVoiceSourceApp);
    record.byteSize = utf8.size();
    record.createdAt = m_clock.now();
    service->paste(record, AppDetector::shared().lastFrontmostApp(), PasteMode::rich);
}

// MARK: the history

std::optional<qint64> MemoLanding::saveTranscriptClip(const QString& text, QString* refusal) const
{
    try {
        ClipStore* history = m_history();
        // A missing store is thrown so that it takes the same refusal path as a failed insert.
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

bool MemoLanding::holds(const QString& text) const
{
    ClipStore* history = m_history();
    try {
        // A missing store or any exception counts as not holding the text.
        return history && history->containsHash(Hashing::sha256(text.toUtf8()));
    } catch (const std::exception&) {
        return false;
    }
}

std::optional<qint64> MemoLanding::storeWords(Memo& memo, const QString& text, QString* refusal) const
{
    const std::optional<qint64> record = saveTranscriptClip(text, refusal);
    // The journal is discarded only once the words are stored, so a refused text keeps its
    // journal.
    if (record && memo.journal)
        memo.journal->discard();
    return record;
}

std::optional<qint64> MemoLanding::update(qint64 record, const QString& previous, const QString& text) const
{
    ClipStore* history = m_history();
    if (!history)
        return std::nullopt;
    const QByteArray utf8 = text.toUtf8();
    try {
        // The previous text's hash is passed along. When this returns false, the log below treats
        // the clip as gone or changed. An exception returns none without storing anew.
        if (history->updateText(record, Hashing::sha256(previous.toUtf8()), text, Hashing::sha256(utf8), utf8.size()))
            return record;
    } catch (const std::exception& e) {
        log(QStringLiteral("failed to update clip: ") + QString::fromUtf8(e.what()));
        return std::nullopt;
    }
    log(QStringLiteral("the clip to update is gone or holds other words; storing the text anew"));
    QString refusal;
    const std::optional<qint64> stored = saveTranscriptClip(text, &refusal);
    // When storing anew is also refused, the text is left on the clipboard and the user is told.
    if (!stored) {
        NoteStoreFailure::leaveOnClipboard(text, m_clipboard());
        UserNotifier::notify(QString::fromLatin1(NoteStoreFailure::title), NoteStoreFailure::message(refusal));
    }
    return stored;
}

// MARK: the audio

QDateTime MemoLanding::localNow() const
{
    // The clock gives seconds, and they are converted to milliseconds since the epoch.
    return QDateTime::fromMSecsSinceEpoch(qint64(m_clock.now() * 1000.0)).toLocalTime();
}

std::optional<QString> MemoLanding::preserveRecording(const QString& path, const QString& suffix) const
{
    return preserveRecording(path, suffix, localNow());
}

std::optional<QString> MemoLanding::preserveRecording(const QString& path, const QString& suffix, const QDateTime& time) const
{
    try {
        QString folder = m_recordingsFolder;
        // An empty configured folder falls back to PreservedRecordings' default.
        if (folder.isEmpty())
            folder = PreservedRecordings::defaultFolder();
        PreservedRecordings::ensureFolder(folder);
        const QString moved = PreservedRecordings::moveInto(path, folder, time, suffix);
        log(QStringLiteral("preserved failed-upload recording at ") + moved);
        return moved;
    } catch (const PreservedRecordings::Error& e) {
        log(QStringLiteral("failed to preserve recording: ") + e.message());
        return std::nullopt;
    }
}

MemoLanding::KeptAudio MemoLanding::keepAudio(std::shared_ptr<WavFileWriter> spool, const QString& suffix,
    const QDateTime& time) const
{
    if (!spool)
        return {};
    // Audio at or below keepableDataBytes is cancelled and nothing is kept.
    if (spool->dataByteCount() <= PreservedRecordings::keepableDataBytes) {
        spool->cancel();
        return {};
    }
    QString path;
    try {
        path = spool->finish();
    } catch (const std::exception& e) {
        // What was written stays readable; the header is only behind.
        log(QStringLiteral("failed to finish the untranscribed recording: ") + QString::fromUtf8(e.what()));
        // When finishing fails, the spool's own file is still moved.
        path = spool->fileURL();
    }
    KeptAudio kept;
    kept.path = preserveRecording(path, suffix, time);
    // A recording that could not be moved is reported as stranded at its current path.
    if (!kept.path)
        kept.stranded = path; // the next launch moves it
    return kept;
}
