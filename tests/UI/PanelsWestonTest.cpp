#include "ScreenCheck.h"
#include "TempClipStore.h"
#include "VoicePanel/ShownPanel.h"

#include "UI/FloatingWindows.h"
#include "UI/SearchPanel/SearchPanelController.h"
#include "UI/SearchPanel/SearchPanelWindow.h"

#include <QAbstractButton>
#include <QImage>
#include <QLineEdit>
#include <QProcess>

#include <xcb/xcb.h>

#include <gtest/gtest.h>

#include <cstdlib>

// Under weston with Xwayland (scripts/test-weston): what the compositor shows, read from the display
// it draws into.

namespace {

// The compositor's output now.
QImage shownByCompositor()
{
    const QByteArray display = qgetenv("TEST_WESTON_OUTPUT");
    xcb_connection_t* c = xcb_connect(display.constData(), nullptr);
    QImage image;
    if (!xcb_connection_has_error(c)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        xcb_get_image_reply_t* reply = xcb_get_image_reply(c,
            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, 0, 0, screen->width_in_pixels, screen->height_in_pixels, ~0u),
            nullptr);
        if (reply && xcb_get_image_data_length(reply) == screen->width_in_pixels * screen->height_in_pixels * 4)
            image = QImage(xcb_get_image_data(reply), screen->width_in_pixels, screen->height_in_pixels, QImage::Format_RGB32).copy();
        std::free(reply);
    }
    xcb_disconnect(c);
    return image;
}

quint32 inputFocus()
{
    xcb_connection_t* c = X11Connection::connection();
    xcb_get_input_focus_reply_t* reply = xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr);
    const quint32 focus = reply ? reply->focus : 0;
    std::free(reply);
    return focus;
}

// What the compositor shows and where the keyboard goes follow within this even on a loaded machine.
constexpr int settlesWithinMs = 60000;

bool dark(const QImage& image, QPoint at) { return image.valid(at) && qGray(image.pixel(at)) < 60; }
bool backdrop(const QImage& image, QPoint at) { return image.valid(at) && qGray(image.pixel(at)) > 90; }
// The accent blue of the Stop pill.
bool accent(const QImage& image, QPoint at)
{
    const QColor c = image.valid(at) ? image.pixelColor(at) : QColor();
    return c.isValid() && c.blue() > 180 && c.red() < 80;
}

// Whether the compositor shows a window's dark material just inside its left and right edges near
// its bottom.
bool materialAt(const QImage& image, const QRect& rect)
{
    return dark(image, QPoint(rect.left() + 3, rect.bottom() - 8)) && dark(image, QPoint(rect.right() - 3, rect.bottom() - 8))
        && dark(image, QPoint(rect.center().x(), rect.bottom() - 3));
}

// Whether it shows a panel whose frame is rect: its material, and the backdrop just above it
// (nothing else is on that desktop).
bool showsPanelAt(const QImage& image, const QRect& rect)
{
    return materialAt(image, rect) && backdrop(image, QPoint(rect.center().x(), rect.top() - 8));
}

} // namespace

TEST(WestonPanels, TheRecordingAndHistoryPanelsShowWhereTheyBelong)
{
    ASSERT_TRUE(TestWait::until([] { return !shownByCompositor().isNull(); }));
    ShownPanel shown;
    QWidget* panel = shown.panel->window();
    ASSERT_TRUE(FloatingWindows::placedOnlyWhenMapped()) << "not weston's window manager";
    // Centred 6 px above the bottom of the screen (weston names no work area: the whole screen).
    const auto expected = [&] {
        return QRect(720 - panel->width() / 2, 900 - 6 - panel->height(), panel->width(), panel->height());
    };
    // Inside the Stop pill, left of its title.
    const auto stopAt = [&] {
        QWidget* stop = shown.panel->stopButton();
        return expected().topLeft() + stop->mapTo(panel, QPoint(4, stop->height() / 2));
    };
    QImage screen;
    EXPECT_TRUE(TestWait::until([&] {
        screen = shownByCompositor();
        return showsPanelAt(screen, expected()) && accent(screen, stopAt());
    }, settlesWithinMs)) << "the recording panel does not show at the bottom centre";
    ScreenCheck::save(screen, QStringLiteral("weston-panel"));

    // The AI window opens above it, clear of it.
    {
        const auto assist = shown.assistant(MarkdownWebView::Engine::none);
        shown.fake.enqueue("POST", "/v1/chat/completions", FakeAnswer::events({ FakeAnswer::chatDelta(QStringLiteral("An answer.")), "data: [DONE]\n\n" }));
        assist->askAI(QStringLiteral("question"));
        const QRect ai = assist->window()->geometry();
        EXPECT_LT(ai.bottom(), expected().top());
        EXPECT_TRUE(TestWait::until([&] {
            screen = shownByCompositor();
            return materialAt(screen, ai) && !dark(screen, QPoint(ai.center().x(), expected().top() - 4))
                && materialAt(screen, expected()) && accent(screen, stopAt());
        }, settlesWithinMs)) << "the AI window does not show above the panel";
        ScreenCheck::save(screen, QStringLiteral("weston-ai-over-panel"));
        assist->releaseWindow();
    }

    // Shorter in a meeting, it keeps its bottom edge.
    shown.panel->captureModeSegment(1)->click();
    ASSERT_EQ(panel->height(), VoiceRecordingPanelController::fixedPanelHeight);
    EXPECT_TRUE(TestWait::until([&] {
        screen = shownByCompositor();
        return showsPanelAt(screen, expected()) && accent(screen, stopAt());
    }, settlesWithinMs)) << "the meeting panel does not show at the bottom centre";
    ScreenCheck::save(screen, QStringLiteral("weston-panel-meeting"));

    // Shown again, in its place again.
    shown.panel->hideKeepingRecording();
    ASSERT_TRUE(TestWait::until([&] { return !panel->isVisible(); }));
    EXPECT_TRUE(TestWait::until([&] { return backdrop(shownByCompositor(), expected().center()); }, settlesWithinMs));
    shown.panel->captureModeSegment(0)->click();
    shown.panel->show();
    EXPECT_TRUE(TestWait::until([&] {
        screen = shownByCompositor();
        return showsPanelAt(screen, expected()) && accent(screen, stopAt());
    }, settlesWithinMs)) << "the panel shown again is not at the bottom centre";

    // The history panel: the whole width along the bottom, taking what is typed.
    shown.panel->hideKeepingRecording();
    ASSERT_TRUE(TestWait::until([&] { return !panel->isVisible(); }));
    TempClipStore disk(Clock::system());
    SearchPanelController history(Clock::system());
    history.setClipStore(&disk.store);
    history.setup();
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        history.toggle();
        const QRect strip(0, 900 - SearchPanelWindow::panelHeight, 1440, SearchPanelWindow::panelHeight);
        EXPECT_TRUE(TestWait::until([&] {
            screen = shownByCompositor();
            return showsPanelAt(screen, strip);
        }, settlesWithinMs)) << "the history panel does not show along the bottom";
        ASSERT_TRUE(TestWait::until([&] { return history.searchField()->hasFocus(); }, settlesWithinMs));
        // The window manager gives it the keyboard in its own time.
        EXPECT_TRUE(TestWait::until([&] { return inputFocus() == quint32(history.window()->winId()); }, settlesWithinMs))
            << "the history panel does not have the keyboard";
        QProcess::execute(QStringLiteral("xdotool"), { QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QStringLiteral("note") });
        EXPECT_TRUE(TestWait::until([&] { return history.searchField()->text() == QStringLiteral("note"); }))
            << history.searchField()->text().toStdString();
        ScreenCheck::save(shownByCompositor(), QStringLiteral("weston-history-%1").arg(opening));
        history.hide();
        ASSERT_TRUE(TestWait::until([&] { return !history.window()->isVisible(); }));
    }
}
