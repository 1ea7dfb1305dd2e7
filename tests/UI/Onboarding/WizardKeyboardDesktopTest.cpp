#include "../../Services/Veskel/AccountServiceFixture.h"

#include "DesktopProbe.h"
#include "FakeDemoPlayer.h"
#include "PlatformFakes.h"
#include "../ScreenCheck.h"
#include "../TabRound.h"

#include "UI/InterviewPrompt/InterviewPromptWindowController.h"
#include "UI/NotesPrompt/MeetingNotesPromptWindowController.h"
#include "UI/Onboarding/InterestOptionCard.h"
#include "UI/Onboarding/Kit/OnboardingStyle.h"
#include "UI/Onboarding/OnboardingDemoView.h"
#include "UI/Onboarding/OnboardingWindowController.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QImage>
#include <QJsonObject>
#include <QLineEdit>
#include <QSet>
#include <QWindow>

#include <functional>

// The wizard and the prompt windows used from the keyboard alone, with real key presses: every
// control that takes the focus shows it, the interest cards answer Space and Return, and Escape
// closes the window.

namespace {

using Step = OnboardingStep;

void press(const char* key)
{
    DesktopProbe::run(QStringLiteral("xdotool"), { "key", "--clearmodifiers", QString::fromLatin1(key) });
}

// Whether the control shows the focus ring: the ring's colour near its left edge, at mid-height.
bool showsRing(QWidget* control)
{
    const QImage image = control->grab().toImage();
    const QColor ring = OnboardingStyle::violetDeep();
    const int y = image.height() / 2;
    for (int x = 0; x < std::min(12, image.width()); ++x) {
        const QColor c = image.pixelColor(x, y);
        if (std::abs(c.red() - ring.red()) + std::abs(c.green() - ring.green()) + std::abs(c.blue() - ring.blue()) < 60)
            return true;
    }
    return false;
}

class WizardKeyboardDesktopTest : public AccountServiceTest {
protected:
    void SetUp() override
    {
        AccountServiceTest::SetUp();
        signInAs(QStringLiteral("tok"));
        fake.setDefault("GET", "/api/device/profile",
            FakeAnswer::json(200, { { "profile", QJsonObject { { "targetRole", "Engineer" }, { "promptStatus", "ready" } } } }));
        fake.setDefault("GET", "/v1/notes/prompts/meeting_notes",
            FakeAnswer::json(200, { { "prompt", "Summarise." }, { "default_prompt", "Summarise." }, { "is_override", false } }));
        players.install();
    }

    static bool active(QWidget* window)
    {
        return ScreenCheck::exposed(window) && TestWait::until([&] { return window->isActiveWindow(); }, 10000);
    }

    // Tabs through the window until the focus comes round again; every control it reached, each
    // of which showed the focus ring while it held the focus.
    static QList<QWidget*> tabRound(QWidget* window)
    {
        return ::tabRound(window, [window](QWidget* now, int) {
            EXPECT_TRUE(showsRing(now)) << now->metaObject()->className();
            ScreenCheck::save(window->grab().toImage(),
                QStringLiteral("keyboard-%1-%2").arg(window->windowTitle().section(QLatin1Char(' '), 0, 0)).arg(s_shot++));
        });
    }

    FakePermissions permissions;
    FakeDemoPlayers players;
    static inline int s_shot = 0;
};

} // namespace

TEST_F(WizardKeyboardDesktopTest, EveryControlThatTakesTheFocusShowsIt)
{
    OnboardingWindowController wizard(clock);
    wizard.draft().interviewInterested = true;
    wizard.show();
    ASSERT_TRUE(active(wizard.window()));
    for (Step step : { Step::pitch, Step::interest, Step::role, Step::skills, Step::cv, Step::permissions }) {
        SCOPED_TRACE(OnboardingSteps::rawValue(step));
        wizard.transition(step);
        clock.advance(0.5);
        ASSERT_TRUE(TestWait::until([&] { return wizard.currentStep() == step && !wizard.isTransitioning(); }));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        const QList<QWidget*> reached = tabRound(wizard.window());
        EXPECT_GE(reached.size(), step == Step::permissions ? 1 : 2); // every permission granted: Continue alone
        // Without the focus, none.
        if (QWidget* focused = QApplication::focusWidget())
            focused->clearFocus();
        for (QWidget* control : reached)
            EXPECT_FALSE(showsRing(control)) << control->metaObject()->className();
    }

    InterviewPromptWindowController interview(clock, [] {});
    MeetingNotesPromptWindowController notes;
    for (QWidget* window : { interview.window(), notes.window() }) {
        SCOPED_TRACE(window->windowTitle().toStdString());
        window == interview.window() ? interview.show() : notes.show();
        ASSERT_TRUE(active(window));
        const QList<QWidget*> reached = tabRound(window);
        EXPECT_GE(reached.size(), 3);
        window->close();
    }
}

TEST_F(WizardKeyboardDesktopTest, InterestCardsAnswerSpaceAndReturnAndEscapeCloses)
{
    Settings::shared().setOnboardingInterviewInterested(std::nullopt);
    OnboardingWindowController wizard(clock);
    wizard.show();
    ASSERT_TRUE(active(wizard.window()));
    wizard.transition(Step::interest);
    clock.advance(0.5);
    ASSERT_TRUE(TestWait::until([&] { return wizard.currentStep() == Step::interest && !wizard.isTransitioning(); }));
    ASSERT_EQ(wizard.interestCards().size(), 2);
    InterestOptionCard* interview = wizard.interestCards().first();
    InterestOptionCard* general = wizard.interestCards().last();

    // Tab reaches the cards.
    const QList<QWidget*> reached = tabRound(wizard.window());
    EXPECT_TRUE(reached.contains(interview));
    EXPECT_TRUE(reached.contains(general));

    interview->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(TestWait::until([&] { return interview->hasFocus(); }));
    ScreenCheck::save(wizard.window()->grab().toImage(), QStringLiteral("keyboard-interest-card-focused"));
    press("space");
    ASSERT_TRUE(TestWait::until([&] { return wizard.draft().interviewInterested == true; }, 5000));
    EXPECT_TRUE(interview->isSelectedOption());
    press("Tab");
    ASSERT_TRUE(TestWait::until([&] { return general->hasFocus(); }, 5000));
    // Return chooses the focused card; it does not press Continue.
    press("Return");
    ASSERT_TRUE(TestWait::until([&] { return wizard.draft().interviewInterested == false; }, 5000));
    EXPECT_TRUE(general->isSelectedOption());
    EXPECT_FALSE(interview->isSelectedOption());
    clock.advance(0.5);
    TestWait::spin(50);
    EXPECT_EQ(wizard.currentStep(), Step::interest);

    // Away from the cards, Return is Continue's.
    wizard.continueButton()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(TestWait::until([&] { return wizard.continueButton()->hasFocus(); }));
    press("Return");
    clock.advance(0.5);
    EXPECT_TRUE(TestWait::until([&] {
        clock.advance(0.1);
        return wizard.currentStep() == Step::recordingModes;
    }, 5000));

    press("Escape");
    EXPECT_TRUE(TestWait::until([&] { return !wizard.window()->isVisible(); }, 5000));

    InterviewPromptWindowController prompt(clock, [] {});
    MeetingNotesPromptWindowController notes;
    for (QWidget* window : { prompt.window(), notes.window() }) {
        SCOPED_TRACE(window->windowTitle().toStdString());
        window == prompt.window() ? prompt.show() : notes.show();
        ASSERT_TRUE(active(window));
        press("Escape");
        EXPECT_TRUE(TestWait::until([&] { return !window->isVisible(); }, 5000));
    }
}

// Escape in a text field does what a field does, with the typing kept and the wizard open; outside
// a field it closes the wizard, which reopens on the same step with the typed answers.
TEST_F(WizardKeyboardDesktopTest, EscapeInATextFieldKeepsTheTypingAndTheWizardOpen)
{
    Settings::shared().setOnboardingInterviewInterested(true);
    OnboardingWindowController wizard(clock);
    wizard.show();
    ASSERT_TRUE(active(wizard.window()));
    wizard.draft().roleID = QStringLiteral("other");
    struct Case {
        Step step;
        std::function<QLineEdit*()> field;
        bool selectAll; // Escape with the text selected
    };
    const Case cases[] = {
        { Step::role, [&] { return wizard.customRoleField(); }, false },
        { Step::role, [&] { return wizard.customRoleField(); }, true },
        { Step::skills, [&] { return wizard.customHardField(); }, false },
        { Step::skills, [&] { return wizard.customSoftField(); }, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << OnboardingSteps::rawValue(c.step) << (c.selectAll ? " selected" : ""));
        if (wizard.currentStep() != c.step) {
            wizard.transition(c.step);
            clock.advance(0.5);
            ASSERT_TRUE(TestWait::until([&] { return wizard.currentStep() == c.step && !wizard.isTransitioning(); }));
        }
        QLineEdit* field = c.field();
        ASSERT_TRUE(field && field->isVisible());
        field->clear();
        field->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(TestWait::until([&] { return field->hasFocus(); }));
        DesktopProbe::run(QStringLiteral("xdotool"), { "type", "--delay", "20", "Paralegal" });
        ASSERT_TRUE(TestWait::until([&] { return field->text() == QStringLiteral("Paralegal"); }, 10000)) << field->text().toStdString();
        if (c.selectAll) {
            press("ctrl+a");
            ASSERT_TRUE(TestWait::until([&] { return field->selectedText() == QStringLiteral("Paralegal"); }, 5000));
        }
        press("Escape");
        press("End"); // once it lands, the Escape has been handled
        press("s");
        ASSERT_TRUE(TestWait::until([&] { return field->text().endsWith(QLatin1Char('s')) || !wizard.window()->isVisible(); }, 10000));
        EXPECT_TRUE(wizard.window()->isVisible()) << "Escape in a field closed the wizard";
        EXPECT_EQ(field->text(), QStringLiteral("Paralegals"));
        EXPECT_EQ(wizard.currentStep(), c.step);
    }

    // Escape away from the fields closes the wizard; it reopens on the same step with the typing.
    wizard.continueButton()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(TestWait::until([&] { return wizard.continueButton()->hasFocus(); }));
    press("Escape");
    ASSERT_TRUE(TestWait::until([&] { return !wizard.window()->isVisible(); }, 5000));
    wizard.show();
    ASSERT_TRUE(active(wizard.window()));
    EXPECT_EQ(wizard.currentStep(), Step::skills);
    EXPECT_EQ(wizard.customHardField()->text(), QStringLiteral("Paralegals"));
    EXPECT_EQ(wizard.customSoftField()->text(), QStringLiteral("Paralegals"));
    wizard.window()->close();
}

// The button the user pressed with Return disables itself as the wizard moves on (Continue on
// arriving where an answer is missing, Ask AI once pressed): the focus does not fall to Back,
// and the next Return goes nowhere rather than a step back.
TEST_F(WizardKeyboardDesktopTest, ReturnOnAButtonThatDisablesItselfNeverGoesBack)
{
    Settings::shared().setOnboardingInterviewInterested(std::nullopt);
    OnboardingWindowController wizard(clock);
    wizard.show();
    ASSERT_TRUE(active(wizard.window()));
    const auto settledAt = [&](Step step) {
        return TestWait::until([&] {
            clock.advance(0.1);
            return wizard.currentStep() == step && !wizard.isTransitioning();
        }, 10000);
    };
    const struct {
        Step from, to;
        std::function<QAbstractButton*()> pressed;
    } cases[] = {
        { Step::pitch, Step::interest, [&] { return wizard.continueButton(); } },
        { Step::skills, Step::cv, [&] { return wizard.continueButton(); } },
        { Step::demo, Step::demo, [&] {
             if (!players.last)
                 return static_cast<QAbstractButton*>(nullptr);
             players.last->positionSeconds = 12.5; // the question has been asked: Ask AI is armed
             clock.advance(OnboardingDemoView::kPollInterval);
             return static_cast<QAbstractButton*>(wizard.demoView()->askButton());
         } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(OnboardingSteps::rawValue(c.from));
        wizard.transition(c.from);
        ASSERT_TRUE(settledAt(c.from));
        if (c.from == Step::skills)
            wizard.draft().interviewInterested = true; // the CV step follows
        QAbstractButton* button = c.pressed();
        ASSERT_TRUE(button && button->isEnabled());
        button->setFocus(Qt::TabFocusReason);
        ASSERT_TRUE(TestWait::until([&] { return button->hasFocus(); }));
        press("Return");
        ASSERT_TRUE(TestWait::until([&] {
            clock.advance(0.1);
            return !button->isEnabled() && wizard.currentStep() == c.to && !wizard.isTransitioning();
        }, 10000)) << "Return did not press it";
        EXPECT_FALSE(wizard.backButton()->hasFocus()) << "the focus fell to Back";
        press("Return");
        QWidget* before = QApplication::focusWidget();
        press("Tab"); // once the focus moves, the Return before it has been handled
        ASSERT_TRUE(TestWait::until([&] { return QApplication::focusWidget() != before; }, 10000));
        clock.advance(0.5);
        EXPECT_TRUE(settledAt(c.to)) << "Return went to " << OnboardingSteps::rawValue(wizard.currentStep());
    }
    wizard.window()->close();
}
