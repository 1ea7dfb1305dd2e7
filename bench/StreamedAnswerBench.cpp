// What a long streamed AI answer costs, run inside scripts/test-desktop (a real web engine):
// ten minutes of deltas at 20 a second (12,000) fed to the answer's web view ten times as fast.
// Per shape of answer (paragraphs, and one paragraph that never ends) it prints the main thread's
// cost of one delta, the event loop's worst delay and the page's answer to a script call, each
// over the first and the last 1,000 deltas, and for comparison one render of the whole answer.
// Usage: scripts/test-desktop build/bench/bench_StreamedAnswerBench
#include "BenchSupport.h"
#include "TestWait.h"
#include "UI/Markdown/MarkdownWebView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QQuickWindow>
#include <QTimer>
#include <QWebEnginePage>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using BenchSupport::ms;
using BenchSupport::Stopwatch;

constexpr int kDeltas = 12000; // 10 minutes at 20 a second
constexpr int kIntervalMs = 5; // ten times as fast
constexpr int kWindow = 1000; // deltas at each end compared

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// The time until the page answers a script call, in ms.
double pageAnswer(MarkdownWebView& view)
{
    bool done = false;
    const auto start = Stopwatch::now();
    view.page()->runJavaScript(QStringLiteral("1"), [&](const QVariant&) { done = true; });
    TestWait::until([&] { return done; }, 60000);
    return ms(Stopwatch::now() - start);
}

void report(const char* shape, const char* what, double first, double last, const char* target, bool ok)
{
    std::printf("%-12s %-40s first %8.2f ms  last %8.2f ms  (target %s) %s\n", shape, what, first, last, target, ok ? "ok" : "MISSED");
}

void run(const char* shape, bool paragraphs)
{
    MarkdownWebView view(false, true);
    view.resize(600, 440);
    view.show();
    if (!TestWait::until([&] { return view.isReady(); }, 30000)) {
        std::printf("%s: the page never became ready\n", shape);
        return;
    }
    std::vector<double> appendCost[2], loopDelay[2], pageDelay[2];
    int sent = 0;
    QElapsedTimer sinceTick;
    sinceTick.start();
    // The event loop's delay: how late a 1 ms timer fires.
    QTimer probe;
    probe.setInterval(1);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        const double late = double(sinceTick.nsecsElapsed()) / 1e6;
        sinceTick.restart();
        const int at = sent < kWindow ? 0 : sent >= kDeltas - kWindow ? 1 : -1;
        if (at >= 0)
            loopDelay[at].push_back(late);
    });
    probe.start();
    QTimer feed;
    feed.setInterval(kIntervalMs);
    QObject::connect(&feed, &QTimer::timeout, [&] {
        if (sent >= kDeltas)
            return feed.stop();
        QString delta = QStringLiteral(" word%1").arg(sent % 97);
        if (paragraphs && sent % 40 == 39)
            delta += QStringLiteral(".\n\n");
        const auto start = Stopwatch::now();
        view.appendMarkdown(delta);
        const double cost = ms(Stopwatch::now() - start);
        const int at = sent < kWindow ? 0 : sent >= kDeltas - kWindow ? 1 : -1;
        if (at >= 0)
            appendCost[at].push_back(cost);
        ++sent;
    });
    feed.start();
    while (sent < kDeltas) {
        const double answer = pageAnswer(view);
        const int at = sent < kWindow ? 0 : sent >= kDeltas - kWindow ? 1 : -1;
        if (at >= 0)
            pageDelay[at].push_back(answer);
        TestWait::spin(50);
    }
    probe.stop();
    report(shape, "main thread per delta (p99)", percentile(appendCost[0], 0.99), percentile(appendCost[1], 0.99), "flat", true);
    const double worstLoop = percentile(loopDelay[1], 1.0);
    report(shape, "event loop gap of a 1 ms timer (max)", percentile(loopDelay[0], 1.0), worstLoop, "<= 100", worstLoop <= 100);
    const double worstPage = percentile(pageDelay[1], 1.0);
    report(shape, "page answers a script call (max)", percentile(pageDelay[0], 1.0), worstPage, "<= 100", worstPage <= 100);

    // What each delta cost when the whole answer went to the page every time: its encoding and
    // hand-over on the main thread, and one markdown-it render of all of it on the page.
    const QString whole = view.markdown();
    const auto start = Stopwatch::now();
    const QString script = QStringLiteral("setMarkdown(") + MarkdownBridgeCore::encodeForJS(whole) + QStringLiteral(");");
    view.page()->runJavaScript(script);
    const double mainThread = ms(Stopwatch::now() - start);
    QVariant renderMs;
    bool done = false;
    view.page()->runJavaScript(QStringLiteral("(() => { const md = window.markdownit({ html: false, linkify: true, breaks: false });"
                                              " const t = performance.now(); md.render(%1); return performance.now() - t; })()")
                                   .arg(MarkdownBridgeCore::encodeForJS(whole)),
        [&](const QVariant& v) {
            renderMs = v;
            done = true;
        });
    TestWait::until([&] { return done; }, 60000);
    std::printf("%-12s whole answer (%lld characters) per delta, as before: main thread %.2f ms, page render %.2f ms\n", shape,
        qlonglong(whole.size()), mainThread, renderMs.toDouble());
}

} // namespace

int main(int argc, char** argv)
{
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    BenchSupport::useBuildTreeModules();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    run("paragraphs", true);
    run("one-block", false);
    return 0;
}
