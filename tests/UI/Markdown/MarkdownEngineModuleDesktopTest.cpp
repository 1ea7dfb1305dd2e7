#include <gtest/gtest.h>

#include "TestWait.h"
#include "UI/Markdown/MarkdownEngineModule.h"
#include "UI/Markdown/MarkdownWebView.h"

#include <QFile>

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

} // namespace

// This executable does not link the web engine, as the program does not: the first view loads the
// module, after the application object (made as the program makes it), and its page renders.
TEST(MarkdownEngineModuleDesktop, TheFirstViewLoadsTheEngineAndItsPageRenders)
{
    EXPECT_FALSE(webEngineLoaded());
    EXPECT_EQ(MarkdownEngineModule::shared().errorString(), QString());

    MarkdownWebView view(true, false);
    ASSERT_NE(view.page(), nullptr) << qPrintable(MarkdownEngineModule::shared().errorString());
    EXPECT_TRUE(webEngineLoaded());
    QList<double> heights;
    view.onHeightChanged = [&](double h) { heights << h; };
    view.resize(300, 24);
    view.show();
    view.setMarkdown(QStringLiteral("# Title\n\nline\n\nline\n\nline\n\nline"));
    ASSERT_TRUE(TestWait::until([&] { return view.isReady(); }, 20000)) << "the page never reported ready";
    ASSERT_TRUE(TestWait::until([&] { return !heights.isEmpty() && heights.last() > 80; }, 5000));
    EXPECT_EQ(view.sizeHint().height(), int(std::ceil(heights.last())));
}
