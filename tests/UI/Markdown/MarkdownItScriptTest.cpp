#include <QFile>
#include <QJSEngine>
#include <QJSValue>

#include <gtest/gtest.h>

// The Markdown page loads ":/markdown-it.js" as a plain script and calls window.markdownit: the
// script compiled in must define that renderer whichever way the build found it (a browser bundle,
// or the package's CommonJS files bundled at configure time), with the options the page uses.
// (The page runs in the web engine; Qt's script engine here renders the same but for links, whose
// patterns in older markdown-it releases it does not match.)
TEST(MarkdownItScript, DefinesTheRendererThePageCallsAndRenders)
{
    QFile file(QStringLiteral(":/markdown-it.js"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    QJSEngine engine;
    engine.globalObject().setProperty(QStringLiteral("window"), engine.globalObject());
    const QJSValue loaded = engine.evaluate(QString::fromUtf8(file.readAll()), file.fileName());
    ASSERT_FALSE(loaded.isError()) << loaded.toString().toStdString();
    const QJSValue factory = engine.globalObject().property(QStringLiteral("markdownit"));
    ASSERT_TRUE(factory.isCallable()) << "the script defines no window.markdownit";

    const QJSValue md = engine.evaluate(QStringLiteral("window.markdownit({ html: false, linkify: true, breaks: false })"));
    ASSERT_FALSE(md.isError()) << md.toString().toStdString();
    const struct {
        const char* markdown;
        const char* html;
    } cases[] = {
        { "# Title *em*", "<h1>Title <em>em</em></h1>\n" },
        { "- a\n- `b`", "<ul>\n<li>a</li>\n<li><code>b</code></li>\n</ul>\n" },
        // Raw HTML stays text.
        { "x <b>y</b>", "<p>x &lt;b&gt;y&lt;/b&gt;</p>\n" },
    };
    for (const auto& c : cases) {
        const QJSValue html = md.property(QStringLiteral("render")).callWithInstance(md, { QString::fromUtf8(c.markdown) });
        ASSERT_FALSE(html.isError()) << c.markdown << ": " << html.toString().toStdString();
        EXPECT_EQ(html.toString().toStdString(), c.html) << c.markdown;
    }
}
