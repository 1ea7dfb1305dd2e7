/*
 * Tests the screenshot service's filtering, JPEG encoding and thumbnailing without a display. A
 * fake window list and a fake capturer are injected through WindowScreenshotService::Sources,
 * together with a fixed own pid, a pid-to-bundle-id function and a permission switch. The fake
 * capturer returns a picture only for ids it holds, and only when any expected identity matches.
 */
#include <gtest/gtest.h>

#include "Platform/WindowList.h"
#include "Services/WindowScreenshotService.h"

#include <QHash>
#include <QImage>

namespace {

constexpr qint64 kOwnPid = 4242;

class FakeWindowList final : public WindowList {
public:
    // Setting windows to nullopt makes the list report failure, as opposed to an empty list.
    std::optional<QList<Window>> clientWindows() override { return windows; }
    std::optional<quint32> currentDesktop() override { return desktop; }
    QImage icon(quint32, int) override { return QImage(16, 16, QImage::Format_ARGB32); }
    // Windows are held bottom of the stack first; the service is expected to return them front to
    // back.
    std::optional<QList<Window>> windows = QList<Window> {};
    std::optional<quint32> desktop = 1;
};

class FakeCapture final : public WindowCapture {
public:
    QImage capture(quint32 window, const std::optional<Identity>& expected) override
    {
        asked.append(window);
        if (!images.contains(window))
            return {};
        // Refuses the picture when a given identity differs in pid or WM class, which stands for
        // an id now used by another program.
        if (expected && (expected->pid != identities.value(window).pid || expected->wmClass != identities.value(window).wmClass))
            return {};
        return images.value(window);
    }
    QHash<quint32, QImage> images;
    QHash<quint32, Identity> identities;
    // Records every id asked for, whether or not a picture was returned.
    QList<quint32> asked;
};

WindowList::Window window(quint32 id, qint32 pid, int w = 800, int h = 600)
{
    WindowList::Window win;
    win.id = id;
    win.pid = pid;
    win.wmClass = QStringLiteral("App%1").arg(pid);
    win.title = QStringLiteral("Window %1").arg(id);
    // Defaults to 800 x 600, well above the 200 x 100 minimum, and to desktop 1, the fake's
    // current desktop, so each case changes only one property.
    win.frame = QRect(10, 20, w, h);
    win.type = WindowList::Type::normal;
    win.viewable = true;
    win.desktop = 1;
    return win;
}

WindowScreenshotService service(FakeWindowList& list, FakeCapture& capture, bool granted = true)
{
    WindowScreenshotService::Sources s;
    s.windows = &list;
    s.capture = &capture;
    s.ownPid = kOwnPid;
    // Pid 999 has no bundle id; any other pid maps to "app" plus the number, for example 100 gives
    // "app100".
    s.bundleIDForPid = [](qint64 pid) -> std::optional<QString> {
        if (pid == 999)
            return std::nullopt;
        return QStringLiteral("app%1").arg(pid);
    };
    s.screenRecordingGranted = [granted] { return granted; };
    return WindowScreenshotService(s);
}

QImage solid(int w, int h, QColor c)
{
    QImage image(w, h, QImage::Format_RGB32);
    image.fill(c);
    return image;
}

} // namespace

TEST(WindowScreenshotService, ListsOrdinaryWindowsOfOtherApplicationsFrontToBack)
{
    FakeWindowList list;
    FakeCapture capture;
    struct Case {
        const char* name;
        WindowList::Window window;
        bool listed;
    };
    const auto with = [](WindowList::Window w, const std::function<void(WindowList::Window&)>& change) {
        change(w);
        return w;
    };
    // Each case differs from a listable window in one property; sizes exactly at 200 x 100 pass,
    // while one pixel less in either dimension fails.
    const Case cases[] = {
        { "exactly 200 x 100", window(1, 100, 200, 100), true },
        { "199 wide", window(2, 100, 199, 100), false },
        { "99 high", window(3, 100, 200, 99), false },
        { "own pid", window(4, kOwnPid), false },
        { "no pid", window(5, -1), false },
        { "no bundle id", window(6, 999), false },
        { "dock", with(window(7, 100), [](auto& w) { w.type = WindowList::Type::other; }), false },
        { "dialog", with(window(8, 100), [](auto& w) { w.type = WindowList::Type::dialog; }), true },
        { "untyped", with(window(9, 100), [](auto& w) { w.type = WindowList::Type::unset; }), true },
        { "hidden", with(window(10, 100), [](auto& w) { w.hidden = true; }), false },
        { "unmapped", with(window(11, 100), [](auto& w) { w.viewable = false; }), false },
        { "other desktop", with(window(12, 100), [](auto& w) { w.desktop = 2; }), false },
        { "every desktop", with(window(13, 100), [](auto& w) { w.desktop = WindowList::allDesktops; }), true },
        { "no desktop set", with(window(14, 100), [](auto& w) { w.desktop.reset(); }), true },
        { "untitled, no class", with(window(15, 101), [](auto& w) { w.title.clear(); w.wmClass.clear(); }), true },
    };
    QList<quint32> expected;
    for (const Case& c : cases) {
        list.windows->append(c.window);
        // Prepending reverses the append order, so the expected ids run front to back.
        if (c.listed)
            expected.prepend(c.window.id);
    }
    // The duplicate sits at the bottom of the stack; expected has one id 1, so the listing must
    // not repeat it.
    list.windows->prepend(window(1, 100)); // the same id lower in the stack: listed once

    const QList<CapturableWindow> windows = service(list, capture).enumerateCapturableWindows();
    QList<quint32> ids;
    for (const auto& w : windows)
        ids << w.id;
    EXPECT_EQ(ids, expected);
    // Window 15 was appended last, so it is topmost and comes first.
    const CapturableWindow& untitled = windows.first();
    EXPECT_EQ(untitled.id, 15u);
    EXPECT_EQ(untitled.title, "");
    // With no WM_CLASS, the app name falls back to the bundle id.
    EXPECT_EQ(untitled.appName, "app101") << "no WM_CLASS: the bundle id";
    EXPECT_EQ(windows.last().appName, "App100");
    EXPECT_EQ(windows.last().bundleID, "app100");
    EXPECT_EQ(windows.last().frame, QRect(10, 20, 200, 100));
    EXPECT_TRUE(windows.last().appIcon.isNull()) << "icons only when asked for";
    EXPECT_FALSE(service(list, capture).enumerateCapturableWindows(true).last().appIcon.isNull());

    // Without screen-recording permission the listing is empty, and a failed window list gives an
    // empty listing too.
    EXPECT_TRUE(service(list, capture, false).enumerateCapturableWindows().isEmpty());
    list.windows.reset();
    EXPECT_TRUE(service(list, capture).enumerateCapturableWindows().isEmpty());
}

TEST(WindowScreenshotService, CapturesAsJPEGWithClampedQualityAndOnlyTheSameWindow)
{
    FakeWindowList list;
    FakeCapture capture;
    QImage picture = solid(64, 48, Qt::darkCyan);
    // The yellow diagonal gives the encoder detail, so quality 0 and quality 1 produce different
    // bytes.
    for (int x = 0; x < 64; ++x)
        picture.setPixelColor(x, x % 48, Qt::yellow);
    capture.images.insert(7, picture);
    // The identity matches what picked carries below: pid 100 and class "App100".
    capture.identities.insert(7, { 100, "App100" });
    const WindowScreenshotService s = service(list, capture);

    const auto best = s.captureWindowAsJPEG(7, 1.0, 1);
    ASSERT_TRUE(best);
    EXPECT_EQ(QImage::fromData(*best).size(), QSize(64, 48));
    // Equal bytes at quality 1.5 show that quality is capped at 1 and that scale 2 changes
    // nothing.
    EXPECT_EQ(s.captureWindowAsJPEG(7, 1.5, 2), best) << "quality above 1 is 1; the scale changes nothing";
    // Negative quality gives the same bytes as quality 0.
    EXPECT_EQ(s.captureWindowAsJPEG(7, -0.2, 1), s.captureWindowAsJPEG(7, 0.0, 1));
    EXPECT_NE(s.captureWindowAsJPEG(7, 0.0, 1), best);
    EXPECT_FALSE(s.captureWindowAsJPEG(8, 0.7, 1)) << "a window that is gone gives nothing";

    CapturableWindow picked;
    picked.id = 7;
    picked.pid = 100;
    picked.wmClass = "App100";
    EXPECT_TRUE(s.captureWindowAsJPEG(picked, 0.7, 1));
    picked.pid = 101; // the id now belongs to another program
    EXPECT_FALSE(s.captureWindowAsJPEG(picked, 0.7, 1));
    // The permission check also applies to capture by id, even though the fake holds a picture for
    // window 7.
    EXPECT_FALSE(service(list, capture, false).captureWindowAsJPEG(7, 0.7, 1));
}

TEST(WindowScreenshotService, ThumbnailsShrinkToThreeHundredTwentyButNeverGrow)
{
    const std::pair<QSize, QSize> cases[] = {
        { { 1600, 1000 }, { 320, 200 } }, { { 1000, 1600 }, { 200, 320 } }, { { 200, 100 }, { 200, 100 } },
        { { 320, 320 }, { 320, 320 } }, { { 321, 100 }, { 320, 99 } },
    };
    for (const auto& [from, to] : cases)
        EXPECT_EQ(WindowScreenshotService::thumbnailOf(solid(from.width(), from.height(), Qt::red)).size(), to) << from.width();
    // A null image gives a null thumbnail.
    EXPECT_TRUE(WindowScreenshotService::thumbnailOf(QImage()).isNull());
}
