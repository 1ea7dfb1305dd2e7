/*
 * Drives the screenshot service against a live X server, with real helper processes that each open
 * one frameless window of a solid colour. The first test covers listing and capturing another
 * program's window, then getting nothing once it has been killed. The second moves a window partly
 * and then wholly past the right edge of the primary screen and checks what is captured. The third
 * appends a dead window's id to the window manager's stacking list and checks that each listing
 * still describes every window, with no leftover X events. TestWait::until polls each condition
 * until it holds or its timeout runs out.
 */
#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "LogCapture.h"
#include "TestWait.h"
#include "Platform/WindowList.h"
#include "Platform/X11/X11Connection.h"
#include "Services/WindowScreenshotService.h"

#include <QGuiApplication>
#include <QImage>
#include <QLoggingCategory>
#include <QProcess>
#include <QScopeGuard>
#include <QScreen>

#include <xcb/xcb.h>


namespace {

// Looks the id up in a listing that asks for icons (the true argument), so each poll also
// exercises icon loading; it returns the first entry with that id, or nothing.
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
    // Both replies are taken with a null error pointer, so a window that has gone yields null
    // replies and an empty QRect rather than a throw.
    xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr);
    // Translating (0,0) of the window into root coordinates gives its on-screen top-left corner,
    // whatever parent the window manager has put it under.
    xcb_translate_coordinates_reply_t* o = xcb_translate_coordinates_reply(
        c, xcb_translate_coordinates(c, window, X11Connection::rootWindow(), 0, 0), nullptr);
    QRect r;
    if (g && o)
        r = QRect(o->dst_x, o->dst_y, g->width, g->height);
    // free(nullptr) is a no-op, so both frees are fine even when a reply is missing.
    free(g);
    free(o);
    return r;
}

// Allows a difference of up to 11 per channel, because JPEG compression shifts colours slightly.
bool isColour(const QColor& c, int r, int g, int b) { return qAbs(c.red() - r) < 12 && qAbs(c.green() - g) < 12 && qAbs(c.blue() - b) < 12; }

} // namespace

TEST(WindowScreenshotDesktop, ListsAndCapturesAnotherProgramsWindowAndNothingOnceItIsGone)
{
    QProcess helper;
    // Frameless: Qt names a vendor window type before the normal one.
    const quint32 id = DesktopProbe::startWindowHelper(
        helper, QStringLiteral(BRINVO_SOLID_WINDOW), { "420", "260", "Solid test window", "#2090e0", "1", "frameless" });
    // A zero id means the helper's window never showed up.
    ASSERT_NE(id, 0u);

    const WindowScreenshotService service;
    std::optional<CapturableWindow> window;
    // The window manager may list the new window a little after it is mapped, so this polls for up
    // to ten seconds.
    ASSERT_TRUE(TestWait::until([&] { return (window = listed(service, id)).has_value(); }, 10000));
    EXPECT_EQ(window->title, "Solid test window");
    EXPECT_EQ(window->pid, helper.processId());
    // The frame matches the 420 x 260 requested from the helper only because the window is
    // frameless and has no decorations.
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
        // Same tolerance as isColour, checked against the helper's fill #2090e0.
        return qAbs(c.red() - 0x20) < 12 && qAbs(c.green() - 0x90) < 12 && qAbs(c.blue() - 0xe0) < 12;
    }, 10000)) << "captured " << picture.width() << "x" << picture.height();
    EXPECT_EQ(picture.size(), QSize(420, 260));
    // The wider side shrinks to 320 and the height scales with it: 260 * 320 / 420 ≈ 198.1, which
    // gives 198.
    EXPECT_EQ(service.thumbnail(*window).size(), QSize(320, 198));

    helper.kill();
    ASSERT_TRUE(helper.waitForFinished(5000));
    // Once the process is dead the X server may take a moment to destroy the window, so this polls
    // the id-based capture until it returns nothing before the other checks run.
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
    // The window manager may ignore or delay the move, so the test fails here with a clear message
    // rather than on the size check below.
    ASSERT_TRUE(TestWait::until([&] { return rootGeometry(id).left() == screen.right() + 1 - 150; }, 10000))
        << "the window manager did not move the window";

    QImage picture;
    ASSERT_TRUE(TestWait::until([&] {
        const auto jpeg = service.captureWindowAsJPEG(*window, 0.9, 1);
        picture = jpeg ? QImage::fromData(*jpeg) : QImage();
        return !picture.isNull() && isColour(picture.pixelColor(picture.width() / 2, picture.height() / 2), 0xe0, 0x40, 0x20);
    }, 10000)) << "captured " << picture.width() << "x" << picture.height();
    // Only the on-screen part is captured: 150 of the 400 columns, at full height.
    EXPECT_EQ(picture.size(), QSize(150, 240));
    const QImage thumbnail = service.thumbnail(*window);
    // The 150 x 240 crop is already under the 320 limit, so the thumbnail keeps its size.
    EXPECT_EQ(thumbnail.size(), QSize(150, 240));

    // Wholly off the screen: nothing to capture, and no error left behind.
    DesktopProbe::run(QStringLiteral("xdotool"),
        { QStringLiteral("windowmove"), windowId, QString::number(screen.right() + 40), QStringLiteral("100") });
    // If the window manager refuses to put the window wholly off screen, these checks are skipped
    // rather than failed.
    if (TestWait::until([&] { return rootGeometry(id).left() > screen.right(); }, 5000)) {
        EXPECT_FALSE(service.captureWindowAsJPEG(*window, 0.7, 1));
        EXPECT_TRUE(service.thumbnail(*window).isNull());
    }
    helper.kill();
    helper.waitForFinished(5000);
}

// The window manager's list can name a window that is gone by the time it is described: its
// requests answer with errors, which are taken with their replies; the other windows are described
// whole and nothing is left queued for the next listing.
TEST(WindowScreenshotDesktop, AWindowGoneSinceTheListingIsDescribedAsGoneAndTheOthersWhole)
{
    QProcess live;
    const quint32 liveId = DesktopProbe::startWindowHelper(
        live, QStringLiteral(BRINVO_SOLID_WINDOW), { "300", "200", "Live window", "#40a040", "1", "frameless" });
    ASSERT_NE(liveId, 0u);
    QProcess leaving;
    const quint32 goneId = DesktopProbe::startWindowHelper(
        leaving, QStringLiteral(BRINVO_SOLID_WINDOW), { "200", "100", "Leaving window", "#a04040", "1", "frameless" });
    ASSERT_NE(goneId, 0u);
    const WindowScreenshotService service;
    ASSERT_TRUE(TestWait::until([&] { return listed(service, liveId) && listed(service, goneId); }, 10000));

    xcb_connection_t* c = X11Connection::connection();
    const quint32 root = X11Connection::rootWindow();
    const quint32 stacking = X11Connection::atom("_NET_CLIENT_LIST_STACKING");
    leaving.kill();
    ASSERT_TRUE(leaving.waitForFinished(5000));
    std::optional<QByteArray> stale;
    ASSERT_TRUE(TestWait::until([&] {
        stale = X11Connection::property(root, stacking, XCB_ATOM_WINDOW);
        // Polls until the window manager has dropped the killed window from its stacking list; the
        // id is matched as its four native-order bytes, the form the 32-bit property holds.
        return stale && !stale->contains(QByteArray(reinterpret_cast<const char*>(&goneId), 4));
    })) << "the window manager kept the closed window";
    // The list as it was read just before the window went.
    QByteArray listedBefore = *stale;
    // Adding the dead id back recreates a list read just before the window went away.
    listedBefore.append(reinterpret_cast<const char*>(&goneId), 4);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, stacking, XCB_ATOM_WINDOW, 32, uint32_t(listedBefore.size() / 4),
        listedBefore.constData());
    xcb_flush(c);
    // The window manager's own list comes back however the test ends.
    const auto restoreList = qScopeGuard([c, root, stacking, own = *stale] {
        // Captures its own copy of the window manager's list, so the restore does not depend on
        // stale or listedBefore at scope exit.
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, stacking, XCB_ATOM_WINDOW, 32, uint32_t(own.size() / 4), own.constData());
        xcb_flush(c);
    });
    // Waits until the server shows the changed property, so the listings below read the list with
    // the dead id in it.
    ASSERT_TRUE(TestWait::until([&] { return X11Connection::property(root, stacking, XCB_ATOM_WINDOW) == listedBefore; }));

    // Turns on the X11PrivateConnection debug messages that the "queued events" check below
    // searches for.
    QLoggingCategory::setFilterRules(QStringLiteral("X11PrivateConnection.debug=true"));
    const auto restoreRules = qScopeGuard([] { QLoggingCategory::setFilterRules(QString()); });
    LogCapture log;
    // A second listing would catch error replies or events left over from the first one.
    for (int listing = 1; listing <= 2; ++listing) {
        const auto windows = WindowList::shared().clientWindows();
        ASSERT_TRUE(windows);
        int seen = 0;
        for (const WindowList::Window& w : *windows) {
            if (w.id == goneId) {
                ++seen;
                // A window whose requests fail is reported with pid -1, not viewable, a null frame
                // and no title.
                EXPECT_EQ(w.pid, -1);
                EXPECT_FALSE(w.viewable);
                EXPECT_TRUE(w.frame.isNull());
                EXPECT_TRUE(w.title.isEmpty());
            } else if (w.id == liveId) {
                ++seen;
                EXPECT_EQ(w.pid, live.processId());
                EXPECT_TRUE(w.viewable);
                EXPECT_EQ(w.frame.size(), QSize(300, 200));
                EXPECT_EQ(w.title, "Live window");
            }
        }
        EXPECT_EQ(seen, 2) << "listing " << listing;
    }
    // The service's own filtering drops the dead window even though the raw list still contains
    // it.
    EXPECT_FALSE(listed(service, goneId));
    EXPECT_TRUE(log.linesContaining(QStringLiteral("queued events")).isEmpty()) << log.lines().join('\n').toStdString();
    live.kill();
    live.waitForFinished(5000);
}
