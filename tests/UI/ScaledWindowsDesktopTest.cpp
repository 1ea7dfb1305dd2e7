#include "../Services/Veskel/AccountServiceFixture.h"
#include "VoicePanel/ShownPanel.h"

#include "DesktopProbe.h"
#include "FakeDemoPlayer.h"
#include "PlatformFakes.h"
#include "ScreenCheck.h"

#include "UI/AIAssist/AIAssistWindowController.h"
#include "UI/InterviewPrompt/InterviewPromptWindowController.h"
#include "UI/NotesPrompt/MeetingNotesPromptWindowController.h"
#include "UI/Onboarding/Kit/PillButtons.h"
#include "UI/Onboarding/OnboardingDemoView.h"
#include "UI/Onboarding/OnboardingWindowController.h"
#include "UI/Preferences/PreferencesWindowController.h"

#include <QGuiApplication>
#include <QJsonObject>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStackedWidget>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QWidget>

#include <functional>

// The windows at twice the size on the 1440x900 test screen: each opens with its title bar and
// frame inside the screen, and what does not fit scrolls down to the last control, never
// sideways. The wizard keeps its footer in view and Preferences its sidebar: only their pages
// scroll.

namespace {

// Before the application object: the whole process draws at twice the size; the web view renders
// without OpenGL, as the program does.
const bool scaled = [] {
    qputenv("QT_SCALE_FACTOR", "2");
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    return true;
}();

class ScaledWindowsDesktopTest : public AccountServiceTest {
protected:
    void SetUp() override
    {
        AccountServiceTest::SetUp();
        ASSERT_TRUE(scaled);
        signInAs(QStringLiteral("tok"));
        fake.setDefault("GET", "/api/device/profile", FakeAnswer::json(200, {}));
        fake.setDefault("GET", "/v1/notes/prompts/meeting_notes",
            FakeAnswer::json(200, { { "prompt", "Summarise." }, { "default_prompt", "Summarise." }, { "is_override", false } }));
        players.install();
    }

    FakePermissions permissions;
    FakeDemoPlayers players;
};

} // namespace

namespace {

// The widget's rectangle on the screen, in device pixels, from where the X server has its window.
QRect onScreen(const QWidget* widget)
{
    const QRect client = DesktopProbe::frame(quint32(widget->window()->winId()));
    const QRect inWindow = ScreenCheck::rectInWindow(widget);
    return { client.topLeft() + inWindow.topLeft() * 2, inWindow.size() * 2 };
}

QScrollArea* windowScroll(QWidget* window)
{
    return window->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
}

QLabel* labelStarting(QWidget* window, const QString& start)
{
    for (QLabel* label : window->findChildren<QLabel*>())
        if (label->text().startsWith(start))
            return label;
    return nullptr;
}

QString describe(const QRect& r)
{
    return QStringLiteral("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height());
}

} // namespace

// The prompt windows narrow to the screen: they never scroll sideways, and each of their parts,
// scrolled down to, shows across its whole width on the screen; their controls show whole.
TEST_F(ScaledWindowsDesktopTest, ThePromptWindowsFitTheScreenAcrossAndScrollOnlyDown)
{
    ASSERT_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 2.0);
    InterviewPromptWindowController interview(clock, [] {});
    MeetingNotesPromptWindowController notes;
    struct Part {
        const char* name;
        QWidget* widget;
        bool control; // whole, else only its width on the screen (a card may be taller than the view)
    };
    struct Case {
        const char* name;
        std::function<void()> show;
        QWidget* window;
        std::vector<Part> parts;
    } cases[] = {
        { "interview prompt", [&] { interview.show(); }, interview.window(),
            { { "intro", labelStarting(interview.window(), QStringLiteral("Brinvo builds")), false },
                { "sources card", interview.generateButton()->parentWidget(), false },
                { "Your prompt card", interview.promptEditor()->parentWidget(), false },
                { "Generate", interview.generateButton(), true }, { "Save edits", interview.saveButton(), true } } },
        { "notes prompt", [&] { notes.show(); }, notes.window(),
            { { "intro", labelStarting(notes.window(), QStringLiteral("Every finished")), false },
                { "prompt card", notes.promptEditor()->parentWidget(), false }, { "Reset", notes.resetButton(), true },
                { "Save prompt", notes.saveButton(), true } } },
    };
    const QRect area = DesktopProbe::workArea();
    ASSERT_EQ(area, QRect(0, 0, 1440, 900));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Twice opened: the first time before the window manager has framed any window of this one.
        for (int opening = 0; opening < 2; ++opening) {
            SCOPED_TRACE(opening);
            c.show();
            ASSERT_TRUE(ScreenCheck::exposed(c.window));
            const quint32 id = quint32(c.window->winId());
            // The frame, title bar included, inside the screen once the window manager placed it.
            EXPECT_TRUE(TestWait::until([&] { return DesktopProbe::framedInside(id, area); }, 10000))
                << describe(DesktopProbe::framed(id)).toStdString();
            QScrollArea* scroll = windowScroll(c.window);
            ASSERT_TRUE(scroll);
            // Once the content's layout settled, which a loaded machine takes a while to reach:
            // nothing to scroll to across, and the view on the screen.
            EXPECT_TRUE(TestWait::until([&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                return scroll->horizontalScrollBar()->maximum() == 0 && scroll->widget()->width() <= scroll->viewport()->width()
                    && area.contains(onScreen(scroll->viewport()));
            }, 30000)) << "content " << scroll->widget()->width() << " wide in a view of " << scroll->viewport()->width()
                       << ", sideways " << scroll->horizontalScrollBar()->maximum();
            EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible());
            for (const Part& part : c.parts) {
                SCOPED_TRACE(part.name);
                ASSERT_TRUE(part.widget);
                const QRect inContent = ScreenCheck::rectIn(part.widget, scroll->widget());
                scroll->ensureVisible(inContent.center().x(), inContent.center().y(), inContent.width() / 2 + 1,
                    part.control ? inContent.height() / 2 + 1 : 0);
                const QRect view = onScreen(scroll->viewport());
                const QRect shown = onScreen(part.widget);
                EXPECT_EQ(scroll->horizontalScrollBar()->value(), 0);
                EXPECT_TRUE(shown.left() >= view.left() && shown.right() <= view.right() && shown.left() >= area.left()
                    && shown.right() <= area.right())
                    << describe(shown).toStdString() << " across a view at " << describe(view).toStdString();
                if (part.control)
                    EXPECT_TRUE(view.contains(shown) && area.contains(shown))
                        << describe(shown).toStdString() << " in a view at " << describe(view).toStdString();
            }
            scroll->verticalScrollBar()->setValue(0);
            // Nor does the content come to lie wider than its view once its layout changes (as
            // when a status line grows) and the window is fitted again for what it holds.
            QCoreApplication::postEvent(scroll->widget(), new QEvent(QEvent::LayoutRequest));
            EXPECT_FALSE(TestWait::until([&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                return scroll->widget()->width() > scroll->viewport()->width();
            }, 2000)) << "content " << scroll->widget()->width() << " wide in a view of " << scroll->viewport()->width();
            // The whole screen, the window manager's frame included.
            ScreenCheck::save(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                QStringLiteral("scaled-%1-%2").arg(QString::fromUtf8(c.name)).arg(opening));
            c.window->close();
            ASSERT_TRUE(TestWait::until([&] { return !c.window->isVisible(); }));
        }
    }
}


// The wizard shrinks to the screen with its footer: the one action of its first step, Sign in
// on the welcome step and Continue after it, shows whole on the screen as the window opens, with
// nothing scrolled, and the window never scrolls sideways.
TEST_F(ScaledWindowsDesktopTest, TheWizardShowsItsFirstStepsActionWholeWithoutScrolling)
{
    for (const bool signedIn : { false, true }) {
        SCOPED_TRACE(signedIn ? "signed in" : "signed out");
        signInAs(signedIn ? QStringLiteral("tok") : QString());
        OnboardingWindowController wizard(clock);
        QWidget* window = wizard.window();
        const QRect area = DesktopProbe::workArea();
        for (int opening = 0; opening < 2; ++opening) {
            SCOPED_TRACE(opening);
            wizard.show();
            ASSERT_EQ(wizard.currentStep(), signedIn ? OnboardingStep::pitch : OnboardingStep::signIn);
            QPushButton* action = signedIn ? static_cast<QPushButton*>(wizard.continueButton()) : wizard.signInButton();
            ASSERT_TRUE(action);
            ASSERT_TRUE(ScreenCheck::exposed(window));
            const quint32 id = quint32(window->winId());
            EXPECT_TRUE(TestWait::until([&] { return DesktopProbe::framedInside(id, area); }, 10000)) << "outside the screen";
            QScrollArea* scroll = windowScroll(window);
            ASSERT_TRUE(scroll);
            // Whole inside every view it sits in (the window's, the step's page), none scrolled.
            const auto whole = [&] {
                for (QWidget* up = action->parentWidget(); up && up != window; up = up->parentWidget())
                    if (auto* view = qobject_cast<QAbstractScrollArea*>(up->parentWidget()); view && view->viewport() == up
                        && (view->horizontalScrollBar()->value() != 0 || view->verticalScrollBar()->value() != 0
                            || !up->rect().contains(ScreenCheck::rectIn(action, up))))
                        return false;
                return true;
            };
            // Once the layout settled.
            EXPECT_TRUE(TestWait::until([&] {
                QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
                return action->isVisible() && whole() && area.contains(onScreen(action))
                    && onScreen(scroll->viewport()).contains(onScreen(action));
            }, 30000)) << action->text().toStdString() << " at " << describe(onScreen(action)).toStdString() << " in a view at "
                       << describe(onScreen(scroll->viewport())).toStdString() << ", whole in its views " << whole();
            EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << "the wizard scrolls sideways";
            ScreenCheck::save(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                QStringLiteral("scaled-wizard-%1-%2").arg(signedIn ? "pitch" : "welcome").arg(opening));
            window->close();
            ASSERT_TRUE(TestWait::until([&] { return !window->isVisible(); }));
        }
    }
}

// The demo step on a page shorter than the demo: it opens with its one action, Ask AI, whole in
// the page's view and on the screen.
TEST_F(ScaledWindowsDesktopTest, TheDemoStepOpensWithAskAIInView)
{
    OnboardingWindowController wizard(clock);
    wizard.draft().interviewInterested = true;
    wizard.show();
    QWidget* window = wizard.window();
    ASSERT_TRUE(ScreenCheck::exposed(window));
    const QRect area = DesktopProbe::workArea();
    wizard.transition(OnboardingStep::demo);
    clock.advance(0.5);
    ASSERT_TRUE(TestWait::until([&] { return wizard.demoView() != nullptr; }));
    QPushButton* ask = wizard.demoView()->askButton();
    QScrollArea* page = nullptr;
    for (QScrollArea* scroll : wizard.contentContainer()->findChildren<QScrollArea*>())
        if (scroll->widget() && scroll->widget()->isAncestorOf(ask))
            page = scroll;
    ASSERT_TRUE(page);
    EXPECT_TRUE(TestWait::until([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return page->verticalScrollBar()->maximum() > 0 && page->viewport()->rect().contains(ScreenCheck::rectIn(ask, page->viewport()))
            && onScreen(windowScroll(window)->viewport()).contains(onScreen(ask)) && area.contains(onScreen(ask));
    }, 30000)) << "Ask AI at " << describe(onScreen(ask)).toStdString() << " in a page at "
               << describe(onScreen(page->viewport())).toStdString() << ", scrolled " << page->verticalScrollBar()->value() << " of "
               << page->verticalScrollBar()->maximum();
    ScreenCheck::save(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), QStringLiteral("scaled-wizard-demo"));
    window->close();
}

// The CV step, reached with Return from the skills step, opens at its top: its heading shows on
// the screen, the page not scrolled past it.
TEST_F(ScaledWindowsDesktopTest, TheCVStepOpensAtItsHeading)
{
    OnboardingWindowController wizard(clock);
    wizard.draft().interviewInterested = true;
    wizard.show();
    QWidget* window = wizard.window();
    ASSERT_TRUE(ScreenCheck::exposed(window));
    const auto settledAt = [&](OnboardingStep step) {
        return TestWait::until([&] {
            clock.advance(0.1);
            return wizard.currentStep() == step && !wizard.isTransitioning();
        }, 10000);
    };
    wizard.transition(OnboardingStep::skills);
    ASSERT_TRUE(settledAt(OnboardingStep::skills));
    wizard.continueButton()->setFocus(Qt::TabFocusReason);
    ASSERT_TRUE(TestWait::until([&] { return window->isActiveWindow() && wizard.continueButton()->hasFocus(); }, 10000));
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("Return") });
    ASSERT_TRUE(settledAt(OnboardingStep::cv));
    QLabel* heading = nullptr;
    for (QLabel* label : wizard.currentScreen()->findChildren<QLabel*>())
        if (label->text().startsWith(QStringLiteral("About you"), Qt::CaseInsensitive))
            heading = label;
    ASSERT_TRUE(heading);
    QScrollArea* page = nullptr;
    for (QScrollArea* scroll : wizard.contentContainer()->findChildren<QScrollArea*>())
        if (scroll->widget() && scroll->widget()->isAncestorOf(heading))
            page = scroll;
    ASSERT_TRUE(page);
    const QRect area = DesktopProbe::workArea();
    EXPECT_TRUE(TestWait::until([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return page->verticalScrollBar()->value() == 0 && onScreen(windowScroll(window)->viewport()).contains(onScreen(heading))
            && area.contains(onScreen(heading));
    }, 10000)) << "the heading at " << describe(onScreen(heading)).toStdString() << ", the page scrolled "
               << page->verticalScrollBar()->value() << " of " << page->verticalScrollBar()->maximum();
    ScreenCheck::save(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), QStringLiteral("scaled-wizard-cv"));
    window->close();
}

// Preferences shorter than its panes: the sidebar with Quit Brinvo stays in view and still on the
// screen while the wheel scrolls the pane to its last control.
TEST_F(ScaledWindowsDesktopTest, PreferencesKeepTheSidebarWhileThePaneScrolls)
{
    PreferencesWindowController prefs;
    QWidget* window = prefs.window();
    QWidget* column = prefs.quitButton()->parentWidget();
    const QRect area = DesktopProbe::workArea();
    using Tab = PreferencesWindowController::Tab;
    QImage previousTab;
    for (Tab tab : PreferencesWindowController::allTabs) {
        SCOPED_TRACE(PreferencesWindowController::title(tab).toStdString());
        prefs.show(tab);
        ASSERT_TRUE(ScreenCheck::exposed(window));
        const quint32 id = quint32(window->winId());
        EXPECT_TRUE(TestWait::until([&] { return DesktopProbe::framedInside(id, area); }, 10000)) << "outside the screen";
        QScrollArea* scroll = windowScroll(window);
        ASSERT_TRUE(scroll);
        const auto sidebarWhole = [&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            return !scroll->verticalScrollBar()->isVisible() && !scroll->horizontalScrollBar()->isVisible()
                && window->rect().contains(ScreenCheck::rectInWindow(column)) && area.contains(onScreen(prefs.quitButton()));
        };
        EXPECT_TRUE(TestWait::until(sidebarWhole, 30000))
            << "the window scrolls: vertical bar " << scroll->verticalScrollBar()->isVisible() << ", sidebar "
            << ScreenCheck::rectInWindow(column).height() << " high in " << window->height();
        const QRect sidebar = ScreenCheck::rectInWindow(column);
        const auto sidebarOnScreen = [&] {
            return QGuiApplication::primaryScreen()->grabWindow(id).toImage().copy(QRect(sidebar.topLeft() * 2, sidebar.size() * 2));
        };
        // Once active and drawn anew for this tab: another picture than the tab before showed,
        // the same over a while.
        QImage before;
        QElapsedTimer since;
        since.start();
        ASSERT_TRUE(TestWait::until([&] {
            if (since.elapsed() < 200)
                return false;
            since.restart();
            const QImage now = sidebarOnScreen();
            const bool same = window->isActiveWindow() && now == before && now != previousTab;
            before = now;
            return same;
        }, 30000)) << "the sidebar never showed the tab";
        previousTab = before;

        // The pane's lowest control, wheeled into view over the pane.
        QWidget* pane = prefs.detail()->currentWidget();
        QWidget* last = nullptr;
        for (QWidget* control : pane->findChildren<QWidget*>())
            if (control->isVisibleTo(pane) && (control->focusPolicy() & Qt::TabFocus)
                && (!last || ScreenCheck::rectIn(control, pane).bottom() > ScreenCheck::rectIn(last, pane).bottom()))
                last = control;
        ASSERT_TRUE(last);
        const auto lastWhole = [&] {
            const QRect r = ScreenCheck::rectInWindow(last);
            for (QWidget* up = last->parentWidget(); up && up != window; up = up->parentWidget())
                if (auto* area = qobject_cast<QAbstractScrollArea*>(up->parentWidget()); area && area->viewport() == up
                    && !up->rect().contains(ScreenCheck::rectIn(last, up)))
                    return false;
            return window->rect().contains(r);
        };
        const QPoint over = onScreen(pane).center();
        for (int i = 0; i < 40 && !lastWhole(); ++i) {
            DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("mousemove"), QString::number(over.x()),
                QString::number(over.y()), QStringLiteral("click"), QStringLiteral("5") });
            TestWait::until(lastWhole, 500);
        }
        EXPECT_TRUE(lastWhole()) << last->metaObject()->className() << " never scrolled into view";
        // The pane as scrolled on the screen, drawn over a while.
        QImage settled;
        TestWait::until([&] {
            if (since.elapsed() < 200)
                return false;
            since.restart();
            const QImage now = sidebarOnScreen();
            const bool same = now == settled;
            settled = now;
            return same;
        }, 10000);
        EXPECT_TRUE(sidebarWhole()) << "the window scrolled";
        const QImage after = sidebarOnScreen();
        EXPECT_EQ(ScreenCheck::rectInWindow(column), sidebar);
        EXPECT_TRUE(after == before) << "the sidebar moved or changed on the screen";
        ScreenCheck::save(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
            QStringLiteral("scaled-preferences-%1").arg(PreferencesWindowController::title(tab)));
    }
    window->close();
}

// The AI window, frameless and resizable, opens whole inside the screen: shorter than it would
// be, never shorter than the screen allows.
TEST_F(ScaledWindowsDesktopTest, TheAIWindowOpensInsideTheScreen)
{
    AIAssistWindowController::Dependencies deps;
    deps.markdownEngine = MarkdownWebView::Engine::none;
    AIAssistWindowController assist(deps);
    assist.ensureWindow();
    assist.showAndFocus();
    AIAssistWindow* window = assist.window();
    ASSERT_TRUE(ScreenCheck::exposed(window));
    const quint32 id = quint32(window->winId());
    const QRect area = DesktopProbe::workArea();
    EXPECT_TRUE(TestWait::until([&] { return DesktopProbe::framedInside(id, area, true); }, 10000))
        << describe(DesktopProbe::framed(id, true)).toStdString();
    // As wide as it is made, and as tall as the screen has room for.
    EXPECT_EQ(DesktopProbe::framed(id, true).width(), AIAssistWindow::defaultWidth * 2);
    EXPECT_EQ(DesktopProbe::framed(id, true).height(), area.height());
    EXPECT_LE(window->minimumSize().height() * 2, area.height());
    ScreenCheck::save(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), QStringLiteral("scaled-ai-assist"));
    assist.releaseWindow();
}

// At twice the size the screen has no room for the AI window at its minimum beside the recording
// panel: the window opens smaller, clear of the panel, its answer and status line readable and the
// panel's transcript, timer and buttons uncovered, also after a click into the answer.
TEST(ScaledAIWindowDesktop, TheAnswerAndThePanelStayReadable)
{
    ASSERT_TRUE(scaled);
    ShownPanel shown;
    ASSERT_TRUE(shown.mapped()) << "the panel was not mapped";
    ASSERT_TRUE(shown.placed()) << "the panel was not placed";

    const auto owned = shown.assistant();
    AIAssistWindowController& assist = *owned;
    shown.fake.enqueue("POST", "/v1/chat/completions",
        FakeAnswer::events({ FakeAnswer::chatDelta(QStringLiteral("## Decision\n\nThe beta moves **one week**; the store listing ships first.\n\n")),
            FakeAnswer::chatDelta(QStringLiteral("- Ask marketing to agree\n- Update the launch plan\n- Tell support the new date\n\nThe last line of the answer.\n")),
            "data: [DONE]\n\n" }));
    assist.askAI(QStringLiteral("What did we decide about the beta?"));
    AIAssistWindow* window = assist.window();
    const auto entry = assist.entries().back();
    ASSERT_TRUE(TestWait::until([&] { return entry->state != AIAssistEntry::State::streaming; }, 10000));
    ASSERT_TRUE(ScreenCheck::exposed(window));
    expectAnswerReadableBesidePanel(shown, window);
    // The page loads and paints in its own process, slowly on a loaded machine: the screen is kept
    // once the answer's text shows.
    ASSERT_TRUE(TestWait::until([&] { return window->responseWebView()->isReady(); }, 120000)) << "the answer page never loaded";
    const auto aiWindow = quint32(window->winId());
    const auto answerShows = [&] {
        const QImage screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        const QRect frame = DesktopProbe::frame(aiWindow);
        const QRect answer = QRect(window->responseWebView()->mapTo(window, QPoint(0, 0)) * 2, window->responseWebView()->size() * 2)
                                 .translated(frame.topLeft()) & screen.rect();
        int light = 0;
        for (int y = answer.top(); y <= answer.bottom(); y += 2)
            for (int x = answer.left(); x <= answer.right(); x += 2)
                light += qGray(screen.pixel(x, y)) > 150;
        return light > 200;
    };
    EXPECT_TRUE(TestWait::until(answerShows, 60000)) << "the answer's text never showed";
    ScreenCheck::save(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), QStringLiteral("scaled-ai-over-panel"));

    // A click into the answer raises the window; neither covers the other.
    const QRect frame = DesktopProbe::frame(aiWindow);
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("mousemove"), QString::number(frame.center().x()),
        QString::number(frame.center().y()), QStringLiteral("click"), QStringLiteral("1") });
    ASSERT_TRUE(TestWait::until([&] {
        return X11Connection::windowProperty(X11Connection::rootWindow(), "_NET_ACTIVE_WINDOW").value_or(0) == aiWindow;
    }, 10000)) << "the click did not activate the AI window";
    expectAnswerReadableBesidePanel(shown, window);
    assist.releaseWindow();
}
