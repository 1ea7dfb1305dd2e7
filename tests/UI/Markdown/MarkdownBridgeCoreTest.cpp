/*
 * Tests MarkdownBridgeCore without a page. A Bridge helper records every script the core hands to
 * its evaluate callback, every reported height and every copied text, and feeds the core page
 * messages as a name and a JSON body. The tests check that calls made before "ready" collapse into
 * one pending script that runs after the mode calls, and that appended text goes out as deltas
 * once the page is ready. They also check that text becomes one script string literal and how size
 * and copy messages are validated. A last test checks which links MarkdownWebView opens
 * externally.
 */
#include <gtest/gtest.h>

#include "UI/Markdown/MarkdownBridgeCore.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The three lists are declared before core, so they are constructed before the core and its
// callbacks that append to them through this.
struct Bridge {
    QStringList evaluated;
    QList<double> heights;
    QStringList copied;
    MarkdownBridgeCore core;

    // Every script the core evaluates is appended to evaluated, in order, so tests can compare the
    // exact sequence of calls.
    Bridge(bool compact, bool scrollable)
        : core(compact, scrollable, [this](const QString& s) { evaluated << s; })
    {
        core.onHeightChanged = [this](double h) { heights << h; };
        core.onCopyCode = [this](const QString& t) { copied << t; };
    }
    // The body defaults to an empty object because "ready" carries no data.
    void post(const QJsonValue& name, const QJsonValue& body = QJsonObject()) { core.handleScriptMessage(name, body); }
};

// What the page's script would read back from a literal: a JSON string is a script string.
QString decodeLiteral(const QString& literal)
{
    // Wrapping the literal in brackets makes a JSON array, so a literal such as "a\nb" parses back
    // to a, a line end and b.
    const QJsonDocument doc = QJsonDocument::fromJson(("[" + literal + "]").toUtf8());
    return doc.array().first().toString();
}

} // namespace

TEST(MarkdownBridgeCore, BeforeReadyOnlyTheLatestCallWaitsAndRunsAfterTheModeCalls)
{
    Bridge b(true, false);
    b.core.setMarkdown("one");
    b.core.setMarkdown("two");
    // A reset before ready is itself replaced by the later setMarkdown, so only "three" stays
    // pending.
    b.core.reset();
    b.core.setMarkdown("three");
    EXPECT_TRUE(b.evaluated.isEmpty());
    EXPECT_EQ(b.core.pendingScript(), "setMarkdown(\"three\");");

    b.post("ready");
    EXPECT_EQ(b.evaluated, (QStringList { "setCompact(true);", "setScrollable(false);", "setMarkdown(\"three\");" }));
    // Once ready, calls are evaluated at once; mid(3) skips the two mode calls and the pending
    // script.
    b.core.reset();
    b.core.setMarkdown("");
    EXPECT_EQ(b.evaluated.mid(3), (QStringList { "resetContent();", "setMarkdown(\"\");" }));
    EXPECT_EQ(b.core.markdown(), "");

    // A reset as the last call before ready is what runs; a second ready repeats only the modes.
    Bridge r(false, true);
    r.core.setMarkdown("gone");
    r.core.reset();
    r.post("ready");
    // The pending script is cleared after it runs, so the second ready sends only the two mode
    // calls again.
    r.post("ready");
    EXPECT_EQ(r.evaluated, (QStringList { "setCompact(false);", "setScrollable(true);", "resetContent();",
                               "setCompact(false);", "setScrollable(true);" }));
}

// A streamed text reaches a ready page one delta at a time, however long it grows; before the
// page is ready it waits as the whole text, in one call that a later setMarkdown or reset replaces.
TEST(MarkdownBridgeCore, AppendedTextGoesAsItsDeltasAndWaitsAsTheWholeText)
{
    // Before ready, appends fold into the whole text, and the empty append adds nothing.
    Bridge b(false, true);
    b.core.setMarkdown("# Title\n");
    b.core.appendMarkdown("one ");
    b.core.appendMarkdown("");
    b.core.appendMarkdown("two");
    EXPECT_TRUE(b.evaluated.isEmpty());
    EXPECT_EQ(b.core.pendingScript(), "setMarkdown(\"# Title\\none two\");");
    b.post("ready");
    EXPECT_EQ(b.evaluated.mid(2), QStringList { "setMarkdown(\"# Title\\none two\");" });
    EXPECT_EQ(b.core.pendingScript(), std::nullopt);

    b.evaluated.clear();
    qsizetype sent = 0;
    // On a ready page each append is one call holding only its delta, so sent grows linearly. "
    // w1999" gives the 25-character appendMarkdown(" w1999"); which keeps the total under 30 per
    // delta, where resending the whole text would not.
    for (int i = 0; i < 2000; ++i) {
        b.core.appendMarkdown(QStringLiteral(" w%1").arg(i));
        sent += b.evaluated.last().size();
    }
    EXPECT_EQ(b.evaluated.size(), 2000);
    EXPECT_EQ(b.evaluated.last(), "appendMarkdown(\" w1999\");");
    EXPECT_LT(sent, 2000 * 30) << "characters of script for 2000 deltas";
    EXPECT_TRUE(b.core.markdown().endsWith(" w1998 w1999"));

    // The reset empties the text, so the later append leaves a pending setMarkdown of "kept"
    // alone.
    Bridge r(false, true);
    r.core.appendMarkdown("gone");
    r.core.reset();
    EXPECT_EQ(r.core.pendingScript(), "resetContent();");
    r.core.appendMarkdown("kept");
    r.post("ready");
    EXPECT_EQ(r.evaluated.mid(2), QStringList { "setMarkdown(\"kept\");" });
}

TEST(MarkdownBridgeCore, TextReachesThePageAsOneStringLiteral)
{
    // The cases cover quotes, backslashes, CR/LF, a tab, non-ASCII and astral characters,
    // U+2028/U+2029, a closing script tag and a null QString.
    for (const QString& text : { QStringLiteral("He said \"hi\" \\ C:\\path\nline two\r\n\ttab"),
             QStringLiteral("Grüße, 你好, 😀, \u2028 and \u2029"), QStringLiteral("</script><script>alert(1)</script>"),
             QString() }) {
        const QString literal = MarkdownBridgeCore::encodeForJS(text);
        EXPECT_TRUE(literal.startsWith('"') && literal.endsWith('"')) << qPrintable(literal);
        // The literal must stay on one line: a raw line end or either separator inside it would
        // split the script string.
        EXPECT_FALSE(literal.contains('\n') || literal.contains(QChar(0x2028)) || literal.contains(QChar(0x2029)));
        // Decoding the literal back to the input shows no character was lost or altered by the
        // escaping.
        EXPECT_EQ(decodeLiteral(literal), text);
    }
}

TEST(MarkdownBridgeCore, HeightIsClampedAndOnlyRealChangesAreReported)
{
    Bridge b(false, false);
    // A view that does not scroll starts at 24 before any size message.
    EXPECT_EQ(b.core.height(), 24.0);
    const auto size = [](const QJsonValue& h) { return QJsonObject { { "height", h } }; };
    // 0 is raised to 1 and 250000 lowered to 100000. A repeated 120 is not reported, nor is 120.4
    // after 120, while 121 is.
    b.post("sizeChanged", size(0));
    b.post("sizeChanged", size(250000));
    b.post("sizeChanged", size(120));
    b.post("sizeChanged", size(120.4));
    b.post("sizeChanged", size(121));
    EXPECT_EQ(b.heights, (QList<double> { 1, 100000, 120, 121 }));
    EXPECT_EQ(b.core.height(), 121.0);

    // Malformed messages change nothing.
    const std::pair<QJsonValue, QJsonValue> malformed[] = {
        { "sizeChanged", QJsonValue("tall") },
        { "sizeChanged", QJsonArray { 300 } },
        { "sizeChanged", size("300") },
        { "sizeChanged", QJsonObject {} },
        { "copyCode", QJsonObject { { "text", 5 } } },
        { "copyCode", QJsonValue("text") },
        { QJsonValue(7), QJsonObject {} },
        { QJsonValue(), QJsonObject {} },
        { "unknown", QJsonObject { { "height", 50 } } },
    };
    // The malformed cases include a non-object body, a height or text of the wrong JSON type, a
    // missing height, a name that is not a string, and an unknown name.
    for (const auto& [name, body] : malformed)
        b.post(name, body);
    EXPECT_EQ(b.heights.size(), 4);
    EXPECT_TRUE(b.copied.isEmpty());
    // None of these messages counts as ready.
    EXPECT_FALSE(b.core.isReady());

    b.post("copyCode", QJsonObject { { "text", "int main() {}" } });
    EXPECT_EQ(b.copied, QStringList { "int main() {}" });

    // A view that scrolls itself has no height of its own.
    Bridge s(false, true);
    s.post("sizeChanged", size(300));
    // For a scrolling view height() is 0 and size messages report nothing.
    EXPECT_FALSE(s.core.height());
    EXPECT_TRUE(s.heights.isEmpty());
}

#include "UI/Markdown/MarkdownWebView.h"

TEST(MarkdownWebView, OnlyWebLinksOpenInTheBrowser)
{
    // The http and https schemes match in any case, and "http:relative", which has no "//", does
    // not open.
    const std::pair<const char*, bool> cases[] = {
        { "https://example.com/a?b#c", true }, { "HTTP://example.com", true }, { "javascript:alert(1)", false },
        { "file:///etc/passwd", false }, { "data:text/html,<b>x</b>", false }, { "qrc:/markdown.html", false },
        { "ftp://example.com", false }, { "http:relative", false },
    };
    for (const auto& [url, opens] : cases)
        EXPECT_EQ(MarkdownWebView::opensExternally(QUrl(QString::fromLatin1(url))), opens) << url;
}
