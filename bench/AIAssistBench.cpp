// AI assist figures, run inside scripts/test-desktop (a real X display and web engine):
//   memory (PSS of this process and its web-engine children) added by the controller before its
//   first answer, by the first answer and by 20 more; the time from askAI to the first fragment
//   shown by the page, cold; the median capture + JPEG of a 1280 x 800 window; the median listing
//   of 20 windows. Usage: scripts/test-desktop build/bench/bench_AIAssistBench
#include "BenchSupport.h"
#include "FakeBrinvoService.h"
#include "TestWait.h"
#include "Foundation/Logging.h"
#include "Services/WindowScreenshotService.h"
#include "Storage/MediaFileManager.h"
#include "UI/AIAssist/AIAssistWindow.h"
#include "UI/AIAssist/AIAssistWindowController.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QWebEnginePage>
#include <QWindow>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <utility>

namespace {

using Stopwatch = std::chrono::steady_clock;

// Keeps the fraction, so sub-millisecond timings are not rounded away.
double ms(Stopwatch::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Takes the vector by value, so sorting leaves the caller's copy unchanged; for even sizes it
// returns the upper middle (30 times give index 15), and for an empty vector it returns 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Proportional set size in KiB of a process, from smaps_rollup.
qint64 pssKiB(qint64 pid)
{
    // A missing or unreadable file, for example from a process that has already exited, counts as
    // 0 KiB.
    QFile f(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith("Pss:"))
            return line.mid(4).trimmed().split(' ').first().toLongLong();
    return 0;
}

// Builds a parent-to-children map from every process's stat file, then walks it breadth first from
// root, so grandchildren are included; root itself is not in the result.
QList<qint64> descendants(qint64 root)
{
    QHash<qint64, QList<qint64>> children;
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        // Non-numeric /proc entries such as "self" fail the conversion and are skipped.
        if (!ok)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray s = stat.readAll();
        // The command name sits in parentheses and may contain spaces, so fields are split only
        // after the last ')'; the +2 skips ") ", leaving the state in field 0 and the parent pid
        // in field 1.
        const QList<QByteArray> fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1)
            children[fields[1].toLongLong()].append(pid);
    }
    QList<qint64> all, todo { root };
    while (!todo.isEmpty()) {
        const qint64 p = todo.takeFirst();
        for (qint64 c : children.value(p)) {
            all.append(c);
            todo.append(c);
        }
    }
    return all;
}

// This process and every process it started except the window helper.
double totalPssMiB(qint64 excluded = 0)
{
    qint64 kib = pssKiB(QCoreApplication::applicationPid());
    for (qint64 pid : descendants(QCoreApplication::applicationPid()))
        if (pid != excluded)
            kib += pssKiB(pid);
    // Sums KiB and converts to MiB, e.g. 204800 KiB gives 200.0.
    return kib / 1024.0;
}

void settle()
{
    // Every memory reading in main is preceded by this same pause, so all four figures are taken
    // under the same conditions.
    TestWait::spin(1500);
}

QByteArray answer(const QString& text)
{
    const QJsonObject delta { { "content", text } };
    const QJsonObject event { { "choices", QJsonArray { QJsonObject { { "delta", delta } } } } };
    // Compact JSON keeps the event on one line, since a server-sent "data:" line ends at the
    // newline; the "[DONE]" event closes the stream after the single content delta.
    return "data: " + QJsonDocument(event).toJson(QJsonDocument::Compact) + "\n\ndata: [DONE]\n\n";
}

QList<quint32> startWindows(QProcess& helper, int width, int height, int count)
{
    // Arguments are width, height, a title, a colour and the window count; the helper reports each
    // window as a "WINDOW <id>" line.
    helper.start(QStringLiteral(BRINVO_SOLID_WINDOW), { QString::number(width), QString::number(height), "bench", "#3070c0", QString::number(count) });
    QList<quint32> ids;
    // Returns no ids if the helper fails to start within 5 s, and fewer than count if 20 s pass
    // first, so callers must check what they got.
    if (!helper.waitForStarted(5000))
        return ids;
    TestWait::until([&] {
        while (helper.canReadLine()) {
            const QByteArray line = helper.readLine().trimmed();
            if (line.startsWith("WINDOW "))
                ids.append(line.mid(7).toUInt());
        }
        return ids.size() >= count;
    }, 20000);
    return ids;
}

// Runs once, at the first exposure of the window it watches.
class ExposureClock : public QObject {
public:
    explicit ExposureClock(std::function<void()> exposed)
        : m_exposed(std::move(exposed))
    {
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Expose && m_exposed)
            std::exchange(m_exposed, {})();
        // Returning false lets the Expose event still reach the window.
        return false;
    }

private:
    std::function<void()> m_exposed;
};

void report(const char* what, double value, const char* unit, const char* target, bool ok)
{
    std::printf("%-52s %9.1f %-4s (target %s) %s\n", what, value, unit, target, ok ? "ok" : "MISSED");
}

} // namespace

int main(int argc, char** argv)
{
    // Together with the software scene graph, this keeps rendering off GL on the test display.
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    BenchSupport::useBuildTreeModules();
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // Qt WebEngine needs this attribute set before the QApplication is constructed.
    QApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    BuildVariant::setBundleIdentifier(QStringLiteral("com.Veskel.Veskel.test"));
    Settings settings(KeyValueStore::inMemory(), std::make_shared<MemorySecretStore>());
    // The shared pointer refers to the local settings, so it is cleared before main returns.
    Settings::setShared(&settings);
    if (qEnvironmentVariableIsEmpty("DISPLAY")) {
        std::fprintf(stderr, "run inside scripts/test-desktop\n");
        // Exit code 2 marks a wrong environment, distinct from 1 for a missed target.
        return 2;
    }

    FakeBrinvoService fake;
    settings.setVeskelServerURLString(fake.rootURL().toString());
    settings.setVeskelDeviceToken(QStringLiteral("bench-token"));
    fake.setHandler("POST", "/v1/chat/completions", [](const FakeRequest&) {
        // Every chat request gets this same markdown answer; the page check below searches for
        // "with a list", which is part of it.
        return FakeAnswer::events({ answer(QStringLiteral("**Answer** with a list:\n\n- one\n- two\n\n```\ncode\n```\n")) });
    });
    QTemporaryDir tmp;
    MediaFileManager media(tmp.path() + "/media");
    bool allOk = true;

    // Memory and the cold first answer.
    settle();
    const double before = totalPssMiB();
    AIAssistWindowController::Dependencies deps;
    deps.chatModel = [] { return QStringLiteral("bench-model"); };
    deps.interviewPrompt = [] { return std::optional<QString>(); };
    deps.media = &media;
    auto controller = std::make_unique<AIAssistWindowController>(deps);
    settle();
    const double withController = totalPssMiB();

    // Returns false until the window exists and its web view is ready; otherwise it asks the page
    // asynchronously and waits up to 2 s for the script's answer.
    const auto shown = [&]() {
        QWebEnginePage* page = controller->window() ? controller->window()->responseWebView()->page() : nullptr;
        if (!page || !controller->window()->responseWebView()->isReady())
            return false;
        bool done = false, found = false;
        page->runJavaScript(QStringLiteral("document.getElementById('content').textContent.includes('with a list')"),
            [&](const QVariant& v) { done = true; found = v.toBool(); });
        TestWait::until([&] { return done; }, 2000);
        return found;
    };
    // The clock starts before ensureWindow, so both the exposure time and the first-fragment time
    // include creating the window.
    const auto start = Stopwatch::now();
    // The window's first exposure: it is on the screen, drawn, whatever the web engine still does.
    std::optional<double> exposedMs;
    controller->ensureWindow();
    ExposureClock exposure([&] { exposedMs = ms(Stopwatch::now() - start); });
    // winId() forces the native window, so windowHandle() has a QWindow to filter before askAI can
    // expose it.
    controller->window()->winId();
    controller->window()->windowHandle()->installEventFilter(&exposure);
    controller->askAI(QStringLiteral("What was said?"));
    const bool firstShown = TestWait::until(shown, 20000);
    // Measured even when nothing was shown; the check then reports −1 instead.
    const double firstFragmentMs = ms(Stopwatch::now() - start);
    controller->window()->windowHandle()->removeEventFilter(&exposure);
    settle();
    const double afterFirst = totalPssMiB();
    for (int i = 0; i < 20; ++i) {
        controller->askAI(QStringLiteral("Question %1").arg(i));
        const auto entry = controller->entries().back();
        // Waits up to 10 s for the newest entry to leave the streaming state before asking the
        // next question.
        TestWait::until([&] { return entry->state != AIAssistEntry::State::streaming; }, 10000);
        TestWait::spin(30);
    }
    settle();
    const double afterMore = totalPssMiB();

    std::printf("PSS before %.1f MiB, with controller %.1f, after first answer %.1f, after 20 more %.1f\n",
        before, withController, afterFirst, afterMore);
    const auto check = [&](const char* what, double value, const char* unit, const char* target, bool ok) {
        report(what, value, unit, target, ok);
        allOk = allOk && ok;
    };
    check("controller before its first answer adds", withController - before, "MiB", "< 2", withController - before < 2);
    check("first answer adds (process + web engine)", afterFirst - withController, "MiB", "<= 220", afterFirst - withController <= 220);
    check("20 more answers add", afterMore - afterFirst, "MiB", "< 10", afterMore - afterFirst < 10);
    // A window never exposed reports −1 and fails the check.
    check("askAI to the window on the screen, cold", exposedMs.value_or(-1), "ms", "<= 250", exposedMs && *exposedMs <= 250);
    check("askAI to first fragment shown, cold", firstShown ? firstFragmentMs : -1, "ms", "<= 500", firstShown && firstFragmentMs <= 500);
    controller.reset();

    // Capture + JPEG of a 1280 x 800 window.
    const WindowScreenshotService service;
    {
        QProcess helper;
        const QList<quint32> ids = startWindows(helper, 1280, 800, 1);
        std::optional<CapturableWindow> window;
        // The !ids.isEmpty() guard covers a helper that reported no window, in which case window
        // stays empty and no capture runs.
        TestWait::until([&] {
            for (const CapturableWindow& w : service.enumerateCapturableWindows())
                if (!ids.isEmpty() && w.id == ids.first())
                    window = w;
            return window.has_value();
        }, 10000);
        std::vector<double> times;
        bool captured = window.has_value();
        for (int i = 0; window && i < 30; ++i) {
            const auto t = Stopwatch::now();
            // Once one capture fails, captured stays false, but all 30 timings are still
            // collected.
            captured = captured && service.captureWindowAsJPEG(*window, 0.7, 1).has_value();
            times.push_back(ms(Stopwatch::now() - t));
        }
        check("capture + JPEG of 1280x800, median", captured ? median(times) : -1, "ms", "<= 40", captured && median(times) <= 40);
        // Killing the helper and waiting removes its window before the next section counts
        // windows.
        helper.kill();
        helper.waitForFinished(5000);
    }

    // Listing 20 windows.
    {
        QProcess helper;
        const QList<quint32> ids = startWindows(helper, 400, 300, 20);
        // Any capturable window counts toward the 20, not only the helper's.
        TestWait::until([&] { return service.enumerateCapturableWindows().size() >= 20; }, 10000);
        const qsizetype listed = service.enumerateCapturableWindows().size();
        std::vector<double> times;
        for (int i = 0; i < 30; ++i) {
            const auto t = Stopwatch::now();
            (void)service.enumerateCapturableWindows();
            times.push_back(ms(Stopwatch::now() - t));
        }
        std::printf("windows listed: %lld\n", static_cast<long long>(listed));
        // The target needs at least 20 windows listed as well as the 20 ms median.
        check("listing 20 windows, median", median(times), "ms", "<= 20", listed >= 20 && median(times) <= 20);
        helper.kill();
        helper.waitForFinished(5000);
    }
    Settings::setShared(nullptr);
    // The exit code is 0 only if every check met its target.
    return allOk ? 0 : 1;
}
