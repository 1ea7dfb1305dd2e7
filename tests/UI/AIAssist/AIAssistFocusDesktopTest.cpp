#include "DesktopProbe.h"
#include "PasteTarget.h"
#include "TestWait.h"

#include "Platform/X11/X11Connection.h"
#include "UI/AIAssist/AIAssistWindow.h"
#include "UI/AIAssist/AIAssistWindowController.h"

#include <QProcess>
#include <QToolButton>
#include <QWidget>

#include <gtest/gtest.h>

namespace {

quint32 activeWindow()
{
    return X11Connection::windowProperty(X11Connection::rootWindow(), "_NET_ACTIVE_WINDOW").value_or(0);
}

void activate(quint32 window)
{
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("windowactivate"), QString::number(window) });
}

void clickInto(quint32 window)
{
    const QPoint inside = DesktopProbe::frame(window).center();
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("mousemove"), QString::number(inside.x()),
        QString::number(inside.y()), QStringLiteral("click"), QStringLiteral("1") });
}

// Whether the user sees the window: the X server shows it on top at its middle.
bool seen(quint32 window)
{
    const QRect frame = DesktopProbe::frame(window);
    return !frame.isNull() && DesktopProbe::windowAt(frame.center()) == window;
}

AIAssistWindowController::Dependencies withoutService()
{
    AIAssistWindowController::Dependencies deps;
    deps.markdownEngine = MarkdownWebView::Engine::none;
    deps.chatModel = [] { return QStringLiteral("chat-model-test"); };
    deps.interviewPrompt = [] { return std::optional<QString>(); };
    return deps;
}

} // namespace

// The user is in another program's window when the AI window comes up, and clicks into it;
// Escape or Close closes the AI window and the focus goes back to that window, not to a window of
// this program that showed meanwhile, which the window manager would choose. After a visit to
// another window the focus goes back to that one.
TEST(AIAssistFocusDesktop, ClosingTheWindowGivesTheFocusBackToTheWindowActiveBeforeIt)
{
    QWidget ours(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
    ours.setAttribute(Qt::WA_ShowWithoutActivating);
    ours.setWindowTitle(QStringLiteral("Another window of the program"));
    ours.resize(320, 200);
    ours.move(20, 640);
    const auto oursId = quint32(ours.winId());
    QProcess helper;
    const quint32 front = DesktopProbe::startWindowHelper(helper, QStringLiteral(BRINVO_SOLID_WINDOW),
        { QStringLiteral("400"), QStringLiteral("300"), QStringLiteral("user-window"), QStringLiteral("#3060c0") });
    ASSERT_NE(front, 0u) << "the other program's window did not show";

    AIAssistWindowController assist(withoutService());
    assist.ensureWindow();
    const auto escape = [] { DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("Escape") }); };
    const struct {
        const char* name;
        bool visitsOurs;
        std::function<void()> close;
    } closes[] = {
        { "Escape", false, escape },
        { "Escape after a visit to the other window", true, escape },
        { "Close", false, [&] {
             QToolButton* button = assist.window()->closeButton();
             const QRect frame = DesktopProbe::frame(quint32(assist.window()->winId()));
             const QPoint at = frame.topLeft() + button->mapTo(assist.window(), button->rect().center());
             DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("mousemove"), QString::number(at.x()),
                 QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1") });
         } },
    };
    for (const auto& c : closes) {
        SCOPED_TRACE(c.name);
        ours.hide();
        activate(front);
        ASSERT_TRUE(TestWait::until([&] { return activeWindow() == front; }, 10000));

        assist.showAndFocus();
        const auto aiWindow = quint32(assist.window()->winId()); // the window as shown now
        ASSERT_TRUE(TestWait::until([&] { return seen(aiWindow); }, 10000));
        clickInto(aiWindow);
        ASSERT_TRUE(TestWait::until([&] { return activeWindow() == aiWindow && assist.window()->isActiveWindow(); }, 10000))
            << "the click did not give the AI window the focus: " << activeWindow() << " is active, not " << aiWindow
            << (assist.window()->isActiveWindow() ? " (active to Qt)" : "");
        // Meanwhile another window of the program shows without taking the focus: the window
        // manager puts it next in line for the focus.
        ours.show();
        ASSERT_TRUE(TestWait::until([&] { return DesktopProbe::stackIndex(oursId) >= 0; }, 10000));
        ASSERT_EQ(activeWindow(), aiWindow);
        if (c.visitsOurs) {
            activate(oursId);
            ASSERT_TRUE(TestWait::until([&] { return activeWindow() == oursId; }, 10000));
            clickInto(aiWindow);
            ASSERT_TRUE(TestWait::until([&] { return activeWindow() == aiWindow; }, 10000)) << "the click did not activate it";
        }
        const quint32 before = c.visitsOurs ? oursId : front;
        c.close();
        ASSERT_TRUE(TestWait::until([&] { return !assist.window()->isVisible(); }, 10000)) << "the AI window stayed open";
        EXPECT_TRUE(TestWait::until([&] { return activeWindow() == before; }, 10000))
            << "the focus went to " << activeWindow() << ", not back to " << before << " (the other program's: " << front
            << ", ours: " << oursId << ")";
    }
    assist.releaseWindow();
    helper.kill();
    helper.waitForFinished(5000);
}

// The AI window comes up over the window the user types in and leaves it the keyboard: the keys
// typed next reach that window, until the user clicks into the AI window.
TEST(AIAssistFocusDesktop, TheWindowComesUpWithoutTakingTheKeyboard)
{
    PasteTarget target;
    ASSERT_TRUE(target.printed("READY"));
    const quint32 editor = PasteTarget::window(QStringLiteral("paste-target"));
    ASSERT_NE(editor, 0u);
    ASSERT_TRUE(TestWait::until([&] { return activeWindow() == editor; }, 10000));

    AIAssistWindowController assist(withoutService());
    assist.ensureWindow();
    for (const char* word : { "first", "again" }) { // shown anew, and shown while it is up
        SCOPED_TRACE(word);
        assist.showAndFocus();
        const auto aiWindow = quint32(assist.window()->winId());
        ASSERT_TRUE(TestWait::until([&] { return seen(aiWindow); }, 10000)) << "the AI window is not in front";
        DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("type"), QString::fromLatin1(word) });
        EXPECT_TRUE(target.printed(word, 10000)) << "the typing did not reach the editor: " << target.readAll().toStdString();
        EXPECT_EQ(activeWindow(), editor) << "the AI window took the keyboard";
        EXPECT_FALSE(assist.window()->isActiveWindow());
    }

    const auto aiWindow = quint32(assist.window()->winId());
    clickInto(aiWindow);
    EXPECT_TRUE(TestWait::until([&] { return activeWindow() == aiWindow && assist.window()->isActiveWindow(); }, 10000))
        << "a click into the AI window did not give it the keyboard";
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("Escape") });
    ASSERT_TRUE(TestWait::until([&] { return !assist.window()->isVisible(); }, 10000)) << "Escape did not close it";
    EXPECT_TRUE(TestWait::until([&] { return activeWindow() == editor; }, 10000)) << "the keyboard did not go back to the editor";
    assist.releaseWindow();
}
