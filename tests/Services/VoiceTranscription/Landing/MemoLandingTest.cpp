/*
 * Checks how MemoLanding reports and stores the end of a memo. notice() and message() are tested
 * as pure functions over hand-built Outcome values, and each builder below sets one field on a
 * copy, so cases compose by nesting calls. land() and update() are then run against a temporary
 * clip store, a fake pasteboard and fake notifications. A FileSizeLimit held in scope makes the
 * store's writes fail, which the expected texts report as a full disk. The checks are that one
 * notice is posted at most, and that the clipboard, the journal and the kept audio all agree with
 * that ending.
 */
#include "FileSizeLimit.h"
#include "ManualClock.h"
#include "PlatformFakes.h"
#include "TempClipStore.h"

#include "Services/PasteService.h"
#include "Services/VoiceTranscription/Landing/MemoLanding.h"
#include "Services/VoiceTranscription/AudioFiles/WavFileWriter.h"
#include "Storage/ClipRecord.h"
#include "Storage/Database.h"
#include "Storage/DatabaseQueue.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sqlite3.h>

// How every ending of a memo reads, and that it is told once.

namespace {

using Outcome = MemoLanding::Outcome;
using Notice = MemoLanding::Notice;

const QString kept = QStringLiteral("/home/ada/.local/share/Veskel/Recordings/Recording 2025-06-15 10-00-00.wav");
// The notice sentences are matched word for word. savedAt is the tail added when the audio was
// moved into the Recordings folder, and stillThere the tail added when it was left in the spool
// folder.
const QString savedAt = QStringLiteral("The audio was saved to ") + kept + QLatin1Char('.');
const QString stranded = QStringLiteral("/home/ada/.cache/Veskel/spool/veskel-recording-A.wav");
const QString stillThere = QStringLiteral("The audio could not be saved to the Recordings folder; it is still in "
                                          "/home/ada/.cache/Veskel/spool, and Brinvo tries again at the next launch.");
const QString keptSystem = QStringLiteral("/home/ada/.local/share/Veskel/Recordings/Recording 2025-06-15 10-00-00 system.wav");
const QString restStillThere = QStringLiteral("The rest of the audio could not be saved to the Recordings folder; it is still "
                                              "in /home/ada/.cache/Veskel/spool, and Brinvo tries again at the next launch.");
const QString signedOut = QStringLiteral("Brinvo is no longer signed in. Sign in again from Preferences → Account.");
const QString wordsSaved = QStringLiteral("The words transcribed so far were saved to the history.");
const QString diskFull = QStringLiteral("The note could not be saved to the history: the disk is full. Its text is on the clipboard.");
const QString refusedCertificate = QStringLiteral(
    "The Brinvo server's certificate was refused during the recording, so Brinvo sent it nothing over that connection.");
// Matches outcome(): the unanswered speech starts at monotonic 101, one second after the start at
// 100, so it reads "from 0:01", and it lasts 3 seconds.
const QString threeSeconds = QStringLiteral("About 3 seconds of speech from 0:01 on could not be transcribed.");

// A memo that started at monotonic 100: three seconds of its speech from 101 on went unanswered.
Outcome outcome(bool words, bool untranscribed = false)
{
    // Only untranscribed outcomes carry delivery figures. The 144000 bytes are the three seconds
    // at 48000 bytes a second, the rate the landing test's 96000-byte "two seconds" spool also
    // uses.
    Outcome o;
    o.hasWords = words;
    o.untranscribed = untranscribed;
    o.startedMonotonic = 100;
    if (untranscribed) {
        o.delivery.unansweredSpeechBytes = 144000;
        o.delivery.unansweredSpeechSeconds = 3;
        o.delivery.firstUnansweredSpeechAt = 101;
        // Marks the three seconds from 101 as wordless. The landing test's worded case leaves this
        // out and gets keptTitle instead of the "not transcribed" notice, so this call is what
        // makes the span count as untranscribed.
        o.delivery.addWordless(101, 3, true);
    }
    return o;
}
Outcome keptAt(Outcome o, const QString& path)
{
    o.audio.path = path;
    return o;
}
Outcome strandedAt(Outcome o, const QString& path)
{
    o.audio.stranded = path;
    return o;
}
// A meeting part's other side kept beside the memo's own audio, or left in the spool folder.
Outcome withSystemAudio(Outcome o, const QString& path, bool strandedThere = false)
{
    (strandedThere ? o.systemAudio.stranded : o.systemAudio.path) = path;
    return o;
}
Outcome refused(Outcome o)
{
    o.refusal = QStringLiteral("the disk is full");
    return o;
}
// A connection of the memo's clients was refused for the server's certificate.
Outcome certificateRefused(Outcome o)
{
    o.certificateRefused = true;
    return o;
}
// The signed-out flag alone chooses the "Signed out" title. The "refused after another request
// signed out" case passes the same text with false and gets "Recording stopped".
Outcome failed(Outcome o, const QString& failure, bool signedOutNow = false)
{
    o.ending = { failure, signedOutNow };
    return o;
}

} // namespace

TEST(MemoLanding, EveryEndingReadsAsWholeSentencesInOneNotice)
{
    struct Case {
        const char* name;
        Outcome outcome;
        std::optional<Notice> notice;
        QString shown; // what the ending shows on the panel
    };
    // Sentences always come in this order: certificate, then failure or refusal, then the
    // untranscribed span, then "words saved", then where the audio is. A failure text gets a full
    // stop only when it lacks one. Endings that still stored words show nothing on the panel
    // (shown is empty), while failures and wordless endings show the notice body or "No speech
    // detected.".
    const Case cases[] = {
        { "stopped, every word stored", outcome(true), std::nullopt, {} },
        { "stopped, nothing said", outcome(false), std::nullopt, "No speech detected." },
        { "stopped, silence too short to keep went unanswered", outcome(false, true), std::nullopt, "No speech detected." },
        { "stopped, part unanswered, its audio kept", keptAt(outcome(true, true), kept),
            Notice { "Part of the recording was not transcribed", threeSeconds + " " + savedAt }, {} },
        { "stopped, part unanswered, too short to keep", outcome(true, true),
            Notice { "Part of the recording was not transcribed", threeSeconds + " The audio could not be kept." }, {} },
        { "stopped, part unanswered, audio left in the spool folder", strandedAt(outcome(true, true), stranded),
            Notice { "Part of the recording was not transcribed", threeSeconds + " " + stillThere }, {} },
        { "stopped, nothing transcribed, audio kept", keptAt(outcome(false, true), kept),
            Notice { "Recording not transcribed", "The recording could not be transcribed. " + savedAt },
            "The recording could not be transcribed. " + savedAt },
        { "stopped, nothing transcribed, audio left in the spool folder", strandedAt(outcome(false, true), stranded),
            Notice { "Recording not transcribed", "The recording could not be transcribed. " + stillThere },
            "The recording could not be transcribed. " + stillThere },
        { "stopped, the history refused the words", refused(outcome(true)), Notice { "Note not saved", diskFull }, {} },
        { "stopped, refused and part unanswered", refused(keptAt(outcome(true, true), kept)),
            Notice { "Note not saved", diskFull + " " + threeSeconds + " " + savedAt }, {} },
        { "failed, words stored, audio kept", failed(keptAt(outcome(true), kept), "Lost realtime transcription connection: gone"),
            Notice { "Recording stopped", "Lost realtime transcription connection: gone. " + wordsSaved + " " + savedAt },
            "Lost realtime transcription connection: gone. " + wordsSaved + " " + savedAt },
        { "failed, nothing said or kept", failed(outcome(false), "Realtime API error"),
            Notice { "Recording stopped", "Realtime API error." }, "Realtime API error." },
        { "failed, words refused, audio kept", failed(refused(keptAt(outcome(true), kept)), "The microphone went away; the recording stopped."),
            Notice { "Recording stopped", "The microphone went away; the recording stopped. " + diskFull + " " + savedAt },
            "The microphone went away; the recording stopped. " + diskFull + " " + savedAt },
        { "failed, audio left in the spool folder", failed(strandedAt(outcome(true), stranded), "Realtime API error"),
            Notice { "Recording stopped", "Realtime API error. " + wordsSaved + " " + stillThere },
            "Realtime API error. " + wordsSaved + " " + stillThere },
        { "failed, both sides of a meeting part kept",
            failed(withSystemAudio(keptAt(outcome(true), kept), keptSystem), "Realtime API error"),
            Notice { "Recording stopped", "Realtime API error. " + wordsSaved + " The audio was saved to " + kept + " and " + keptSystem + "." },
            "Realtime API error. " + wordsSaved + " The audio was saved to " + kept + " and " + keptSystem + "." },
        { "failed, one side of a meeting part left in the spool folder",
            failed(withSystemAudio(keptAt(outcome(true), kept), stranded, true), "Realtime API error"),
            Notice { "Recording stopped", "Realtime API error. " + wordsSaved + " " + savedAt + " " + restStillThere },
            "Realtime API error. " + wordsSaved + " " + savedAt + " " + restStillThere },
        { "signed out, words stored, audio kept", failed(keptAt(outcome(true), kept), signedOut, true),
            Notice { "Signed out of Brinvo", signedOut + " " + wordsSaved + " " + savedAt },
            signedOut + " " + wordsSaved + " " + savedAt },
        { "signed out, nothing said", failed(outcome(false), signedOut, true), Notice { "Signed out of Brinvo", signedOut }, signedOut },
        { "refused after another request signed out", failed(outcome(false), signedOut, false),
            Notice { "Recording stopped", signedOut }, signedOut },
        { "stopped after a refused certificate, every word stored", certificateRefused(outcome(true)),
            Notice { "The server's certificate was refused", refusedCertificate }, {} },
        { "stopped after a refused certificate, part unanswered", certificateRefused(keptAt(outcome(true, true), kept)),
            Notice { "Part of the recording was not transcribed", refusedCertificate + " " + threeSeconds + " " + savedAt }, {} },
        { "failed after a refused certificate", certificateRefused(failed(keptAt(outcome(false), kept), "Lost realtime transcription connection")),
            Notice { "Recording stopped", refusedCertificate + " Lost realtime transcription connection. " + savedAt },
            refusedCertificate + " Lost realtime transcription connection. " + savedAt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<Notice> notice = MemoLanding::notice(c.outcome);
        // Prints the title and body of an unexpected notice, so a failure shows what was actually
        // built.
        EXPECT_EQ(notice, c.notice) << (notice ? (notice->title + " / " + notice->body).toStdString() : "none");
        // message() is given the notice just built, so the panel text and the notice are checked
        // against the same result.
        EXPECT_EQ(MemoLanding::message(c.outcome, notice), c.shown);
    }
}

// The memo's words, audio and journal as land() leaves them, and the one notice it posts.
TEST(MemoLanding, ALandingTellsItsEndingOnceAndKeepsWhatItCannotStore)
{
    FakePasteboard pasteboard;
    FakeNotifications notifications;
    ManualClock clock { 1'750'000'000.0 };
    // Both tmp and history are shared by every case. Their files and rows are cleared at the end
    // of each pass, so each case starts empty.
    TempClipStore history(clock);
    QTemporaryDir tmp;
    PasteService paste(pasteboard, history.media, clock);
    const QString recordings = tmp.filePath(QStringLiteral("Recordings"));
    // The store and the paste service are passed as getters, which MemoLanding calls when it needs
    // them.
    MemoLanding landing(clock, [&] { return &history.store; }, [&] { return &paste; }, recordings);

    // Part of the audio went unanswered: with no words shown for it, or with its shown words,
    // which land and so count as transcribed.
    enum class Unanswered { none, wordless, worded };
    struct Case {
        const char* name;
        bool refuse;            // the history refuses the words
        Unanswered unanswered;
        const char* title;      // the one notice, none when empty
    };
    // Any unanswered audio is kept in Recordings. Only the wordless span gets the "not
    // transcribed" title; when the words were shown, the title is keptTitle instead. A refusal
    // outranks both.
    const Case cases[] = {
        { "every word stored", false, Unanswered::none, "" },
        { "refused", true, Unanswered::none, "Note not saved" },
        { "part unanswered", false, Unanswered::wordless, "Part of the recording was not transcribed" },
        { "refused and part unanswered", true, Unanswered::wordless, "Note not saved" },
        { "unanswered, its words shown", false, Unanswered::worded, MemoLanding::keptTitle },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notifications.posted.clear();
        pasteboard.clearContents();
        MemoLanding::Memo memo;
        memo.startedMonotonic = clock.monotonicNow();
        // A 24000 Hz mono spool in the root of tmp. The 96000 bytes written next are two seconds
        // at 48000 bytes a second.
        memo.spool = std::make_shared<WavFileWriter>(24000, 1, tmp.path());
        memo.spool->append(QByteArray(96000, '\x10')); // two seconds
        memo.journal = std::make_unique<TranscriptJournal>();
        // The journal is begun against the spool's path. Whether its file still exists after
        // land() shows whether it was kept for the next launch.
        memo.journal->begin(memo.spool->fileURL(), clock.now());
        memo.addLine(QStringLiteral("the budget"), RealtimeTranscriptionSource::mic, 0.5);
        // One finished line plus a delta that is still open. The landed text must join both, so
        // the open line counts as said.
        memo.addDelta(QStringLiteral(" is approved"), RealtimeTranscriptionSource::mic, clock.monotonicNow(), 1);
        if (c.unanswered != Unanswered::none) {
            // The client ended with the last second unanswered.
            memo.untranscribed = true;
            // One second at this spool's rate: 48000 bytes, all of it speech.
            memo.delivery.unansweredBytes = memo.delivery.unansweredSpeechBytes = 48000;
            memo.delivery.unansweredSpeechSeconds = 1;
            if (c.unanswered == Unanswered::wordless)
                memo.delivery.addWordless(memo.startedMonotonic + 1, 1, true);
        }
        const QString journal = memo.journal->path();
        ASSERT_TRUE(QFile::exists(journal));

        MemoLanding::Landed landed;
        {
            // The limit lives only around land(), so the checks and the clean-up below write
            // without it.
            std::optional<FileSizeLimit> full;
            if (c.refuse)
                full.emplace(1);
            landed = landing.land(memo);
        }
        EXPECT_EQ(landed.text, "the budget is approved") << "the open line counts as said";
        // A refusal leaves no record, so fetchRecentAudioTranscripts finds nothing. A stored text
        // finds its one row.
        EXPECT_EQ(landed.record.has_value(), !c.refuse);
        EXPECT_EQ(history.store.fetchRecentAudioTranscripts(10, 0).size(), c.refuse ? 0u : 1u);
        // A refused text is on the clipboard, and its journal stays for the next launch.
        EXPECT_EQ(pasteboard.text(PasteboardType::string), c.refuse ? landed.text : QString());
        // The journal is removed only when its words reached the store.
        EXPECT_EQ(QFile::exists(journal), c.refuse);
        const QStringList keptFiles = QDir(recordings).entryList(QDir::Files);
        EXPECT_EQ(keptFiles.size(), c.unanswered != Unanswered::none ? 1 : 0);
        // Lists only the root of tmp, not the Recordings folder inside it. No WAV is left there
        // whether the spool was moved to Recordings or deleted.
        EXPECT_TRUE(QDir(tmp.path()).entryList({ QStringLiteral("*.wav") }, QDir::Files).isEmpty());
        if (QString::fromLatin1(c.title).isEmpty()) {
            EXPECT_TRUE(notifications.posted.empty());
        } else {
            ASSERT_EQ(notifications.posted.size(), 1u) << "told once";
            EXPECT_EQ(notifications.posted[0].title, c.title);
        }
        // told must match whether a notification was actually posted.
        EXPECT_EQ(landed.told, !notifications.posted.empty());

        QFile::remove(journal);
        QDir(recordings).removeRecursively();
        // Empties the clips table through the queue, so the next case's count starts from zero.
        history.database.dbQueue()->write([](Database& db) { db.execute(QStringLiteral("DELETE FROM clips")); });
    }
}

// A clean-up's text goes over the words stored at the landing. A record the store lost meanwhile
// (found damaged and replaced by a new one) is stored anew; when that is refused too, the user is
// told and the text is on the clipboard.
TEST(MemoLanding, ACleanedTextOutlivesTheStoreBeingReplacedUnderIt)
{
    const QString raw = QStringLiteral("um so the budget is approved");
    const QString cleaned = QStringLiteral("The budget is approved.");
    // Each case stores the raw words, may damage the store under the open connection, and then
    // updates the record with the cleaned text. The stored texts, the clipboard and the notices
    // are compared afterwards.
    const struct {
        const char* name;
        bool replaced; // the store is found damaged and replaced after the raw words were stored
        bool refuse; // the new store refuses the cleaned text
        bool another; // another memo lands in the new store before the clean-up answers
    } cases[] = {
        { "the record still there", false, false, false },
        { "the store replaced", true, false, false },
        { "the store replaced, the new record refused", true, true, false },
        { "the store replaced, another memo under the record's id", true, false, true },
    };
    const QString other = QStringLiteral("A memo of its own.");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakePasteboard pasteboard;
        FakeNotifications notifications;
        ManualClock clock { 1'750'000'000.0 };
        TempClipStore history(clock);
        PasteService paste(pasteboard, history.media, clock);
        MemoLanding landing(clock, [&] { return &history.store; }, [&] { return &paste; });
        // Stores the raw words and returns the new record's id, which update() later targets.
        const std::optional<qint64> record = landing.saveTranscriptClip(raw);
        ASSERT_TRUE(record);

        if (c.replaced) {
            // Every page of the file but the first overwritten under the open connection; the
            // next read finds it and the store starts anew.
            DatabaseQueue& queue = *history.database.dbQueue();
            // A TRUNCATE checkpoint copies the write-ahead log into the main file and empties the
            // log. Without it, the overwrite below would leave the data readable from the log.
            queue.inDatabase([](Database& db) { db.execute(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)")); });
            QFile file(history.database.databasePath());
            ASSERT_TRUE(file.open(QIODevice::ReadWrite));
            file.seek(4096);
            // Keeps the first 4096 bytes, the page the comment above spares, and fills the rest of
            // the file with one repeated byte.
            file.write(QByteArray(int(file.size() - 4096), '\x5a'));
            file.close();
            // Frees the connection's page cache, so the next read goes to the damaged file instead
            // of cached pages.
            queue.inDatabase([](Database& db) { sqlite3_db_release_memory(db.handle()); });
            // holds() is the read that meets the damage: it returns false, and the database
            // records the problem it found.
            EXPECT_FALSE(landing.holds(raw));
            ASSERT_TRUE(history.database.lastProblem());
        }
        if (c.another)
            ASSERT_EQ(landing.saveTranscriptClip(other), record) << "a new store numbers its records from the start";
        std::optional<qint64> updated;
        {
            std::optional<FileSizeLimit> full;
            if (c.refuse)
                full.emplace(1);
            updated = landing.update(*record, raw, cleaned);
        }

        EXPECT_EQ(updated.has_value(), !c.refuse);
        QStringList stored;
        for (const ClipRecord& r : history.store.fetchRecentAudioTranscripts(10, 0))
            stored << r.textContent.value_or(QString());
        stored.sort();
        QStringList expected;
        if (!c.refuse)
            expected << cleaned;
        if (c.another)
            expected << other;
        expected.sort();
        EXPECT_EQ(stored, expected);
        // The cleaned text goes to the clipboard only when no store accepted it.
        EXPECT_EQ(pasteboard.text(PasteboardType::string), c.refuse ? cleaned : QString());
        if (c.refuse) {
            ASSERT_EQ(notifications.posted.size(), 1u);
            EXPECT_EQ(notifications.posted[0].title, "Note not saved");
            // The same sentence as a refused landing, so a refused clean-up reads like any other
            // refused note.
            EXPECT_EQ(notifications.posted[0].body, diskFull);
        } else {
            EXPECT_TRUE(notifications.posted.empty());
        }
    }
}
