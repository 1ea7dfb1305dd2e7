/*
 * Needs a live X desktop, pactl and xdotool. For each case a recording panel or the meeting bubble
 * is shown, the pointer rests on one control, and the single tool-tip window the X server then
 * shows is grabbed from the screen. The grab is compared with a tool tip of the expected text that
 * QToolTip::showText shows for the same widget, so matching pictures stand for matching text.
 * pointerAway clears every tip between steps. Each case's prepare returns the widget and the text,
 * or an empty Hovered, which fails the test.
 */
#include "../ScreenCheck.h"
#include "DesktopProbe.h"
#include "ShownPanel.h"
#include "TestWait.h"

#include "Platform/X11/X11Connection.h"
#include "Services/ShortcutRegistrations.h"
#include "UI/MeetingPrompt/MeetingPromptBubbleController.h"
#include "UI/VoicePanel/MicrophoneMenu.h"
#include "UI/VoicePanel/PanelBanner.h"
#include "UI/VoicePanel/VoiceRecordingPanelWindow.h"

#include <QAbstractButton>
#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QToolTip>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <functional>

// Hovering the recording panel's controls and the meeting bubble with the pointer, as a user does,
// shows each one's tool tip on the screen, although neither window is ever the active one.

namespace {

// Gives back the program's output; LongNamedMicrophone takes module ids from it.
QString run(const QString& program, const QStringList& args) { return TestWait::output(program, args); }

// The tool-tip windows the X server shows now: mapped, override-redirect, typed as tool tips.
std::vector<quint32> shownToolTips()
{
    // Only direct children of the root window are examined.
    std::vector<quint32> tips;
    xcb_connection_t* c = X11Connection::connection();
    xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, X11Connection::rootWindow()), nullptr);
    if (!tree)
        return tips;
    const xcb_window_t* children = xcb_query_tree_children(tree);
    const quint32 toolTipType = X11Connection::atom("_NET_WM_WINDOW_TYPE_TOOLTIP");
    for (int i = 0; i < xcb_query_tree_children_length(tree); ++i) {
        xcb_get_window_attributes_reply_t* a
            = xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, children[i]), nullptr);
        // A window counts only if it is override-redirect and viewable; a failed attributes reply
        // counts as not shown.
        const bool shown = a && a->override_redirect && a->map_state == XCB_MAP_STATE_VIEWABLE;
        // xcb replies are allocated for the caller, who must free them.
        std::free(a);
        // The type list is read for every child, shown or not, and must contain the tool-tip atom.
        const std::vector<quint32> types = DesktopProbe::cardinals(children[i], "_NET_WM_WINDOW_TYPE", XCB_ATOM_ATOM);
        if (shown && std::find(types.begin(), types.end(), toolTipType) != types.end())
            tips.push_back(children[i]);
    }
    std::free(tree);
    return tips;
}

// What the screen shows of the one tool tip up within timeoutMs; a null image when none shows.
QImage toolTipOnScreen(QRect* where = nullptr, int timeoutMs = 20000)
{
    QRect frame;
    TestWait::until([&] {
        const std::vector<quint32> tips = shownToolTips();
        // Exactly one tip must be up; two tips count as none, and the wait goes on.
        frame = tips.size() == 1 ? DesktopProbe::frame(tips[0]) : QRect();
        return frame.isValid();
    }, timeoutMs);
    // Set even on timeout, then to an invalid rectangle.
    if (where)
        *where = frame;
    if (!frame.isValid())
        return {};
    // A tip may be mapped before it is painted, so the grab waits 100 ms first.
    TestWait::spin(100); // drawn once mapped
    return QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).toImage();
}

void movePointer(const QPoint& at)
{
    run(QStringLiteral("xdotool"), { QStringLiteral("mousemove"), QString::number(at.x()), QString::number(at.y()) });
}

// Away from every window of the test, so that no tool tip stays up.
bool pointerAway()
{
    // The point (2, 2) lies away from the test's windows, and hideText also closes any tip Qt
    // still holds.
    movePointer(QPoint(2, 2));
    QToolTip::hideText();
    return TestWait::until([] { return shownToolTips().empty(); }, 10000);
}

// Whether two pictures of tool tips show the same: same size, nearly every pixel alike.
bool sameToolTip(const QImage& a, const QImage& b)
{
    // Size is checked first because the pixel loop reads b at a's coordinates; two null images
    // have equal sizes but are rejected.
    if (a.size() != b.size() || a.isNull())
        return false;
    qsizetype alike = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QColor p = a.pixelColor(x, y), q = b.pixelColor(x, y);
            // A pixel is alike when its three channel differences sum to less than 30.
            alike += std::abs(p.red() - q.red()) + std::abs(p.green() - q.green()) + std::abs(p.blue() - q.blue()) < 30;
        }
    // Integer arithmetic; for a 200x30 tip, 200 * 30 * 98 / 100 = 5880 of its 6000 pixels must be
    // alike.
    return alike >= qsizetype(a.width()) * a.height() * 98 / 100;
}

// Where the X server shows a widget's centre, in root coordinates.
QPoint centreOnScreen(const QWidget* widget)
{
    const QWidget* window = widget->window();
    const double ratio = window->devicePixelRatioF();
    // mapTo gives logical coordinates inside the top-level window, which are scaled to device
    // pixels before they are added to the frame's position.
    const QPoint inWindow = widget->mapTo(window, widget->rect().center());
    // For example, with a ratio of 2, a centre at (50, 10) in a window framed at (100, 200)
    // becomes (200, 220).
    return DesktopProbe::frame(quint32(window->winId())).topLeft() + (QPointF(inWindow) * ratio).toPoint();
}

struct Hovered {
    // Left null when prepare could not set up its case; the test then fails at its assert.
    QWidget* widget = nullptr;
    QString toolTip; // the text the user must read
};

struct Case {
    const char* name;
    std::function<Hovered(ShownPanel&, MeetingPromptBubbleController&)> prepare;
};

// Lets gtest print a case by its name.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PanelToolTipsDesktopTest : public ::testing::TestWithParam<Case> {};

// A microphone whose name the panel shortens in its middle.
class LongNamedMicrophone {
public:
    // Loads a mono null sink at 24000 Hz, then a source remapped from its monitor that carries the
    // long description; each module id pactl prints is kept.
    LongNamedMicrophone()
    {
        m_modules << load({ QStringLiteral("module-null-sink"), QStringLiteral("sink_name=roomfeed"), QStringLiteral("rate=24000"),
            QStringLiteral("channels=1") });
        m_modules << load({ QStringLiteral("module-remap-source"), QStringLiteral("master=roomfeed.monitor"),
            QStringLiteral("source_name=roommic"),
            QStringLiteral("source_properties='device.description=\"%1\"'").arg(name()) });
    }
    ~LongNamedMicrophone()
    {
        // Unloads in reverse order, so the source goes before the sink it reads from; empty ids
        // from failed loads are skipped.
        for (auto it = m_modules.crbegin(); it != m_modules.crend(); ++it)
            if (!it->isEmpty())
                run(QStringLiteral("pactl"), { QStringLiteral("unload-module"), *it });
    }
    static QString name() { return QStringLiteral("Conference Room Ceiling Microphone Array"); }

private:
    // Returns the trimmed pactl output as the module id.
    static QString load(QStringList args)
    {
        args.prepend(QStringLiteral("load-module"));
        return run(QStringLiteral("pactl"), args).trimmed();
    }
    QStringList m_modules;
};

} // namespace

TEST_P(PanelToolTipsDesktopTest, HoveringShowsTheToolTip)
{
    const Case& c = GetParam();
    // Declared before the panel, so the microphone exists when the panel starts and is unloaded
    // only after the panel is destroyed.
    LongNamedMicrophone microphone;
    ShownPanel shown;
    ASSERT_TRUE(shown.mapped()) << "the panel was not mapped";
    ASSERT_TRUE(shown.placed()) << "the panel was not placed";
    MeetingPromptBubbleController bubble;
    bubble.anchorProvider = [] { return QRect(); };
    const Hovered hovered = c.prepare(shown, bubble);
    ASSERT_NE(hovered.widget, nullptr);
    const auto window = quint32(hovered.widget->window()->winId());
    // The window must have a frame and show its drawing before its controls can be hovered.
    ASSERT_TRUE(TestWait::until([&] { return DesktopProbe::frame(window).isValid() && DesktopProbe::showsDrawing(window); }, 10000))
        << "the window is not on the screen";
    TestWait::spin(200); // laid out as shown
    // Clears any tip first, so toolTipOnScreen sees only the one this hover brings up.
    ASSERT_TRUE(pointerAway());

    // Rest the pointer on the control.
    const QPoint at = centreOnScreen(hovered.widget);
    // If another window covered this point, the hover would reach that window instead.
    ASSERT_EQ(DesktopProbe::windowAt(at), window) << "the control is covered at " << at.x() << "," << at.y();
    movePointer(at);
    QRect where;
    const QImage hoverTip = toolTipOnScreen(&where);
    ASSERT_FALSE(hoverTip.isNull()) << "no tool tip showed over " << c.name;
    // Just below the pointer, or above it where the screen ends.
    EXPECT_TRUE(std::abs(where.top() - at.y()) < 60 || std::abs(where.bottom() - at.y()) < 60)
        << "the tool tip is not at the pointer: " << where.top() << "-" << where.bottom() << " for " << at.y();
    ScreenCheck::save(hoverTip, QStringLiteral("tooltip-") + QString::fromLatin1(c.name));

    // It reads the expected text: it shows as a tool tip of that text shown for the control.
    ASSERT_TRUE(pointerAway());
    // The position does not matter, since only size and pixels are compared; tying the tip to the
    // widget makes it drawn the same way as the hover tip.
    QToolTip::showText(QPoint(40, 40), hovered.toolTip, hovered.widget);
    const QImage expected = toolTipOnScreen();
    EXPECT_TRUE(sameToolTip(hoverTip, expected))
        << c.name << ": the tool tip does not read \"" << hovered.toolTip.toStdString() << "\" (" << hoverTip.width() << "x"
        << hoverTip.height() << " against " << expected.width() << "x" << expected.height() << ")";
    EXPECT_TRUE(pointerAway());
    bubble.hide();
}

INSTANTIATE_TEST_SUITE_P(Controls, PanelToolTipsDesktopTest,
    ::testing::Values(
        Case { "MicrophoneName",
            [](ShownPanel& shown, MeetingPromptBubbleController&) -> Hovered {
                MicrophoneMenu* menu = shown.panel->micPopup();
                const QString name = LongNamedMicrophone::name();
                // The long-named source can take time to reach the menu; if it never does, the
                // empty result fails the test.
                if (!TestWait::until([&] { return menu->findText(name) >= 0; }, 20000))
                    return {};
                // The item's data is the source name the recorder selects, and show() makes the
                // panel display that microphone.
                shown.service->recorder().setInputDevice(menu->itemData(menu->findText(name)).toString());
                shown.panel->show(); // shows the recorder's microphone
                EXPECT_NE(menu->displayedText(), name) << "the name is not shortened";
                // The menu shows a shortened name while the tool tip must carry the whole one.
                return { menu, name };
            } },
        Case { "StopAndPastePill",
            [](ShownPanel& shown, MeetingPromptBubbleController&) -> Hovered {
                return { shown.panel->stopPasteButton(), VoiceRecordingPanelController::stopPasteToolTip() };
            } },
        Case { "StopPillOfANarrowPanel",
            [](ShownPanel& shown, MeetingPromptBubbleController&) -> Hovered {
                // The narrowest panel carries the Stop pill's shortcut in its tool tip.
                shown.panel->window()->resize(VoiceRecordingPanelWindow::minimumWidth, shown.panel->window()->height());
                const std::optional<QString> hint = ShortcutRegistrations::liveShortcutText(KeyRecorderView::Binding::voice);
                // Returns nothing unless a voice shortcut is live and the Stop pill's title at
                // this width is the bare "Stop", with the shortcut left out of it.
                if (!hint || shown.panel->stopButton()->styledTitle() != VoiceRecordingPanelController::pillTitle("Stop", std::nullopt))
                    return {};
                return { shown.panel->stopButton(), *hint };
            } },
        Case { "ModeSwitch",
            [](ShownPanel& shown, MeetingPromptBubbleController&) -> Hovered {
                // Segment 0 of the mode switch, with its expected text written out.
                return { shown.panel->captureModeSegment(0),
                    QStringLiteral("Dictate via the realtime API — the transcript is pasted the moment you stop") };
            } },
        Case { "Banner",
            [](ShownPanel& shown, MeetingPromptBubbleController&) -> Hovered {
                const QString text = QStringLiteral("The recording was kept as /home/someone/.cache/Veskel/spool/"
                                                    "recording-2026-12-16-15-42-07-long-file-name.wav: transcribe it later");
                // The banner's tool tip is expected to read the whole long text.
                shown.panel->setBanner(text, VoiceRecordingPanelController::BannerSeverity::warning);
                return { shown.panel->statusBanner(), text };
            } },
        Case { "MeetingBubbleRecord",
            [](ShownPanel&, MeetingPromptBubbleController& bubble) -> Hovered {
                bubble.show(QStringLiteral("Zoom"));
                // The expected text comes from the bubble controller's static recordToolTip.
                return { bubble.recordButton(), MeetingPromptBubbleController::recordToolTip() };
            } }),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
