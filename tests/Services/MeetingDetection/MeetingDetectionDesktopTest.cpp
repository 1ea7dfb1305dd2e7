/*
 * Runs the meeting-detection pieces against a live desktop. This needs an audio server with a
 * source named fakemic, pactl and parecord on the path, and a display where a Qt window can be
 * listed. Reports collects every change report of a real MicUsageMonitor under a mutex, because
 * reports arrive on the monitor's thread while the test polls from the main thread through
 * TestWait::until. The tests start and stop recorders and a null sink to check one report per
 * change, silence after stop(), and that monitor sources are skipped. They also check that
 * WindowList reads back a window's title, id, executable and class.
 */
#include <gtest/gtest.h>

#include "Platform/WindowList.h"
#include "Services/MeetingDetection/MeetingAppClassifier.h"
#include "Services/MeetingDetection/MicUsageMonitor.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QProcess>
#include <QThread>
#include <QWidget>

#include <mutex>

#include "TestWait.h"

namespace {

// Collects the monitor's reports, which arrive on its own thread.
struct Reports {
    std::mutex mutex;
    QList<QList<MicAudioProcess>> all;
    // Starts true and is cleared by any report run on the main thread, so it stays true only if
    // every report came from elsewhere.
    bool offMainThread = true;

    void add(const QList<MicAudioProcess>& r)
    {
        std::lock_guard lock(mutex);
        all.append(r);
        if (QThread::currentThread() == QCoreApplication::instance()->thread())
            offMainThread = false;
    }
    int count()
    {
        std::lock_guard lock(mutex);
        return int(all.size());
    }
    QList<MicAudioProcess> last()
    {
        std::lock_guard lock(mutex);
        // An empty list means both "no report yet" and "nothing recording", so callers check
        // count() where the difference matters.
        return all.isEmpty() ? QList<MicAudioProcess>() : all.last();
    }
    // Reports come only on change: no report repeats the one before it.
    bool noRepeats()
    {
        std::lock_guard lock(mutex);
        // Compares each report with the one just before it. Equal neighbours mean a change was
        // reported twice.
        for (qsizetype i = 1; i < all.size(); ++i)
            if (all[i] == all[i - 1])
                return false;
        return true;
    }
};

} // namespace

TEST(MicUsageMonitorDesktop, ReportsARecordingProcessUntilItStops)
{
    // Without a reachable server every wait below would only time out, so the test stops here.
    ASSERT_TRUE(MicUsageMonitor::serverAnswers());
    Reports reports;
    MicUsageMonitor monitor;
    monitor.setOnChange([&](const QList<MicAudioProcess>& r) { reports.add(r); });
    monitor.start();
    monitor.start(); // a second start changes nothing

    // The first report always comes, even with nothing recording.
    ASSERT_TRUE(TestWait::until([&] { return reports.count() >= 1; }));
    EXPECT_TRUE(reports.last().isEmpty());

    QProcess recorder;
    // Records from fakemic into rec.wav under TEST_DESKTOP_DIR, or under the temp directory when
    // that variable is unset.
    recorder.start(QStringLiteral("parecord"),
        { QStringLiteral("--device=fakemic"), QStringLiteral("--file-format=wav"),
            QDir(qEnvironmentVariable("TEST_DESKTOP_DIR", QDir::tempPath())).filePath(QStringLiteral("rec.wav")) });
    ASSERT_TRUE(recorder.waitForStarted());
    // Pairs the recorder's pid with its invoked name, the same way activeInputProcesses names a
    // process.
    const MicAudioProcess expected { qint32(recorder.processId()), QStringLiteral("parecord") };
    // On failure, prints the pid and name of the first entry of the last report, or -2 when that
    // report is empty.
    ASSERT_TRUE(TestWait::until([&] { return reports.last().contains(expected); }))
        << "last report: " << (reports.last().isEmpty() ? -2 : reports.last().first().pid) << " " << (reports.last().isEmpty() ? std::string() : reports.last().first().bundleID.toStdString()) << " expected " << expected.pid;
    // Only the recorder should appear, so any extra entry is a stream that was not filtered out.
    EXPECT_EQ(reports.last().size(), 1);

    const int beforeStop = reports.count();
    recorder.terminate();
    ASSERT_TRUE(recorder.waitForFinished(5000));
    ASSERT_TRUE(TestWait::until([&] { return reports.last().isEmpty(); }));
    // A stream on its way out may show one passing state (a process already gone) before it is
    // removed, so the count is not exact; what matters is that nothing is reported twice.
    EXPECT_LE(reports.count(), beforeStop + 2);
    EXPECT_TRUE(reports.noRepeats()) << "one report per change";
    EXPECT_TRUE(reports.offMainThread);

    // After stop() nothing more arrives; a new start() reports the unchanged (empty) set again.
    monitor.stop();
    // Baseline count. A recorder started while stopped must not raise it within the 2.5 s wait.
    const int afterStop = reports.count();
    QProcess again;
    again.start(QStringLiteral("parecord"), { QStringLiteral("--device=fakemic"), QStringLiteral("/dev/null") });
    ASSERT_TRUE(again.waitForStarted());
    EXPECT_FALSE(TestWait::until([&] { return reports.count() > afterStop; }, 2500));
    again.terminate();
    again.waitForFinished(5000);
    // Restarting sends a first report even though the set is unchanged, since a first report
    // always comes.
    monitor.start();
    ASSERT_TRUE(TestWait::until([&] { return reports.count() > afterStop; }));
    EXPECT_TRUE(reports.last().isEmpty());
    monitor.stop();
}

TEST(MicUsageMonitorDesktop, ASourceAddedLaterIsKnownAsAMonitor)
{
    ASSERT_TRUE(MicUsageMonitor::serverAnswers());
    Reports reports;
    MicUsageMonitor monitor;
    monitor.setOnChange([&](const QList<MicAudioProcess>& r) { reports.add(r); });
    monitor.start();
    ASSERT_TRUE(TestWait::until([&] { return reports.count() >= 1; }));

    // A sink loaded after the first read brings a monitor source the monitor has not listed yet.
    const QString module = TestWait::output(QStringLiteral("pactl"),
        { QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=late") }).trimmed();
    // An empty result means pactl failed, and late.monitor would then not exist for the recorder
    // below.
    ASSERT_FALSE(module.isEmpty());
    QProcess fromMonitor;
    fromMonitor.start(QStringLiteral("parecord"), { QStringLiteral("--device=late.monitor"), QStringLiteral("/dev/null") });
    ASSERT_TRUE(fromMonitor.waitForStarted());
    QProcess fromMic;
    fromMic.start(QStringLiteral("parecord"), { QStringLiteral("--device=fakemic"), QStringLiteral("/dev/null") });
    ASSERT_TRUE(fromMic.waitForStarted());

    const MicAudioProcess mic { qint32(fromMic.processId()), QStringLiteral("parecord") };
    EXPECT_TRUE(TestWait::until([&] { return reports.last().contains(mic); }));
    // The recorder on late.monitor must be absent. This shows the list of monitor sources is read
    // again after the sink appears.
    EXPECT_EQ(reports.last(), QList<MicAudioProcess> { mic }) << "recording the new monitor is not microphone use";

    monitor.stop();
    for (QProcess* p : { &fromMonitor, &fromMic }) {
        p->terminate();
        p->waitForFinished(5000);
    }
    // Unloads the sink so it does not carry into later tests. This runs after both recorders have
    // ended.
    TestWait::output(QStringLiteral("pactl"), { QStringLiteral("unload-module"), module });
}

TEST(WindowListDesktop, ReadsBackAWindowTitle)
{
    // Non-ASCII letters and dashes check that the title comes back unchanged, and that it still
    // matches the meeting pattern.
    const QString title = QStringLiteral("Google Meet – abc-defg-hij – Ünïcode");
    QWidget window;
    window.setWindowTitle(title);
    window.resize(320, 200);
    window.show();

    std::optional<WindowList::Window> found;
    // Polls because the window shows up in the list only once the window system has it. A match
    // needs this process's pid and the exact title.
    ASSERT_TRUE(TestWait::until([&] {
        const auto windows = WindowList::shared().clientWindows();
        if (windows) {
            for (const WindowList::Window& w : *windows) {
                if (w.pid == qint32(QCoreApplication::applicationPid()) && w.title == title)
                    found = w;
            }
        }
        return found.has_value();
    }));
    // The listed id must equal the native window id Qt reports for the widget.
    EXPECT_EQ(found->id, quint32(window.winId()));
    EXPECT_EQ(found->executable, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    EXPECT_FALSE(found->wmClass.isEmpty());
    EXPECT_TRUE(MeetingAppClassifier::titleSuggestsMeeting(found->title));
}
