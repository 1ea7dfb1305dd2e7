#include "DesktopProbe.h"
#include "FakeBrinvoService.h"
#include "ProcessSignal.h"
#include "RecordingProgram.h"
#include "ScopedSettings.h"
#include "ScreenCheck.h"
#include "VoicePanel/ShownPanel.h"
#include "TestWait.h"

#include "Platform/X11/X11Connection.h"
#include "UI/AIAssist/AIAssistWindow.h"
#include "UI/AIAssist/AIAssistWindowController.h"
#include "UI/Preferences/KeyRecorderView.h"

#include <QGuiApplication>
#include <QProcess>
#include <QScreen>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <vector>

// The floating windows (the recording panel, the AI window, the history panel) on the screen, as
// the X server has them: moved only by a drag, opened on the monitor in front, inside the area
// the window manager leaves free.

namespace {

QString run(const QString& program, const QStringList& args) { return TestWait::output(program, args); }

// Runs xdotool while this process goes on handling its events: its own windows take the input as
// it comes.
void xdotool(const QStringList& args)
{
    QProcess process;
    process.start(QStringLiteral("xdotool"), args);
    TestWait::until([&] { return process.state() == QProcess::NotRunning; }, 10000);
}

QString number(int value) { return QString::number(value); }

// A point of the window's bare background within its top rows (all of it by default), in root
// coordinates: the middle of a 15 px square of their commonest colour, clear of the edges; a null
// point when they show none.
QPoint bareBackground(quint32 window, int rows = 0)
{
    QImage image = DesktopProbe::windowImage(window);
    if (rows > 0)
        image = image.copy(0, 0, image.width(), rows);
    const QRect frame = DesktopProbe::frame(window);
    constexpr int side = 15, margin = 12;
    std::map<QRgb, int> counts;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb background = 0;
    int most = 0;
    for (const auto& [colour, count] : counts)
        if (count > most) {
            most = count;
            background = colour;
        }
    for (int y = margin; y + side + margin <= image.height(); y += 3)
        for (int x = margin; x + side + margin <= image.width(); x += 3) {
            bool plain = true;
            for (int dy = 0; dy < side && plain; ++dy)
                for (int dx = 0; dx < side && plain; ++dx)
                    plain = image.pixel(x + dx, y + dy) == background;
            if (plain)
                return frame.topLeft() + QPoint(x + side / 2, y + side / 2);
        }
    return {};
}

// A press and a release 5 ms apart, as a touchpad tap gives them, while the process of the window
// is busy (stopped, or this one not handling its events): it reads both once the button is up.
void tap(const QPoint& at, qint64 pid)
{
    if (pid)
        ProcessSignal::send(pid, SIGSTOP);
    run(QStringLiteral("xdotool"), { "mousemove", number(at.x()), number(at.y()), "mousedown", "1", "sleep", "0.005", "mouseup", "1" });
    if (pid)
        ProcessSignal::send(pid, SIGCONT);
}

// A press, 12 px of motion and a release within a few milliseconds, read by the process of the
// window only once the button is up, as in tap().
void flick(const QPoint& at, qint64 pid)
{
    if (pid)
        ProcessSignal::send(pid, SIGSTOP);
    run(QStringLiteral("xdotool"), { "mousemove", number(at.x()), number(at.y()), "mousedown", "1", "mousemove_relative",
                                       "--", "6", "0", "mousemove_relative", "--", "6", "0", "mouseup", "1" });
    if (pid)
        ProcessSignal::send(pid, SIGCONT);
}

// The pointer moved by offset in ten steps, with the button held or not.
void travel(const QPoint& offset)
{
    for (int i = 0; i < 10; ++i)
        xdotool({ "mousemove_relative", "--", number(offset.x() / 10), number(offset.y() / 10), "sleep", "0.02" });
}

void drag(const QPoint& from, const QPoint& offset)
{
    xdotool({ "mousemove", number(from.x()), number(from.y()), "mousedown", "1" });
    travel(offset);
    xdotool({ "mouseup", "1" });
}

// Whether the window reached the place, within the few pixels a drag spends before its move starts.
bool reaches(quint32 window, const QPoint& place)
{
    return TestWait::until([&] { return (DesktopProbe::frame(window).topLeft() - place).manhattanLength() <= 24; }, 10000);
}

// A click where the pointer is, which ends any move the window manager has going.
void clickHere()
{
    xdotool({ "click", "1" });
}

// Taps and flicks never move the window; a drag moves it while the button is held and leaves it where the
// button was let go: the pointer moving on afterwards does not take it along. A move going on
// without the button would take the window along with the pointer, and the next click would drop
// it there. The window belongs to the process pid, else to this one.
void expectMovedOnlyByDrags(quint32 window, qint64 pid, const std::string& output, int backgroundRows = 0)
{
    ASSERT_TRUE(TestWait::until([&] { return DesktopProbe::showsDrawing(window); }, 20000)) << output;
    const QPoint start = DesktopProbe::frame(window).topLeft();
    const QPoint background = bareBackground(window, backgroundRows);
    ASSERT_FALSE(background.isNull()) << "no bare background to press on\n" << output;
    // Above the window: a click there reaches no window of the test.
    const QPoint away(150, -(background.y() - start.y()) - 60);
    for (const auto& quick : { tap, tap, flick }) {
        quick(background, pid);
        travel(away);
        clickHere();
    }
    // A drag from the same point: the window lands by the drag's offset alone.
    const QPoint offset(-120, -80);
    drag(background, offset);
    EXPECT_TRUE(reaches(window, start + offset)) << "a tap or flick moved the window: it is at " << DesktopProbe::frame(window).x()
                                                 << "," << DesktopProbe::frame(window).y() << ", not near "
                                                 << (start + offset).x() << "," << (start + offset).y();
    const QPoint dropped = DesktopProbe::frame(window).topLeft();
    travel(away);
    clickHere();
    drag(background + (dropped - start), QPoint(100, 50));
    EXPECT_TRUE(reaches(window, dropped + QPoint(100, 50))) << "the window followed the pointer after the release";
}

// The AI window of this process, asked a question of a fake service: it opens.
struct AskedAssistant {
    AskedAssistant()
        : assist(dependencies())
    {
        scoped.settings.setVeskelServerURLString(fake.rootURL().toString());
        scoped.settings.setVeskelDeviceToken(QStringLiteral("device-token"));
        assist.askAI(QStringLiteral("What was said?"));
    }
    static AIAssistWindowController::Dependencies dependencies()
    {
        AIAssistWindowController::Dependencies deps;
        deps.markdownEngine = MarkdownWebView::Engine::none;
        deps.chatModel = [] { return QStringLiteral("chat-model-test"); };
        deps.interviewPrompt = [] { return std::optional<QString>(); };
        return deps;
    }
    ScopedSettings scoped;
    FakeBrinvoService fake;
    AIAssistWindowController assist;
};

} // namespace

TEST(FloatingWindowsDesktop, AQuickClickOrFlickNeverMovesAWindowAndADragMovesItWhileTheButtonIsHeld)
{
    {
        SCOPED_TRACE("the recording panel of the program");
        RecordingProgram program;
        const quint32 panel = program.showPanel();
        ASSERT_NE(panel, 0u) << program.output();
        expectMovedOnlyByDrags(panel, X11Connection::windowProperty(panel, "_NET_WM_PID").value_or(0), program.output());
    }
    {
        // In this process, which reads a tap only once its button is up.
        SCOPED_TRACE("a recording panel of this process");
        ShownPanel shown;
        ASSERT_TRUE(shown.mapped());
        expectMovedOnlyByDrags(shown.id, 0, {});
    }
    {
        SCOPED_TRACE("the AI window");
        AskedAssistant asked;
        AIAssistWindowController& assist = asked.assist;
        ASSERT_TRUE(assist.window());
        const auto id = quint32(assist.window()->winId());
        ASSERT_TRUE(TestWait::until([&] { return DesktopProbe::stackIndex(id) >= 0 && DesktopProbe::frame(id).isValid(); }, 10000));
        // Its header bar, between the tabs and Copy.
        expectMovedOnlyByDrags(id, 0, {}, int(40 * assist.window()->devicePixelRatioF()));
    }
}

namespace {

// The test screen split into two monitors side by side, the left one primary, as xrandr makes
// them; the one screen again at the end.
struct TwoMonitors {
    TwoMonitors()
    {
        const QRect screen = DesktopProbe::frame(X11Connection::rootWindow());
        left = QRect(0, 0, screen.width() / 2, screen.height());
        right = QRect(left.width(), 0, screen.width() - left.width(), screen.height());
        const auto geometry = [](const QRect& r) {
            return QStringLiteral("%1/200x%2/150+%3+%4").arg(r.width()).arg(r.height()).arg(r.x()).arg(r.y());
        };
        made = QProcess::execute(QStringLiteral("xrandr"), { "--setmonitor", "*left", geometry(left), "screen" }) == 0
            && QProcess::execute(QStringLiteral("xrandr"), { "--setmonitor", "right", geometry(right), "none" }) == 0;
    }
    ~TwoMonitors()
    {
        QProcess::execute(QStringLiteral("xrandr"), { "--delmonitor", "right" });
        QProcess::execute(QStringLiteral("xrandr"), { "--delmonitor", "left" });
    }
    QRect left, right;
    bool made = false;
};

// Whether the window is mapped and lies on the monitor, as the X server has it.
bool shownOn(quint32 window, const QRect& monitor)
{
    return TestWait::until([&] {
        const QRect frame = DesktopProbe::frame(window);
        return DesktopProbe::stackIndex(window) >= 0 && frame.isValid() && monitor.contains(frame);
    }, 20000);
}

quint32 visibleWindowNamed(const QString& name)
{
    const QStringList shown = run(QStringLiteral("xdotool"), { "search", "--onlyvisible", "--name", name })
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return shown.isEmpty() ? 0 : shown.first().toUInt();
}

std::string where(quint32 window)
{
    const QRect f = DesktopProbe::frame(window);
    return QStringLiteral("%1x%2+%3+%4").arg(f.width()).arg(f.height()).arg(f.x()).arg(f.y()).toStdString();
}

} // namespace

// With a window of another program in front on the right monitor, the recording panel, the AI
// window and the history panel open on that monitor, not on the primary one at the left.
TEST(FloatingWindowsDesktop, TheWindowsOpenOnTheMonitorOfTheWindowInFront)
{
    TwoMonitors monitors;
    ASSERT_TRUE(monitors.made);
    ASSERT_TRUE(TestWait::until([] { return QGuiApplication::screens().size() == 2; }, 20000))
        << "Qt sees " << QGuiApplication::screens().size() << " screens";

    QProcess xterm;
    xterm.start(QStringLiteral("xterm"), { "-geometry", QStringLiteral("60x20+%1+120").arg(monitors.right.x() + 80) });
    ASSERT_TRUE(xterm.waitForStarted());
    quint32 front = 0;
    ASSERT_TRUE(TestWait::until([&] {
        front = X11Connection::windowProperty(X11Connection::rootWindow(), "_NET_ACTIVE_WINDOW").value_or(0);
        return front && X11Connection::windowProperty(front, "_NET_WM_PID").value_or(0) == quint32(xterm.processId())
            && monitors.right.contains(DesktopProbe::frame(front));
    }, 20000)) << "the xterm is not in front on the right monitor";

    RecordingProgram program;
    const quint32 panel = program.showPanel();
    ASSERT_NE(panel, 0u) << program.output();
    EXPECT_TRUE(shownOn(panel, monitors.right)) << "the panel is at " << where(panel);

    {
        AskedAssistant asked;
        AIAssistWindowController& assist = asked.assist;
        ASSERT_TRUE(assist.window());
        const auto id = quint32(assist.window()->winId());
        EXPECT_TRUE(shownOn(id, monitors.right)) << "the AI window is at " << where(id);
        TestWait::until([&] { return DesktopProbe::showsDrawing(id); }, 10000); // drawn before its picture is kept
        ScreenCheck::save(DesktopProbe::windowImage(X11Connection::rootWindow()), QStringLiteral("two-monitors-ai-window"));
    }

    ASSERT_TRUE(DesktopProbe::pressShortcut(KeyRecorderView::Binding::history));
    quint32 history = 0;
    ASSERT_TRUE(TestWait::until([&] { return (history = visibleWindowNamed(QStringLiteral("^Transcript History$"))) != 0; }, 20000))
        << program.output();
    EXPECT_TRUE(shownOn(history, monitors.right)) << "the history panel is at " << where(history);
    EXPECT_EQ(DesktopProbe::frame(history).width(), monitors.right.width());
    ScreenCheck::save(DesktopProbe::windowImage(X11Connection::rootWindow()), QStringLiteral("two-monitors"));

    xterm.kill();
    xterm.waitForFinished(5000);
}

// With no window of another program in front, the windows open on the monitor under the pointer:
// the history panel just hidden, which the window manager may still name as the active window,
// is not taken for the window in front.
TEST(FloatingWindowsDesktop, WithNoWindowInFrontTheWindowsOpenUnderThePointer)
{
    TwoMonitors monitors;
    ASSERT_TRUE(monitors.made);
    ASSERT_TRUE(TestWait::until([] { return QGuiApplication::screens().size() == 2; }, 20000));
    const auto pointTo = [](const QRect& monitor) {
        xdotool({ "mousemove", number(monitor.center().x()), number(monitor.center().y()) });
    };

    pointTo(monitors.right);
    RecordingProgram program;
    const quint32 panel = program.showPanel();
    ASSERT_NE(panel, 0u) << program.output();
    EXPECT_TRUE(shownOn(panel, monitors.right)) << "the panel is at " << where(panel);

    quint32 history = 0;
    for (const QRect& monitor : { monitors.right, monitors.left }) {
        pointTo(monitor);
        ASSERT_TRUE(DesktopProbe::pressShortcut(KeyRecorderView::Binding::history));
        ASSERT_TRUE(TestWait::until([&] { return (history = visibleWindowNamed(QStringLiteral("^Transcript History$"))) != 0; }, 20000))
            << program.output();
        EXPECT_TRUE(shownOn(history, monitor)) << "the history panel is at " << where(history) << ", the pointer at "
                                               << monitor.center().x() << "," << monitor.center().y();
        ASSERT_TRUE(DesktopProbe::pressShortcut(KeyRecorderView::Binding::history)); // hidden again
        ASSERT_TRUE(TestWait::until([&] { return visibleWindowNamed(QStringLiteral("^Transcript History$")) == 0; }, 20000));
    }
    ScreenCheck::save(DesktopProbe::windowImage(X11Connection::rootWindow()), QStringLiteral("two-monitors-no-window-in-front"));
}

namespace {

// The frames of the docks and bars the window manager shows (windows typed as docks), found among
// the root's children and theirs (a dock inside the window manager's frame).
std::vector<QRect> docks()
{
    std::vector<QRect> found;
    xcb_connection_t* c = X11Connection::connection();
    const quint32 dock = X11Connection::atom("_NET_WM_WINDOW_TYPE_DOCK");
    const std::function<void(quint32, int)> visit = [&](quint32 window, int depth) {
        const std::vector<quint32> types = DesktopProbe::cardinals(window, "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM);
        if (std::find(types.begin(), types.end(), dock) != types.end() && DesktopProbe::frame(window).isValid())
            found.push_back(DesktopProbe::frame(window));
        if (depth == 2)
            return;
        xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
        if (!tree)
            return;
        const xcb_window_t* children = xcb_query_tree_children(tree);
        for (int i = 0; i < xcb_query_tree_children_length(tree); ++i)
            visit(children[i], depth + 1);
        std::free(tree);
    };
    visit(X11Connection::rootWindow(), 0);
    return found;
}

} // namespace

// The recording panel and the history panel lie where the window manager leaves room, as the X
// server has them once mapped: inside the work area where there is one, clear of every dock and
// bar (i3 publishes no work area and keeps its bar clear by its strut), the recording panel 6 px
// (at its scale) above the bottom of that room and the history panel on it.
TEST(FloatingWindowsDesktop, ThePanelsKeepInsideTheAreaTheWindowManagerLeavesFree)
{
    const QRect screen = DesktopProbe::frame(X11Connection::rootWindow());
    const QRect workArea = DesktopProbe::workArea();
    const QRect area = workArea.isValid() ? workArea : screen;
    const std::vector<QRect> bars = docks();
    int bottom = area.bottom() + 1; // the bottom of the room the bars leave along the screen's foot
    for (const QRect& bar : bars)
        if (bar.top() > screen.center().y())
            bottom = std::min(bottom, bar.top());
    const auto inRoom = [&](const QRect& frame) {
        return frame.isValid() && area.contains(frame)
            && std::none_of(bars.begin(), bars.end(), [&](const QRect& bar) { return bar.intersects(frame); });
    };

    // 6 px at the program's scale, which this process shares.
    const int gap = int(std::lround(6 * QGuiApplication::primaryScreen()->devicePixelRatio()));
    RecordingProgram program;
    const quint32 panel = program.showPanel();
    ASSERT_NE(panel, 0u) << program.output();
    EXPECT_TRUE(TestWait::until([&] {
        const QRect frame = DesktopProbe::frame(panel);
        return inRoom(frame) && frame.bottom() + 1 == bottom - gap;
    }, 20000)) << "the panel is at " << where(panel) << ", the room ends at " << bottom;
    TestWait::until([&] { return DesktopProbe::showsDrawing(panel); }, 10000); // drawn before its picture is kept
    ScreenCheck::save(DesktopProbe::windowImage(X11Connection::rootWindow()), QStringLiteral("recording-panel-in-free-area"));

    ASSERT_TRUE(DesktopProbe::pressShortcut(KeyRecorderView::Binding::history));
    quint32 history = 0;
    ASSERT_TRUE(TestWait::until([&] { return (history = visibleWindowNamed(QStringLiteral("^Transcript History$"))) != 0; }, 20000))
        << program.output();
    EXPECT_TRUE(TestWait::until([&] {
        const QRect frame = DesktopProbe::frame(history);
        return inRoom(frame) && frame.bottom() + 1 == bottom;
    }, 20000)) << "the history panel is at " << where(history) << ", the room ends at " << bottom;
    ScreenCheck::save(DesktopProbe::windowImage(X11Connection::rootWindow()), QStringLiteral("panels-in-free-area"));
}
