#include "DesktopProbe.h"
#include "FakeBrinvoService.h"
#include "ScopedSettings.h"
#include "TestWait.h"

#include "UI/AIAssist/AIAssistWindow.h"
#include "UI/AIAssist/AIAssistWindowController.h"

#include <QFile>
#include <QWindow>

#include <gtest/gtest.h>

// The first AI window of a process: the web engine is not loaded yet, and loading it holds the
// main thread for seconds on a busy machine. This executable loads nothing of it before.

namespace {

// As in the program: no GL integration, set before the application object.
const bool noGL = [] {
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    return true;
}();

bool webEngineLoaded()
{
    QFile maps(QStringLiteral("/proc/self/maps"));
    return maps.open(QIODevice::ReadOnly) && maps.readAll().contains("libQt6WebEngineCore");
}

// Whether the web engine was loaded when the window was first exposed, and so drawn.
class FirstExposure : public QObject {
public:
    std::optional<bool> engineLoaded;

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && !engineLoaded)
            engineLoaded = webEngineLoaded();
        return false;
    }
};

} // namespace

// The window comes to the screen, drawn, before the web engine starts; the answer then shows in
// the page the engine loads.
TEST(AIAssistOpeningDesktop, TheFirstWindowShowsBeforeTheWebEngineStarts)
{
    ASSERT_TRUE(noGL);
    ASSERT_FALSE(webEngineLoaded());
    ScopedSettings scoped;
    FakeBrinvoService fake;
    scoped.settings.setVeskelServerURLString(fake.rootURL().toString());
    scoped.settings.setVeskelDeviceToken(QStringLiteral("device-token"));
    fake.enqueue("POST", "/v1/chat/completions",
        FakeAnswer::events({ FakeAnswer::chatDelta(QStringLiteral("The answer.")), "data: [DONE]\n\n" }));
    AIAssistWindowController::Dependencies deps;
    deps.chatModel = [] { return QStringLiteral("chat-model-test"); };
    deps.interviewPrompt = [] { return std::optional<QString>(); };
    AIAssistWindowController assist(deps);
    assist.ensureWindow();
    AIAssistWindow* window = assist.window();
    FirstExposure exposure;
    window->winId();
    window->windowHandle()->installEventFilter(&exposure);

    assist.askAI(QStringLiteral("What was said?"));
    const auto id = quint32(window->winId());
    ASSERT_TRUE(TestWait::until([&] { return exposure.engineLoaded.has_value(); }, 20000)) << "the window was never exposed";
    EXPECT_FALSE(*exposure.engineLoaded) << "the web engine was started before the window showed";
    EXPECT_TRUE(TestWait::until([&] { return DesktopProbe::showsDrawing(id); }, 20000)) << "the window is not drawn";
    ASSERT_TRUE(TestWait::until([&] { return window->responseWebView()->hasEngine(); }, 30000)) << "the engine never started";
    EXPECT_TRUE(TestWait::until([&] { return window->responseWebView()->isReady(); }, 60000)) << "the page never loaded";
    assist.releaseWindow();
}
