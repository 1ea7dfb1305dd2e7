/*
 * Drives the interview prompt window through the real X server with xdotool, moving the pointer to
 * widget centres, clicking and typing, while fake service answers are queued and a manual clock
 * fires the poll ticks. The helpers turn a widget's centre into screen coordinates by asking
 * xdotool where the server placed the window's client area. The first test types a role, presses
 * Generate and steps through a pending and then a ready poll. The second keeps an unsent profile
 * with a long CV name and checks the frame's width and centring on a first opening and again after
 * a reopening. Both tests point Settings at the fake service with a device token before building
 * the controller.
 */
#include "DesktopProbe.h"
#include "FakeBrinvoService.h"
#include "ManualClock.h"
#include "TestWait.h"

#include "UI/InterviewPrompt/FileLineLabel.h"
#include "UI/InterviewPrompt/InterviewPromptWindowController.h"
#include "Utilities/Settings.h"

#include <QFile>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QWindow>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// Runs xdotool with args, waits up to 10 seconds and returns its standard output followed by its
// standard error; the exit status is not read, so callers only see the text.
QString run(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("xdotool"), args);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
}

// The window's client area on the screen as the X server has it.
QPoint serverOrigin(QWidget* window)
{
    // With --shell, xdotool prints KEY=value lines; each key is matched allowing a minus sign, and
    // a missing key yields -1, which callers treat as not yet placed.
    const QString out = run({ "getwindowgeometry", "--shell", QString::number(window->winId()) });
    const auto value = [&](const char* key) {
        const auto m = QRegularExpression(QStringLiteral("%1=(-?\\d+)").arg(QLatin1String(key))).match(out);
        return m.hasMatch() ? m.captured(1).toInt() : -1;
    };
    return { value("X"), value("Y") };
}

void clickAt(QWidget* window, QWidget* target)
{
    // The target's centre is mapped into window coordinates and then offset by the origin the X
    // server reports, not by Qt's own idea of the window position.
    const QPoint p = serverOrigin(window) + target->mapTo(window, target->rect().center());
    // --sync makes mousemove wait until the pointer has arrived before button 1 is clicked.
    run({ "mousemove", "--sync", QString::number(p.x()), QString::number(p.y()), "click", "1" });
}

// Wraps an object as the 200 reply body {"profile": p} of the profile GET.
FakeAnswer profile(const QJsonObject& p)
{
    return FakeAnswer::json(200, { { "profile", p } });
}

} // namespace

TEST(InterviewPromptDesktop, ARoleTypedAndGenerateClickedEndsWithTheReadyPrompt)
{
    FakeBrinvoService fake;
    // The controller talks to the fake service as a signed-in device; the token is cleared again
    // at the end of the test.
    Settings::shared().setVeskelServerURLString(fake.rootURL().toString());
    Settings::shared().setVeskelDeviceToken(QStringLiteral("desk-token"));
    ManualClock clock;
    InterviewPromptWindowController controller(clock, [] { });

    // The first load finds no profile, so the window opens empty; both POSTs get a 200 reply
    // however often they are sent.
    fake.enqueue("GET", "/api/device/profile", FakeAnswer::json(200, { { "profile", QJsonValue::Null } }));
    fake.setDefault("POST", "/api/device/profile", FakeAnswer::json(200, {}));
    fake.setDefault("POST", "/api/device/profile/regenerate", FakeAnswer::json(200, {}));
    controller.show();
    QWidget* window = controller.window();
    // An empty status line means the load has been answered and handled.
    ASSERT_TRUE(TestWait::until([&] {
        return window->windowHandle() && window->windowHandle()->isExposed() && controller.statusLine().label->text().isEmpty();
    }, 10000));
    // Clicks would miss while the origin still reads as the -1 fallback.
    ASSERT_TRUE(TestWait::until([&] { return serverOrigin(window).x() >= 0; }));

    clickAt(window, controller.roleField());
    // xdotool types into whatever holds keyboard focus, so the click must have focused the field
    // first.
    ASSERT_TRUE(TestWait::until([&] { return controller.roleField()->hasFocus(); }, 5000));
    run({ "type", "--delay", "20", "Staff Engineer" });
    ASSERT_TRUE(TestWait::until([&] { return controller.roleField()->text() == "Staff Engineer"; }, 5000))
        << controller.roleField()->text().toStdString();

    clickAt(window, controller.generateButton());
    ASSERT_TRUE(TestWait::until([&] { return controller.isPolling(); }, 5000)) << controller.statusLine().label->text().toStdString();
    EXPECT_EQ(fake.requests("POST", "/api/device/profile").last().json().value("targetRole").toString(), "Staff Engineer");

    // Two polls are queued in turn, pending and then ready; each advance of 2 seconds fires one
    // poll tick.
    fake.enqueue("GET", "/api/device/profile", profile({ { "promptStatus", "pending" } }));
    fake.enqueue("GET", "/api/device/profile", profile({ { "promptStatus", "ready" }, { "interviewPrompt", "You are interviewing for Staff Engineer." } }));
    clock.advance(2);
    // Two GETs means the initial load plus the first poll; the spin lets the pending reply be
    // handled, after which polling must still be on.
    ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("GET", "/api/device/profile") == 2; }));
    TestWait::spin(100);
    EXPECT_TRUE(controller.isPolling());
    clock.advance(2);
    // The second tick gets the ready answer, which ends polling and fills the editor.
    ASSERT_TRUE(TestWait::until([&] { return !controller.isPolling(); }, 5000));
    EXPECT_EQ(controller.promptEditor()->toPlainText(), "You are interviewing for Staff Engineer.");
    EXPECT_EQ(controller.statusLine().label->text(), "Your prompt is ready.");
    EXPECT_TRUE(controller.promptEditor()->isVisible());
    Settings::shared().setVeskelDeviceToken(QString());
}

// A CV kept from the setup under a long name: the window opens at its own width, centred in the
// work area, and stays so once the name shows (shortened in the middle).
TEST(InterviewPromptDesktop, ALongCVNameKeepsTheWindowAtItsSizeCentred)
{
    FakeBrinvoService fake;
    Settings::shared().setVeskelServerURLString(fake.rootURL().toString());
    Settings::shared().setVeskelDeviceToken(QStringLiteral("desk-token"));
    // The temporary directory, and the CV inside it, is removed when the test ends.
    QTemporaryDir dir;
    const QString cv = dir.filePath(QStringLiteral("Curriculum vitae of Maximiliane Oberhauser-Schwarzenberg, senior backend "
                                                   "engineer, with every project of the last fifteen years listed in full.pdf"));
    QFile file(cv);
    // The file must exist with bytes in it; only a PDF header is written.
    ASSERT_TRUE(file.open(QIODevice::WriteOnly) && file.write("%PDF-1.4\n") > 0);
    file.close();
    // The unsent profile is kept before the controller is built, so the window opens with this
    // role and CV waiting for upload; it is forgotten at the end.
    InterviewPromptWindowController::UnsentProfile kept;
    kept.targetRole = QStringLiteral("Paralegal");
    kept.cvPath = cv;
    kept.failure = QStringLiteral("Brinvo was closed before the service confirmed it had them");
    InterviewPromptWindowController::keepUnsentProfile(kept);
    ManualClock clock;
    InterviewPromptWindowController controller(clock, [] { });
    // A default answer serves the loads of both openings.
    fake.setDefault("GET", "/api/device/profile", FakeAnswer::json(200, { { "profile", QJsonValue::Null } }));

    controller.show();
    QWidget* window = controller.window();
    // The upload suffix on the CV line shows that the kept profile was applied.
    ASSERT_TRUE(TestWait::until([&] {
        return window->windowHandle() && window->windowHandle()->isExposed()
            && controller.cvFileLabel()->text().contains(QStringLiteral("will upload on Generate"));
    }, 10000)) << controller.cvFileLabel()->text().toStdString();
    const QRect area = DesktopProbe::workArea();
    // The frame must be exactly the controller's window width, with its centre within 2 pixels of
    // the work area's centre.
    const auto atItsSizeCentred = [&] {
        const QRect frame = DesktopProbe::frame(quint32(window->winId()));
        return frame.width() == InterviewPromptWindowController::kWindowWidth
            && std::abs(frame.center().x() - area.center().x()) <= 2;
    };
    // The first pass checks the first opening; the second closes the window and opens it again
    // with the long name already shown.
    for (int opening = 0; opening < 2; ++opening) {
        SCOPED_TRACE(opening);
        if (opening) { // opened again with the name shown
            window->close();
            ASSERT_TRUE(TestWait::until([&] { return !window->isVisible(); }));
            controller.show();
            ASSERT_TRUE(TestWait::until([&] { return window->windowHandle()->isExposed(); }, 10000));
        }
        EXPECT_TRUE(TestWait::until(atItsSizeCentred, 10000))
            << "the window is " << DesktopProbe::frame(quint32(window->winId())).width() << " wide at x "
            << DesktopProbe::frame(quint32(window->winId())).x();
        // The shown text differs from the full text only when the name was shortened.
        EXPECT_NE(controller.cvFileLabel()->shownText(), controller.cvFileLabel()->text()) << "the name was not shortened";
    }
    window->close();
    InterviewPromptWindowController::forgetUnsentProfile();
}
