// The stop of a meeting recording: real spools, the real mixer and compressor on their worker
// thread, and the relay's diarize scripted by the test.
#include "VoiceSessionTestSupport.h"

#include "FileSizeLimit.h"

#include "Services/Veskel/PendingNotesFetcher.h"
#include "Utilities/Hashing.h"

#include <QDateTime>

#include <optional>

#include <sys/stat.h>

namespace {

// Fixture helpers that drive one meeting from start through upload and reset everything between
// rows, so one test body can loop over many cases against the same coordinator, store and folders.
class MeetingPipeline : public VoiceSessionFixture {
protected:
    // A meeting of the given length with the microphone at 0.5 and, when asked, system audio at 0.25.
    void recordMeeting(double seconds = 2.0, bool withSystem = true)
    {
        start(Mode::meetingRecording);
        // Sample counts are at 24 kHz, so the default 2.0 s gives 48,000 samples per source; the
        // clock moves by the same seconds, which is why the request later reports exactly 2.0 s
        // and the booked cost is 2.0.
        mic(0.5, int(seconds * 24000));
        if (withSystem)
            system(0.25, int(seconds * 24000));
        clock.advance(seconds);
    }
    void stopMeeting()
    {
        // The state must already be transcribing when this returns; the mix and compression then
        // run on a worker, so the helper waits for one more upload than was counted before the
        // stop.
        service->stopAndTranscribe(Service::FinalizeIntent::paste);
        ASSERT_EQ(service->state(), State::transcribing());
        ASSERT_TRUE(awaitUpload(uploads.size() + 1));
    }
    // "Recording <local time of the clock>" + rest.
    QString recordingName(const QString& rest = QStringLiteral(".wav")) const
    {
        // Uses the clock as it stands at the call, so it names the recording only while the clock
        // still holds the stop time; dashes replace colons in the time, and a second recording in
        // the same second takes rest " (2).wav".
        return QStringLiteral("Recording ")
            + QDateTime::fromMSecsSinceEpoch(qint64(clock.now() * 1000)).toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH-mm-ss"))
            + rest;
    }
    // The sentence that names the kept recording, after a space.
    QString savedSuffix(const QString& rest = QStringLiteral(".wav")) const
    {
        // The leading space lets it follow a sentence that ends in a period, as in "HTTP 500." + "
        // The audio was saved to …".
        return QStringLiteral(" The audio was saved to %1/%2.").arg(recordingsFolder(), recordingName(rest));
    }
    QStringList titles() const
    {
        // Titles in posting order, so the tests check that the notes notification comes before the
        // transcript one.
        QStringList t;
        for (const auto& n : notifications.posted)
            t << n.title;
        return t;
    }
    void refuseInserts()
    {
        // A trigger that fails every insert into clips with the message "disk I/O error"; the
        // coordinator's error then ends in "disk I/O error." and reset() drops the trigger again.
        manager.dbQueue()->write([](Database& db) {
            db.execute(QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON clips BEGIN SELECT RAISE(FAIL, 'disk I/O error'); END"));
        });
    }
    // Back to a fresh idle coordinator with an empty store and folders.
    void reset()
    {
        // Cancel and settle come first, so the coordinator has stopped before its store is
        // reattached and its files are removed.
        service->cancel();
        settle();
        // Reattaching the store undoes the nullptr set by the "no store" rows.
        service->setClipStore(&store);
        manager.dbQueue()->write([](Database& db) {
            db.execute(QStringLiteral("DROP TRIGGER IF EXISTS refuse"));
            db.execute(QStringLiteral("DELETE FROM clips"));
        });
        QDir(recordingsFolder()).removeRecursively();
        for (const QString& f : spoolFiles())
            QFile::remove(spoolFolder() + QLatin1Char('/') + f);
        notifications.posted.clear();
        uploads.clear();
        noteChecks.clear();
        costs.clear();
    }
};


} // namespace

// Five upload outcomes by three store cases give fifteen runs, each one ended by reset() so no row
// sees another's records, notifications or files.
TEST_F(MeetingPipeline, OneTableOfUploadAndStoreOutcomes)
{
    // 139 characters, then a grapheme of two code points where the 140-character cut falls.
    const QString text = QString(139, QLatin1Char('w')) + QStringLiteral("👍🏽 and the rest of the meeting");
    // The expected body keeps the whole two-code-point grapheme and drops everything after it,
    // with no half of the emoji left.
    const QString textBody = QString(139, QLatin1Char('w')) + QStringLiteral("👍🏽");
    // Notifications show the notes as plain text, cut after the Markdown marks are gone.
    const QString notes = QStringLiteral("## ") + QString(139, QLatin1Char('n')) + QStringLiteral("🇩🇪 **action** items");
    // With "## " gone, the 139 n's and the two-code-point flag fill the body; the bold words lie
    // past the cut.
    const QString notesBody = QString(139, QLatin1Char('n')) + QStringLiteral("🇩🇪");
    const QString textHash = Hashing::sha256(text.toUtf8());
    // Hashes pick out which stored record is the transcript and which the notes, and match the
    // clipHash carried by each notification; the notes hash is over clipText(notes), the form that
    // is stored.
    const QString notesHash = Hashing::sha256(PendingNotesFetcher::clipText(notes).toUtf8());

    enum class Upload { withNotes, withoutNotes, blank, throws, hangsThenCancelled };
    enum class Store { ok, missing, insertThrows };
    // Both name arrays are indexed by the enum's integer value, so their order must match the enum
    // order.
    const char* uploadNames[] = { "text with notes", "text without notes", "blank", "throws", "hangs then cancelled" };
    const char* storeNames[] = { "store ok", "no store", "insert throws" };

    for (Upload upload : { Upload::withNotes, Upload::withoutNotes, Upload::blank, Upload::throws, Upload::hangsThenCancelled }) {
        for (Store storeCase : { Store::ok, Store::missing, Store::insertThrows }) {
            SCOPED_TRACE(std::string(uploadNames[int(upload)]) + ", " + storeNames[int(storeCase)]);
            // The store condition is set before recording, so it is already in force when the
            // upload's result arrives.
            if (storeCase == Store::missing)
                service->setClipStore(nullptr);
            if (storeCase == Store::insertThrows)
                refuseInserts();
            recordMeeting();
            stopMeeting();

            // The upload: the mix as mono 24 kHz AAC of the meeting's length, the cost booked once.
            const DiarizeRequest& request = uploads.back();
            EXPECT_EQ(request.contentType, "audio/mp4");
            // Exactly 2.0, because the scripted clock, not wall time, gives the meeting's length.
            EXPECT_DOUBLE_EQ(request.seconds, 2.0);
            ASSERT_TRUE(request.probe);
            EXPECT_EQ(request.probe->codec, "aac");
            EXPECT_EQ(request.probe->channels, 1);
            EXPECT_EQ(request.probe->sampleRate, 24000);
            EXPECT_NEAR(request.probe->duration, 2.0, 0.1);
            // One cost entry per row; costs is cleared in reset(), so a second booking would show
            // here.
            EXPECT_EQ(costs, (std::vector<std::pair<QString, double>> { { "gpt-realtime-whisper", 2.0 } }));
            // While it runs the spool folder holds the mix and its compressed copy only.
            EXPECT_EQ(spoolFiles().size(), 2u);

            switch (upload) {
            case Upload::withNotes:
                // The padding around text and notes must be trimmed: the expected completed state
                // holds text alone.
                request.task->succeed(QStringLiteral("  ") + text + QStringLiteral("\n"), QStringLiteral("\n") + notes + QStringLiteral("  "));
                break;
            case Upload::withoutNotes:
                request.task->succeed(text);
                break;
            case Upload::blank:
                // A whitespace-only transcript counts as no speech, yet the notes that come with
                // it are still stored when a store is present.
                request.task->succeed(QStringLiteral(" \n\t "), notes);
                break;
            case Upload::throws:
                request.task->fail(QStringLiteral("The service could not transcribe the recording."));
                break;
            case Upload::hangsThenCancelled:
                // Cancelling while the upload hangs must reach the task itself, not only the
                // coordinator's state.
                service->cancel();
                EXPECT_TRUE(request.task->cancelled);
                break;
            }
            settle();

            // Worked case: withNotes with no store is transcribed but not stored, so the state
            // becomes "Could not save the meeting transcript: the transcript database is not
            // available." plus the saved-audio sentence, with one failure title and the audio
            // kept.
            const bool transcribed = upload == Upload::withNotes || upload == Upload::withoutNotes;
            const bool stored = transcribed && storeCase == Store::ok;
            State expected;
            QStringList expectedTitles;
            bool audioKept = false;
            if (stored) {
                expected = State::completed(text);
                if (upload == Upload::withNotes)
                    expectedTitles << "Meeting notes ready";
                expectedTitles << "Meeting transcript ready";
            } else if (transcribed) {
                const QString reason = storeCase == Store::missing ? QStringLiteral("the transcript database is not available.")
                                                                   : QStringLiteral("disk I/O error.");
                expected = State::error(QStringLiteral("Could not save the meeting transcript: ") + reason + savedSuffix());
                expectedTitles << "Meeting transcription failed";
                audioKept = true;
            } else if (upload == Upload::blank) {
                // Nothing heard: the audio and the notes stay, and the user is told where.
                expected = State::error(QStringLiteral("No speech detected.") + savedSuffix());
                // Only with a working store are the blank row's notes saved, and then their
                // notification comes before the failure.
                if (storeCase == Store::ok)
                    expectedTitles << "Meeting notes ready";
                expectedTitles << "Meeting transcription failed";
                audioKept = true;
            } else if (upload == Upload::throws) {
                expected = State::error(QStringLiteral("The service could not transcribe the recording.") + savedSuffix());
                expectedTitles << "Meeting transcription failed";
                audioKept = true;
            } else {
                expected = State::idle();
                // A cancelled upload leaves idle with no notification, yet its audio is still
                // moved to the Recordings folder.
                audioKept = true; // never deleted unseen
            }
            EXPECT_EQ(service->state(), expected);
            EXPECT_EQ(titles(), expectedTitles);

            // The trailing underscore keeps it apart from the bool stored above.
            const auto stored_ = records();
            if (stored) {
                ASSERT_EQ(stored_.size(), upload == Upload::withNotes ? 2u : 1u);
                // Record order is not relied on; the transcript is the one whose hash matches the
                // text.
                const ClipRecord& transcript = stored_.back().dataHash == textHash ? stored_.back() : stored_.front();
                EXPECT_EQ(transcript.textContent, text);
                EXPECT_EQ(transcript.sourceApp, "Veskel Voice");
                EXPECT_EQ(service->transcript().mic, text);
                // The last notification is the transcript's, with its body cut at 140 characters
                // as traced above.
                const auto& ready = notifications.posted.back();
                EXPECT_EQ(ready.body, textBody);
                EXPECT_EQ(ready.userInfo.value(QStringLiteral("clipHash")).toString(), textHash);
                if (upload == Upload::withNotes) {
                    // Comparing addresses picks whichever record was not taken as the transcript.
                    const ClipRecord& noteRecord = &transcript == &stored_.back() ? stored_.front() : stored_.back();
                    EXPECT_EQ(noteRecord.textContent, PendingNotesFetcher::clipText(notes));
                    EXPECT_EQ(noteRecord.dataHash, notesHash);
                    EXPECT_EQ(notifications.posted[0].body, notesBody);
                    EXPECT_EQ(notifications.posted[0].userInfo.value(QStringLiteral("clipHash")).toString(), notesHash);
                }
                // Exactly one list of note checks, with these values, is recorded, and only when
                // the transcript was stored; every other row expects none.
                EXPECT_EQ(noteChecks, (std::vector<std::vector<double>> { { 2, 30, 120 } }));
            } else {
                const bool notesOnly = upload == Upload::blank && storeCase == Store::ok;
                ASSERT_EQ(stored_.size(), notesOnly ? 1u : 0u);
                if (notesOnly)
                    EXPECT_EQ(stored_[0].textContent, PendingNotesFetcher::clipText(notes));
                EXPECT_TRUE(noteChecks.empty());
                if (!expectedTitles.isEmpty()) {
                    // A failure notification repeats the state's text and carries no clipHash, as
                    // no transcript record exists to point to.
                    EXPECT_EQ(notifications.posted.back().body, expected.text);
                    EXPECT_FALSE(notifications.posted.back().userInfo.contains(QStringLiteral("clipHash")));
                }
            }
            // Whatever the outcome, the spool folder ends empty; only the named recording may
            // remain.
            EXPECT_TRUE(spoolFiles().isEmpty()) << spoolFiles().join(QLatin1Char(' ')).toStdString();
            EXPECT_EQ(recordings(), audioKept ? QStringList { recordingName() } : QStringList {});

            reset();
        }
    }
}

TEST_F(MeetingPipeline, NotesThatAreBlankOrAlreadyStoredGiveNoSecondRecordOrNotification)
{
    const QString notes = QStringLiteral("Decisions: ship on Friday.");
    struct Case {
        const char* name;
        QString notes;
        bool storedBefore;
    };
    // Whitespace notes are not stored at all; notes already in the store are not inserted again,
    // and in neither case is a notes notification posted.
    for (const Case& c : { Case { "whitespace", QStringLiteral(" \n\t"), false }, Case { "already stored", notes, true } }) {
        SCOPED_TRACE(c.name);
        if (c.storedBefore) {
            const QString clip = PendingNotesFetcher::clipText(notes);
            ClipboardEntry entry;
            entry.contentType = ClipboardContentType::text;
            entry.textContent = clip;
            // The hash is taken over the same clipText the pipeline stores, so the pipeline's
            // notes come out as a duplicate.
            entry.dataHash = Hashing::sha256(clip.toUtf8());
            entry.sourceApp = QStringLiteral("Veskel Voice");
            entry.byteSize = clip.toUtf8().size();
            entry.createdAt = clock.now();
            entry.isIndexed = true;
            store.insert(entry);
        }
        recordMeeting();
        stopMeeting();
        uploads.back().task->succeed(QStringLiteral("We agreed."), c.notes);
        settle();
        EXPECT_EQ(service->state(), State::completed("We agreed."));
        // Pre-inserted notes plus the new transcript give two records; the whitespace case holds
        // the transcript alone.
        EXPECT_EQ(records().size(), c.storedBefore ? 2u : 1u);
        EXPECT_EQ(titles(), QStringList { "Meeting transcript ready" });
        reset();
    }
}

TEST_F(MeetingPipeline, AFullDiskWhileMixingOrCompressingStillUploadsAndKeepsTheSystemSpoolUntilTheOutcome)
{
    struct Case {
        const char* name;
        bool withSystem;
        // The 96,044 bytes come from 48,000 samples × 2 bytes plus a 44-byte header.
        rlim_t limit; // below the mix (2 s: 96,044 bytes) and above the 2 s copy, or below the copy
        bool succeeds;
        QString contentType;
        QStringList kept;
    };
    // Without system audio there is nothing to mix, so only compression meets the limit and the
    // upload falls back to the WAV spool as audio/wav.
    const std::vector<Case> cases {
        { "mix fails, transcript stored", true, 30000, true, "audio/mp4", {} },
        { "mix fails, upload fails", true, 30000, false, "audio/mp4", { ".wav", " system.wav" } },
        { "compression fails", false, 2000, true, "audio/wav", {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recordMeeting(2.0, c.withSystem);
        {
            // The limit holds only around the stop, while mixing and compressing; it is lifted
            // before the outcome, so moving audio into Recordings is not limited.
            FileSizeLimit full(c.limit);
            stopMeeting();
        }
        const DiarizeRequest& request = uploads.back();
        EXPECT_EQ(request.contentType, c.contentType);
        ASSERT_TRUE(request.probe);
        EXPECT_NEAR(request.probe->duration, 2.0, 0.1);
        // The microphone alone: no failed mix output, the system spool still there.
        if (c.withSystem)
            EXPECT_EQ(spools().size(), 2u);
        // The WAV fallback uploads the microphone spool itself, so it is the only file left; after
        // a failed mix the 0.25 system spool is still present.
        if (c.contentType == "audio/wav")
            EXPECT_EQ(spoolFiles(), QStringList { QFileInfo(request.path).fileName() });
        else if (c.withSystem)
            EXPECT_TRUE(spoolHolding(0.25));

        if (c.succeeds)
            request.task->succeed(QStringLiteral("Mic words only."));
        else
            request.task->fail(QStringLiteral("HTTP 502"));
        settle();
        EXPECT_TRUE(spoolFiles().isEmpty()) << spoolFiles().join(QLatin1Char(' ')).toStdString();
        QStringList expected;
        // A failed mix followed by a failed upload keeps both spools, named with the suffixes "
        // .wav" and " system.wav".
        for (const QString& rest : c.kept)
            expected << recordingName(rest);
        expected.sort();
        EXPECT_EQ(recordings(), expected);
        reset();
    }
}

TEST_F(MeetingPipeline, StaleResultsAreDroppedAndTheirAudioKept)
{
    // Cancelled while mixing: nothing is uploaded. A second meeting runs meanwhile and is the only
    // one whose result counts.
    recordMeeting();
    // Cancelling straight after the stop, while the first meeting is still mixing, means it never
    // uploads.
    service->stopAndTranscribe(Service::FinalizeIntent::paste);
    service->cancel();
    recordMeeting(1.5);
    stopMeeting();
    // The cancelled meeting's audio is still kept, as the single recording.
    ASSERT_TRUE(TestWait::until([&] { return recordings().size() == 1u; }));
    ASSERT_EQ(uploads.size(), 1u);
    // The only upload is the second meeting's 1.5 s.
    EXPECT_NEAR(uploads[0].seconds, 1.5, 1e-9);
    uploads[0].task->succeed(QStringLiteral("The second meeting."));
    settle();
    EXPECT_EQ(service->state(), State::completed("The second meeting."));
    EXPECT_EQ(records().size(), 1u);
    EXPECT_EQ(titles(), QStringList { "Meeting transcript ready" });
    EXPECT_TRUE(spoolFiles().isEmpty());
    reset();

    // Two failures in the same second keep both recordings.
    const double sameSecond = clock.now();
    for (int i = 0; i < 2; ++i) {
        // Resetting the clock each time gives both meetings the same stop time, so the second name
        // collides and gets " (2)".
        clock.setNow(sameSecond);
        recordMeeting();
        stopMeeting();
        uploads.back().task->fail(QStringLiteral("HTTP 500"));
        settle();
        EXPECT_EQ(service->state(), State::error(QStringLiteral("HTTP 500.") + savedSuffix(i ? QStringLiteral(" (2).wav") : QStringLiteral(".wav"))));
        // Cancel returns from the error state to idle before the next start.
        service->cancel();
    }
    QStringList both { recordingName(), recordingName(QStringLiteral(" (2).wav")) };
    both.sort();
    EXPECT_EQ(recordings(), both);
}

// Audio that cannot be moved to the Recordings folder stays in the spool folder, and the user is
// told so and where, not only why the transcription failed.
TEST_F(MeetingPipeline, AudioThatCannotBeSavedIsToldWithWhereItStillIs)
{
    // A folder on tmpfs gives the spools a different file system from tmp, detected by comparing
    // st_dev.
    QTemporaryDir shm(QStringLiteral("/dev/shm/brinvo-spool-XXXXXX"));
    struct stat a {}, b {};
    const bool otherFileSystem = shm.isValid() && ::stat(QFile::encodeName(shm.path()).constData(), &a) == 0
        && ::stat(QFile::encodeName(tmp.path()).constData(), &b) == 0 && a.st_dev != b.st_dev;
    const struct {
        const char* name;
        bool diskFull; // the spools on another file system, the copy into the Recordings folder hits a full disk
    } cases[] = { { "Recordings folder cannot be made", false }, { "disk full", true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a second file system the disk-full row cannot be set up, so it is skipped.
        if (c.diskFull && !otherFileSystem)
            continue; // no second file system to copy across
        const QString spools = c.diskFull ? shm.path() : spoolFolder();
        makeService(spools);
        QDir().mkpath(tmp.path() + QStringLiteral("/data"));
        if (!c.diskFull) {
            // A plain file at the Recordings path stops that folder from being made.
            QFile blocker(recordingsFolder());
            ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
        }
        recordMeeting();
        stopMeeting();
        const QString wav = QFileInfo(uploads.back().path).completeBaseName() + QStringLiteral(".wav");
        {
            // The limit covers only the failure handling, so the cross-file-system copy into
            // Recordings hits it.
            std::optional<FileSizeLimit> full;
            if (c.diskFull)
                full.emplace(4096);
            uploads.back().task->fail(QStringLiteral("HTTP 500"));
            settle();
        }
        const QString message = QStringLiteral("HTTP 500. The audio could not be saved to the Recordings folder; it is still in ")
            + spools + QStringLiteral(", and Brinvo tries again at the next launch.");
        EXPECT_EQ(service->state(), State::error(message));
        ASSERT_EQ(notifications.posted.size(), 1u);
        EXPECT_EQ(notifications.posted[0].body, message);
        // Only the kept WAV, named after the uploaded copy's base name, stays in the spool folder.
        EXPECT_EQ(QDir(spools).entryList(QDir::Files | QDir::Hidden), QStringList { wav });
        EXPECT_EQ(recordings(), QStringList {});
        reset();
        // The blocker file would otherwise stop the next row's Recordings folder from being made.
        QFile::remove(recordingsFolder());
        for (const QString& f : QDir(spools).entryList(QDir::Files | QDir::Hidden))
            QFile::remove(QDir(spools).filePath(f));
    }
}

TEST_F(MeetingPipeline, AMeetingWithoutSystemAudioUploadsTheMicrophoneSpoolAndLeavesNothing)
{
    recordMeeting(2.0, false);
    stopMeeting();
    // With system audio off, only the microphone spool exists, yet it is still sent compressed as
    // audio/mp4.
    EXPECT_EQ(spools().size(), 1u);
    EXPECT_EQ(uploads.back().contentType, "audio/mp4");
    uploads.back().task->succeed(QStringLiteral("Just me."));
    settle();
    EXPECT_EQ(service->state(), State::completed("Just me."));
    EXPECT_TRUE(spoolFiles().isEmpty());
    EXPECT_TRUE(recordings().isEmpty());
}
