#include <gtest/gtest.h>

#include "Services/VoiceTranscription/Landing/LiveTranscript.h"

namespace {

using Entry = LiveTranscript::Entry;
using S = LiveTranscript::Source;
constexpr auto kMic = RealtimeTranscriptionSource::mic;
constexpr auto kSystem = RealtimeTranscriptionSource::system;

// A transcript fed at chosen times; the recording started at t = 100.
struct Feed {
    LiveTranscript t;
    LiveTranscript::DeltaTracking tracking;
    void delta(const QString& text, RealtimeTranscriptionSource source, double at)
    {
        t.appendPartial(text, source, tracking, at, at - 100);
    }
    void complete(const QString& text, RealtimeTranscriptionSource source, double at)
    {
        t.completeTranscript(text, source, tracking, at - 100);
    }
};

} // namespace

TEST(LiveTranscript, DeltasGrowOneLineThatTheCompletionReplaces)
{
    Feed f;
    f.delta(QStringLiteral(" Hello"), kMic, 101);
    f.delta(QStringLiteral(" wor"), kMic, 102);
    EXPECT_EQ(f.t.entries, QList<Entry>({ { S::mic, 1, QStringLiteral("Hello wor"), false } }));
    EXPECT_EQ(f.t.micPartial, QStringLiteral(" Hello wor")); // kept as received
    f.delta(QString(), kMic, 103);                           // ignored, and no arrival recorded
    EXPECT_EQ(f.tracking.lastDeltaArrival[kMic], 102);

    f.complete(QStringLiteral("  Hello world. \n"), kMic, 103);
    EXPECT_EQ(f.t.entries, QList<Entry>({ { S::mic, 1, QStringLiteral("Hello world."), true } }));
    EXPECT_EQ(f.t.mic, QStringLiteral("Hello world."));
    EXPECT_TRUE(f.t.micPartial.isEmpty());

    f.complete(QStringLiteral("Again."), kMic, 110); // no open line: a final one at the completion
    EXPECT_EQ(f.t.entries.last(), (Entry { S::mic, 10, QStringLiteral("Again."), true }));
    EXPECT_EQ(f.t.mic, QStringLiteral("Hello world. Again."));
    f.complete(QStringLiteral("  "), kMic, 111);
    EXPECT_EQ(f.t.entries.size(), 2);
}

TEST(LiveTranscript, ASilenceGapSplitsTheLine)
{
    struct Case {
        double gap;
        int lines;
    };
    for (const Case c : { Case { 2.0, 1 }, Case { 2.5, 2 } }) {
        SCOPED_TRACE(c.gap);
        Feed f;
        f.delta(QStringLiteral("one"), kMic, 101);
        f.delta(QStringLiteral(" two"), kMic, 101 + c.gap);
        ASSERT_EQ(f.t.entries.size(), c.lines);
        if (c.lines == 2) {
            EXPECT_EQ(f.t.entries[0], (Entry { S::mic, 1, QStringLiteral("one"), true }));
            EXPECT_EQ(f.t.entries[1], (Entry { S::mic, 1 + c.gap, QStringLiteral("two"), false }));
            EXPECT_EQ(f.t.micPartial, QStringLiteral(" two"));
            EXPECT_EQ(f.tracking.clientChunkSplits[kMic], 1);
        }
    }
    // Sources keep their own gaps.
    Feed f;
    f.delta(QStringLiteral("mic"), kMic, 101);
    f.delta(QStringLiteral("sys"), kSystem, 104);
    EXPECT_EQ(f.t.entries.size(), 2);
    EXPECT_FALSE(f.tracking.clientChunkSplits.count(kSystem));
}

// A completed utterance stands for every line its streamed words were cut into, and for them only:
// the source's earlier completed line and the other source's lines stay.
TEST(LiveTranscript, TheCompletionReplacesEveryLineItsUtteranceStreamed)
{
    struct Case {
        const char* name;
        std::vector<double> deltasAt; // one word each
    };
    for (const Case& c : { Case { "one line", { 102, 103 } }, Case { "cut by a pause", { 102, 105 } },
             Case { "cut twice", { 102, 105, 108 } } }) {
        SCOPED_TRACE(c.name);
        Feed f;
        f.complete(QStringLiteral("Kept."), kMic, 101);
        for (size_t i = 0; i < c.deltasAt.size(); ++i) {
            f.delta(QStringLiteral(" w%1").arg(i), kMic, c.deltasAt[i]);
            if (i == 0)
                f.delta(QStringLiteral("theirs"), kSystem, 102.5);
        }
        f.complete(QStringLiteral(" W0, w1 and words only the answer holds. "), kMic, 110);
        EXPECT_EQ(f.t.combined().toStdString(), "[0:01 Mic] Kept.\n[0:02 Mic] W0, w1 and words only the answer holds.\n[0:03 System] theirs");
        ASSERT_EQ(f.t.entries.size(), 3);
        EXPECT_TRUE(f.t.entries[1].isFinal);
        EXPECT_EQ(f.t.mic.toStdString(), "Kept. W0, w1 and words only the answer holds.");
        EXPECT_TRUE(f.t.micPartial.isEmpty());
        f.delta(QStringLiteral("next"), kMic, 120); // the next utterance's line
        EXPECT_EQ(f.t.entries.size(), 4);
        EXPECT_TRUE(f.t.combined().endsWith(QStringLiteral("[0:20 Mic] next")));
    }
}

TEST(LiveTranscript, Combined)
{
    LiveTranscript mixed;
    mixed.entries = { { S::mic, 3.0, QStringLiteral(" later mic "), false }, { S::system, 1.0, QStringLiteral("sys"), true },
        { S::mic, 3.0, QStringLiteral("same time, listed after"), true }, { S::system, 2.0, QStringLiteral("  "), true } };
    EXPECT_EQ(mixed.combined(), QStringLiteral("[0:01 System] sys\n[0:03 Mic] later mic\n[0:03 Mic] same time, listed after"));

    LiveTranscript micOnly;
    micOnly.entries = { { S::mic, 5, QStringLiteral("b"), true }, { S::mic, 1, QStringLiteral(" a "), false } };
    EXPECT_EQ(micOnly.combined(), QStringLiteral("a b"));

    LiveTranscript textOnly;
    textOnly.mic = QStringLiteral(" m ");
    EXPECT_EQ(textOnly.combined(), QStringLiteral("m"));
    textOnly.system = QStringLiteral("s");
    EXPECT_EQ(textOnly.combined(), QStringLiteral("[Mic] m\n\n[Sys] s"));
    textOnly.mic.clear();
    EXPECT_EQ(textOnly.combined(), QStringLiteral("s"));
    EXPECT_EQ(LiveTranscript().combined(), QString());
}

TEST(LiveTranscript, FormatTimestamp)
{
    const std::pair<double, const char*> cases[] = { { -0.3, "0:00" }, { 0.5, "0:01" }, { 64.6, "1:05" }, { 3725, "62:05" } };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(LiveTranscript::formatTimestamp(seconds), QString::fromLatin1(text)) << seconds;
}

TEST(LiveTranscript, TextStreamedForAudioSentAgainIsRemovedUpToTheLastCompletion)
{
    Feed f;
    f.complete(QStringLiteral("Kept."), kMic, 101);
    f.delta(QStringLiteral("streamed"), kSystem, 102);
    f.delta(QStringLiteral("one"), kMic, 103);
    f.delta(QStringLiteral(" two"), kMic, 106); // a gap closed the first line
    f.t.discardPartial(kMic, f.tracking);
    EXPECT_EQ(f.t.entries, QList<Entry>({ { S::mic, 1, QStringLiteral("Kept."), true }, { S::system, 2, QStringLiteral("streamed"), false } }));
    EXPECT_TRUE(f.t.micPartial.isEmpty());
    EXPECT_EQ(f.t.mic, QStringLiteral("Kept."));

    // The new answer then stands as the line, once.
    f.delta(QStringLiteral("one two"), kMic, 107);
    f.complete(QStringLiteral("One, two."), kMic, 108);
    EXPECT_EQ(f.t.combined(), QStringLiteral("[0:01 Mic] Kept.\n[0:02 System] streamed\n[0:07 Mic] One, two."));
}

// Audio sent again to a new client: the lines streamed for it stay until its first answer, which
// replaces them all, the lines a silence gap closed included, also when the owner forgets the old
// client in between.
TEST(LiveTranscript, TextStreamedForAudioSentAgainStaysUntilTheNewAnswerReplacesIt)
{
    for (const bool completes : { false, true }) {
        SCOPED_TRACE(completes ? "the new answer is a completion" : "the new answer is a delta");
        Feed f;
        f.complete(QStringLiteral("Kept."), kMic, 101);
        f.delta(QStringLiteral("one"), kMic, 102);
        f.delta(QStringLiteral(" two"), kMic, 105); // a gap closed the first line
        const QList<Entry> shown = f.t.entries;
        LiveTranscript::replaceStreamedOnNextAnswer(kMic, f.tracking);
        f.tracking.forget(kMic);
        f.delta(QStringLiteral("theirs"), kSystem, 106);
        EXPECT_EQ(f.t.entries.mid(0, 3), shown);
        ASSERT_TRUE(f.t.streamed(kMic, f.tracking));
        EXPECT_EQ(f.t.streamed(kMic, f.tracking)->text, QStringLiteral("one two"));

        if (completes)
            f.complete(QStringLiteral("One, two."), kMic, 108);
        else
            f.delta(QStringLiteral("One, two"), kMic, 108);
        EXPECT_EQ(f.t.combined(), QStringLiteral("[0:01 Mic] Kept.\n[0:06 System] theirs\n[0:08 Mic] One, two") + (completes ? "." : ""));
        // Answered: a later delta is the new answer's own.
        f.delta(QStringLiteral(" three"), kMic, 109);
        EXPECT_TRUE(f.t.combined().endsWith(completes ? QStringLiteral("One, two.\n[0:09 Mic] three") : QStringLiteral("One, two three")))
            << f.t.combined().toStdString();
    }
}

// The answer to audio sent again streams in pieces: the words shown stay until its text holds as
// many words and letters, so they never go back, however the pieces are cut; then it stands.
TEST(LiveTranscript, TheWordsShownNeverGoBackWhileTheAnswerToAudioSentAgainStreams)
{
    const auto shownWords = [](const LiveTranscript& t) { return t.combined().simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts).size(); };
    const QList<QStringList> answers = {
        { "al", "pha", " bra", "vo", " charlie" },
        { " alpha bravo", " char", "lie and more" },
        { "Alpha, bravo, charlie." },
        { "a", "lpha  bravo ", "c", "harlie" },
        { " ", "alpha\n", "\t", "bravo", " ", " ", "charlie" },
    };
    for (const QStringList& answer : answers) {
        SCOPED_TRACE(answer.join(QLatin1Char('|')).toStdString());
        Feed f;
        f.complete(QStringLiteral("Kept."), kMic, 101);
        f.delta(QStringLiteral("alpha"), kMic, 102);
        f.delta(QStringLiteral(" bravo char"), kMic, 105); // a gap closed the first line
        LiveTranscript::replaceStreamedOnNextAnswer(kMic, f.tracking);
        qsizetype shown = shownWords(f.t);
        double at = 110;
        for (const QString& delta : answer) {
            f.delta(delta, kMic, at += 0.1);
            EXPECT_GE(shownWords(f.t), shown) << f.t.combined().toStdString();
            shown = shownWords(f.t);
        }
        const QString said = answer.join(QString()).simplified();
        EXPECT_EQ(f.t.combined().simplified(), QStringLiteral("Kept. ") + said);
        EXPECT_EQ(f.t.micPartial.simplified(), said);
        f.delta(QStringLiteral(" then"), kMic, at + 0.1); // the answer's own text grows on
        EXPECT_EQ(f.t.combined().simplified(), QStringLiteral("Kept. ") + said + QStringLiteral(" then"));
    }
}
