#include "../../Services/Veskel/AccountServiceFixture.h"

#include "FakeDemoPlayer.h"
#include "PlatformFakes.h"
#include "../ScreenCheck.h"

#include "Services/Veskel/OnboardingAPI.h"
#include "UI/Onboarding/Kit/ChipButton.h"
#include "UI/Onboarding/Kit/FileDropZoneView.h"
#include "UI/Onboarding/Kit/GlassCardView.h"
#include "UI/Onboarding/Kit/OnboardingStyle.h"
#include "UI/Onboarding/OnboardingDemoView.h"
#include "UI/Onboarding/OnboardingWindowController.h"
#include "UI/InterviewPrompt/InterviewPromptWindowController.h"
#include "UI/NotesPrompt/MeetingNotesPromptWindowController.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QFile>
#include <QFontMetricsF>
#include <QJsonObject>
#include <QLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QWindow>

// Every wizard screen and both prompt windows on the real display, at their real size: what shows
// is whole and inside its window. With BRINVO_SCREENS_DIR set, each is also saved there as a PNG.

namespace {

using Step = OnboardingStep;

using namespace ScreenCheck;

void save(QWidget* window, const QString& name) { ScreenCheck::save(window->grab().toImage(), name); }

// A CV one byte over the largest the service takes, in dir; empty when it could not be written.
QString oversizedCV(const QTemporaryDir& dir)
{
    const QString path = dir.filePath(QStringLiteral("cv.pdf"));
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.resize(OnboardingAPI::maxCVBytes + 1) ? path : QString();
}

// Runs the pending layout passes until widget stops moving within ancestor (a label that wraps
// may ask for another pass once it knows its width).
bool layoutSettled(QWidget* widget, QWidget* ancestor)
{
    return TestWait::until([&] {
        const QRect before = rectIn(widget, ancestor);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return rectIn(widget, ancestor) == before;
    });
}

class OnboardingScreensDesktopTest : public AccountServiceTest {
protected:
    void SetUp() override
    {
        AccountServiceTest::SetUp();
        signInAs(QStringLiteral("tok"));
        fake.setDefault("GET", "/api/device/profile", FakeAnswer::json(200, {}));
        players.install();
    }

    void settleAt(OnboardingWindowController& wizard, Step step)
    {
        wizard.transition(step);
        clock.advance(0.5);
        // The new screen sits in its page once the fade's posted work ran; then its layouts.
        ASSERT_TRUE(TestWait::until([&] { return page(wizard) != nullptr; }));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }

    // The scrolling page that holds the current screen (an earlier one may still await deletion).
    static QScrollArea* page(OnboardingWindowController& wizard)
    {
        for (QScrollArea* scroll : wizard.contentContainer()->findChildren<QScrollArea*>())
            if (scroll->widget() && scroll->widget()->isAncestorOf(wizard.currentScreen()))
                return scroll;
        return nullptr;
    }
    static QWidget* viewport(OnboardingWindowController& wizard)
    {
        QScrollArea* scroll = page(wizard);
        return scroll ? scroll->viewport() : nullptr;
    }

    FakePermissions permissions; // every permission granted: the rows show their final look
    FakeDemoPlayers players;
};

} // namespace

TEST_F(OnboardingScreensDesktopTest, EveryScreenFitsItsPageAndEveryCardIsWhole)
{
    OnboardingWindowController wizard(clock);
    wizard.draft().roleID = QStringLiteral("other");
    wizard.draft().customRole = QStringLiteral("Paralegal");
    wizard.show();
    ASSERT_TRUE(exposed(wizard.window()));
    const std::vector<std::pair<Step, std::optional<bool>>> screens {
        { Step::signIn, true }, { Step::pitch, true }, { Step::interest, true }, { Step::role, true },
        { Step::skills, true }, { Step::cv, true }, { Step::preparing, true }, { Step::ready, true },
        { Step::demo, true }, { Step::recordingModes, false }, { Step::permissions, true }, { Step::hotkeys, true },
    };
    for (const auto& [step, interest] : screens) {
        SCOPED_TRACE(OnboardingSteps::rawValue(step));
        wizard.draft().interviewInterested = interest;
        settleAt(wizard, step);
        save(wizard.window(), QStringLiteral("wizard-%1").arg(OnboardingSteps::rawValue(step), 2, 10, QLatin1Char('0')));
        QWidget* view = viewport(wizard);
        ASSERT_TRUE(view);
        QWidget* screen = wizard.currentScreen();
        ASSERT_TRUE(screen);
        QScrollArea* scroll = page(wizard);
        // Nothing wider than the content area, and the content area inside the window.
        EXPECT_LE(screen->width(), scroll->width());
        EXPECT_TRUE(wizard.window()->rect().contains(rectIn(scroll, wizard.window())));
        // Where the screen fits, no scroll bar; every card is whole within the page.
        if (screen->sizeHint().height() <= view->height())
            EXPECT_FALSE(scroll->verticalScrollBar()->isVisible()) << "a scroll bar for nothing";
        for (GlassCardView* card : screen->findChildren<GlassCardView*>()) {
            if (card->isVisible())
                EXPECT_LE(rectIn(card, screen).right(), screen->width() - 1);
        }
    }
}

TEST_F(OnboardingScreensDesktopTest, CVErrorsWrapInsideThePage)
{
    OnboardingWindowController wizard(clock);
    wizard.draft().interviewInterested = true;
    wizard.draft().roleID = QStringLiteral("other");
    wizard.show();
    ASSERT_TRUE(exposed(wizard.window()));
    settleAt(wizard, Step::cv);
    QTemporaryDir dir;
    const QString big = oversizedCV(dir);
    ASSERT_FALSE(big.isEmpty());
    const QString odd = QStringLiteral("/tmp/resume-with-a-long-name.appleworksspreadsheetdocument");
    for (const QString& file : { odd, big }) {
        SCOPED_TRACE(file.toStdString());
        wizard.setCVFile(QUrl::fromLocalFile(file));
        QLabel* label = wizard.cvFileLabel();
        ASSERT_TRUE(label->text().endsWith(file == big ? QStringLiteral("try again.") : QStringLiteral("TXT or RTF.")));
        QWidget* view = viewport(wizard);
        ASSERT_TRUE(layoutSettled(label, view));
        save(wizard.window(), QStringLiteral("wizard-06-error-%1").arg(file == big ? "size" : "format"));
        // Nothing wider than the page: the message, the drop zone's right border and the end of
        // the subtitle are all inside it.
        EXPECT_LE(wizard.currentScreen()->width(), view->width());
        QLabel* subtitle = nullptr;
        for (QLabel* l : wizard.currentScreen()->findChildren<QLabel*>())
            if (l->text().startsWith(QStringLiteral("Brinvo reads your resume")))
                subtitle = l;
        ASSERT_TRUE(subtitle);
        for (QWidget* piece : { static_cast<QWidget*>(label), static_cast<QWidget*>(wizard.currentScreen()->findChild<FileDropZoneView*>()),
                 static_cast<QWidget*>(subtitle) }) {
            const QRect shown = rectIn(piece, view);
            EXPECT_TRUE(view->rect().contains(shown)) << piece->metaObject()->className() << " " << shown.x() << "+"
                                                      << shown.width() << " in " << view->width();
        }
        // The whole message fits the label: wrapped onto as many lines as it needs.
        const QRect needed = label->fontMetrics().boundingRect(QRect(0, 0, label->width(), 1 << 16),
            label->wordWrap() ? int(Qt::TextWordWrap) : 0, label->text());
        EXPECT_LE(needed.width(), label->contentsRect().width());
        EXPECT_LE(needed.height(), label->contentsRect().height());
    }
}

TEST_F(OnboardingScreensDesktopTest, PromptWindowsShowTheirDropZoneWhole)
{
    fake.setDefault("GET", "/api/device/profile",
        FakeAnswer::json(200, { { "profile", QJsonObject { { "targetRole", "Engineer" }, { "promptStatus", "ready" },
                                                 { "interviewPrompt", "You are my copilot." } } } }));
    fake.setDefault("GET", "/v1/notes/prompts/meeting_notes",
        FakeAnswer::json(200, { { "prompt", "Summarise." }, { "default_prompt", "Summarise." }, { "is_override", false } }));
    InterviewPromptWindowController prompt(clock, [] {});
    prompt.show();
    ASSERT_TRUE(exposed(prompt.window()));
    ASSERT_TRUE(TestWait::until([&] { return prompt.roleField()->text() == QStringLiteral("Engineer"); }));
    save(prompt.window(), QStringLiteral("interview-prompt"));
    QWidget* window = prompt.window();

    // The CV drop zone shows its icon, hint and formats whole inside its 92-high frame.
    auto* zone = window->findChild<FileDropZoneView*>();
    ASSERT_TRUE(zone);
    for (QLabel* label : zone->findChildren<QLabel*>())
        EXPECT_TRUE(zone->rect().contains(rectIn(label, zone))) << label->text().toStdString();

    MeetingNotesPromptWindowController notes;
    notes.show();
    ASSERT_TRUE(exposed(notes.window()));
    ASSERT_TRUE(TestWait::until([&] { return notes.promptStatusBadge()->text() == QStringLiteral("DEFAULT"); }));
    save(notes.window(), QStringLiteral("notes-prompt"));
}

TEST_F(OnboardingScreensDesktopTest, ContentAreaInsetAndKeycapInsets)
{
    OnboardingWindowController wizard(clock);
    wizard.draft().interviewInterested = true;
    wizard.show();
    ASSERT_TRUE(exposed(wizard.window()));
    settleAt(wizard, Step::hotkeys);
    const QRect content = rectIn(wizard.contentContainer(), wizard.window());
    EXPECT_EQ(content.top(), 30);
    EXPECT_EQ(wizard.continueButton()->geometry().top() - (content.bottom() + 1), 18);
    // Each cap's text sits 4 below its outer top edge, 5 above its bottom and 9 in from each side.
    const QList<QLabel*> caps = wizard.currentScreen()->findChildren<QLabel*>(QStringLiteral("keycap"));
    ASSERT_FALSE(caps.isEmpty());
    for (QLabel* cap : caps) {
        SCOPED_TRACE(cap->text().toStdString());
        const QRect outer = cap->rect(), text = cap->contentsRect();
        EXPECT_EQ(text.left(), 9);
        EXPECT_EQ(text.top(), 4);
        EXPECT_EQ(outer.right() - text.right(), 9);
        EXPECT_EQ(outer.bottom() - text.bottom(), 5);
        EXPECT_GE(text.height(), cap->fontMetrics().height());
        // Where the text is drawn: its ink starts 9 in from the cap's left edge (plus at most a
        // glyph's side bearing) and ends at least 9 before the right one.
        const QImage drawn = cap->grab().toImage();
        int first = -1, last = -1;
        for (int x = 0; x < drawn.width(); ++x)
            for (int y = 2; y < drawn.height() - 2; ++y)
                if (qGray(drawn.pixel(x, y)) < 110) {
                    first = first < 0 ? x : first;
                    last = x;
                }
        ASSERT_GE(first, 0);
        if (cap->text().front().unicode() < 0x2600) { // an emoji's colours are not ink
            EXPECT_GE(first, 9);
            EXPECT_LE(first, 10);
        }
        EXPECT_LE(last, cap->width() - 1 - 9);
        EXPECT_EQ(cap->width(), int(std::ceil(QFontMetricsF(cap->font()).horizontalAdvance(cap->text()))) + 18);
    }
}

TEST_F(OnboardingScreensDesktopTest, SignInStatusCentredAndChipsSizedToTheirText)
{
    OnboardingWindowController wizard(clock);
    wizard.draft().interviewInterested = true;
    wizard.show();
    ASSERT_TRUE(exposed(wizard.window()));
    // Signed in: the status alone, the spinner stopped, centred under the sign-in button.
    settleAt(wizard, Step::signIn);
    QLabel* status = wizard.signInStatusLabel();
    ASSERT_FALSE(status->text().isEmpty());
    ASSERT_FALSE(wizard.signInSpinner()->isAnimating());
    ASSERT_TRUE(layoutSettled(status, wizard.window()));
    const QRect button = rectInWindow(wizard.signInButton());
    const QRect label = rectInWindow(status);
    const int textWidth = status->fontMetrics().horizontalAdvance(status->text());
    const double textCentre = label.left() + (label.width() - 1) / 2.0;
    EXPECT_LE(label.width(), textWidth + 2);
    EXPECT_NEAR(textCentre, button.left() + (button.width() - 1) / 2.0, 1.0);
    save(wizard.window(), QStringLiteral("wizard-00-signed-in"));

    // Chips: the same room beside every title, short or long, and no wider than that.
    settleAt(wizard, Step::skills);
    const QList<ChipButton*> chips = wizard.hardSkillChips() + wizard.softSkillChips();
    ASSERT_GE(chips.size(), 6);
    for (ChipButton* chip : chips) {
        SCOPED_TRACE(chip->text().toStdString());
        const double text = QFontMetricsF(chip->font()).horizontalAdvance(chip->text());
        const double side = (chip->width() - text) / 2.0;
        EXPECT_GE(side, 16.0);
        EXPECT_LE(side, 20.0);
    }
    save(wizard.window(), QStringLiteral("wizard-04-chips"));
}

TEST_F(OnboardingScreensDesktopTest, CardScreensShowEveryCardWholeWithoutScrolling)
{
    OnboardingWindowController wizard(clock);
    wizard.show();
    ASSERT_TRUE(exposed(wizard.window()));
    const std::vector<std::pair<Step, bool>> screens {
        { Step::recordingModes, false }, { Step::permissions, true }, { Step::hotkeys, true }, { Step::hotkeys, false },
    };
    for (const auto& [step, interest] : screens) {
        SCOPED_TRACE(OnboardingSteps::rawValue(step));
        wizard.draft().interviewInterested = interest;
        settleAt(wizard, step);
        QWidget* view = viewport(wizard);
        ASSERT_TRUE(view);
        ASSERT_TRUE(TestWait::until([&] { return wizard.currentScreen()->isVisible() && view->height() > 0; }));
        EXPECT_FALSE(page(wizard)->verticalScrollBar()->isVisible());
        const QList<GlassCardView*> cards = wizard.currentScreen()->findChildren<GlassCardView*>();
        ASSERT_GE(cards.size(), 3);
        for (GlassCardView* card : cards) {
            const QRect r = rectIn(card, view);
            EXPECT_TRUE(view->rect().contains(r)) << r.top() << ".." << r.bottom() << " in " << view->height();
        }
    }

    // Shortcut rows: the symbol 18 in, the keycaps 18 from the trailing edge, the text centred with
    // room above and below it.
    wizard.draft().interviewInterested = true;
    settleAt(wizard, Step::hotkeys);
    for (GlassCardView* card : wizard.currentScreen()->findChildren<GlassCardView*>()) {
        const QList<QLabel*> labels = card->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly);
        ASSERT_EQ(labels.size(), 3); // symbol, title, blurb
        QWidget* caps = card->findChildren<QLabel*>(QStringLiteral("keycap")).value(0)->parentWidget();
        SCOPED_TRACE(labels[1]->text().toStdString());
        EXPECT_EQ(card->height(), 66);
        EXPECT_EQ(labels[0]->geometry().left(), 18);
        EXPECT_EQ(labels[0]->width(), 26);
        EXPECT_EQ(labels[1]->geometry().left() - labels[0]->geometry().right() - 1, 14);
        EXPECT_EQ(card->width() - caps->geometry().right() - 1, 18);
        const int above = labels[1]->geometry().top(), below = card->height() - labels[2]->geometry().bottom() - 1;
        EXPECT_GE(std::min(above, below), 8) << above << " above, " << below << " below";
        EXPECT_LE(std::abs(above - below), 2);
        // The blurb shows its lines, up to the two it may have.
        EXPECT_GE(labels[2]->height(), std::min(labels[2]->heightForWidth(labels[2]->width()), labels[2]->maximumHeight()));
    }
}

TEST_F(OnboardingScreensDesktopTest, InterviewPromptSourcesKeepTheirSizesAtAnyStatusLength)
{
    fake.setDefault("GET", "/api/device/profile",
        FakeAnswer::json(200, { { "profile", QJsonObject { { "targetRole", "Engineer" }, { "promptStatus", "ready" } } } }));
    InterviewPromptWindowController prompt(clock, [] {});
    prompt.show();
    ASSERT_TRUE(exposed(prompt.window()));
    ASSERT_TRUE(TestWait::until([&] { return prompt.roleField()->text() == QStringLiteral("Engineer"); }));
    QWidget* window = prompt.window();
    QPlainTextEdit* posting = prompt.positionEditor();
    GlassCardView* card = nullptr;
    for (QWidget* w = posting; w && !card; w = w->parentWidget())
        card = qobject_cast<GlassCardView*>(w);
    ASSERT_TRUE(card);
    auto* zone = card->findChild<FileDropZoneView*>();
    ASSERT_TRUE(zone);

    // The posting editor is about 104 high and shows two lines without a scroll bar.
    posting->setPlainText(QStringLiteral("Senior Backend Engineer at a payments company.\nGo, PostgreSQL, Kubernetes."));
    ASSERT_TRUE(layoutSettled(posting, card));
    EXPECT_EQ(posting->height(), 104);
    EXPECT_FALSE(posting->verticalScrollBar()->isVisible());

    QTemporaryDir dir;
    const QString big = oversizedCV(dir);
    ASSERT_FALSE(big.isEmpty());
    const QString manyLines = QStringLiteral("The service answered with a long explanation of what went wrong. ").repeated(8);
    QList<QRect> sourcesAtFirst;
    for (const QString& status : { QString(), QStringLiteral("8 MB"), manyLines }) {
        SCOPED_TRACE(status.left(20).toStdString());
        if (status == QStringLiteral("8 MB"))
            prompt.setCVFile(big);
        else
            prompt.statusLine().set(status, OnboardingStyle::pink());
        ASSERT_TRUE(layoutSettled(prompt.statusLine().label, card));
        save(window, QStringLiteral("interview-prompt-status-%1").arg(status.size()));
        // Top to bottom, each piece below the one before and all of them inside the card; the
        // sources stay where they were whatever the status holds.
        const QList<QWidget*> pieces { prompt.roleField(), zone, prompt.cvFileLabel(), posting, prompt.statusLine().row,
            prompt.generateButton() };
        QRect previous;
        for (QWidget* piece : pieces) {
            const QRect r = rectIn(piece, card);
            EXPECT_TRUE(card->rect().contains(r)) << piece->metaObject()->className() << " " << r.top() << ".." << r.bottom();
            if (!previous.isNull())
                EXPECT_GT(r.top(), previous.bottom()) << piece->metaObject()->className();
            previous = r;
        }
        if (sourcesAtFirst.isEmpty())
            for (QWidget* piece : pieces.mid(0, 4))
                sourcesAtFirst.append(rectIn(piece, card));
        for (int i = 0; i < 4; ++i)
            EXPECT_EQ(rectIn(pieces[i], card), sourcesAtFirst[i]) << pieces[i]->metaObject()->className();
        EXPECT_EQ(posting->height(), 104);
        // The status shows whole: the window grows for it where the screen has room, so nothing
        // is left for its tool tip.
        QLabel* label = prompt.statusLine().label;
        EXPECT_GE(label->height(), label->fontMetrics().height());
        EXPECT_TRUE(TestWait::until([&] { return label->toolTip().isEmpty(); })) << label->toolTip().toStdString();
    }
}
