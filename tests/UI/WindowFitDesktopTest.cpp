/*
 * Shows each window through its controller, waits until the window manager has framed it inside
 * the screen's available area, then checks the widget tree for visible scroll bars and for
 * keyboard-reachable controls clipped by the window or by a scroll area's viewport, saving a
 * whole-screen shot per case. The fixture signs in, answers the profile and meeting-notes prompt
 * requests with fixed content and installs the fake demo players before either test body builds
 * its controllers. The second test signs out, reopens the interview prompt and makes its status
 * line wrap, then waits for the window to grow rather than scroll.
 */
#include "../Services/Veskel/AccountServiceFixture.h"

#include "DesktopProbe.h"
#include "FakeDemoPlayer.h"
#include "PlatformFakes.h"
#include "ScreenCheck.h"

#include "UI/AIAssist/AIAssistWindow.h"
#include "UI/AIAssist/AIAssistWindowController.h"
#include "UI/InterviewPrompt/InterviewPromptWindowController.h"
#include "UI/NotesPrompt/MeetingNotesPromptWindowController.h"
#include "UI/Onboarding/OnboardingWindowController.h"
#include "UI/Preferences/PreferencesWindowController.h"

#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QFile>
#include <QJsonObject>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QScreen>
#include <QScrollBar>
#include <QWidget>


#include <functional>

// Every window of ours at the normal scale on the test screen (1440x900, or the size
// TEST_DESKTOP_SCREEN names): it opens inside the screen's available area at the size its content
// asks for, so nothing in it scrolls and every control shows whole.

namespace {

// Parses "WxH" as width and height; any text that does not split into exactly two parts on 'x'
// yields an invalid QSize, which the screen-size assertion then rejects, and a non-numeric part
// reads as 0 through toInt.
QSize expectedScreen()
{
    const QStringList size = qEnvironmentVariable("TEST_DESKTOP_SCREEN", QStringLiteral("1440x900")).split(QLatin1Char('x'));
    return size.size() == 2 ? QSize(size[0].toInt(), size[1].toInt()) : QSize();
}

// Each visible bar is labelled by the class two parents up from it, so every bar found here must
// have a parent that itself has a parent.
QStringList shownScrollBars(QWidget* window)
{
    QStringList shown;
    for (QScrollBar* bar : window->findChildren<QScrollBar*>())
        if (bar->isVisible())
            shown << QStringLiteral("%1 bar of a %2").arg(bar->orientation() == Qt::Vertical ? "vertical" : "horizontal",
                         QString::fromLatin1(bar->parentWidget()->parentWidget()->metaObject()->className()));
    return shown;
}

// Controls the keyboard reaches that are not whole inside the window, or inside every scroll
// area they sit in.
QStringList cutControls(QWidget* window)
{
    QStringList cut;
    for (QWidget* control : window->findChildren<QWidget*>()) {
        // Skips hidden widgets and those Tab cannot reach; the TabFocus bit is part of both the
        // Tab and Strong focus policies, so click-only controls are left out.
        if (!control->isVisible() || !(control->focusPolicy() & Qt::TabFocus))
            continue;
        // Starts from whether the control's rectangle, in window coordinates, lies inside the
        // window.
        bool whole = window->rect().contains(ScreenCheck::rectInWindow(control));
        // Each ancestor that is a scroll area's viewport adds its own containment check, so a
        // control scrolled out of view counts as cut even when no bar shows; nested areas each add
        // a check.
        for (QWidget* up = control->parentWidget(); up && up != window; up = up->parentWidget())
            if (auto* area = qobject_cast<QAbstractScrollArea*>(up->parentWidget()); area && area->viewport() == up)
                whole &= up->rect().contains(ScreenCheck::rectIn(control, up));
        // The label uses the "text" property, which is empty for widgets that have none.
        if (!whole)
            cut << QStringLiteral("%1 \"%2\"").arg(QString::fromLatin1(control->metaObject()->className()),
                       control->property("text").toString());
    }
    return cut;
}

class WindowFitDesktopTest : public AccountServiceTest {
protected:
    void SetUp() override
    {
        AccountServiceTest::SetUp();
        // The two default answers serve every GET to those paths, so the interview and notes
        // windows fill with content.
        signInAs(QStringLiteral("tok"));
        fake.setDefault("GET", "/api/device/profile",
            FakeAnswer::json(200, { { "profile", QJsonObject { { "targetRole", "Engineer" }, { "promptStatus", "ready" },
                                                   { "interviewPrompt", "You are interviewing for Engineer." } } } }));
        fake.setDefault("GET", "/v1/notes/prompts/meeting_notes",
            FakeAnswer::json(200, { { "prompt", "Summarise." }, { "default_prompt", "Summarise." }, { "is_override", false } }));
        players.install();
    }

    FakePermissions permissions;
    FakeDemoPlayers players;
};

} // namespace

TEST_F(WindowFitDesktopTest, EveryWindowShowsAllItHoldsWithoutAScrollBar)
{
    const QSize screen = expectedScreen();
    // A device pixel ratio of 1 keeps widget sizes and screen pixels equal, so the framed sizes
    // compare directly with the work area.
    ASSERT_EQ(QGuiApplication::primaryScreen()->size(), screen);
    ASSERT_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), 1.0);
    const QRect area = DesktopProbe::workArea();
    ASSERT_FALSE(area.isEmpty());

    OnboardingWindowController wizard(clock);
    InterviewPromptWindowController interview(clock, [] {});
    MeetingNotesPromptWindowController notes;
    PreferencesWindowController prefs;
    AIAssistWindowController::Dependencies deps;
    deps.markdownEngine = MarkdownWebView::Engine::none;
    AIAssistWindowController assist(deps);
    using Tab = PreferencesWindowController::Tab;
    // Captures prefs by reference and the tab by value, so each preferences case keeps its own tab
    // after pane returns.
    const auto pane = [&](Tab tab) { return [&prefs, tab] { prefs.show(tab); }; };
    struct Case {
        QString name;
        std::function<void()> show;
        std::function<QWidget*()> window;
        // True only for the AI assist window, and passed on to the frame check.
        bool frameless = false;
    } cases[] = {
        { "wizard", [&] { wizard.show(); }, [&] { return wizard.window(); } },
        { "interview-prompt", [&] { interview.show(); }, [&] { return interview.window(); } },
        { "notes-prompt", [&] { notes.show(); }, [&] { return notes.window(); } },
        { "preferences-general", pane(Tab::general), [&] { return prefs.window(); } },
        { "preferences-hotkey", pane(Tab::hotkey), [&] { return prefs.window(); } },
        { "preferences-account", pane(Tab::account), [&] { return prefs.window(); } },
        { "preferences-interview", pane(Tab::interview), [&] { return prefs.window(); } },
        { "preferences-permissions", pane(Tab::permissions), [&] { return prefs.window(); } },
        { "ai-assist", [&] { assist.ensureWindow(); assist.showAndFocus(); }, [&] { return static_cast<QWidget*>(assist.window()); }, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        c.show();
        QWidget* window = c.window();
        ASSERT_TRUE(ScreenCheck::exposed(window));
        // Read after show, so the id names the native window as now mapped.
        const quint32 id = quint32(window->winId());
        EXPECT_TRUE(TestWait::until([&] { return DesktopProbe::framedInside(id, area, c.frameless); }, 10000))
            << "outside the screen's available area";
        // Once its layout has settled: scroll bars come and go with posted layout requests.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // Scroll bars can show for a moment while layouts settle, so this polls for up to three
        // seconds rather than checking once.
        EXPECT_TRUE(TestWait::until([&] { return shownScrollBars(window).isEmpty(); }, 3000))
            << window->width() << "x" << window->height() << ": " << shownScrollBars(window).join(", ").toStdString();
        EXPECT_TRUE(cutControls(window).isEmpty()) << cutControls(window).join(", ").toStdString();
        // Grabbing window 0 shoots the whole screen, so the saved image shows the window together
        // with its frame.
        ScreenCheck::save(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
            QStringLiteral("fit-%1x%2-%3").arg(screen.width()).arg(screen.height()).arg(c.name));
        // The preferences cases share one window, so it stays open from pane to pane and only the
        // permissions case closes it; that case must stay the last preferences entry.
        if (c.name.startsWith(QLatin1String("preferences")) && c.name != QLatin1String("preferences-permissions"))
            continue;
        window->close();
        // The next case only starts once this window is hidden.
        ASSERT_TRUE(TestWait::until([&] { return !window->isVisible(); }));
    }
    assist.releaseWindow();
}

// A window grows with what it holds, inside the screen: the interview prompt opened signed out,
// then an error two lines long under its sources, where the one-line notice was. No scroll bar shows and its cards stay whole.
TEST_F(WindowFitDesktopTest, AWindowGrowsWithItsContentInsideTheScreen)
{
    // An empty token leaves the program signed out for this window.
    signInAs(QString());
    const QRect area = DesktopProbe::workArea();
    InterviewPromptWindowController interview(clock, [] {});
    interview.show();
    QWidget* window = interview.window();
    ASSERT_TRUE(ScreenCheck::exposed(window));
    // Not const: reopening may give a new native window, whose id is read again below.
    quint32 id = quint32(window->winId());
    const auto inside = [&] { return DesktopProbe::framedInside(id, area); };
    ASSERT_TRUE(TestWait::until(inside, 10000)) << "outside the screen's available area";
    // Opened again, as the user comes back to it: fitted to its content laid out before.
    window->close();
    ASSERT_TRUE(TestWait::until([&] { return !window->isVisible(); }));
    interview.show();
    ASSERT_TRUE(ScreenCheck::exposed(window));
    id = quint32(window->winId()); // the window as shown now
    ASSERT_TRUE(TestWait::until(inside, 10000)) << "outside the screen's available area";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    ASSERT_TRUE(shownScrollBars(window).isEmpty()) << shownScrollBars(window).join(", ").toStdString();
    // The height with the one-line notice, the baseline the grown window must exceed.
    const int opened = DesktopProbe::frame(id).height();

    // A CV of a format not taken: the error, naming it, takes two lines.
    QTemporaryDir dir;
    // An empty file whose extension is not a taken format; its long name is what makes the error
    // wrap to two lines.
    QFile cv(dir.filePath(QStringLiteral("Alex_Example_CV.mhtml-webarchive-export")));
    ASSERT_TRUE(cv.open(QIODevice::WriteOnly));
    cv.close();
    interview.setCVFile(cv.fileName());
    const QLabel* status = interview.statusLine().label;
    ASSERT_TRUE(status->text().startsWith(QLatin1String("Unsupported format"))) << status->text().toStdString();
    // The cards are the parents of the generate and save buttons.
    const QList<QWidget*> cards = { interview.generateButton()->parentWidget(), interview.saveButton()->parentWidget() };
    // A card must lie inside the window and, moved by the client frame's top-left into screen
    // coordinates, inside the available area.
    const auto cardsWhole = [&] {
        const QRect client = DesktopProbe::frame(id);
        for (QWidget* card : cards)
            if (!window->rect().contains(ScreenCheck::rectInWindow(card))
                || !area.contains(ScreenCheck::rectInWindow(card).translated(client.topLeft())))
                return false;
        return true;
    };
    // Each poll first sends the posted layout requests, since the growth comes from layouts that
    // are still queued.
    EXPECT_TRUE(TestWait::until([&] {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        return inside() && DesktopProbe::frame(id).height() > opened && shownScrollBars(window).isEmpty()
            && status->height() >= 2 * status->fontMetrics().lineSpacing() && cardsWhole();
    }, 10000)) << "opened " << opened << " high, now " << DesktopProbe::frame(id).height() << ", the status "
               << status->height() << " high: " << shownScrollBars(window).join(", ").toStdString()
               << (cardsWhole() ? "" : ", a card cut") << (inside() ? "" : ", outside the screen's available area");
    EXPECT_TRUE(cutControls(window).isEmpty()) << cutControls(window).join(", ").toStdString();
    // Named by the work area's size, not the screen's as in the first test.
    ScreenCheck::save(QGuiApplication::primaryScreen()->grabWindow(0).toImage(),
        QStringLiteral("fit-%1x%2-interview-prompt-grown").arg(area.width()).arg(area.height()));
}
