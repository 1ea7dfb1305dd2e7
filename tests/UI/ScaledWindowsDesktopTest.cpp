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
#include <QWidget>

#include <functional>

// The windows at twice the size on the 1440x900 test screen: each opens with its title bar and
// frame inside the screen, and what does not fit scrolls: down to the last control. The wizard
// keeps its footer in view and Preferences its sidebar: only their pages scroll.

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

TEST_F(ScaledWindowsDesktopTest, EveryWindowOpensInsideTheScreenAndScrollsWhatDoesNotFit)
{
    ASSERT_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 2.0);
    InterviewPromptWindowController interview(clock, [] {});
    MeetingNotesPromptWindowController notes;
    struct Case {
        const char* name;
        std::function<void()> show;
        QWidget* window;
        QSize design;
        // What the window ends with: scrolled to, it shows whole.
        QWidget* last;
    } cases[] = {
        { "interview prompt", [&] { interview.show(); }, interview.window(), { 940, 680 }, interview.saveButton() },
        { "notes prompt", [&] { notes.show(); }, notes.window(), { 760, 600 }, notes.saveButton() },
    };
    const QRect area = DesktopProbe::workArea();
    ASSERT_EQ(area, QRect(0, 0, 1440, 900));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Twice opened: the first time before the window manager has framed any window of this one.
        for (int opening = 0; opening < 2; ++opening) {
            c.show();
            ASSERT_TRUE(ScreenCheck::exposed(c.window));
            const quint32 id = quint32(c.window->winId());
            // The frame, title bar included, inside the screen once the window manager placed it.
            EXPECT_TRUE(TestWait::until([&] {
                const QRect framed = DesktopProbe::framed(id);
                return !framed.isNull() && area.contains(framed);
            }, 10000)) << DesktopProbe::framed(id).x() << "," << DesktopProbe::framed(id).y() << " " << DesktopProbe::framed(id).width()
                       << "x" << DesktopProbe::framed(id).height();
            // Its content keeps the design size and scrolls: every part of it can be reached.
            auto* scroll = c.window->findChild<QScrollArea*>(QString(), Qt::FindDirectChildrenOnly);
            ASSERT_TRUE(scroll);
            // The bars are decided again once the content's layout settled, which a loaded machine
            // takes a while to reach.
            EXPECT_TRUE(TestWait::until([&] {
                return scroll->widget()->width() >= c.design.width() && scroll->widget()->height() >= c.design.height()
                    && scroll->viewport()->width() + scroll->horizontalScrollBar()->maximum() >= c.design.width()
                    && scroll->viewport()->height() + scroll->verticalScrollBar()->maximum() >= c.design.height()
                    && scroll->verticalScrollBar()->isVisible();
            }, 30000)) << "content " << scroll->widget()->width() << "x" << scroll->widget()->height() << ", reachable "
                       << scroll->viewport()->width() + scroll->horizontalScrollBar()->maximum() << "x"
                       << scroll->viewport()->height() + scroll->verticalScrollBar()->maximum() << ", vertical bar "
                       << scroll->verticalScrollBar()->isVisible();
            // The whole control, not only the place of a text cursor in it.
            const QRect last = ScreenCheck::rectIn(c.last, scroll->widget());
            scroll->ensureVisible(last.center().x(), last.center().y(), last.width() / 2 + 1, last.height() / 2 + 1);
            EXPECT_TRUE(c.window->rect().contains(ScreenCheck::rectInWindow(c.last)))
                << ScreenCheck::rectInWindow(c.last).y() << "+" << c.last->height() << " in " << c.window->height();
            scroll->verticalScrollBar()->setValue(0);
            scroll->horizontalScrollBar()->setValue(0);
            // The whole screen, the window manager's frame included.
            ScreenCheck::save(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
                QStringLiteral("scaled-%1-%2").arg(QString::fromUtf8(c.name)).arg(opening));
            c.window->close();
            ASSERT_TRUE(TestWait::until([&] { return !c.window->isVisible(); }));
        }
    }

}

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

} // namespace

// The wizard shrinks to the screen with its footer: Continue shows whole without scrolling the
// window sideways, or at all.
TEST_F(ScaledWindowsDesktopTest, TheWizardShowsContinueWithoutScrolling)
{
    OnboardingWindowController wizard(clock);
    QWidget* window = wizard.window();
    QPushButton* next = wizard.continueButton();
    const QRect area = DesktopProbe::workArea();
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        wizard.show();
        ASSERT_TRUE(ScreenCheck::exposed(window));
        const quint32 id = quint32(window->winId());
        EXPECT_TRUE(TestWait::until([&] {
            const QRect framed = DesktopProbe::framed(id);
            return !framed.isNull() && area.contains(framed);
        }, 10000)) << "outside the screen";
        QScrollArea* scroll = windowScroll(window);
        ASSERT_TRUE(scroll);
        // Once the layout settled: Continue inside the window's view as it opened, unscrolled.
        EXPECT_TRUE(TestWait::until([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            return next->isVisible() && scroll->horizontalScrollBar()->value() == 0 && scroll->verticalScrollBar()->value() == 0
                && scroll->viewport()->rect().contains(ScreenCheck::rectIn(next, scroll->viewport()))
                && area.contains(onScreen(next));
        }, 30000)) << "Continue at " << ScreenCheck::rectIn(next, scroll->viewport()).x() << "," << ScreenCheck::rectIn(next, scroll->viewport()).y()
                   << "+" << next->width() << "x" << next->height() << " in a view of " << scroll->viewport()->width() << "x"
                   << scroll->viewport()->height() << ", scrolled " << scroll->horizontalScrollBar()->value() << ","
                   << scroll->verticalScrollBar()->value();
        EXPECT_EQ(scroll->horizontalScrollBar()->maximum(), 0) << "the wizard scrolls sideways";
        ScreenCheck::save(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), QStringLiteral("scaled-wizard-%1").arg(opening));
        window->close();
        ASSERT_TRUE(TestWait::until([&] { return !window->isVisible(); }));
    }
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
        EXPECT_TRUE(TestWait::until([&] {
            const QRect framed = DesktopProbe::framed(id);
            return !framed.isNull() && area.contains(framed);
        }, 10000)) << "outside the screen";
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
    EXPECT_TRUE(TestWait::until([&] {
        const QRect framed = DesktopProbe::framed(id, true);
        return !framed.isNull() && area.contains(framed);
    }, 10000)) << DesktopProbe::framed(id, true).x() << "," << DesktopProbe::framed(id, true).y() << " "
               << DesktopProbe::framed(id, true).width() << "x" << DesktopProbe::framed(id, true).height();
    // As wide as it is made, and as tall as the screen has room for.
    EXPECT_EQ(DesktopProbe::framed(id, true).width(), AIAssistWindow::defaultWidth * 2);
    EXPECT_EQ(DesktopProbe::framed(id, true).height(), area.height());
    EXPECT_LE(window->minimumSize().height() * 2, area.height());
    ScreenCheck::save(QGuiApplication::primaryScreen()->grabWindow(0).toImage(), QStringLiteral("scaled-ai-assist"));
    assist.releaseWindow();
}

// At twice the size the screen has no room for the AI window beside the recording panel: the
// window opens over the panel with its answer and status line readable, the panel's Stop below it,
// also after a click into the answer.
TEST(ScaledAIWindowDesktop, TheAnswerStaysReadableOverThePanel)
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

    // A click into the answer raises the window; the panel does not come back over it.
    const QRect frame = DesktopProbe::frame(aiWindow);
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("mousemove"), QString::number(frame.center().x()),
        QString::number(frame.center().y()), QStringLiteral("click"), QStringLiteral("1") });
    ASSERT_TRUE(TestWait::until([&] {
        return X11Connection::windowProperty(X11Connection::rootWindow(), "_NET_ACTIVE_WINDOW").value_or(0) == aiWindow;
    }, 10000)) << "the click did not activate the AI window";
    EXPECT_FALSE(TestWait::until([&] { return DesktopProbe::stackIndex(shown.id) > DesktopProbe::stackIndex(aiWindow); }, 2000))
        << "the panel came back over the answer";
    expectAnswerReadableBesidePanel(shown, window);
    assist.releaseWindow();
}
