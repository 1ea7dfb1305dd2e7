#include "../../Services/Veskel/AccountServiceFixture.h"

#include "FakeDemoPlayer.h"
#include "PlatformFakes.h"

#include "UI/Onboarding/Kit/FileDropZoneView.h"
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
    wizard.setCVFile(QUrl::fromLocalFile(QStringLiteral("/tmp/resume-with-a-long-name.pages")));
    TestWait::spin(50);
    save(wizard.window(), QStringLiteral("wizard-06-error"));
    QLabel* label = wizard.cvFileLabel();
    ASSERT_TRUE(label->text().endsWith(QStringLiteral("TXT or RTF.")));
    QScrollArea* scroll = page(wizard);
    EXPECT_LE(wizard.currentScreen()->width(), scroll->width());
    const QRect shown = rectIn(label, scroll);
    EXPECT_TRUE(scroll->rect().contains(shown)) << shown.x() << "+" << shown.width() << " in " << scroll->width();
    // The whole message fits the label: wrapped onto as many lines as it needs.
    EXPECT_GE(label->height(), label->heightForWidth(label->width()));
}

TEST_F(OnboardingScreensDesktopTest, PromptWindowsShowTheirDropZoneWhole)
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

    // The CV drop zone shows its icon, hint and formats whole inside its 92-high frame.
    auto* zone = window->findChild<FileDropZoneView*>();
    ASSERT_TRUE(zone);
    for (QLabel* label : zone->findChildren<QLabel*>())
        EXPECT_TRUE(zone->rect().contains(rectIn(label, zone))) << label->text().toStdString();

    MeetingNotesPromptWindowController notes;
    notes.show();
    ASSERT_TRUE(exposed(notes.window()));
    TestWait::spin(200);
    save(notes.window(), QStringLiteral("notes-prompt"));
}
