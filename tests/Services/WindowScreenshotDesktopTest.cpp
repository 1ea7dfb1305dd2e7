#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "TestWait.h"
#include "Services/WindowScreenshotService.h"

#include <QImage>
#include <QProcess>

namespace {

std::optional<CapturableWindow> listed(const WindowScreenshotService& service, quint32 id)
{
    for (const CapturableWindow& w : service.enumerateCapturableWindows(true))
        if (w.id == id)
            return w;
    return std::nullopt;
}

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
