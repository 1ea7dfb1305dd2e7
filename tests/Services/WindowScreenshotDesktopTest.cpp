#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "TestWait.h"
#include "Platform/X11Connection.h"
#include "Services/WindowScreenshotService.h"

#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>

#include <xcb/xcb.h>


namespace {

std::optional<CapturableWindow> listed(const WindowScreenshotService& service, quint32 id)
{
    for (const CapturableWindow& w : service.enumerateCapturableWindows(true))
        if (w.id == id)
            return w;
    return std::nullopt;
}

// Where the X server has the window now, in root coordinates.
QRect rootGeometry(quint32 window)
{
    xcb_connection_t* c = X11Connection::connection();
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    xcb_translate_coordinates_reply_t* o = xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, window, X11Connection::rootWindow(), 0, 0), nullptr);
    QRect r;
    if (g && o)
        r = QRect(o->dst_x, o->dst_y, g->width, g->height);
    free(g);
    free(o);
    return r;
}

bool isColour(const QColor& c, int r, int g, int b) { return qAbs(c.red() - r) < 12 && qAbs(c.green() - g) < 12 && qAbs(c.blue() - b) < 12; }

} // namespace

TEST(WindowScreenshotDesktop, ListsAndCapturesAnotherProgramsWindowAndNothingOnceItIsGone)
{
    QProcess helper;
    // Frameless: Qt names a vendor window type before the normal one.
    const quint32 id = DesktopProbe::startWindowHelper(
        helper, QStringLiteral(BRINVO_SOLID_WINDOW), { "420", "260", "Solid test window", "#2090e0", "1", "frameless" });
    ASSERT_NE(id, 0u);

    const WindowScreenshotService service;
    std::optional<CapturableWindow> window;
    ASSERT_TRUE(TestWait::until([&] { return (window = listed(service, id)).has_value(); }, 10000));
    EXPECT_EQ(window->title, "Solid test window");
    EXPECT_EQ(window->pid, helper.processId());
    EXPECT_EQ(window->frame.size(), QSize(420, 260));
    EXPECT_EQ(window->bundleID, "brinvo_solid_window");
    EXPECT_FALSE(window->appName.isEmpty());

    // Painting may trail the mapping by a frame: wait for the colour.
    QImage picture;
    ASSERT_TRUE(TestWait::until([&] {
        const auto jpeg = service.captureWindowAsJPEG(*window, 0.9, 1);
        picture = jpeg ? QImage::fromData(*jpeg) : QImage();
        if (picture.isNull())
            return false;
        const QColor c = picture.pixelColor(picture.width() / 2, picture.height() / 2);
        return qAbs(c.red() - 0x20) < 12 && qAbs(c.green() - 0x90) < 12 && qAbs(c.blue() - 0xe0) < 12;
    }, 10000)) << "captured " << picture.width() << "x" << picture.height();
    EXPECT_EQ(picture.size(), QSize(420, 260));
    EXPECT_EQ(service.thumbnail(*window).size(), QSize(320, 198));

    helper.kill();
    ASSERT_TRUE(helper.waitForFinished(5000));
    ASSERT_TRUE(TestWait::until([&] { return !service.captureWindowAsJPEG(window->id, 0.7, 1); }, 5000));
    EXPECT_FALSE(service.captureWindowAsJPEG(*window, 0.7, 1));
    EXPECT_TRUE(service.thumbnail(*window).isNull());
    EXPECT_FALSE(listed(service, id));
}

TEST(WindowScreenshotDesktop, AWindowPartlyOffTheScreenGivesItsPartOnTheScreen)
{
    QProcess helper;
    const quint32 id = DesktopProbe::startWindowHelper(
        helper, QStringLiteral(BRINVO_SOLID_WINDOW), { "400", "240", "Half off window", "#e04020", "1", "frameless" });
    ASSERT_NE(id, 0u);
    const WindowScreenshotService service;
    std::optional<CapturableWindow> window;
    ASSERT_TRUE(TestWait::until([&] { return (window = listed(service, id)).has_value(); }, 10000));

    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    const QString windowId = QString::number(id);
    DesktopProbe::run(QStringLiteral("xdotool"),
        { QStringLiteral("windowmove"), windowId, QString::number(screen.right() + 1 - 150), QStringLiteral("100") });
    ASSERT_TRUE(TestWait::until([&] { return rootGeometry(id).left() == screen.right() + 1 - 150; }, 10000))
        << "the window manager did not move the window";

    QImage picture;
    ASSERT_TRUE(TestWait::until([&] {
        const auto jpeg = service.captureWindowAsJPEG(*window, 0.9, 1);
        picture = jpeg ? QImage::fromData(*jpeg) : QImage();
        return !picture.isNull() && isColour(picture.pixelColor(picture.width() / 2, picture.height() / 2), 0xe0, 0x40, 0x20);
    }, 10000)) << "captured " << picture.width() << "x" << picture.height();
    EXPECT_EQ(picture.size(), QSize(150, 240));
    const QImage thumbnail = service.thumbnail(*window);
    EXPECT_EQ(thumbnail.size(), QSize(150, 240));

    // Wholly off the screen: nothing to capture, and no error left behind.
    DesktopProbe::run(QStringLiteral("xdotool"),
        { QStringLiteral("windowmove"), windowId, QString::number(screen.right() + 40), QStringLiteral("100") });
    if (TestWait::until([&] { return rootGeometry(id).left() > screen.right(); }, 5000)) {
        EXPECT_FALSE(service.captureWindowAsJPEG(*window, 0.7, 1));
        EXPECT_TRUE(service.thumbnail(*window).isNull());
    }
    helper.kill();
    helper.waitForFinished(5000);
}
