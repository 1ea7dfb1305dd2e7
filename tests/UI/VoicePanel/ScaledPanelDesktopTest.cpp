#include "DesktopProbe.h"
#include "RecordingProgram.h"
#include "TestWait.h"
#include "../ScreenCheck.h"

#include "Platform/X11/X11Connection.h"

#include <QProcess>

#include <gtest/gtest.h>

// The program drawn at four times the size, as the Xft.dpi of a high-density screen (192, which Qt
// turns into a scale of 2) and QT_SCALE_FACTOR=2 together make it: the screen is then a quarter of
// the panel's designed size across, and the panel still lies on it whole.
TEST(ScaledPanelDesktop, AtXftDpi192AndScaleFactor2ThePanelStaysOnTheScreen)
{
    QProcess xrdb;
    xrdb.start(QStringLiteral("xrdb"), { QStringLiteral("-merge") });
    ASSERT_TRUE(xrdb.waitForStarted());
    xrdb.write("Xft.dpi: 192\n");
    xrdb.closeWriteChannel();
    ASSERT_TRUE(xrdb.waitForFinished(10000) && xrdb.exitCode() == 0) << xrdb.readAll().constData();

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_SCALE_FACTOR"), QStringLiteral("2"));
    RecordingProgram program;
    const quint32 panel = program.showPanel(environment);
    ASSERT_NE(panel, 0u) << program.output();

    const QRect screen = DesktopProbe::frame(X11Connection::rootWindow());
    const QRect area = DesktopProbe::workArea();
    ASSERT_TRUE(area.isValid());
    QRect frame;
    EXPECT_TRUE(TestWait::until([&] {
        frame = DesktopProbe::frame(panel);
        return frame.isValid() && area.contains(frame) && DesktopProbe::showsDrawing(panel);
    }, 20000)) << "the panel is " << frame.width() << "x" << frame.height() << " at (" << frame.x() << "," << frame.y()
               << ") on a screen of " << screen.width() << "x" << screen.height() << "\n"
               << program.output();
    EXPECT_TRUE(screen.contains(frame));
    ScreenCheck::save(DesktopProbe::windowImage(panel), QStringLiteral("scaled-panel-dpi-192"));
}
