#include "VoiceSessionTestSupport.h"

#include "ManualClock.h"

#include "Services/VoiceTranscription/Landing/MemoLanding.h"
#include "Services/VoiceTranscription/Landing/PreservedRecordings.h"
#include "Services/VoiceTranscription/Landing/TranscriptJournal.h"
#include "Storage/Database.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

// The answered words of a session are on disk beside its spool until they are stored, so that a
// process that ends without storing them (killed, its display gone) leaves them for the next launch.

namespace {

class TranscriptJournalSession : public VoiceSessionFixture {
protected:
    QStringList journals() const
    {
        return QDir(spoolFolder()).entryList({ QString::fromLatin1(TranscriptJournal::namePattern) }, QDir::Files);
    }
    // What a process killed now leaves in its spool folder, copied aside (the live one holds its
    // files locked), and what the next launch's recovery makes of it.
    PreservedRecordings::Recovery recoverCopyOfSpoolFolder()
    {
        const QString left = tmp.path() + QStringLiteral("/left");
        QDir().mkpath(left);
        for (const QString& name : spoolFiles())
            QFile::copy(spoolFolder() + QLatin1Char('/') + name, left + QLatin1Char('/') + name);
        return PreservedRecordings::recoverLeftoverSpools(left, tmp.path() + QStringLiteral("/kept"), QDateTime::currentDateTime());
    }
    // Nothing of a case is left for the next one.
    void forgetSession()
    {
        service->cancel();
        for (const QString& f : spoolFiles())
            QFile::remove(spoolFolder() + QLatin1Char('/') + f);
        QDir(tmp.path() + QStringLiteral("/left")).removeRecursively();
        QDir(tmp.path() + QStringLiteral("/kept")).removeRecursively();
        manager.dbQueue()->write([](Database& db) { db.execute(QStringLiteral("DELETE FROM clips")); });
        clients.made.clear();
    }
};

} // namespace

TEST_F(TranscriptJournalSession, AnsweredWordsWaitBesideTheSpoolUntilTheyAreStored)
{
    struct Case {
        const char* name;
        Mode mode;
        std::function<void()> end;
        size_t stored;
    };
    const std::vector<Case> cases {
        { "stopped and stored", Mode::voiceMemo, [&] { stop(); }, 1 },
        { "cancelled", Mode::voiceMemo, [&] { service->cancel(); }, 0 },
        { "Live AI, stopped", Mode::liveAI, [&] { stop(); }, 1 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double startedAt = clock.now();
        start(c.mode);
        mic(0.25f, 24000 * 2); // two seconds: worth keeping
        micClient()->partial(QStringLiteral("first"));
        micClient()->completed(QStringLiteral("first words"));
        clock.advance(3);
        if (c.mode == Mode::liveAI)
            systemClient()->completed(QStringLiteral("the other side"));
        micClient()->completed(QStringLiteral("and the second part"));
        ASSERT_EQ(journals().size(), 1u);
        EXPECT_EQ(QFileInfo(journals()[0]).completeBaseName(), QFileInfo(spools().value(0)).completeBaseName());

        const auto recovery = recoverCopyOfSpoolFolder();
        ASSERT_EQ(recovery.words.size(), 1);
        EXPECT_EQ(recovery.words[0].text, c.mode == Mode::voiceMemo
                ? QStringLiteral("first words and the second part")
                : QStringLiteral("[0:00 Mic] first words\n[0:03 System] the other side\n[0:03 Mic] and the second part"));
        EXPECT_EQ(recovery.words[0].startedAt, startedAt);
        ASSERT_EQ(recovery.keptPaths.size(), 1);
        EXPECT_EQ(recovery.words[0].audio, recovery.keptPaths[0]) << "the words name their audio";

        c.end();
        settle();
        EXPECT_EQ(records().size(), c.stored);
        EXPECT_EQ(journals(), QStringList {}) << "stored or dropped: the journal goes";
        forgetSession();
    }
}

// A service that streams deltas and completes nothing before the stop (no server VAD): the words
// on the panel are on disk as they grow, so that a kill stores what the user saw.
TEST_F(TranscriptJournalSession, StreamedWordsWaitBesideTheSpoolAsTheyGrow)
{
    struct Case {
        const char* name;
        Mode mode;
        std::function<void()> feed;
        QString recovered;
    };
    const std::vector<Case> cases {
        { "deltas only", Mode::voiceMemo,
            [&] {
                micClient()->partial(QStringLiteral("words"));
                micClient()->partial(QStringLiteral(" on"));
                micClient()->partial(QStringLiteral(" the panel"));
            },
            QStringLiteral("words on the panel") },
        { "deltas after a completed utterance", Mode::voiceMemo,
            [&] {
                micClient()->partial(QStringLiteral("one"));
                micClient()->completed(QStringLiteral("One."));
                micClient()->partial(QStringLiteral("two"));
            },
            QStringLiteral("One. two") },
        { "a silence closed a streamed line", Mode::voiceMemo,
            [&] {
                micClient()->partial(QStringLiteral("before"));
                clock.advance(3);
                micClient()->partial(QStringLiteral(" after"));
            },
            QStringLiteral("before after") },
        { "Live AI, both sides streaming", Mode::liveAI,
            [&] {
                micClient()->partial(QStringLiteral("mine"));
                clock.advance(1);
                systemClient()->partial(QStringLiteral("theirs"));
            },
            QStringLiteral("[0:01 Mic] mine\n[0:02 System] theirs") },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.mode);
        mic(0.25f, 24000 * 2);
        clock.advance(1);
        c.feed();
        clock.advance(TranscriptJournal::liveInterval); // the latest live words are written
        const auto recovery = recoverCopyOfSpoolFolder();
        ASSERT_EQ(recovery.words.size(), 1);
        EXPECT_EQ(recovery.words[0].text, c.recovered);
        ASSERT_EQ(recovery.keptPaths.size(), 1);
        EXPECT_EQ(recovery.words[0].audio, recovery.keptPaths[0]);

        stop();
        ASSERT_EQ(records().size(), 1u) << ::testing::PrintToString(service->state());
        EXPECT_EQ(journals(), QStringList {}) << "stored: the journal goes";
        forgetSession();
    }
}

TEST_F(TranscriptJournalSession, WordsThatCouldNotBeStoredStayForTheNextLaunch)
{
    service->setClipStore(nullptr);
    start(Mode::voiceMemo);
    mic(0.25f, 24000 * 2);
    micClient()->completed(QStringLiteral("words with nowhere to go"));
    stop();
    ASSERT_EQ(journals().size(), 1u);
    // The session is over: the journal is no longer held, and its spool is gone.
    service->startRecording(Mode::voiceMemo);
    service->cancel();
    const auto recovery
        = PreservedRecordings::recoverLeftoverSpools(spoolFolder(), recordingsFolder(), QDateTime::currentDateTime());
    ASSERT_EQ(recovery.words.size(), 1);
    EXPECT_EQ(recovery.words[0].text, QStringLiteral("words with nowhere to go"));
    EXPECT_EQ(recovery.words[0].audio, QString());
}

// Journals as a kill or a full disk leave them.
TEST(TranscriptJournal, ReadsWhatAKillOrAFullDiskLeaves)
{
    QTemporaryDir tmp;
    using Kind = TranscriptJournal::Reading::Kind;
    const struct {
        const char* name;
        QByteArray bytes;
        Kind kind;
        QString text;
    } cases[] = {
        { "whole", "{\"startedAt\":5}\n{\"source\":\"Mic\",\"at\":1,\"text\":\"one\"}\n{\"source\":\"Mic\",\"at\":2,\"text\":\"two\"}\n",
            Kind::words, QStringLiteral("one two") },
        { "last line cut short", "{\"startedAt\":5}\n{\"source\":\"Mic\",\"at\":1,\"text\":\"one\"}\n{\"source\":\"Mi", Kind::words,
            QStringLiteral("one") },
        { "the start only", "{\"startedAt\":5}\n", Kind::noWords, {} },
        { "an item's last live text", "{\"startedAt\":5}\n{\"source\":\"Mic\",\"at\":1,\"item\":0,\"live\":\"one\"}\n"
            "{\"source\":\"Mic\",\"at\":1,\"item\":0,\"live\":\"one two\"}\n", Kind::words, QStringLiteral("one two") },
        { "live text superseded by its completed line",
            "{\"startedAt\":5}\n{\"source\":\"Mic\",\"at\":1,\"item\":0,\"live\":\"one tw\"}\n"
            "{\"source\":\"Mic\",\"at\":1,\"item\":0,\"text\":\"One, two.\"}\n"
            "{\"source\":\"Mic\",\"at\":3,\"item\":1,\"live\":\"three\"}\n", Kind::words, QStringLiteral("One, two. three") },
        { "live text withdrawn", "{\"startedAt\":5}\n{\"source\":\"Mic\",\"at\":1,\"item\":0,\"live\":\"gone\"}\n"
            "{\"source\":\"Mic\",\"at\":1,\"item\":0,\"live\":\"\"}\n", Kind::noWords, {} },
        { "empty", "", Kind::noWords, {} },
        { "not a journal", "hello\n", Kind::foreign, {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = tmp.filePath(QStringLiteral("veskel-recording-A.transcript"));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(c.bytes);
        f.close();
        const auto reading = TranscriptJournal::read(path);
        EXPECT_EQ(reading.kind, c.kind);
        EXPECT_EQ(reading.text, c.text);
    }

    // One being written is passed by.
    TranscriptJournal live;
    live.begin(tmp.filePath(QStringLiteral("veskel-recording-B.wav")), 7);
    live.append(LiveTranscript::Source::mic, 0, QStringLiteral("still talking"));
    EXPECT_EQ(live.path(), tmp.filePath(QStringLiteral("veskel-recording-B.transcript")));
    EXPECT_EQ(TranscriptJournal::read(live.path()).kind, Kind::held);
    live.begin({}, 0); // the next session: this one's file stays, free
    const auto left = TranscriptJournal::read(tmp.filePath(QStringLiteral("veskel-recording-B.transcript")));
    EXPECT_EQ(left.kind, Kind::words);
    EXPECT_EQ(left.text, QStringLiteral("still talking"));
    EXPECT_EQ(left.startedAt, 7);
}

// Deltas arrive many times a second: a source's live line is written at most every liveInterval,
// its latest text always reaches the file, and the file grows with the text, not with its square.
TEST(TranscriptJournal, LiveWordsAreWrittenAtABoundedRateAndTheLatestAlways)
{
    QTemporaryDir tmp;
    ManualClock clock;
    TranscriptJournal journal(clock);
    journal.begin(tmp.filePath(QStringLiteral("veskel-recording-C.wav")), 7);
    QString text;
    constexpr int deltas = 100;
    constexpr double every = 0.05;
    for (int i = 0; i < deltas; ++i) {
        text += QStringLiteral(" w%1").arg(i);
        journal.setLive(LiveTranscript::Source::mic, 0, text);
        clock.advance(every);
    }
    const auto liveLines = [&] {
        QFile f(journal.path());
        return f.open(QIODevice::ReadOnly) ? f.readAll().count("\"live\"") : -1;
    };
    const int bound = int(deltas * every / TranscriptJournal::liveInterval) + 1;
    EXPECT_LE(liveLines(), bound);
    EXPECT_GT(liveLines(), bound / 2) << "written as it grows";
    clock.advance(TranscriptJournal::liveInterval);
    const QString path = journal.path();
    const qint64 size = QFileInfo(path).size();
    journal.begin({}, 0); // let go
    EXPECT_EQ(QFileInfo(path).size(), size) << "nothing was left to write";
    // Words that only grew cost the file their new end, not the whole text again.
    EXPECT_LT(size, text.size() + 100 * bound);
    EXPECT_EQ(TranscriptJournal::read(path).text, text.trimmed());
}

// Deltas that only extend the streamed words are journalled as what they add; whatever the order of
// deltas, pauses, blank deltas, completed lines and streamed words waiting for the answer to their
// audio sent again, the file reads back as the memo's words at every step.
TEST(TranscriptJournal, AMemosStreamedWordsReadBackAtEveryStep)
{
    using Source = RealtimeTranscriptionSource;
    const struct {
        Source source;
        QString delta; // a completed line when it starts with "=", the audio sent again at "~"
        double pause = 0.1; // before it
    } steps[] = {
        { Source::mic, " Hello" }, { Source::mic, " there" }, { Source::mic, "  " }, { Source::mic, " friend " },
        { Source::mic, "again" }, { Source::mic, " new line", 3 }, { Source::mic, " and" },
        { Source::mic, "\n" }, { Source::mic, " more" }, { Source::mic, "=Hello there   friend again new line and\n more" },
        { Source::mic, " after" }, { Source::mic, " the line", 2.5 }, { Source::mic, " ends" },
        { Source::mic, "~" }, { Source::mic, "After" }, { Source::mic, " the line" }, { Source::mic, " ends." },
        { Source::mic, " Then" },
    };
    for (size_t count = 1; count <= std::size(steps); ++count) {
        QTemporaryDir tmp;
        ManualClock clock;
        MemoLanding::Memo memo;
        memo.journal = std::make_unique<TranscriptJournal>(clock);
        memo.journal->begin(tmp.filePath(QStringLiteral("veskel-recording-D.wav")), 7);
        for (size_t i = 0; i < count; ++i) {
            clock.advance(steps[i].pause);
            const double at = clock.monotonicNow();
            if (steps[i].delta.startsWith(u'='))
                memo.addLine(steps[i].delta.mid(1), steps[i].source, at);
            else if (steps[i].delta == u"~")
                LiveTranscript::replaceStreamedOnNextAnswer(steps[i].source, memo.tracking);
            else
                memo.addDelta(steps[i].delta, steps[i].source, at, at);
        }
        clock.advance(1);
        const QString path = memo.journal->path();
        memo.journal->begin({}, 0); // let go
        EXPECT_EQ(TranscriptJournal::read(path).text, memo.text()) << "after " << count << " steps";
    }
}

// An utterance a pause cut into lines, and another streamed without an answer: the memo holds the
// completion in place of the first one's lines, the second one's lines as they were shown, and
// the journal reads back as the memo, the times of its lines too.
TEST(TranscriptJournal, ReadsBackAsTheMemoWhateverPausesCutItsLinesInto)
{
    using Source = RealtimeTranscriptionSource;
    for (const bool answered : { true, false }) {
        SCOPED_TRACE(answered ? "completed" : "ended without an answer");
        QTemporaryDir tmp;
        ManualClock clock;
        MemoLanding::Memo memo;
        memo.journal = std::make_unique<TranscriptJournal>(clock);
        memo.journal->begin(tmp.filePath(QStringLiteral("veskel-recording-P.wav")), 7);
        double at = 0; // into the recording
        const auto delta = [&](const char* text, Source source, double then) {
            clock.advance(then - at);
            at = then;
            memo.addDelta(QString::fromLatin1(text), source, clock.monotonicNow(), at);
        };
        delta(" we will", Source::mic, 1);
        delta(" ok", Source::system, 3);
        delta(" ship it", Source::mic, 4); // after a pause: a line of its own
        clock.advance(1);
        if (answered)
            memo.addLine(QStringLiteral("We will ship it on Friday."), Source::mic, 5);
        else
            memo.endOpenLine(Source::mic, 5);
        const QString text = answered ? QStringLiteral("[0:01 Mic] We will ship it on Friday.\n[0:03 System] ok")
                                      : QStringLiteral("[0:01 Mic] we will\n[0:03 System] ok\n[0:04 Mic] ship it");
        EXPECT_EQ(memo.text().toStdString(), text.toStdString());
        clock.advance(1);
        const QString path = memo.journal->path();
        memo.journal->begin({}, 0); // let go
        EXPECT_EQ(TranscriptJournal::read(path).text.toStdString(), text.toStdString());
    }
}
