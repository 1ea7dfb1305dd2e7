#include "TestWait.h"

#include "UI/Onboarding/Kit/FileDropZoneView.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

// The window's frame on the screen as the X server has it (Qt may report (0, 0) under a WM).
QString lastGeometryOutput;

QRect serverGeometry(const QString& xdotoolArgs)
{
    QProcess p;
    p.start(QStringLiteral("sh"), { "-c", "xdotool " + xdotoolArgs });
    p.waitForFinished(5000);
    const QString out = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    lastGeometryOutput = out;
    auto value = [&](const char* key) {
        const auto m = QRegularExpression(QStringLiteral("%1=(-?\\d+)").arg(QLatin1String(key))).match(out);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    return { value("X"), value("Y"), value("WIDTH"), value("HEIGHT") };
}

} // namespace

TEST(FileDropZoneDesktop, FileDraggedFromAnotherClientReachesOnFile)
{
    QTemporaryDir dir;
    const QString first = dir.filePath(QStringLiteral("cv.pdf"));
    const QString second = dir.filePath(QStringLiteral("other.pdf"));
    for (const QString& path : { first, second }) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("%PDF-1.4\n");
    }

    std::vector<QUrl> received;
    FileDropZoneView zone(QStringLiteral("Drop your CV"), QStringLiteral("PDF"), [&](const QUrl& u) { received.push_back(u); });
    zone.setWindowTitle(QStringLiteral("drop-zone"));
    zone.setGeometry(420, 260, 320, 200);
    zone.show();
    ASSERT_TRUE(TestWait::until([&] { return zone.windowHandle() && zone.windowHandle()->isExposed(); }));

    QProcess source;
    source.start(QStringLiteral(BRINVO_DRAG_SOURCE), { first, second });
    ASSERT_TRUE(source.waitForStarted());
    // What the drag source printed so far, read until line shows in it.
    QByteArray output;
    auto readUntil = [&](const QByteArray& line) {
        return TestWait::until([&] {
            output += source.readAllStandardOutput();
            return output.contains(line);
        }, 10000);
    };
    ASSERT_TRUE(readUntil("READY")) << output.constData();

    QRect from, to;
    ASSERT_TRUE(TestWait::until([&] {
        from = serverGeometry(QStringLiteral("search --name '^drag-source$' getwindowgeometry --shell"));
        to = serverGeometry("getwindowgeometry --shell " + QString::number(zone.winId()));
        return from.width() > 0 && to.width() > 0;
    })) << lastGeometryOutput.toStdString();

    auto xdotool = [](const QStringList& args) {
        return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
    };
    // Each step waits for the state the next one needs: the drag holding the pointer, the zone
    // entered, the source told that the zone takes a copy.
    const QPoint a = from.center(), b = to.center();
    ASSERT_TRUE(xdotool({ "mousemove", QString::number(a.x()), QString::number(a.y()), "mousedown", "1" }));
    ASSERT_TRUE(readUntil("DRAGGING")) << output.constData();
    // The drag finds its target through motion: travel in steps, then hold still over the zone.
    for (int i = 1; i <= 12; ++i) {
        const QPoint p = a + (b - a) * i / 12;
        ASSERT_TRUE(xdotool({ "mousemove", QString::number(p.x()), QString::number(p.y()) }));
    }
    ASSERT_TRUE(TestWait::until([&] { return zone.dashBorder().highlighted; }, 10000));
    ASSERT_TRUE(readUntil("ACTION 1")) << output.constData(); // Qt::CopyAction
    ASSERT_TRUE(xdotool({ "mouseup", "1" }));

    EXPECT_TRUE(TestWait::until([&] { return !received.empty(); }, 10000));
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].toLocalFile(), first);
    EXPECT_FALSE(zone.dashBorder().highlighted);
    EXPECT_TRUE(readUntil("DRAG 1")) << output.constData(); // the source saw a copy

    source.kill();
    source.waitForFinished();
}
