/*
 * Tests of how a voice session ends without losing words: a clean-up of a memo's text, a quit, a
 * finish in the background, a switch of mode or microphone, a full disk and the notices each
 * ending posts. Each test drives a VoiceSessionFixture: it starts a mode, pushes microphone and
 * system levels, lets the fake streaming clients report partial and completed words, moves the
 * test clock, then stops, fails or cancels and calls settle before it checks stored clips, pastes,
 * spool and recording files and notifications. Most tests loop over a table of cases and call
 * forgetSession at the end of each, so every case starts with an empty store, empty folders and no
 * leftover clients. The parameterised MeetingSwitchedEnding suite covers a meeting switched to a
 * memo or Live AI, for every way that recording can end.
 */
#include "VoiceSessionTestSupport.h"
#include "FileSizeLimit.h"
#include "WavFixture.h"

#include "Services/Veskel/VeskelAccount.h"
#include "Utilities/Hashing.h"

#include "Storage/Database.h"

#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

// How a session ends without losing words: the clean-up, a quit, a mode or microphone switch.

namespace {

using Intent = VoiceTranscriptionService::FinalizeIntent;

// Adds to the shared fixture a stop that leaves a memo waiting on its clean-up, a query on the
// full-text index and the reset run between table cases.
class VoiceSessionEnding : public VoiceSessionFixture {
protected:
    // A voice memo whose words are complete, stopped with the clean-up on: it waits for the relay.
    void stopIntoCleanUp(const QString& raw)
    {
        // Turned on before the start, so the stop hands the text to the clean-up relay; the
        // fixture keeps that request's callback in pendingPolish until a test answers it.
        Settings::shared().setVoiceMemoAIRewriteEnabled(true);
        start(Mode::voiceMemo);
        micClient()->completed(raw);
        // Advances one clock second so the stop comes after the completed words rather than in the
        // same instant.
        clock.advance(1);
        stop();
        // The memo must still be transcribing with its relay request open; the callers answer it,
        // cancel it or paste around it.
        ASSERT_EQ(service->state(), State::transcribing());
        ASSERT_TRUE(service->isCleaningUp());
        ASSERT_TRUE(pendingPolish);
    }
    // Counts the rows of the full-text index clips_fts that match a word, through a read on the
    // database queue; count(*) always yields one row, so the value is read straight from it.
    qint64 ftsCount(const QString& word)
    {
        return manager.dbQueue()->read([&](Database& db) {
            return db.fetchOne(QStringLiteral("SELECT count(*) FROM clips_fts WHERE clips_fts MATCH ?"), { word })
                ->value<qint64>(0);
        });
    }
    // Resets what a table case leaves behind: the session is cancelled and settled before its rows
    // and files go, then the clips table, spool files, recordings folder, pastes, pending relay
    // callback, uploads and the list of made clients are cleared.
    void forgetSession()
    {
        service->cancel();
        settle();
        // The next case's ftsCount expects a single match for a word both texts hold, so clearing
        // this table must leave the full-text index empty too.
        manager.dbQueue()->write([](Database& db) { db.execute(QStringLiteral("DELETE FROM clips")); });
        for (const QString& f : spoolFiles())
            QFile::remove(spoolFolder() + QLatin1Char('/') + f);
        QDir(recordingsFolder()).removeRecursively();
        pasteboard.ops.clear();
        pendingPolish = nullptr;
        uploads.clear();
        clients.made.clear();
        // Without the hook, clients made by later cases keep the fake's default behaviour,
        // including reporting stopped when asked to stop.
        clients.configure = nullptr;
    }
};

} // namespace

// Whatever the clean-up does, one record holds the raw words from the stop on and is later
// rewritten in place, with its hash, size and index kept in step.
TEST_F(VoiceSessionEnding, TheRawTextIsStoredBeforeTheCleanUpAndItsOutcomeReplacesItInPlace)
{
    const QString raw = QStringLiteral("um so the plan is ready");
    const QString cleaned = QStringLiteral("The plan is ready.");
    struct Case {
        const char* name;
        std::function<void()> outcome;
        QString stored;
        std::optional<QString> pasted;
    };
    // Each case names how the relay request ends, the text the single record must hold after it
    // and what is pasted, if anything.
    const std::vector<Case> cases {
        { "cleaned", [&] { pendingPolish(Result<QString, QString>::success(cleaned)); }, cleaned, cleaned },
        { "failed", [&] { pendingPolish(Result<QString, QString>::failure(QStringLiteral("down"))); }, raw, raw },
        { "skipped by Stop, then answered late",
            [&] {
                // Stop during the clean-up completes at once with the raw words; the cleaned
                // answer arriving later must neither replace the record nor paste again.
                service->pasteRawTranscript();
                EXPECT_EQ(service->state(), State::completed(raw));
                pendingPolish(Result<QString, QString>::success(cleaned));
            },
            raw, raw },
        { "cancelled", [&] {
             // A cancel during the clean-up keeps the raw record already stored but pastes
             // nothing, even when the relay answers afterwards.
             service->cancel();
             pendingPolish(Result<QString, QString>::success(cleaned));
         },
            raw, std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case starts from the same point: a memo of the raw words waiting on the relay.
        stopIntoCleanUp(raw);
        // Kept before the relay answers.
        auto stored = records();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].textContent, raw);
        EXPECT_TRUE(pasteboard.ops.empty());

        c.outcome();
        settle();
        stored = records();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].textContent, c.stored);
        // The hash and size follow the final text, not only the text itself: the cleaned text is
        // 18 UTF-8 bytes, the raw one 23.
        EXPECT_EQ(stored[0].dataHash, Hashing::sha256(c.stored.toUtf8()));
        EXPECT_EQ(stored[0].byteSize, c.stored.toUtf8().size());
        // Only the raw text holds the word "um", so a cleaned record must leave no index match for
        // it; "ready" is in both texts and must match exactly once, which shows the row was
        // replaced and not added.
        EXPECT_EQ(ftsCount(QStringLiteral("um")), c.stored == raw ? 1 : 0);
        EXPECT_EQ(ftsCount(QStringLiteral("ready")), 1);
        if (c.pasted)
            EXPECT_EQ(pasted(), *c.pasted);
        else
            EXPECT_TRUE(pasteboard.ops.empty());
        forgetSession();
    }
}

// A quit stores what each kind of session holds, pastes and uploads nothing, finishes the meeting
// spools and calls its completion once, at once or after quitWaitBound clock seconds.
TEST_F(VoiceSessionEnding, QuitStoresWhatTheSessionHoldsAndLetsTheProgramGoWithinTheBound)
{
    struct Case {
        const char* name;
        std::function<void()> session;
        double waitFor; // clock seconds until the quit may go on
        QStringList stored;
        int spoolsLeft;
    };
    // A meeting part stores no text on the way out but leaves two finished spools; a Live AI part
    // stores its transcript with time and side labels; a memo joins completed and partial words
    // into one record.
    const std::vector<Case> cases {
        { "recording a memo whose clients commit at once",
            [&] {
                start(Mode::voiceMemo);
                micClient()->completed(QStringLiteral("first words"));
                micClient()->partial(QStringLiteral("and the last"));
            },
            0, { "first words and the last" }, 0 },
        { "recording a memo whose clients never close",
            [&] {
                // Clients set this way never report stopped, so the quit cannot end on their
                // report and has to wait out quitWaitBound.
                clients.configure = [](FakeStreamingClient& c) { c.stopReportsStopped = false; };
                start(Mode::voiceMemo);
                micClient()->partial(QStringLiteral("words in flight"));
            },
            VoiceTranscriptionService::quitWaitBound, { "words in flight" }, 0 },
        { "during the clean-up", [&] { stopIntoCleanUp(QStringLiteral("um raw words")); }, 0, { "um raw words" }, 0 },
        { "recording a meeting",
            [&] {
                // Audio without words: nothing is stored, and the two sides' spools stay for a
                // later upload.
                start(Mode::meetingRecording);
                mic(0.5, 2400);
                system(0.25, 2400);
            },
            0, {}, 2 },
        { "recording a Live AI part that became a meeting",
            [&] {
                start(Mode::liveAI);
                systemClient()->completed(QStringLiteral("their words"));
                clock.advance(1);
                // Live AI words completed before the switch are stored labelled by time and side,
                // while the meeting part keeps its spools.
                ASSERT_TRUE(service->trySetMode(Mode::meetingRecording));
                mic(0.5, 2400);
            },
            0, { "[0:00 System] their words" }, 2 },
        { "recording a memo dictated after a meeting part",
            [&] {
                start(Mode::meetingRecording);
                mic(0.5, 2400);
                system(0.25, 2400);
                clock.advance(1);
                ASSERT_TRUE(service->trySetMode(Mode::voiceMemo));
                mic(0.5, 2400);
                micClient()->completed(QStringLiteral("please send"));
                micClient()->partial(QStringLiteral("the summary"));
            },
            0, { "please send the summary" }, 2 },
        { "recording a memo dictated after a meeting part, its client never closing",
            [&] {
                // Combines a kept meeting part with a memo whose client never closes: the quit
                // waits the full bound and the partial words are still stored.
                clients.configure = [](FakeStreamingClient& c) { c.stopReportsStopped = false; };
                start(Mode::meetingRecording);
                mic(0.5, 2400);
                system(0.25, 2400);
                clock.advance(1);
                ASSERT_TRUE(service->trySetMode(Mode::voiceMemo));
                micClient()->partial(QStringLiteral("words in flight"));
            },
            VoiceTranscriptionService::quitWaitBound, { "words in flight" }, 2 },
        { "idle", [] {}, 0, {}, 0 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts its session, and a clock second passes before the quit.
        c.session();
        clock.advance(1);
        int done = 0;
        // The completion is counted rather than flagged, so a second call would show as done == 2.
        service->finishForQuit([&] { ++done; });
        settle();
        // Where clients withhold their report, nothing may finish until the clock passes the
        // bound.
        if (c.waitFor > 0) {
            EXPECT_EQ(done, 0);
            clock.advance(c.waitFor);
            TestWait::until([&] { return done == 1; });
        }
        EXPECT_EQ(done, 1);
        QStringList texts;
        for (const ClipRecord& r : records())
            texts << r.textContent.value_or(QString());
        EXPECT_EQ(texts, c.stored);
        EXPECT_TRUE(pasteboard.ops.empty()) << "nothing is pasted on the way out";
        // A relay answer after the quit must not paste anything.
        if (pendingPolish)
            pendingPolish(Result<QString, QString>::success(QStringLiteral("Too late.")));
        EXPECT_TRUE(pasteboard.ops.empty());
        EXPECT_TRUE(uploads.empty());
        // A meeting's spools stay, finished: their headers count every sample.
        const QStringList left = spools();
        ASSERT_EQ(left.size(), c.spoolsLeft);
        for (const QString& name : left) {
            QFile f(spoolFolder() + QLatin1Char('/') + name);
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            EXPECT_EQ(WavFixture::headerDataBytes(f.read(44)), f.size() - 44) << name.toStdString();
            EXPECT_GT(f.size(), 44);
        }
        // The quit must leave no microphone or monitor stream open in the capture fake.
        EXPECT_EQ(capture.openMicStreams() + capture.openMonitorStreams(), 0);
        forgetSession();
    }
}

// However the mode changes after a meeting part, the stop sends the whole recording to the meeting
// upload and stores only its diarized text.
TEST_F(VoiceSessionEnding, AMeetingPartEndsAsAMeetingWhateverTheModeAtStop)
{
    struct Case {
        const char* name;
        std::vector<Mode> modes; // the start, then each switch
    };
    const std::vector<Case> cases {
        { "meeting then memo", { Mode::meetingRecording, Mode::voiceMemo } },
        { "meeting then Live AI", { Mode::meetingRecording, Mode::liveAI } },
        { "memo, meeting, memo", { Mode::voiceMemo, Mode::meetingRecording, Mode::voiceMemo } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The first mode starts the session; each later one is switched to and must be accepted.
        start(c.modes.front());
        for (size_t i = 0; i < c.modes.size(); ++i) {
            if (i > 0)
                ASSERT_TRUE(service->trySetMode(c.modes[i]));
            // Each part pushes 24000 frames of microphone audio, one second going by the frame
            // count the MeetingSwitchedEnding test states, plus system audio where that mode
            // captures it.
            mic(0.5, 24000);
            if (Settings::capturesSystemAudio(c.modes[i]))
                system(0.25, 24000);
            clock.advance(1);
        }
        stop();
        // The whole recording goes to the meeting upload; no audio is deleted on the way.
        ASSERT_TRUE(awaitUpload());
        EXPECT_EQ(service->state(), State::transcribing());
        ASSERT_TRUE(uploads[0].probe);
        // One second per part must reach the upload; with three parts the probe must see at least
        // 2.9 s, so memo and Live AI parts are part of the meeting audio.
        EXPECT_GE(uploads[0].probe->duration, double(c.modes.size()) - 0.1);
        uploads[0].task->succeed(QStringLiteral("Speaker 1: the meeting's words"));
        settle();
        ASSERT_EQ(records().size(), 1u);
        EXPECT_EQ(records()[0].textContent, "Speaker 1: the meeting's words");
        forgetSession();
    }
}

// A memo dictated after a meeting part is pasted alone once its client's last words come, or once
// the wait for them runs out, while the meeting goes on to its own upload.
TEST_F(VoiceSessionEnding, AMemoDictatedAfterAMeetingIsPastedOnItsOwnAndTheMeetingEndsAsOne)
{
    struct Case {
        const char* name;
        std::vector<Mode> modes; // the start, then each switch
        bool memoAnswers; // the memo part's client answers the commit
    };
    const std::vector<Case> cases {
        { "meeting then memo", { Mode::meetingRecording, Mode::voiceMemo }, true },
        { "memo, meeting, memo", { Mode::voiceMemo, Mode::meetingRecording, Mode::voiceMemo }, true },
        { "meeting then memo, no answer", { Mode::meetingRecording, Mode::voiceMemo }, false },
    };
    const QString dictated = QStringLiteral("please send the summary");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared per case, as pasted() and the notices are read after each one.
        pasteboard.clearContents();
        notifications.posted.clear();
        start(c.modes.front());
        for (size_t i = 0; i < c.modes.size(); ++i) {
            if (i > 0)
                ASSERT_TRUE(service->trySetMode(c.modes[i]));
            mic(0.5, 24000);
            if (c.modes[i] == Mode::voiceMemo)
                micClient()->completed(i + 1 < c.modes.size() ? QStringLiteral("before the meeting") : QStringLiteral("please send"));
            clock.advance(1);
        }
        // The last memo client withholds its stopped report, so its final words decide when the
        // paste happens.
        auto memoClient = micClient();
        memoClient->stopReportsStopped = false;
        memoClient->partial(QStringLiteral("the summary"));
        service->stopAndTranscribe(Intent::paste);
        settle();
        // The meeting goes on to its upload at once; the memo part waits for its client's last words.
        EXPECT_EQ(service->state(), State::transcribing());
        // The stop asks the memo client to stop exactly once and pastes nothing while it waits.
        EXPECT_EQ(memoClient->stops, 1);
        EXPECT_TRUE(pasted().isEmpty());
        if (c.memoAnswers) {
            memoClient->completed(QStringLiteral("the summary"));
            memoClient->report(RealtimeTranscriptionState::stopped());
        } else {
            // With no answer, 8 clock seconds end the wait, and the partial words shown are pasted
            // as if completed.
            clock.advance(8);
        }
        settle();
        // What was dictated since the switch, and only that, is pasted and kept.
        EXPECT_EQ(pasted(), dictated);
        ASSERT_TRUE(awaitUpload());
        uploads[0].task->succeed(QStringLiteral("Speaker 1: the meeting's words"));
        settle();
        QStringList texts;
        for (const ClipRecord& r : records())
            texts << r.textContent.value_or(QString());
        // Sorted because the two records may be stored in either order.
        texts.sort();
        EXPECT_EQ(texts, (QStringList { QStringLiteral("Speaker 1: the meeting's words"), dictated }));
        EXPECT_EQ(service->state().kind, State::Kind::completed);
        // No separate recording is kept for the memo part, since its audio is already in the
        // meeting's upload.
        EXPECT_TRUE(recordings().isEmpty()); // the meeting holds the memo part's audio too
        forgetSession();
    }
}

// A Live AI part switched to a meeting ends with two records: the diarized text of the upload and
// the Live AI transcript that holds both sides' words.
TEST_F(VoiceSessionEnding, ALiveAITranscriptIsStoredBeforeTheDiarizedTextReplacesIt)
{
    start(Mode::liveAI);
    micClient()->completed(QStringLiteral("hello"));
    clock.advance(1);
    systemClient()->completed(QStringLiteral("the other side agrees"));
    clock.advance(1);
    ASSERT_TRUE(service->trySetMode(Mode::meetingRecording));
    mic(0.5, 24000);
    clock.advance(1);
    stop();
    ASSERT_TRUE(awaitUpload());
    clock.advance(1);
    uploads[0].task->succeed(QStringLiteral("Speaker 1: hello"));
    settle();
    QStringList texts;
    for (const ClipRecord& r : records())
        texts << r.textContent.value_or(QString());
    ASSERT_EQ(texts.size(), 2);
    EXPECT_EQ(texts[0], "Speaker 1: hello");
    // The Live AI record's lines carry extra labels, so only the words' presence is checked, not
    // the whole text.
    EXPECT_TRUE(texts[1].contains("the other side agrees")) << texts[1].toStdString();
    EXPECT_TRUE(texts[1].contains("hello")) << texts[1].toStdString();
}

// Replacing the microphone's client cancels the old one once and closes its partial words as a
// final line, so nothing shown is lost or repeated.
TEST_F(VoiceSessionEnding, AMicrophoneSwitchKeepsTheOpenLineAsALine)
{
    start(Mode::voiceMemo);
    auto before = micClient();
    before->partial(QStringLiteral("send the report"));
    clock.advance(1);
    service->restartMicCapture();
    ASSERT_NE(micClient(), before);
    EXPECT_EQ(before->cancels, 1);
    ASSERT_EQ(service->transcript().entries.size(), 1);
    EXPECT_TRUE(service->transcript().entries[0].isFinal);
    EXPECT_TRUE(service->transcript().micPartial.isEmpty());
    // The old client's late words do not land in the new line.
    before->completed(QStringLiteral("send the report later"));
    micClient()->partial(QStringLiteral("to Anna"));
    clock.advance(1);
    micClient()->completed(QStringLiteral("to Anna by Friday"));
    clock.advance(1);
    stop();
    EXPECT_EQ(service->state(), State::completed(QStringLiteral("send the report to Anna by Friday")));
    EXPECT_EQ(pasted(), "send the report to Anna by Friday");
}

// Words shown for audio handed over to a new client, cut into two lines by a pause: the new
// client's answer takes the place of both, whether a microphone switch or a resume from sleep
// replaced the client, and its completion stands for them with the words it adds.
TEST_F(VoiceSessionEnding, TheAnswerToHandedOverAudioReplacesEveryLineAPauseCutItsWordsInto)
{
    // Both ways a running client is replaced go through the same handover of held audio and shown
    // words.
    const std::pair<const char*, std::function<void()>> handOvers[] = {
        { "a microphone switch", [&] { service->restartMicCapture(); } },
        { "a resume from sleep", [&] { service->restartLiveClients(); } },
    };
    for (const auto& [name, handOver] : handOvers) {
        SCOPED_TRACE(name);
        start(Mode::voiceMemo);
        auto before = micClient();
        before->partial(QStringLiteral("send the report"));
        // Three clock seconds without words close the line, so the words that follow start a
        // second line.
        clock.advance(3); // a pause closes the line
        before->partial(QStringLiteral(" to Anna"));
        // The old client hands 4800 bytes of held audio to its successor and reports that words
        // shown for them wait for the new answer.
        before->heldAudio = { QByteArray(4800, '\x01') };
        before->deliverySummary.handedOverBytes = 4800;
        before->deliverySummary.shownTextHandedOver = true; // the words shown for it wait for its answer
        handOver();
        ASSERT_NE(micClient(), before);
        // Until the new client answers, both lines stay shown, joined as one text.
        EXPECT_EQ(service->transcript().combined().toStdString(), "send the report to Anna") << "shown until the new answer";
        micClient()->partial(QStringLiteral("send the report to Anna"));
        // The new client's partial repeats the handed-over words, which must replace both lines
        // rather than be added to them.
        EXPECT_EQ(service->transcript().combined().toStdString(), "send the report to Anna") << "each word once";
        micClient()->completed(QStringLiteral("Send the report to Anna by Friday."));
        clock.advance(1);
        stop();
        EXPECT_EQ(service->state(), State::completed(QStringLiteral("Send the report to Anna by Friday.")));
        forgetSession();
    }
}

// When the store cannot write the memo, its words still go to the clipboard and a single notice
// says so, whether it pastes, skips the paste or had a failed clean-up.
TEST_F(VoiceSessionEnding, AMemoTheDiskCannotHoldIsToldAndItsTextStaysOnTheClipboard)
{
    struct Case {
        const char* name;
        Intent intent;
        bool cleanUp;
    };
    const std::vector<Case> cases {
        { "pasted", Intent::paste, false },
        { "stored without a paste", Intent::skipPaste, false },
        { "cleaned up, then pasted", Intent::paste, true },
    };
    const QString words = QStringLiteral("the budget is approved");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notifications.posted.clear();
        // Set per case, as the last case turns the clean-up on and the others off.
        Settings::shared().setVoiceMemoAIRewriteEnabled(c.cleanUp);
        start(Mode::voiceMemo);
        micClient()->completed(words);
        clock.advance(1);
        {
            // The limit holds only inside these braces, through the stop and the settle, so the
            // store's write fails while later cleanup can write.
            FileSizeLimit full(1);
            stop(c.intent);
            if (c.cleanUp) {
                ASSERT_TRUE(pendingPolish);
                // A failed clean-up falls back to the raw words, which must take the same
                // refused-store path.
                pendingPolish(Result<QString, QString>::failure(QStringLiteral("down")));
            }
            settle();
        }
        // No record, the words on the clipboard, and one notice whose body matches the
        // refused-store text exactly.
        EXPECT_TRUE(records().empty());
        EXPECT_EQ(pasted(), words);
        ASSERT_EQ(notifications.posted.size(), 1u);
        EXPECT_EQ(notifications.posted[0].title, "Note not saved");
        EXPECT_EQ(notifications.posted[0].body.toStdString(),
            "The note could not be saved to the history: the disk is full. Its text is on the clipboard.");
        forgetSession();
    }
}

// Each way a memo ends is told once, in one notification of whole sentences, even where an
// account's sign-out, a refused store and unanswered audio come together.
TEST_F(VoiceSessionEnding, EachEndingIsToldOnceInWholeSentences)
{
    // Each expected body below is built from these sentences plus the audio note, so a notice that
    // repeats or cuts a sentence fails the comparison.
    const QString words = QStringLiteral("the plan is ready");
    const QString signedOut = QStringLiteral("Brinvo is no longer signed in. Sign in again from Preferences → Account.");
    const QString refused = QStringLiteral("The note could not be saved to the history: the disk is full. Its text is on the clipboard.");
    enum class End { signInRefused, failure, stop, backgroundStop };
    struct Case {
        const char* name;
        End end;
        bool diskFull;
        const char* title;
        QString body; // %1: where the audio was saved
    };
    const Case cases[] = {
        { "the service refuses the sign-in", End::signInRefused, false, "Signed out of Brinvo",
            signedOut + " The words transcribed so far were saved to the history. %1" },
        { "a failure whose words the disk cannot hold", End::failure, true, "Recording stopped",
            "Lost realtime transcription connection: gone. " + refused + " %1" },
        { "a stop whose words the disk cannot hold, part unanswered", End::stop, true, "Note not saved",
            refused + " About 1 second of speech from 0:01 on could not be transcribed. %1" },
        { "the same for a memo finished in the background", End::backgroundStop, true, "Note not saved",
            refused + " About 1 second of speech from 0:01 on could not be transcribed. %1" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restored per case, as the sign-in case ends with the account signed out.
        Settings::shared().setVeskelDeviceToken(QStringLiteral("device-token"));
        signsOutTheAccount = c.end == End::signInRefused;
        // A new service per case, made after signsOutTheAccount is set for it.
        makeService();
        notifications.posted.clear();
        // In the background case the client does not report stopped on its own; the test sends
        // that report after the unanswered speech is set.
        clients.configure = [&](FakeStreamingClient& client) { client.stopReportsStopped = c.end != End::backgroundStop; };
        start(Mode::voiceMemo);
        // The delivery summary below marks speech from one second after this start, which the
        // notice shows as from 0:01 on.
        const double startedAt = clock.monotonicNow();
        mic(0.5, 48000);
        micClient()->completed(words);
        clock.advance(2);
        // Marks 48000 bytes, that is 1 s, of speech as unanswered, from startedAt + 1, so the body
        // adds "About 1 second of speech from 0:01 on could not be transcribed."
        const auto unanswered = [&] {
            micClient()->deliverySummary.unansweredSpeechBytes = 48000;
            micClient()->deliverySummary.unansweredSpeechSeconds = 1;
            micClient()->deliverySummary.firstUnansweredSpeechAt = startedAt + 1;
            micClient()->deliverySummary.addWordless(startedAt + 1, 1, true);
        };
        {
            // Only the disk-full cases refuse the store, for as long as these braces last.
            std::optional<FileSizeLimit> full;
            if (c.diskFull)
                full.emplace(1);
            switch (c.end) {
            case End::signInRefused:
                micClient()->onError({ 401, signedOut, true });
                break;
            case End::failure:
                micClient()->fail(-1, QStringLiteral("Lost realtime transcription connection: gone"));
                break;
            case End::stop:
                unanswered();
                stop();
                break;
            case End::backgroundStop:
                stop();
                // The stopped memo is left to finish, and the unanswered speech is set before its
                // client's late stopped report.
                ASSERT_TRUE(service->finishInBackground());
                unanswered();
                micClient()->report(RealtimeTranscriptionState::stopped());
                break;
            }
            settle();
        }
        const QStringList kept = recordings();
        // Every case keeps exactly one recording, whose path fills %1 in the expected body.
        ASSERT_EQ(kept.size(), 1);
        const QString body = c.body.arg(QStringLiteral("The audio was saved to %1/%2.").arg(recordingsFolder(), kept[0]));
        ASSERT_EQ(notifications.posted.size(), 1u) << "told once";
        EXPECT_EQ(notifications.posted[0].title, c.title);
        EXPECT_EQ(notifications.posted[0].body, body);
        // Failure endings leave a lasting error whose text is the very body of the notice.
        if (c.end == End::signInRefused || c.end == End::failure) {
            EXPECT_EQ(service->state(), State::error(body));
            EXPECT_TRUE(service->state().lasting);
        }
        // With the disk full the words are on the clipboard, as the refused text tells.
        if (c.diskFull)
            EXPECT_EQ(pasted(), words);
        if (c.end == End::signInRefused)
            EXPECT_TRUE(TestWait::until([] { return !VeskelAccount::shared().isSignedIn(); })) << "the account stayed signed in";
        EXPECT_TRUE(spools().isEmpty());
        forgetSession();
    }
    signsOutTheAccount = false;
}

// The words streamed for an utterance that failed, or that its client ended without an answer,
// stay in a memo left to finish, before the words answered after it.
TEST_F(VoiceSessionEnding, AMemoLeftToFinishKeepsTheWordsOfAnUtteranceLeftWithoutAnswer)
{
    for (const char* message : { "bad audio", RealtimeAudioDelivery::unansweredMessage }) {
        SCOPED_TRACE(message);
        pasteboard.clearContents();
        // The client withholds its stopped report so the memo is still waiting when it is left to
        // finish.
        clients.configure = [](FakeStreamingClient& client) { client.stopReportsStopped = false; };
        start(Mode::voiceMemo);
        mic(0.5, 48000);
        auto before = micClient();
        before->completed(QStringLiteral("first"));
        before->partial(QStringLiteral("shown words"));
        clock.advance(2);
        stop();
        ASSERT_TRUE(service->finishInBackground());
        // The item failure ends the utterance whose partial words are shown; those words must
        // still be pasted, before the "last" completed after it.
        before->fail(RealtimeTranscriptionError::itemFailedCode, QString::fromLatin1(message));
        before->completed(QStringLiteral("last"));
        before->report(RealtimeTranscriptionState::stopped());
        // The background finish pastes on its own time, so the test waits for it.
        ASSERT_TRUE(TestWait::until([&] { return !pasted().isEmpty(); }, 30000));
        EXPECT_EQ(pasted(), "first shown words last");
        const auto stored = records();
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].textContent, "first shown words last");
        forgetSession();
    }
}

// A memo left to finish is stored and pasted before a later memo pastes, or is stored and cut off
// in time when its client never answers or the program quits.
TEST_F(VoiceSessionEnding, AMemoLeftToFinishLandsBeforeTheNextOnePastes)
{
    enum class End { answersFirst, answersAfterTheNextStop, neverAnswers, quitWhileItWaits, stopsWithSpeechUnanswered };
    struct Case {
        const char* name;
        End end;
    };
    const std::vector<Case> cases {
        { "answers while the next memo records", End::answersFirst },
        { "answers after the next memo stopped", End::answersAfterTheNextStop },
        { "never answers", End::neverAnswers },
        { "a quit while it waits", End::quitWhileItWaits },
        { "stops with speech the service did not answer", End::stopsWithSpeechUnanswered },
    };
    const QString first = QStringLiteral("first memo words");
    const QString second = QStringLiteral("second memo words");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        notifications.posted.clear();
        pasteboard.clearContents();
        // The first memo's stop waits for its client (a credential, then the commit's answer).
        clients.configure = [&](FakeStreamingClient& client) { client.stopReportsStopped = clients.made.empty() ? false : true; };
        start(Mode::voiceMemo);
        mic(0.5, 48000);
        auto before = micClient();
        before->completed(QStringLiteral("first"));
        before->partial(QStringLiteral("memo"));
        clock.advance(2);
        stop();
        ASSERT_EQ(service->state(), State::transcribing());
        ASSERT_FALSE(service->isCleaningUp());
        // Spool files whose name contains ".transcript" hold a memo's words until they are stored.
        const auto journals = [&] { return spoolFiles().filter(QStringLiteral(".transcript")); };
        ASSERT_EQ(journals().size(), 1); // the first memo's words, until they are stored
        const QString firstJournal = journals()[0];

        // Leaving the memo to finish returns the service to idle with an empty transcript, so a
        // second memo can start.
        ASSERT_TRUE(service->finishInBackground());
        EXPECT_EQ(service->state(), State::idle());
        EXPECT_TRUE(service->transcript().combined().isEmpty());
        start(Mode::voiceMemo);
        ASSERT_NE(micClient(), before);
        micClient()->completed(second);
        clock.advance(1);
        // Sends the first memo's last words and its stopped report; in the unanswered case it
        // first marks 1 s of speech from time 0 unanswered, so that memo keeps its audio and tells
        // of it.
        const auto answer = [&] {
            if (c.end == End::stopsWithSpeechUnanswered) {
                before->deliverySummary.unansweredBytes = 48000;
                before->deliverySummary.unansweredSpeechBytes = 48000;
                before->deliverySummary.unansweredSpeechSeconds = 1;
                before->deliverySummary.firstUnansweredSpeechAt = 0;
                before->deliverySummary.addWordless(0, 1, true);
            }
            before->completed(QStringLiteral("memo words"));
            before->report(RealtimeTranscriptionState::stopped());
            settle();
        };
        // The first memo's completion replaces its partial word, giving "first memo words", and
        // its journal goes while the second recording's journal stays.
        if (c.end == End::answersFirst || c.end == End::stopsWithSpeechUnanswered) {
            answer();
            EXPECT_EQ(pasted(), first);
            // Its journal goes; the recording's own stays.
            EXPECT_FALSE(journals().contains(firstJournal));
            EXPECT_EQ(journals().size(), 1);
        }
        if (c.end == End::quitWhileItWaits) {
            // Both are stored, neither pasted, and the program may go within the bound.
            bool done = false;
            // A quit stores both memos without pasting and finishes only when quitWaitBound clock
            // seconds have passed; the rest of the case's checks are skipped.
            service->finishForQuit([&] { done = true; });
            settle();
            EXPECT_FALSE(done);
            clock.advance(Service::quitWaitBound);
            settle();
            EXPECT_TRUE(done);
            EXPECT_TRUE(pasted().isEmpty());
            EXPECT_EQ(records().size(), 2u);
            forgetSession();
            continue;
        }
        stop();
        // The second memo is complete but must hold its paste until the first one has pasted.
        if (c.end == End::answersAfterTheNextStop) {
            EXPECT_EQ(service->state(), State::completed(second));
            EXPECT_TRUE(pasted().isEmpty()) << "the later memo pasted first";
            answer();
        }
        if (c.end == End::neverAnswers) {
            EXPECT_TRUE(pasted().isEmpty());
            // After 8 clock seconds the unanswered first client is cancelled once, and its memo
            // keeps the shown words "first memo".
            clock.advance(8);
            settle();
            EXPECT_EQ(before->cancels, 1);
        }
        EXPECT_EQ(pasted(), second);
        QStringList texts;
        for (const ClipRecord& r : records())
            texts << r.textContent.value_or(QString());
        texts.sort();
        EXPECT_EQ(texts, (QStringList { c.end == End::neverAnswers ? QStringLiteral("first memo") : first, second }));
        EXPECT_TRUE(journals().isEmpty());
        // Only the memo whose words did not all come keeps its audio, and says so.
        const size_t kept = c.end == End::neverAnswers || c.end == End::stopsWithSpeechUnanswered ? 1u : 0u;
        EXPECT_EQ(recordings().size(), kept);
        EXPECT_TRUE(TestWait::until([&] { return notifications.posted.size() == kept; }));
        // Nothing may stay in the spool folder once both memos have ended.
        EXPECT_TRUE(spoolFiles().isEmpty()) << spoolFiles().join(QLatin1Char(' ')).toStdString();
        forgetSession();
    }

    // A quit waiting for the memo keeps it: it is not left to finish on its own.
    clients.configure = [](FakeStreamingClient& client) { client.stopReportsStopped = false; };
    start(Mode::voiceMemo);
    mic(0.5, 24000);
    clock.advance(1);
    stop();
    // A quit that waits for this memo keeps it, so leaving it to finish is refused and it stays
    // transcribing.
    service->finishForQuit({});
    EXPECT_FALSE(service->finishInBackground());
    EXPECT_EQ(service->state(), State::transcribing());
}

// A recording started as a meeting and switched on the panel to a memo (or Live AI): however it
// ends, the words shown are stored, the meeting part's audio of both sides is kept and named or,
// where the recording is discarded, nothing claims it was saved.
namespace {

// The ways a recording switched from a meeting can end: failures that stop it, a cancel, and a
// stop within a fraction of a second.
enum class SwitchedEnd { clientError, signedOut, micFailure, systemFailureReportedLate, liveAIClientError, cancel, shortStop };
struct SwitchedCase {
    const char* name;
    SwitchedEnd end;
    QString failure; // the message's first sentence; empty when the ending keeps nothing and tells nothing
    const char* title;
};

// gtest prints a parameter through this function, so failures show the case's name rather than its
// bytes.
void PrintTo(const SwitchedCase& c, std::ostream* os)
{
    *os << c.name;
}

// Checks recordings by the levels pushed into them, and checks that every file a message names
// exists.
class MeetingSwitchedEnding : public VoiceSessionFixture, public ::testing::WithParamInterface<SwitchedCase> {
protected:
    // How many samples of a file hold the value a level pushed.
    static qsizetype samplesOf(const QString& path, float value)
    {
        // Reads a WAV file past its 44-byte header and counts 16-bit little-endian samples equal
        // to the pushed level; a file that cannot be opened gives -1.
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray bytes = f.readAll().mid(44);
        // The level is scaled and truncated: 0.5 gives 16383, 0.25 gives 8191 and 0.375 gives
        // 12287.
        const qint16 wanted = qint16(value * 32767);
        qsizetype n = 0;
        for (qsizetype i = 0; i + 1 < bytes.size(); i += 2)
            n += qFromLittleEndian<qint16>(bytes.constData() + i) == wanted;
        return n;
    }
    // Every recording a text names is on disk.
    void expectNamedFilesExist(const QString& text) const
    {
        // Matches paths under the recordings folder of the form "/Recording ... .wav", with no
        // slash inside the name.
        const QRegularExpression named(QRegularExpression::escape(recordingsFolder()) + QStringLiteral("/Recording [^/]*?\\.wav"));
        for (auto it = named.globalMatch(text); it.hasNext();) {
            const QString path = it.next().captured();
            EXPECT_TRUE(QFileInfo::exists(path)) << "said to be saved, but gone: " << path.toStdString();
        }
    }
    // Checks both the state's text and every notice body, the two places a saved path can be told.
    void expectToldFilesExist() const
    {
        expectNamedFilesExist(service->state().text);
        for (const auto& n : notifications.posted)
            expectNamedFilesExist(n.body);
    }
};

// The sign-in refusal's text, passed to the client's error and expected as the first part of the
// message.
const QString signedOutText = QStringLiteral("Brinvo is no longer signed in. Sign in again from Preferences → Account.");

} // namespace

TEST_P(MeetingSwitchedEnding, EveryShownWordIsStoredAndTheMeetingsAudioIsKeptAsTold)
{
    const SwitchedCase& c = GetParam();
    // The short stop pushes 1200 frames per side over 0.1 s and no words, so the recording is
    // discarded.
    const bool shortStop = c.end == SwitchedEnd::shortStop;
    const int frames = shortStop ? 1200 : 48000; // 0.05 s or 2 s of each side
    start(Mode::meetingRecording);
    mic(0.5, frames);
    system(0.25, frames);
    clock.advance(shortStop ? 0.1 : 2);
    // Only the Live AI case switches to Live AI; all other cases switch to a memo.
    ASSERT_TRUE(service->trySetMode(c.end == SwitchedEnd::liveAIClientError ? Mode::liveAI : Mode::voiceMemo));
    // The memo part's microphone level differs from the meeting part's, so the two can be counted
    // apart in the one microphone file.
    mic(0.375, frames / 2);
    const QString dictated = QStringLiteral("please send the summary");
    if (!shortStop) {
        micClient()->completed(QStringLiteral("please send"));
        micClient()->partial(QStringLiteral("the summary"));
    }
    clock.advance(shortStop ? 0.1 : 1);

    switch (c.end) {
    case SwitchedEnd::clientError:
    case SwitchedEnd::liveAIClientError:
        micClient()->fail(-1, QStringLiteral("Lost realtime transcription connection: gone"));
        break;
    case SwitchedEnd::signedOut:
        micClient()->onError({ 401, signedOutText, true });
        break;
    case SwitchedEnd::micFailure:
        ASSERT_TRUE(capture.failMic(QStringLiteral("Entity killed")));
        break;
    case SwitchedEnd::systemFailureReportedLate:
        // The monitor died in the meeting part; its report was on its way to the main thread.
        service->recorder().systemAudioErrorHandler(VoiceTranscriptionRecorder::Error(QStringLiteral("Entity killed")));
        break;
    case SwitchedEnd::cancel:
        service->cancel();
        break;
    case SwitchedEnd::shortStop:
        service->stopAndTranscribe(Intent::paste);
        break;
    }
    // Every ending leaves the recording state, some only after a report reaches the main thread.
    ASSERT_TRUE(TestWait::until([&] { return service->state().kind != State::Kind::recording; }));
    settle();
    EXPECT_EQ(capture.openMicStreams() + capture.openMonitorStreams(), 0);
    EXPECT_TRUE(spools().isEmpty()) << spools().join(QLatin1Char(' ')).toStdString();
    expectToldFilesExist();

    // A cancel or short stop has no failure text: nothing may be kept, stored or told.
    if (c.failure.isEmpty()) {
        // Discarded as any recording is: nothing is kept, stored or told.
        EXPECT_EQ(service->state(), State::idle());
        EXPECT_TRUE(recordings().isEmpty());
        EXPECT_TRUE(records().empty());
        EXPECT_TRUE(notifications.posted.empty());
        return;
    }

    // The words shown are stored; the meeting part's two sides are kept, each in a file of its own.
    QStringList texts;
    for (const ClipRecord& r : records())
        texts << r.textContent.value_or(QString());
    // Only the memo part's words are stored; the meeting part gives no text of its own here.
    EXPECT_EQ(texts, QStringList { dictated });
    EXPECT_EQ(service->transcript().combined(), dictated) << "the words stay shown under the error";
    const QStringList kept = recordings();
    // Two files are kept, one per side, told apart by the endings " microphone.wav" and "
    // system.wav".
    ASSERT_EQ(kept.size(), 2) << kept.join(QLatin1Char(' ')).toStdString();
    const QString micFile = recordingsFolder() + QLatin1Char('/') + kept.filter(QStringLiteral(" microphone.wav")).value(0);
    const QString systemFile = recordingsFolder() + QLatin1Char('/') + kept.filter(QStringLiteral(" system.wav")).value(0);
    // The system file holds the meeting part's frames; the microphone file holds both the meeting
    // part's frames and the memo part's half as many.
    EXPECT_EQ(samplesOf(systemFile, 0.25), frames) << "the other side of the meeting";
    EXPECT_EQ(samplesOf(micFile, 0.5), frames);
    EXPECT_EQ(samplesOf(micFile, 0.375), frames / 2);
    EXPECT_TRUE(spoolFiles().isEmpty()) << spoolFiles().join(QLatin1Char(' ')).toStdString();

    // The message is the case's first sentence, then the saved-words sentence, then both saved
    // paths, microphone first.
    const QString message = c.failure
        + QStringLiteral(" The words transcribed so far were saved to the history. The audio was saved to %1 and %2.")
              .arg(micFile, systemFile);
    EXPECT_EQ(service->state(), State::error(message));
    EXPECT_TRUE(service->state().lasting);
    ASSERT_EQ(notifications.posted.size(), 1u) << "told once";
    EXPECT_EQ(notifications.posted[0].title, c.title);
    EXPECT_EQ(notifications.posted[0].body, message);
    // Only the sign-in refusal counts as a rejected credential.
    EXPECT_EQ(credentialRejections, c.end == SwitchedEnd::signedOut ? 1 : 0);

    // Stop dismisses the error; what it said was saved stays.
    service->cancel();
    settle();
    EXPECT_EQ(recordings(), kept);
    EXPECT_EQ(samplesOf(systemFile, 0.25), frames);
    EXPECT_EQ(records().size(), 1u);
}

// Each case is named through PrintTo and the generator below, which gives gtest a valid test name
// per ending.
INSTANTIATE_TEST_SUITE_P(Endings, MeetingSwitchedEnding,
    ::testing::Values(
        SwitchedCase { "a client error in the memo part", SwitchedEnd::clientError,
            QStringLiteral("Lost realtime transcription connection: gone."), "Recording stopped" },
        SwitchedCase { "the service refuses the sign-in in the memo part", SwitchedEnd::signedOut, signedOutText,
            "Signed out of Brinvo" },
        SwitchedCase { "the microphone fails in the memo part", SwitchedEnd::micFailure,
            QStringLiteral("The microphone went away; the recording stopped."), "Recording stopped" },
        SwitchedCase { "a system-audio failure reported in the memo part", SwitchedEnd::systemFailureReportedLate,
            QStringLiteral("System audio capture failed: Entity killed. The recording stopped."), "Recording stopped" },
        SwitchedCase { "a client error in a Live AI part", SwitchedEnd::liveAIClientError,
            QStringLiteral("Lost realtime transcription connection: gone."), "Recording stopped" },
        SwitchedCase { "cancelled while recording", SwitchedEnd::cancel, {}, "" },
        SwitchedCase { "stopped within 0.3 s", SwitchedEnd::shortStop, {}, "" }),
    [](const ::testing::TestParamInfo<SwitchedCase>& info) {
        switch (info.param.end) {
        case SwitchedEnd::clientError: return std::string("ClientError");
        case SwitchedEnd::signedOut: return std::string("SignInRefused");
        case SwitchedEnd::micFailure: return std::string("MicrophoneFailure");
        case SwitchedEnd::systemFailureReportedLate: return std::string("SystemAudioFailureReportedLate");
        case SwitchedEnd::liveAIClientError: return std::string("ClientErrorInLiveAI");
        case SwitchedEnd::cancel: return std::string("Cancel");
        case SwitchedEnd::shortStop: return std::string("StopUnderAThirdOfASecond");
        }
        // Reached only for a value outside the listed endings.
        return std::string();
    });
