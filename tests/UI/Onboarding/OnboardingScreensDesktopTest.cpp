#include "../../Services/Veskel/AccountServiceFixture.h"

#include "FakeDemoPlayer.h"
#include "PlatformFakes.h"

#include "UI/Onboarding/Kit/GlassCardView.h"
#include "UI/Onboarding/OnboardingDemoView.h"
#include "UI/Onboarding/OnboardingWindowController.h"
#include "UI/InterviewPrompt/InterviewPromptWindowController.h"
#include "UI/NotesPrompt/MeetingNotesPromptWindowController.h"

#include <QAbstractScrollArea>
#include <QDir>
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

void save(QWidget* window, const QString& name)
{
    const QString dir = qEnvironmentVariable("BRINVO_SCREENS_DIR");
    if (!dir.isEmpty() && QDir().mkpath(dir))
        window->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png"));
}

bool exposed(QWidget* window)
{
    return TestWait::until([&] { return window->windowHandle() && window->windowHandle()->isExposed(); });
}

// The part of widget that is on screen inside ancestor (the page's viewport, the window).
QRect rectIn(QWidget* widget, QWidget* ancestor)
{
    return QRect(widget->mapTo(ancestor, QPoint(0, 0)), widget->size());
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
    void TearDown() override
    {
        OnboardingDemoView::setPlayerFactory({});
        Settings::shared().setOnboardingResumeStepRawValue(std::nullopt);
        Settings::shared().setOnboardingInterviewInterested(std::nullopt);
        AccountServiceTest::TearDown();
    }

    void settleAt(OnboardingWindowController& wizard, Step step)
    {
        wizard.transition(step);
        clock.advance(0.5);
        TestWait::spin(50);
    }

    // The page's viewport: the part of the content area the current screen scrolls in.
    static QWidget* viewport(OnboardingWindowController& wizard)
    {
        auto* scroll = wizard.contentContainer()->findChild<QScrollArea*>();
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
        // Nothing wider than the page, and the page inside the window.
        EXPECT_LE(screen->width(), view->width());
        EXPECT_TRUE(wizard.window()->rect().contains(rectIn(view, wizard.window())));
        // Every card whole above the footer, without scrolling.
        for (GlassCardView* card : screen->findChildren<GlassCardView*>()) {
            if (!card->isVisible())
                continue;
            EXPECT_TRUE(view->rect().contains(rectIn(card, view))) << "card at " << rectIn(card, view).y() << "+"
                                                                    << card->height() << " in " << view->height();
        }
        auto* scroll = wizard.contentContainer()->findChild<QScrollArea*>();
        EXPECT_FALSE(scroll->verticalScrollBar()->isVisible()) << "the screen scrolls";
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
    wizard.setCVFile(QUrl::fromLocalFile(QStringLiteral("/tmp/resume-with-a-long-name.pages")));
    TestWait::spin(50);
    save(wizard.window(), QStringLiteral("wizard-06-error"));
    QLabel* label = wizard.cvFileLabel();
    ASSERT_TRUE(label->text().endsWith(QStringLiteral("TXT or RTF.")));
    QWidget* view = viewport(wizard);
    EXPECT_LE(wizard.currentScreen()->width(), view->width());
    const QRect shown = rectIn(label, view);
    EXPECT_TRUE(view->rect().contains(shown)) << shown.x() << "+" << shown.width() << " in " << view->width();
    // The whole message fits the label: wrapped onto as many lines as it needs.
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
}

TEST_F(OnboardingScreensDesktopTest, PromptWindowsShowEverySectionWhole)
{
    fake.setDefault("GET", "/api/device/profile",
        FakeAnswer::json(200, { { "profile", QJsonObject { { "targetRole", "Engineer" }, { "promptStatus", "ready" },
                                                 { "interviewPrompt", "You are my copilot." } } } }));
    fake.setDefault("GET", "/v1/notes/prompts/meeting_notes",
        FakeAnswer::json(200, { { "prompt", "Summarise." }, { "defaultPrompt", "Summarise." }, { "isOverride", false } }));
    InterviewPromptWindowController prompt(clock, [] {});
    prompt.show();
    ASSERT_TRUE(exposed(prompt.window()));
    ASSERT_TRUE(TestWait::until([&] { return prompt.roleField()->text() == QStringLiteral("Engineer"); }));
    TestWait::spin(50);
    save(prompt.window(), QStringLiteral("interview-prompt"));
    QWidget* window = prompt.window();

    // The posting editor at its full 104 height.
    EXPECT_EQ(prompt.positionEditor()->height(), 104);
    // A status of two lines (the 8 MB refusal) does not push anything into its neighbours.
    QTemporaryDir dir;
    const QString big = dir.filePath(QStringLiteral("huge.pdf"));
    {
        QFile f(big);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        ASSERT_TRUE(f.resize(OnboardingAPI::maxCVBytes + 1));
    }
    prompt.setCVFile(big);
    TestWait::spin(50);
    save(window, QStringLiteral("interview-prompt-8mb"));
    QWidget* card = prompt.roleField()->parentWidget();
    std::vector<QWidget*> column;
    for (QWidget* w : card->findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        if (w->isVisible())
            column.push_back(w);
    std::sort(column.begin(), column.end(), [&](QWidget* a, QWidget* b) { return rectIn(a, card).y() < rectIn(b, card).y(); });
    for (size_t i = 0; i + 1 < column.size(); ++i) {
        const QRect a = rectIn(column[i], card), b = rectIn(column[i + 1], card);
        if (a.intersects(b) && a.y() != b.y()) // side by side in one row is fine
            ADD_FAILURE() << column[i]->metaObject()->className() << " at " << a.y() << "+" << a.height() << " overlaps "
                          << column[i + 1]->metaObject()->className() << " at " << b.y();
    }
    for (QWidget* w : column)
        EXPECT_TRUE(card->rect().contains(rectIn(w, card))) << w->metaObject()->className();

    MeetingNotesPromptWindowController notes;
    notes.show();
    ASSERT_TRUE(exposed(notes.window()));
    TestWait::spin(200);
    save(notes.window(), QStringLiteral("notes-prompt"));
}
