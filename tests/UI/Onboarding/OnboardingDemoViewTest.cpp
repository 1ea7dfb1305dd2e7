/*
 * Drives OnboardingDemoView under a ManualClock with fake players and checks four things: the
 * transcript lines, dimming and Ask AI arming follow the position the player reports; the answer
 * streams after a click; stop cancels everything; and a video that cannot play falls back at once
 * to the full transcript. The fixture installs the fake players before any view starts, so every
 * player a view creates is a counted fake. playTo sets the newest fake's position and advances the
 * clock by one poll interval, so the view's next poll reads that position. TearDown destroys the
 * view before it clears the static video resource, so a resource chosen in one test does not carry
 * into the next.
 */
#include "FakeDemoPlayer.h"
#include "ManualClock.h"

#include "UI/Onboarding/OnboardingDemoView.h"

#include <QLabel>
#include <QPushButton>

#include <gtest/gtest.h>

namespace {

class OnboardingDemoViewTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Must run before start, since start is where the view makes its player; players.created
        // counts those players and players.last is the newest one.
        players.install();
        view = std::make_unique<OnboardingDemoView>(clock);
        view->resize(720, 416);
        // Counts answer completions; a full stream must give exactly one, and a stream cut short
        // by stop must give none.
        view->onAnswerComplete = [this] { ++completions; };
    }
    void TearDown() override
    {
        view.reset();
        // The resource is static, so it is reset for every test; an empty string selects the
        // default clip, which the fault test also uses for its loadError and endsEarly cases.
        OnboardingDemoView::setVideoResource(QString());
    }
    // Playback reaches t and the next poll reads it.
    void playTo(double t)
    {
        players.last->positionSeconds = t;
        // One poll interval fires exactly one poll, so each row of a timeline is read once.
        clock.advance(OnboardingDemoView::kPollInterval);
    }
    double line1Alpha() const { return view->transcriptLine1()->palette().color(QPalette::WindowText).alphaF(); }

    ManualClock clock;
    FakeDemoPlayers players;
    std::unique_ptr<OnboardingDemoView> view;
    int completions = 0;
};

const QString kLine1 = QStringLiteral(
    "Brinvo has the best AI to immediately transcribe the meeting and answer the questions right on the go with AI.");
const QString kLine2 = QStringLiteral("Here is the example. Can you please invert binary tree for me in Python?");

} // namespace

TEST_F(OnboardingDemoViewTest, TranscriptAndAskFollowThePlaybackClock)
{
    view->start();
    // A second start must not create another player or call play again.
    view->start();
    ASSERT_EQ(players.created, 1);
    EXPECT_EQ(players.last->plays, 1);
    EXPECT_DOUBLE_EQ(players.last->volume, 0.7);
    EXPECT_FALSE(players.last->source.startsWith(QLatin1Char(':'))); // a real file for the player

    struct Row {
        double t;
        QString line1, line2;
        bool dimmed, armed;
    };
    const std::vector<Row> timeline {
        { 0.5, "Brinvo", "", false, false },
        { 1.32, "Brinvo has the", "", false, false },
        { 7.29, kLine1, "", false, false },
        { 7.3, kLine1, "Here", true, false },
        { 11.64, kLine1, kLine2, true, false },
        { 12.09, kLine1, kLine2, true, false },
        { 12.1, kLine1, kLine2, true, true },
        { 14.0, kLine1, kLine2, true, true },
    };
    for (const Row& row : timeline) {
        SCOPED_TRACE(row.t);
        playTo(row.t);
        EXPECT_EQ(view->transcriptLine1()->text(), row.line1);
        EXPECT_EQ(view->transcriptLine2()->text(), row.line2);
        EXPECT_NEAR(line1Alpha(), row.dimmed ? 0.45 : 0.9, 0.01);
        EXPECT_EQ(view->isAskArmed(), row.armed);
        EXPECT_EQ(view->askButton()->isEnabled(), row.armed);
        // Each unarmed row also checks that a click on the disabled button leaves the view
        // unpressed.
        if (!row.armed) {
            // Before arming a click does nothing.
            view->askButton()->click();
            EXPECT_FALSE(view->isAskPressed());
        }
    }
    // Asked: the answer starts 0.35 s later and grows two characters a tick; a second click does nothing.
    view->askButton()->click();
    ASSERT_TRUE(view->isAskPressed());
    EXPECT_EQ(view->askButton()->text(), QStringLiteral("\u26A1 Asking\u2026"));
    view->askButton()->click();
    // Straddles the answer delay: at 0.34 s the box is still hidden, and 0.01 s later, at 0.35 s,
    // it shows with nothing streamed yet.
    clock.advance(0.34);
    EXPECT_TRUE(view->answerBox()->isHidden());
    clock.advance(0.01);
    EXPECT_FALSE(view->answerBox()->isHidden());
    // After n stream ticks the answer shows its first 2n characters, for example six characters
    // after tick 3.
    for (int tick = 1; tick <= 3; ++tick) {
        clock.advance(OnboardingDemoView::kStreamInterval);
        EXPECT_EQ(view->streamedAnswer(), OnboardingDemoView::answer().left(2 * tick));
    }
    // Ten seconds is taken as enough time for all 243 characters, which need 122 ticks at two
    // characters each.
    clock.advance(10);
    EXPECT_EQ(view->streamedAnswer(), OnboardingDemoView::answer());
    EXPECT_EQ(OnboardingDemoView::answer().size(), 243);
    EXPECT_EQ(completions, 1);
    EXPECT_FALSE(view->isStreaming());
    // Answered: the button says Ask AI again, and stays disabled.
    EXPECT_EQ(view->askButton()->text(), QStringLiteral("\u26A1 Ask AI"));
    EXPECT_FALSE(view->askButton()->isEnabled());
}

TEST_F(OnboardingDemoViewTest, StopDuringTheStreamEndsItWithoutCompletion)
{
    view->start();
    playTo(12.5);
    view->askButton()->click();
    // The delay plus ten ticks leaves twenty characters on screen, mid-stream.
    clock.advance(0.35 + 10 * OnboardingDemoView::kStreamInterval);
    ASSERT_TRUE(view->isStreaming());
    const QString shown = view->streamedAnswer();
    view->stop();
    EXPECT_TRUE(players.stopped());
    EXPECT_FALSE(view->isStreaming());
    EXPECT_FALSE(view->isPolling());
    // If a timer survived stop, this advance would grow the answer or call onAnswerComplete.
    clock.advance(10);
    EXPECT_EQ(view->streamedAnswer(), shown);
    EXPECT_EQ(completions, 0);
    // Stop must cancel both the poll timer and the stream timer.
    EXPECT_EQ(clock.pendingTimers(), 0);
}

TEST_F(OnboardingDemoViewTest, AVideoThatCannotPlayShowsEverythingAndArmsAtOnce)
{
    enum class Fault { missing, loadError, endsEarly };
    // Each pass builds a fresh view, and the assignment destroys the previous one; the missing
    // resource never makes a player, so only the other two faults count toward created == 2.
    for (Fault fault : { Fault::missing, Fault::loadError, Fault::endsEarly }) {
        SCOPED_TRACE(int(fault));
        view = std::make_unique<OnboardingDemoView>(clock);
        OnboardingDemoView::setVideoResource(fault == Fault::missing ? QStringLiteral(":/no-such-video.mp4") : QString());
        view->start();
        if (fault == Fault::loadError)
            players.last->onError(QStringLiteral("no decoder"));
        if (fault == Fault::endsEarly) {
            playTo(3.0);
            // The clip ends at 3 s, well before the 12.1 s arming point, yet Ask AI must arm
            // anyway.
            players.last->onEnded();
        }
        EXPECT_EQ(view->transcriptLine1()->text(), kLine1);
        EXPECT_EQ(view->transcriptLine2()->text(), kLine2);
        EXPECT_TRUE(view->isAskArmed());
        EXPECT_TRUE(view->askButton()->isEnabled());
        EXPECT_FALSE(view->isPolling());
    }
    EXPECT_EQ(players.created, 2);
}

TEST_F(OnboardingDemoViewTest, AskAIPulseGrowsPastItsBoxAndCodeKeepsItsIndentation)
{
    view->start();
    playTo(12.5);
    ASSERT_TRUE(view->isAskArmed());
    // The widest violet row above the button's text over one pulse.
    int widest = 0;
    // Fourteen frames 0.05 s apart sample 0.7 s of the pulse.
    for (int i = 0; i < 14; ++i) {
        clock.advance(0.05);
        const QImage image = view->askButton()->grab().toImage();
        int run = 0;
        for (int x = 0; x < image.width(); ++x) {
            // Samples the row nine pixels above the vertical middle, where only the pulsing box is
            // drawn.
            const QColor c = image.pixelColor(x, image.height() / 2 - 9); // above the text
            // A pixel counts as violet when its blue exceeds its green by more than 60.
            run += c.blue() - c.green() > 60 ? 1 : 0;
        }
        widest = std::max(widest, run);
    }
    EXPECT_GT(widest, 103); // the 100-wide box grows by 7 % at its peak

    // Every line of the answer is indented by its own leading spaces, so a wrapped code line
    // goes on at its indentation.
    const QString html = OnboardingDemoView::answerHtml(QStringLiteral("def f():\n        return 1"), view->answerLabel()->fontMetrics());
    const int space = view->answerLabel()->fontMetrics().horizontalAdvance(QLatin1Char(' '));
    // Each line's margin is its count of leading spaces times the label font's space advance, and
    // the spaces themselves are dropped from the text.
    EXPECT_TRUE(html.contains(QStringLiteral("margin-left:%1px; white-space:pre-wrap\">return 1").arg(8 * space))) << html.toStdString();
    EXPECT_TRUE(html.contains(QStringLiteral("margin-left:0px; white-space:pre-wrap\">def f():")));
}
