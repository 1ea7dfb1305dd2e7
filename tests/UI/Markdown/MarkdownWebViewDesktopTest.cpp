/*
 * Runs MarkdownWebView with its real page, rendering in software on an X11 desktop.
 * MarkdownPageTest opens a scrolling view and waits for ready, then queries the page through js(),
 * which blocks on runJavaScript's callback. The tests cover text and raw HTML, that remote images
 * are not fetched, where links go, code copying and height reports. AnsweredAssist points Settings
 * at a fake service, queues a streamed chat answer and asks the AI window controller a question.
 * The AIAssistDesktop tests then watch that answer in the window's page for focus, scroll bar
 * colour and incremental rendering.
 */
#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "FakeBrinvoService.h"
#include "PlatformFakes.h"
#include "TestWait.h"
#include "Platform/X11/X11Connection.h"
#include "Storage/MediaFileManager.h"
#include "UI/AIAssist/AIAssistWindowController.h"
#include "UI/Markdown/MarkdownWebView.h"
#include "Utilities/Settings.h"

#include <QDesktopServices>
#include <QLabel>
#include <QTemporaryDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QQuickWindow>
#include <QWebEnginePage>

namespace {

// As the program does, the web view renders without OpenGL; set before the application object.
const bool softwareRendering = [] {
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    // The Qt Quick graphics API has to be chosen before any Quick window is created.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return true;
}();

// Records what would open in the browser.
class UrlRecorder : public QObject {
    Q_OBJECT
public:
    // URLs in the order QDesktopServices hands them over. It calls the slot by the name "open", so
    // that name must stay a slot, which the moc include at the end provides.
    QList<QUrl> opened;
public Q_SLOTS:
    void open(const QUrl& url) { opened << url; }
};

class MarkdownPageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        view = std::make_unique<MarkdownWebView>(false, true);
        view->resize(500, 400);
        view->show();
        // A fatal failure in SetUp makes gtest skip the test body.
        ASSERT_TRUE(TestWait::until([&] { return view->isReady(); }, 20000)) << "the page never reported ready";
    }

    // Spins the event loop until the callback runs or 5 s pass; on timeout the result is an
    // invalid QVariant.
    QVariant js(const QString& script)
    {
        QVariant result;
        bool done = false;
        view->page()->runJavaScript(script, [&](const QVariant& v) {
            result = v;
            done = true;
        });
        EXPECT_TRUE(TestWait::until([&] { return done; }, 5000));
        return result;
    }
    // Re-runs the script on each poll, because the page renders asynchronously after setMarkdown.
    bool waitForJS(const QString& script, const QVariant& expected)
    {
        return TestWait::until([&] { return js(script) == expected; }, 5000);
    }

    // The copy test reads the copied code from this pasteboard.
    FakePasteboard pasteboard;
    std::unique_ptr<MarkdownWebView> view;
};

} // namespace

TEST_F(MarkdownPageTest, TextRoundTripsAndRawHtmlStaysText)
{
    const QString text = QStringLiteral("say \"hi\" \\ back\\slash\nnext line\u2028after separator </script><b>x</b> ünïcödé");
    // Inside a fenced block the renderer shows the text verbatim, so textContent can be compared
    // exactly.
    view->setMarkdown("```\n" + text + "\n```");
    // The renderer reads U+2028 as a line end; the call itself must arrive whole.
    QString shown = text + "\n";
    // The code element's text ends with the line end before the closing fence.
    shown.replace(QChar(0x2028), QLatin1Char('\n'));
    // On failure the shown text is printed percent-encoded, so invisible characters can be told
    // apart.
    EXPECT_TRUE(waitForJS("(document.querySelector('pre code') || {}).textContent", shown))
        << qPrintable(js("(document.querySelector('pre code') || {}).textContent").toString().toUtf8().toPercentEncoding());

    // With raw HTML off, the tag and its handler must appear as text and never run.
    view->setMarkdown("<img src=x onerror=\"document.title='broken'\"> and <script>document.title='ran'</script>");
    EXPECT_TRUE(waitForJS("document.getElementById('content').textContent.includes('<img src=x onerror')", true));
    // No element was created, and neither document.title assignment ran.
    EXPECT_EQ(js("document.querySelectorAll('#content img, #content script').length").toInt(), 0);
    EXPECT_NE(js("document.title").toString(), "broken");
    EXPECT_NE(js("document.title").toString(), "ran");

    // After reset the content element is empty.
    view->reset();
    EXPECT_TRUE(waitForJS("document.getElementById('content').textContent", QString()));
}

TEST_F(MarkdownPageTest, ARemoteImageIsNeverRequested)
{
    FakeBrinvoService fake;
    // The fake service records each request, so a fetch of the image would show up there.
    const QString url = fake.rootURL().toString() + "/tracker.png";
    view->setMarkdown("![pixel](" + url + ")");
    EXPECT_TRUE(waitForJS("document.querySelectorAll('#content img').length", 1));
    // The img element exists; waiting 500 ms gives any load time to reach the service before the
    // check.
    TestWait::spin(500);
    for (const FakeRequest& r : fake.requests())
        EXPECT_FALSE(r.rawPath.contains("tracker")) << r.rawPath.constData();
}

TEST_F(MarkdownPageTest, LinksGoToTheCallbackOrTheBrowserAndThePageStays)
{
    QList<QUrl> activated;
    // With a callback set, a clicked link goes to it and the page does not navigate away.
    view->onLinkActivated = [&](const QUrl& u) { activated << u; };
    view->setMarkdown("[site](https://example.com/page)");
    ASSERT_TRUE(waitForJS("document.querySelectorAll('#content a').length", 1));
    js("document.querySelector('#content a').click()");
    ASSERT_TRUE(TestWait::until([&] { return !activated.isEmpty(); }, 5000));
    EXPECT_EQ(activated.first(), QUrl("https://example.com/page"));
    TestWait::spin(200);
    EXPECT_EQ(view->page()->url(), MarkdownWebView::pageUrl());

    UrlRecorder recorder;
    // setUrlHandler routes openUrl for these schemes to the recorder instead of the desktop's
    // handler.
    for (const char* scheme : { "http", "https", "file", "javascript" })
        QDesktopServices::setUrlHandler(QString::fromLatin1(scheme), &recorder, "open");
    // Without a callback, a link opens through QDesktopServices only when opensExternally allows
    // it; of these three, only the https one does.
    view->onLinkActivated = nullptr;
    js("for (const href of ['javascript:document.title=\"ran\"', 'file:///etc/hostname', 'https://example.com/other']) {"
       "  const a = document.createElement('a'); a.href = href; a.textContent = href;"
       "  document.body.appendChild(a); a.click(); }");
    ASSERT_TRUE(TestWait::until([&] { return !recorder.opened.isEmpty(); }, 5000));
    // The extra 300 ms lets any later open arrive before the list is compared.
    TestWait::spin(300);
    EXPECT_EQ(recorder.opened, QList<QUrl> { QUrl("https://example.com/other") });
    EXPECT_NE(js("document.title").toString(), "ran");
    EXPECT_EQ(view->page()->url(), MarkdownWebView::pageUrl());
    // Handlers are removed so none points at the recorder after it is destroyed.
    for (const char* scheme : { "http", "https", "file", "javascript" })
        QDesktopServices::unsetUrlHandler(QString::fromLatin1(scheme));
}

TEST_F(MarkdownPageTest, CodeCopyAndHeightReachTheView)
{
    view->setMarkdown("```\nlet x = 1;\n```");
    // One copy button is added to each code block.
    ASSERT_TRUE(waitForJS("document.querySelectorAll('.copy-code').length", 1));
    // The button reads in the page's own typeface, not the engine's default for controls.
    EXPECT_EQ(js("getComputedStyle(document.querySelector('.copy-code')).fontFamily").toString().toStdString(),
        js("getComputedStyle(document.body).fontFamily").toString().toStdString());
    js("document.querySelector('.copy-code').click()");
    ASSERT_TRUE(TestWait::until([&] { return !pasteboard.text(PasteboardType::string).isEmpty(); }, 5000));
    // The copied text keeps the line end before the closing fence.
    EXPECT_EQ(pasteboard.text(PasteboardType::string), "let x = 1;\n");

    // A compact, non-scrolling view reports its content height, and its sizeHint height is the
    // ceiling of the last report.
    MarkdownWebView sized(true, false);
    QList<double> heights;
    sized.onHeightChanged = [&](double h) { heights << h; };
    sized.resize(300, 24);
    sized.show();
    ASSERT_TRUE(TestWait::until([&] { return sized.isReady(); }, 20000));
    // Several paragraphs make the page taller than 80 px, above the 24 px the view starts at.
    sized.setMarkdown("# Title\n\nline\n\nline\n\nline\n\nline");
    ASSERT_TRUE(TestWait::until([&] { return !heights.isEmpty() && heights.last() > 80; }, 5000));
    EXPECT_EQ(sized.sizeHint().height(), int(std::ceil(heights.last())));
}

namespace {

// The AI window, signed in to the fake service, asked a question that the service answers with
// the given text.
struct AnsweredAssist {
    // A single answer is sent as one delta.
    AnsweredAssist(const QString& question, const QString& answer)
        : AnsweredAssist(question, QStringList { answer })
    {
    }
    // The answer streamed as these deltas.
    AnsweredAssist(const QString& question, const QStringList& deltas, int intervalMs = 5)
    {
        // These settings point the controller at the fake service.
        Settings::shared().setVeskelServerURLString(fake.rootURL().toString());
        Settings::shared().setVeskelDeviceToken(QStringLiteral("device-token"));
        QList<QByteArray> events;
        for (const QString& delta : deltas)
            events << FakeAnswer::chatDelta(delta);
        events << "data: [DONE]\n\n";
        FakeAnswer answer = FakeAnswer::events(events);
        // The gap between chunks sets how fast the answer streams in.
        answer.chunkIntervalMs = intervalMs;
        fake.enqueue("POST", "/v1/chat/completions", answer);
        AIAssistWindowController::Dependencies deps;
        deps.chatModel = [] { return QStringLiteral("chat-model"); };
        deps.interviewPrompt = [] { return std::optional<QString>(); };
        deps.media = &media;
        // The answer is queued before the controller exists, because askAI sends the request at
        // once.
        controller = std::make_unique<AIAssistWindowController>(deps);
        controller->askAI(question);
    }

    FakeBrinvoService fake;
    QTemporaryDir tmp;
    MediaFileManager media { tmp.path() };
    std::unique_ptr<AIAssistWindowController> controller;
};

} // namespace

TEST(AIAssistDesktop, AnAnswerStreamsIntoTheRealPageAndAClickGivesTheWindowTheFocus)
{
    AnsweredAssist assist(QStringLiteral("What was said?"), QStringLiteral("**Bold** answer"));
    AIAssistWindowController& controller = *assist.controller;
    AIAssistWindow* window = controller.window();
    MarkdownWebView* view = window->responseWebView();
    // Checks through a nested wait whether the page shows the bold word; false while the view is
    // not ready.
    const auto shownBold = [&] {
        if (!view->isReady())
            return false;
        bool done = false, found = false;
        view->page()->runJavaScript(QStringLiteral("(document.querySelector('#content strong') || {}).textContent === 'Bold'"),
            [&](const QVariant& v) { done = true; found = v.toBool(); });
        TestWait::until([&] { return done; }, 2000);
        return found;
    };
    EXPECT_TRUE(TestWait::until(shownBold, 20000));
    EXPECT_TRUE(TestWait::until([&] { return controller.entries().back()->state == AIAssistEntry::State::done; }));
    // Clicked into, the window has the keyboard: Escape closes it, the focus in the answer.
    const QRect frame = DesktopProbe::frame(quint32(window->winId()));
    // Clicks the centre of the window's frame on screen.
    TestWait::output(QStringLiteral("xdotool"), { QStringLiteral("mousemove"), QString::number(frame.center().x()),
        QString::number(frame.center().y()), QStringLiteral("click"), QStringLiteral("1") });
    EXPECT_TRUE(TestWait::until([&] {
        // The click counts as focus when the root window's _NET_ACTIVE_WINDOW is this window.
        return X11Connection::windowProperty(X11Connection::rootWindow(), "_NET_ACTIVE_WINDOW") == quint32(window->winId());
    }, 5000)) << "the click did not give the window the keyboard";

    // Escape is sent with the focus inside the web view, and must still hide the window.
    window->responseWebView()->setFocus();
    TestWait::output(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("Escape") });
    EXPECT_TRUE(TestWait::until([&] { return !window->isVisible(); })) << "Escape left the window open";
}

// The answer's scroll bars, the page's and a code block's, are drawn dark on the dark window.
TEST(AIAssistDesktop, TheAnswerAndItsCodeBlocksScrollWithDarkScrollBars)
{
    // The 400-character line makes the code block scroll sideways, and the 60 paragraphs make the
    // page scroll down.
    QString answer = QStringLiteral("```\n") + QString(400, QLatin1Char('x')) + QStringLiteral("\n```\n");
    for (int i = 0; i < 60; ++i)
        answer += QStringLiteral("\nParagraph %1 of a long answer.\n").arg(i);
    AnsweredAssist assist(QStringLiteral("A long answer, please"), answer);
    AIAssistWindowController& controller = *assist.controller;
    AIAssistWindow* window = controller.window();
    MarkdownWebView* view = window->responseWebView();
    const auto js = [&](const QString& script) {
        QVariant result;
        bool done = false;
        view->page()->runJavaScript(script, [&](const QVariant& v) {
            result = v;
            done = true;
        });
        TestWait::until([&] { return done; }, 5000);
        return result;
    };
    ASSERT_TRUE(TestWait::until([&] {
        // Waits until all 60 paragraphs exist and the page is taller than its viewport.
        return view->isReady() && js(QStringLiteral("document.querySelectorAll('#content p').length")).toInt() == 60
            && js(QStringLiteral("document.scrollingElement.scrollHeight > innerHeight")).toBool();
    }, 20000)) << "the long answer never showed";
    // The pre element's box in the view's coordinates, used to place the bands sampled below.
    const QVariantList box = js(QStringLiteral("(() => { const r = document.querySelector('pre').getBoundingClientRect();"
                                               " return [r.left, r.top, r.width, r.height]; })()")).toList();
    ASSERT_EQ(box.size(), 4);
    const QRect code(box[0].toInt(), box[1].toInt(), box[2].toInt(), box[3].toInt());
    // The view's screen origin, so the grab covers only the view.
    const QPoint origin = view->mapToGlobal(QPoint(0, 0));
    QImage shot;
    int light = 0;
    // The page's bar runs down its right edge, the code block's along its bottom.
    const auto lightPixels = [&] {
        shot = QGuiApplication::primaryScreen()->grabWindow(0, origin.x(), origin.y(), view->width(), view->height()).toImage();
        int n = 0;
        // A 12 px strip at the right edge below the code block, where the page's bar is drawn; a
        // gray level above 90 counts as light.
        for (int y = code.bottom() + 4; y < shot.height(); ++y) // beside the paragraphs
            for (int x = shot.width() - 12; x < shot.width(); ++x)
                n += qGray(shot.pixel(x, y)) > 90;
        // A 12 px band along the code block's bottom, stopping 14 px short of the right edge so
        // the page's bar is not counted twice.
        for (int y = code.bottom() - 12; y <= code.bottom(); ++y)
            for (int x = code.left(); x < std::min(code.right(), shot.width() - 14); ++x)
                n += qGray(shot.pixel(x, y)) > 90;
        return n;
    };
    // Measured once the page shows on the screen: its text is light.
    ASSERT_TRUE(TestWait::until([&] {
        // Each poll grabs a new shot; any pixel above gray 150 in the left half shows the text has
        // been drawn.
        lightPixels();
        for (int y = 0; y < shot.height(); y += 2)
            for (int x = 0; x < shot.width() / 2; ++x)
                if (qGray(shot.pixel(x, y)) > 150)
                    return true;
        return false;
    }, 10000)) << "the page never showed";
    // Counted again now that the page is on screen.
    light = lightPixels();
    EXPECT_EQ(light, 0) << "light scroll bars on the dark window";
    window->close();
}

// A long answer streamed in small deltas: the page renders again only the block still open at
// its end (the nodes it takes away stay few, where a full render per delta takes all away each
// time), and what it shows in the end is the whole answer rendered at once.
TEST(AIAssistDesktop, AStreamedAnswerRendersAgainOnlyItsOpenBlockAndEndsAsTheWholeAnswer)
{
    // 150 paragraphs of three deltas each. For i = 0, 30, 60, 90 and 120 a list and a code block
    // follow, split across three more deltas: 465 deltas and five code blocks.
    QStringList deltas;
    for (int i = 0; i < 150; ++i) {
        deltas << QStringLiteral("Paragraph %1 of a ").arg(i) << QStringLiteral("long **streamed** ") << QStringLiteral("answer.\n\n");
        if (i % 30 == 0)
            deltas << QStringLiteral("- item\n- another ") << QStringLiteral("item\n\n```\nlet x") << QStringLiteral(" = 1;\n```\n\n");
    }
    // Slow enough at the start that the page is ready and watched before most of it arrives.
    AnsweredAssist assist(QStringLiteral("A long answer, please"), deltas, 20);
    AIAssistWindowController& controller = *assist.controller;
    MarkdownWebView* view = controller.window()->responseWebView();
    const auto js = [&](const QString& script) {
        QVariant result;
        bool done = false;
        view->page()->runJavaScript(script, [&](const QVariant& v) {
            result = v;
            done = true;
        });
        TestWait::until([&] { return done; }, 5000);
        return result;
    };
    ASSERT_TRUE(TestWait::until([&] { return view->isReady(); }, 20000)) << "the page never reported ready";
    // Counts the direct children removed from #content; without subtree, changes inside a block
    // are not counted.
    js(QStringLiteral("window.removedNodes = 0; new MutationObserver(list => { for (const m of list) window.removedNodes += m.removedNodes.length; })"
                      ".observe(document.getElementById('content'), { childList: true });"));
    const auto entry = controller.entries().back();
    // How much of the response had arrived when counting began.
    const int watchedFrom = int(entry->response.size());
    ASSERT_TRUE(TestWait::until([&] { return entry->state == AIAssistEntry::State::done; }, 60000));
    const QString answer = deltas.join(QString());
    ASSERT_EQ(entry->response, answer);
    EXPECT_LT(watchedFrom, answer.size() / 4) << "most of the answer arrived before the page was watched";

    // Clones the shown content, drops each copy button and unwraps its .code-block wrapper. The
    // result is compared with a fresh render of the whole answer using the page's options.
    const QString sameAsWhole = QStringLiteral(
        "(() => { const shown = document.getElementById('content').cloneNode(true);"
        " shown.querySelectorAll('.code-block').forEach(w => { w.querySelector('.copy-code').remove(); w.replaceWith(...w.childNodes); });"
        " const whole = document.createElement('div');"
        " whole.innerHTML = window.markdownit({ html: false, linkify: true, breaks: false }).render(%1);"
        " return shown.innerHTML === whole.innerHTML; })()")
                                    .arg(MarkdownBridgeCore::encodeForJS(answer));
    EXPECT_TRUE(TestWait::until([&] { return js(sameAsWhole).toBool(); }, 10000)) << "the page differs from the whole answer";
    // One copy button for each of the five code blocks.
    EXPECT_EQ(js(QStringLiteral("document.querySelectorAll('#content .copy-code').length")).toInt(), 5);
    // Each render takes away the open block, a paragraph and the line break after it.
    const int removed = js(QStringLiteral("window.removedNodes")).toInt();
    // With 465 deltas the bound is 1860 removals.
    EXPECT_LT(removed, 4 * deltas.size()) << "nodes the page took away while the answer streamed";
    controller.window()->close();
}

#include "MarkdownWebViewDesktopTest.moc"
