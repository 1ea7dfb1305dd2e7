/*
 * Tests MarkdownEngineModule when its plug-in cannot be loaded. For a missing path, a plain text
 * file and a Qt plug-in of another kind, the module gives no factory, names the cause in
 * errorString() and logs exactly one line with the path and that message. With such a module set
 * as the shared one, a MarkdownWebView of either engine has no page and no child widgets. It still
 * keeps the text and its pending setMarkdown call.
 */
#include <gtest/gtest.h>

#include "LogCapture.h"
#include "UI/Markdown/MarkdownEngineModule.h"
#include "UI/Markdown/MarkdownWebView.h"

#include <QFile>
#include <QLibraryInfo>
#include <QTemporaryDir>

TEST(MarkdownEngineModule, AModuleThatDoesNotLoadGivesNoFactoryAndSaysWhyOnce)
{
    QTemporaryDir tmp;
    // A text file under the module's file name makes the loader find a file that is not ELF.
    QFile text(tmp.filePath("brinvo_markdown_engine.so"));
    ASSERT_TRUE(text.open(QIODevice::WriteOnly));
    text.write("not a library");
    text.close();
    const struct {
        const char* what;
        QString path;
        QString reason; // a part of errorString()
    } cases[] = {
        { "missing", tmp.filePath("absent.so"), "not found" },
        { "not a library", text.fileName(), "not a valid ELF object" },
        { "another kind of Qt plug-in", QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms/libqminimal.so",
            "is not a " MarkdownEngineFactory_iid " module" },
    };
    for (const auto& c : cases) {
        LogCapture log;
        MarkdownEngineModule module(c.path);
        // factory() is asked twice, and the single log line checked below shows the second call
        // does not log again.
        EXPECT_EQ(module.factory(), nullptr) << c.what;
        EXPECT_EQ(module.factory(), nullptr) << c.what;
        EXPECT_TRUE(module.errorString().contains(c.reason)) << c.what << ": " << qPrintable(module.errorString());
        const QStringList lines = log.linesContaining("Answers are not rendered: the module did not load");
        ASSERT_EQ(lines.size(), 1) << c.what;
        EXPECT_TRUE(lines.first().contains(c.path + ": " + module.errorString())) << c.what << ": " << qPrintable(lines.first());
    }
}

TEST(MarkdownEngineModule, WithoutTheModuleAWebViewWorksAsOneWithoutEngine)
{
    MarkdownEngineModule missing(QStringLiteral("/nonexistent/brinvo_markdown_engine.so"));
    // Views made after this use the missing module; it is unset before `missing` goes out of
    // scope.
    MarkdownEngineModule::setShared(&missing);
    LogCapture log;
    for (const MarkdownWebView::Engine engine : { MarkdownWebView::Engine::web, MarkdownWebView::Engine::none }) {
        MarkdownWebView view(true, false, nullptr, engine);
        view.setMarkdown(QStringLiteral("**kept**"));
        EXPECT_EQ(view.page(), nullptr);
        EXPECT_FALSE(view.isReady());
        EXPECT_EQ(view.core().pendingScript(), QStringLiteral("setMarkdown(\"**kept**\");"));
        EXPECT_EQ(view.markdown(), QStringLiteral("**kept**"));
        EXPECT_TRUE(view.findChildren<QWidget*>().isEmpty());
    }
    // This view's failure adds no log line: the count stays at one across all three views.
    MarkdownWebView second(false, true);
    EXPECT_EQ(second.page(), nullptr);
    EXPECT_EQ(log.linesContaining("Answers are not rendered: the module did not load").size(), 1);
    MarkdownEngineModule::setShared(nullptr);
}
