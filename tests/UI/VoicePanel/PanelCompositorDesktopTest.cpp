#include "DesktopProbe.h"
#include "RecordingProgram.h"
#include "../ScreenCheck.h"
#include "TestWait.h"

#include <QGuiApplication>
#include <QImage>
#include <QProcess>
#include <QScreen>

#include <gtest/gtest.h>

// The program's recording panel over a blue window while a compositing manager (picom) starts and
// stops under it: translucent with round corners while one runs, opaque with round corners cut by
// its mask while none does, never with black square corners.

namespace {

const QColor behind(0x20, 0x90, 0xe0);

// picom as users run it, drawing with the X server's own rendering (Xvfb has no GL).
class Compositor {
public:
    bool start()
    {
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        m_process.start(QStringLiteral("picom"), { QStringLiteral("--backend"), QStringLiteral("xrender"),
                                                      QStringLiteral("--config"), QStringLiteral("/dev/null") });
        return m_process.waitForStarted(10000);
    }
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(10000))
            m_process.kill();
        m_process.waitForFinished(5000);
    }
    ~Compositor() { stop(); }
    std::string output() { return m_process.readAll().toStdString(); }

private:
    QProcess m_process;
};

// What the screen shows of the panel: a pixel of a corner, cut or transparent, and one of its body.
struct Look {
    QColor corner;
    QColor body;
    QImage shot;
};

Look look(quint32 panel)
{
    const QRect frame = DesktopProbe::frame(panel);
    Look l;
    l.shot = QGuiApplication::primaryScreen()->grabWindow(0, frame.x(), frame.y(), frame.width(), frame.height()).toImage();
    if (l.shot.isNull())
        return l;
    l.corner = l.shot.pixelColor(0, 0);
    l.body = l.shot.pixelColor(16, l.shot.height() / 2 - 20); // in the empty transcript area
    return l;
}

bool near(QColor a, QColor b, int tolerance = 30)
{
    return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue()) < tolerance;
}

// The dark material (white 0.08) alone, or at its alpha of 0.88 over the blue behind it, faded in.
bool opaqueBody(const Look& l) { return l.body.isValid() && near(l.body, QColor(20, 20, 20), 12); }
bool translucentBody(const Look& l) { return l.body.isValid() && near(l.body, QColor(22, 35, 45), 12); }
bool roundCorner(const Look& l) { return l.corner.isValid() && near(l.corner, behind); }

std::string describe(const Look& l)
{
    return "corner " + l.corner.name().toStdString() + ", body " + l.body.name().toStdString();
}

struct Order {
    const char* name;
    bool compositorFirst; // running before the program starts, else started under it
};

void PrintTo(const Order& o, std::ostream* os) { *os << o.name; }

class PanelCompositorDesktopTest : public ::testing::TestWithParam<Order> {};

} // namespace

TEST_P(PanelCompositorDesktopTest, ThePanelFollowsTheCompositorsArrivalAndDeparture)
{
    const Order order = GetParam();
    QProcess helper;
    const quint32 backdrop = DesktopProbe::startWindowHelper(helper, QStringLiteral(BRINVO_SOLID_WINDOW),
        { "1440", "900", "Behind the panel", behind.name(), "1", "frameless" });
    ASSERT_NE(backdrop, 0u);
    Compositor compositor;
    if (order.compositorFirst)
        ASSERT_TRUE(compositor.start());
    RecordingProgram program;
    const quint32 panel = program.showPanel();
    ASSERT_NE(panel, 0u) << program.output();
    const QString name = QString::fromLatin1(order.compositorFirst ? "first" : "later");

    Look l;
    if (!order.compositorFirst) {
        EXPECT_TRUE(TestWait::until([&] { l = look(panel); return opaqueBody(l) && roundCorner(l); }, 20000))
            << "without a compositor: " << describe(l);
        ASSERT_TRUE(compositor.start());
    }
    EXPECT_TRUE(TestWait::until([&] { l = look(panel); return translucentBody(l) && roundCorner(l); }, 20000))
        << "with a compositor: " << describe(l) << "\n" << compositor.output() << program.output();
    ScreenCheck::save(l.shot, QStringLiteral("panel-composited-") + name);

    compositor.stop();
    EXPECT_TRUE(TestWait::until([&] { l = look(panel); return opaqueBody(l) && roundCorner(l); }, 20000))
        << "after the compositor stopped: " << describe(l);
    ScreenCheck::save(l.shot, QStringLiteral("panel-after-compositor-") + name);
    helper.terminate();
    helper.waitForFinished(5000);
}

INSTANTIATE_TEST_SUITE_P(Orders, PanelCompositorDesktopTest,
    ::testing::Values(Order { "StartedUnderTheProgram", false }, Order { "RunningAtLaunch", true }),
    [](const ::testing::TestParamInfo<Order>& info) { return std::string(info.param.name); });
