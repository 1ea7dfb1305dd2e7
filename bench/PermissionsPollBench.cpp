// Prints the GUI-thread time of one permissions poll of the Permissions pane: the time the GUI
// thread spends handling events from the timer's tick until the answers are shown, with the
// desktop's own checks and with a microphone check that blocks for 2 s. Also the time of one
// refreshAll() (Refresh All, selecting the tab) and the longest GUI-thread event in each run; a third
// run has a state that changes at every poll, so that each poll redraws a row.
// Target: at most 2 ms per poll in both runs.
#include "ManualClock.h"

#include "Platform/FreeDesktop/DesktopPermissions.h"
#include "UI/Preferences/PermissionsPrefsView.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace {

// Times every event the GUI thread delivers (outermost deliveries only) while measuring.
class TimingApplication final : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override
    {
        if (!measuring || depth > 0 || QThread::currentThread() != thread())
            return QApplication::notify(receiver, event);
        ++depth;
        QElapsedTimer t;
        t.start();
        const bool result = QApplication::notify(receiver, event);
        const qint64 ns = t.nsecsElapsed();
        --depth;
        busyNs += ns;
        longestNs = std::max(longestNs, ns);
        return result;
    }
    bool measuring = false;
    int depth = 0;
    qint64 busyNs = 0;
    qint64 longestNs = 0;
};

// The desktop's checks, with a microphone check that hangs like a stalled sound server.
class StalledMicrophone final : public Permissions {
public:
    bool isAccessibilityTrusted() override { return real.isAccessibilityTrusted(); }
    bool requestAccessibility() override { return real.requestAccessibility(); }
    bool isScreenRecordingGranted() override { return real.isScreenRecordingGranted(); }
    bool requestScreenRecording() override { return real.requestScreenRecording(); }
    MicrophoneAuthorization microphoneAuthorization() override
    {
        QThread::msleep(2000);
        return MicrophoneAuthorization::denied;
    }
    void requestMicrophone(std::function<void(bool)> completion) override { completion(false); }
    bool openSettingsPane(SettingsPane) override { return false; }
    DesktopPermissions real;
};

// The desktop's checks, with accessibility trust changing at every check: every poll redraws a row.
class ChangingAccessibility final : public Permissions {
public:
    bool isAccessibilityTrusted() override { return flip = !flip; }
    bool requestAccessibility() override { return flip; }
    bool isScreenRecordingGranted() override { return real.isScreenRecordingGranted(); }
    bool requestScreenRecording() override { return real.requestScreenRecording(); }
    MicrophoneAuthorization microphoneAuthorization() override { return real.microphoneAuthorization(); }
    void requestMicrophone(std::function<void(bool)> completion) override { completion(false); }
    bool openSettingsPane(SettingsPane) override { return false; }
    DesktopPermissions real;
    std::atomic<bool> flip { false };
};

bool waitFor(const std::function<bool()>& done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

void run(TimingApplication& app, const char* name, int polls)
{
    ManualClock clock;
    PermissionsPrefsView pane(nullptr, clock);
    int answers = 0;
    QObject::connect(&pane, &PermissionsPrefsView::statesApplied, [&] { ++answers; });
    waitFor([&] { return answers > 0; }, 10000); // the check asked at construction
    pane.show();
    // The window's first exposure and paint are not part of a poll.
    QElapsedTimer settle;
    settle.start();
    waitFor([&] { return settle.elapsed() > 300; }, 1000);

    QElapsedTimer t;
    t.start();
    pane.refreshAll();
    const double refreshMs = double(t.nsecsElapsed()) / 1e6;
    waitFor([&] { return answers > 1; }, 10000);

    pane.startMonitoring();
    double worstMs = 0, totalMs = 0;
    qint64 longestNs = 0;
    for (int i = 0; i < polls; ++i) {
        const int before = answers;
        app.busyNs = 0;
        app.longestNs = 0;
        app.measuring = true;
        t.restart();
        clock.advance(2.0); // the tick: fires on the timer queue
        app.busyNs += t.nsecsElapsed();
        const bool answered = waitFor([&] { return answers > before; }, 10000);
        app.measuring = false;
        if (!answered)
            std::printf("%s: poll %d got no answer\n", name, i + 1);
        const double ms = double(app.busyNs) / 1e6;
        worstMs = std::max(worstMs, ms);
        totalMs += ms;
        longestNs = std::max(longestNs, app.longestNs);
    }
    pane.stopMonitoring();
    std::printf("%s: GUI-thread time per poll: mean %.3f ms, worst %.3f ms over %d polls (target <= 2 ms); "
                "longest single GUI event %.3f ms; refreshAll() %.3f ms\n",
        name, totalMs / polls, worstMs, polls, double(longestNs) / 1e6, refreshMs);
}

} // namespace

int main(int argc, char** argv)
{
    TimingApplication app(argc, argv);
    Settings settings(KeyValueStore::inMemory(), std::make_shared<MemorySecretStore>());
    Settings::setShared(&settings);

    run(app, "desktop checks", 20);
    ChangingAccessibility changing;
    Permissions::setShared(&changing);
    run(app, "desktop checks, a row changing at every poll", 20);
    StalledMicrophone stalled;
    Permissions::setShared(&stalled);
    run(app, "microphone check blocking 2 s", 4);
    Permissions::setShared(nullptr);

    Settings::setShared(nullptr);
    return 0;
}
