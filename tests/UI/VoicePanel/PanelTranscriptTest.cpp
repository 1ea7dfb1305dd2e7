#include "VoicePanelFixture.h"

#include "UI/VoicePanel/PanelTranscript.h"

#include <QPlainTextEdit>
#include <QTextDocument>
#include <QTextEdit>
#include <QToolButton>

// The panel's view holds the newest part of a transcript of any length, and a word of any length
// is cut: what an update lays out is bounded by what the view holds, not by the memo.

namespace {

using Source = RealtimeTranscriptionSource;
constexpr qsizetype kViewBound = 2 * PanelTranscript::shownCharacters + 2; // and a leading "… "

class PanelTranscriptTest : public VoicePanelFixture {
protected:
    // Posted updates reach the panel first; then the time passes.
    void advance(double seconds)
    {
        drain();
        clock.advance(seconds);
        drain();
    }
    void startMemo()
    {
        panel->startRecording(Settings::CaptureMode::voiceMemo, VoiceTranscriptionService::FinalizeIntent::paste);
        drain();
        ASSERT_EQ(service->state().kind, VoiceTranscriptionService::State::Kind::recording);
    }
    qsizetype shownCharacters() const { return panel->transcriptTextView()->document()->characterCount() - 1; }
    QString shown() const { return panel->transcriptTextView()->toPlainText(); }
};

// A dictation of so many words on lines of 25, the last one still streaming.
LiveTranscript memoOfWords(int words)
{
    LiveTranscript live;
    for (int i = 0; i < words; ++i) {
        if (i % 25 == 0)
            live.entries.append({ LiveTranscript::Source::mic, i / 2.5, QString(), false });
        LiveTranscript::Entry& line = live.entries.last();
        line.text += (line.text.isEmpty() ? QString() : QStringLiteral(" ")) + QStringLiteral("w%1").arg(i);
    }
    for (qsizetype i = 0; i + 1 < live.entries.size(); ++i)
        live.entries[i].isFinal = true;
    return live;
}

} // namespace

TEST_F(PanelTranscriptTest, AWordOfAMegabyteIsShownCutAndTheWordsAfterItFollow)
{
    startMemo();
    const QString word(1 << 20, u'a');
    clients.last(Source::mic)->partial(QStringLiteral("before ") + word);
    advance(1.2);
    EXPECT_LE(shownCharacters(), kViewBound);
    const QString cut = QString(PanelTranscript::longestShownWord, u'a') + QChar(0x2026);
    EXPECT_TRUE(shown().endsWith(cut)) << shown().right(200).toStdString();

    clients.last(Source::mic)->partial(QStringLiteral(" and after it"));
    advance(1.2);
    EXPECT_LE(shownCharacters(), kViewBound);
    EXPECT_TRUE(shown().endsWith(cut + QStringLiteral(" and after it"))) << shown().right(200).toStdString();

    // The pop-out holds every word, the long one cut; Copy still takes the whole text.
    panel->transcriptPopOutButton()->click();
    auto* popOut = panel->transcriptPopover()->findChild<QPlainTextEdit*>();
    ASSERT_NE(popOut, nullptr);
    EXPECT_EQ(popOut->toPlainText(), QStringLiteral("before ") + cut + QStringLiteral(" and after it"));
    EXPECT_EQ(service->transcript().combined(), QStringLiteral("before ") + word + QStringLiteral(" and after it"));
}

TEST_F(PanelTranscriptTest, AFloodOfDeltasHoldsOneUpdateAndTheNewestIsShown)
{
    startMemo();
    for (int i = 0; i < 10000; ++i)
        clients.last(Source::mic)->partial(QStringLiteral(" f%1").arg(i));
    drain();
    EXPECT_EQ(panel->heldTranscriptUpdates(), 1u) << "the deltas of one moment are one update";
    advance(1.2);
    EXPECT_EQ(panel->heldTranscriptUpdates(), 0u);
    EXPECT_LE(shownCharacters(), kViewBound);
    EXPECT_TRUE(shown().endsWith(QStringLiteral(" f9998 f9999")));

    // Updates spread over time: at most one per slot waits.
    for (int i = 0; i < 200; ++i) {
        clients.last(Source::mic)->partial(QStringLiteral(" g%1").arg(i));
        drain();
        clock.advance(VoiceRecordingPanelController::transcriptSlotInterval / 4);
    }
    EXPECT_LE(panel->heldTranscriptUpdates(),
        size_t(VoiceRecordingPanelController::liveTranscriptDisplayDelay / VoiceRecordingPanelController::transcriptSlotInterval) + 2);
    advance(1.2);
    EXPECT_TRUE(shown().endsWith(QStringLiteral(" g199")));
}

// An hour's memo: the view holds its newest words, and a word more is appended to what it shows.
TEST_F(PanelTranscriptTest, AnHoursMemoShowsItsNewestWordsAndAWordMoreIsAnAppend)
{
    panel->show();
    LiveTranscript live = memoOfWords(9000);
    service->onTranscriptUpdate(live);
    advance(1.2);
    EXPECT_LE(shownCharacters(), kViewBound);
    EXPECT_TRUE(shown().startsWith(QStringLiteral("… "))) << shown().left(40).toStdString();
    EXPECT_TRUE(shown().endsWith(QStringLiteral(" w8999")));

    QTextDocument* document = panel->transcriptTextView()->document();
    const qsizetype before = shownCharacters();
    live.entries.last().text += QStringLiteral(" more");
    service->onTranscriptUpdate(live);
    advance(1.2);
    EXPECT_EQ(panel->transcriptTextView()->document(), document) << "appended, not replaced";
    EXPECT_EQ(shownCharacters(), before + 5);

    // Growing on, the view starts again nearer the end once it holds twice its share.
    for (int i = 0; i < 300; ++i)
        live.entries.last().text += QStringLiteral(" next%1").arg(i);
    service->onTranscriptUpdate(live);
    advance(1.2);
    EXPECT_LE(shownCharacters(), kViewBound);
    EXPECT_TRUE(shown().endsWith(QStringLiteral(" next299")));
}

TEST(PanelTranscriptWords, LongWordsAreCutWhereverTheyStandAndTheRestIsKept)
{
    const qsizetype n = PanelTranscript::longestShownWord;
    const QString cut = QString(n, u'x') + QChar(0x2026);
    const struct {
        QString in;
        QString out;
    } cases[] = {
        { QStringLiteral("short words stay"), QStringLiteral("short words stay") },
        { QString(n, u'x'), QString(n, u'x') },
        { QString(n + 1, u'x'), cut },
        { QStringLiteral("a ") + QString(3 * n, u'x') + QStringLiteral(" b\nc"), QStringLiteral("a ") + cut + QStringLiteral(" b\nc") },
        { QString(2 * n, u'x') + QStringLiteral(" ") + QString(2 * n, u'x'), cut + QStringLiteral(" ") + cut },
    };
    for (const auto& c : cases)
        EXPECT_EQ(PanelTranscript::cuttingLongWords(c.in), c.out) << c.in.left(40).toStdString();

    // A word split over runs (a colour change) is counted as one.
    StyledText styled;
    styled.append(QString(n - 1, u'x'), panelFont(11), Qt::white);
    styled.append(QStringLiteral("xx yes"), panelFont(11), Qt::gray);
    styled.append(QStringLiteral("xxx"), panelFont(11), Qt::white);
    const StyledText out = PanelTranscript::cuttingLongWords(styled);
    EXPECT_EQ(out.string(), QString(n - 1, u'x') + QStringLiteral("x") + QChar(0x2026) + QStringLiteral(" yesxxx"));
    ASSERT_EQ(out.runs.size(), 3);
    EXPECT_EQ(out.runs[1].color, QColor(Qt::gray));
}

TEST(PanelTranscriptWords, PrefixTestComparesUnitsAgainstTheDocumentsText)
{
    StyledText text; // "Hi\nthere" over two runs, the break in the first
    text.append(QStringLiteral("Hi\n"), panelFont(11), Qt::white);
    text.append(QStringLiteral("there"), panelFont(11), Qt::gray);
    const QString paragraph = QStringLiteral("Hi") + QChar(QChar::ParagraphSeparator);
    const struct {
        qsizetype prefixLength;
        QString storage;
        bool expected;
    } cases[] = {
        { 0, QString(), true },
        { 0, QStringLiteral("anything"), true },
        { -1, QString(), false },
        { 2, QStringLiteral("Hi!"), false }, // not the storage's length
        { 3, paragraph, true }, // a stored break matches the text's line break
        { 5, paragraph + QStringLiteral("th"), true }, // across the runs
        { 5, paragraph + QStringLiteral("tx"), false },
        { 8, paragraph + QStringLiteral("there"), true },
        { 9, paragraph + QStringLiteral("there!"), false }, // the text is shorter
    };
    for (const auto& c : cases)
        EXPECT_EQ(PanelTranscript::attributedStringHasPrefix(text, c.prefixLength, c.storage), c.expected)
            << c.prefixLength << " " << c.storage.toStdString();
}
