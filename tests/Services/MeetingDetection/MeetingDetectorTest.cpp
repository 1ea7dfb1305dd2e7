/*
 * Drives MeetingDetector with fakes: a ManualClock for time, a FakeMonitor and a FakeTitleReader.
 * The monitor's handler and its start and stop counts live in a shared State, which the test keeps
 * after the detector owns the monitor. The reader logs each browser identity it is asked for.
 * report() plays the monitor: it calls the stored handler with a process list, then processes
 * events so the detector takes the list in. Advancing the clock fires the detector's timers, which
 * pins the debounce, the 10 s grace before a session ends, snooze, the busy-pipeline rule, the
 * browser title rules and switching detection off.
 */
#include <gtest/gtest.h>

#include "ManualClock.h"
#include "Services/MeetingDetection/AudioServerSupport.h"
#include "TestWait.h"
#include "Services/MeetingDetection/BrowserWindowTitleReading.h"
#include "Services/MeetingDetection/MeetingDetector.h"
#include "Services/MeetingDetection/MicUsageMonitoring.h"
#include "Utilities/Settings.h"

#include <QCoreApplication>
#include <QMap>

#include <atomic>
#include <future>

namespace {

class FakeMonitor final : public MicUsageMonitoring {
public:
    // Kept by the test through a shared_ptr, so the handler and counts stay reachable after the
    // detector owns the FakeMonitor. Every monitor the factory makes shares this one State.
    struct State {
        ChangeHandler onChange;
        int starts = 0;
        int stops = 0;
    };
    explicit FakeMonitor(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }
    void setOnChange(ChangeHandler handler) override { m_state->onChange = std::move(handler); }
    void start() override { ++m_state->starts; }
    void stop() override { ++m_state->stops; }

private:
    std::shared_ptr<State> m_state;
};

class FakeTitleReader final : public BrowserWindowTitleReading {
public:
    // value() with a nullopt default makes an absent key read as unreadable. A present empty list
    // means readable but with no titles.
    QMap<QString, std::optional<QStringList>> titles; // absent key: unreadable
    QStringList reads;
    std::optional<QStringList> windowTitles(const QString& mainBundleID) override
    {
        reads.append(mainBundleID);
        return titles.value(mainBundleID, std::nullopt);
    }
};

class MeetingDetectorTest : public ::testing::Test {
protected:
    // Settings::shared() is process-wide, so each test resets it to enabled with no snooze.
    // Starting the detector here makes monitor->starts 1 before the test body runs.
    void SetUp() override
    {
        Settings::shared().setMeetingDetectionEnabled(true);
        Settings::shared().setMeetingPromptSnoozeUntil(std::nullopt);
        detector.onMeetingDetected = [this](const MeetingDetector::Detection& d) { detections.append(d.platformName); };
        detector.onMeetingEnded = [this] { ++ended; };
        detector.start();
    }

    // Hands a process list over as the monitor would, from its thread to the main thread.
    void report(std::initializer_list<const char*> ids)
    {
        QList<MicAudioProcess> list;
        // Pids count up from 1000 in list order.
        qint32 pid = 1000;
        for (const char* id : ids)
            list.append({ pid++, QString::fromLatin1(id) });
        // Fails if start() never reached the monitor, since the handler would then be unset.
        ASSERT_TRUE(monitor->onChange);
        monitor->onChange(list);
        // Runs anything the handler posted to the event loop, so the detector has taken the list
        // before the clock moves.
        QCoreApplication::processEvents();
    }

    ManualClock clock;
    std::shared_ptr<FakeMonitor::State> monitor = std::make_shared<FakeMonitor::State>();
    std::shared_ptr<FakeTitleReader> reader = std::make_shared<FakeTitleReader>();
    // Declared after clock, monitor and reader, so all three exist when the detector is built from
    // them.
    MeetingDetector detector { reader, clock, [this] { return std::make_unique<FakeMonitor>(monitor); } };
    QStringList detections;
    int ended = 0;
};

} // namespace

TEST_F(MeetingDetectorTest, MeetingAppIsReportedOnceAfterTheDebounceWithoutReadingTitles)
{
    EXPECT_EQ(monitor->starts, 1);
    report({});
    // A recorder that is not a meeting app opens no session, however long it runs.
    report({ "parecord" }); // not a meeting application: no session
    clock.advance(30);
    EXPECT_TRUE(detections.isEmpty());

    report({ "chrome", "zoom" });
    // 2.4 s after the report nothing fires. The next 0.1 s reaches 2.5 s and the native app is
    // named, though a browser is listed first.
    clock.advance(2.4);
    EXPECT_TRUE(detections.isEmpty());
    clock.advance(0.1);
    EXPECT_EQ(detections, QStringList { "Zoom" });
    EXPECT_TRUE(reader->reads.isEmpty()) << "a meeting application needs no title check";

    // Changes within the running session add no detection and end nothing.
    report({ "zoom" });
    report({ "zoom", "chrome", "parecord" });
    clock.advance(60);
    EXPECT_EQ(detections, QStringList { "Zoom" });
    EXPECT_EQ(ended, 0);
}

TEST_F(MeetingDetectorTest, AFlickerUnderTenSecondsKeepsTheSessionAndALongerGapEndsIt)
{
    report({ "slack" });
    clock.advance(2.5);
    ASSERT_EQ(detections, QStringList { "Slack" });

    report({});
    clock.advance(5);
    report({}); // a later empty report does not restart the 10 s
    // The gap counts from the first empty report: 5 + 4.9 = 9.9 s, so the return keeps the
    // session.
    clock.advance(4.9);
    report({ "slack" });
    clock.advance(60);
    EXPECT_EQ(detections, QStringList { "Slack" });
    EXPECT_EQ(ended, 0);

    report({});
    // 9.9 s after the empty report nothing has ended. At 10 s the session ends, once.
    clock.advance(9.9);
    EXPECT_EQ(ended, 0);
    clock.advance(0.1);
    EXPECT_EQ(ended, 1);

    report({ "Discord" }); // a new session is reported again
    clock.advance(2.5);
    EXPECT_EQ(detections, QStringList({ "Slack", "Discord" }));
}

TEST_F(MeetingDetectorTest, ABusyPipelineLeavesTheSessionUnreported)
{
    bool idle = false;
    // Busy at the 2.5 s point, the session's prompt is dropped rather than retried.
    detector.voicePipelineIdle = [&] { return idle; };
    report({ "zoom" });
    clock.advance(2.5);
    EXPECT_TRUE(detections.isEmpty());

    idle = true; // the session is not evaluated again, however the list changes
    report({ "zoom", "slack" });
    clock.advance(60);
    EXPECT_TRUE(detections.isEmpty());

    report({});
    // After the 10 s gap ends the session, a new session is judged afresh and now fires.
    clock.advance(10);
    EXPECT_EQ(ended, 1);
    report({ "zoom" });
    clock.advance(2.5);
    EXPECT_EQ(detections, QStringList { "Zoom" });
}

TEST_F(MeetingDetectorTest, SnoozeHoldsPromptsForTheConfiguredMinutes)
{
    // The snooze deadline is 30 s ahead, so a session that starts now is held.
    Settings::shared().setMeetingPromptSnoozeUntil(clock.now() + 30);
    report({ "zoom" });
    clock.advance(2.5);
    EXPECT_TRUE(detections.isEmpty());
    report({});
    clock.advance(30);

    ASSERT_EQ(Settings::shared().meetingPromptSnoozeMinutes(), 60);
    const double snoozedAt = clock.now();
    // Sets the deadline to now plus meetingPromptSnoozeMinutes: 60 min = 3600 s.
    detector.snooze();
    ASSERT_TRUE(Settings::shared().meetingPromptSnoozeUntil().has_value());
    EXPECT_DOUBLE_EQ(*Settings::shared().meetingPromptSnoozeUntil(), snoozedAt + 3600);

    // Reports at deadline − 3 s, so the evaluation at 2.5 s falls 0.5 s before the deadline. That
    // session stays unreported after the snooze ends. Only a new session after a 10 s gap prompts.
    clock.setNow(snoozedAt + 3600 - 3);
    report({ "zoom" });
    clock.advance(2.5); // 0.5 s before the snooze ends
    EXPECT_TRUE(detections.isEmpty());
    report({});
    clock.advance(10);
    report({ "zoom" });
    clock.advance(2.5);
    EXPECT_EQ(detections, QStringList { "Zoom" });
}

TEST_F(MeetingDetectorTest, BrowsersNeedAMeetingTitleUnlessTheirTitlesCannotBeRead)
{
    struct Case {
        const char* what;
        std::initializer_list<const char*> processes;
        QMap<QString, std::optional<QStringList>> titles;
        QStringList expected;
    };
    const QString chrome = QStringLiteral("com.google.Chrome");
    const QString firefox = QStringLiteral("org.mozilla.firefox");
    // Each row pins one rule. A browser counts if a title of its family suggests a meeting, or if
    // its titles cannot be read at all. An empty title list is readable and not a meeting. A title
    // match beats an earlier unreadable browser. With no match, the first unreadable browser in
    // process order names the detection. Two processes of one family cause one read.
    const Case cases[] = {
        { "meeting title", { "chrome" }, { { chrome, QStringList { "Inbox", "Meet - abc-defg-hij - Google Chrome" } } },
            { "Chrome" } },
        { "no meeting title", { "chrome" }, { { chrome, QStringList { "Inbox - Google Chrome" } } }, {} },
        { "windows without titles", { "chrome" }, { { chrome, QStringList {} } }, {} },
        { "titles unreadable", { "chrome" }, {}, { "Chrome" } },
        { "a title match beats an unreadable browser", { "firefox", "chromium" },
            { { chrome, QStringList { "Zoom Meeting" } } }, { "Chrome" } },
        { "first unreadable browser when no title matches", { "firefox-esr", "chrome" },
            { { chrome, QStringList { "Inbox" } } }, { "Firefox" } },
        { "one family read once", { "chrome", "chromium" }, { { chrome, QStringList { "Docs" } } }, {} },
    };
    for (const Case& c : cases) {
        detections.clear();
        reader->reads.clear();
        reader->titles = c.titles;
        report(c.processes);
        clock.advance(2.5);
        EXPECT_EQ(detections, c.expected) << c.what;
        // Each family's titles are read at most once per case.
        EXPECT_LE(reader->reads.count(chrome), 1) << c.what;
        EXPECT_LE(reader->reads.count(firefox), 1) << c.what;
        // An empty report plus 10 s ends the session, so the next row starts a new one.
        report({});
        clock.advance(10);
    }
}

TEST_F(MeetingDetectorTest, SwitchingDetectionOffStopsWatchingAndHidesThePrompt)
{
    report({ "zoom" });
    Settings::shared().setMeetingDetectionEnabled(false);
    // Turning detection off stops the monitor, ends the session at once without the 10 s wait, and
    // cancels the pending evaluation.
    detector.settingsDidChange();
    EXPECT_EQ(monitor->stops, 1);
    EXPECT_FALSE(detector.isWatching());
    EXPECT_EQ(ended, 1);
    clock.advance(10);
    EXPECT_TRUE(detections.isEmpty()) << "the pending evaluation is cancelled";

    auto staleHandler = monitor->onChange; // a report still in flight from the stopped monitor
    // Calling the handler the stopped monitor still holds must not bring detections back.
    staleHandler({ { 1, "zoom" } });
    QCoreApplication::processEvents();
    clock.advance(10);
    EXPECT_TRUE(detections.isEmpty());

    // start() checks the setting, so no monitor starts while detection is disabled.
    detector.start(); // disabled: nothing starts
    EXPECT_EQ(monitor->starts, 1);
    Settings::shared().setMeetingDetectionEnabled(true);
    detector.settingsDidChange();
    // Re-enabling through settingsDidChange starts a fresh monitor, which sends its reports
    // through the same State.
    EXPECT_EQ(monitor->starts, 2);
    EXPECT_TRUE(detector.isWatching());
    report({ "zoom" });
    clock.advance(2.5);
    EXPECT_EQ(detections, QStringList { "Zoom" });
}

TEST(AudioServerSupport, AnswersWithoutWaitingAndProbesAgainAtMostEveryThirtySeconds)
{
    ManualClock clock;
    std::atomic<int> probes { 0 };
    std::atomic<bool> serverThere { false };
    std::promise<void> firstAnswer;
    std::shared_future<void> released = firstAnswer.get_future().share();
    // The probe blocks until firstAnswer is set, like a server slow to answer, so isSupported must
    // not wait on it.
    AudioServerSupport support(clock, [&] {
        ++probes;
        released.wait(); // a server that takes its time to answer
        return serverThere.load();
    });

    // The first probe hangs; callers get the optimistic answer at once.
    EXPECT_TRUE(support.isSupported());
    ASSERT_TRUE(TestWait::until([&] { return probes.load() == 1; }));
    EXPECT_TRUE(support.isSupported());
    firstAnswer.set_value();
    // Once the first probe returns false, the kept answer turns to unsupported.
    ASSERT_TRUE(TestWait::until([&] { return !support.isSupported(); }));

    // No server: asked again only once thirty seconds have passed.
    clock.advance(29.9);
    EXPECT_FALSE(support.isSupported());
    // Gives a wrongly started probe time to run before the count is read.
    TestWait::spin(20);
    EXPECT_EQ(probes.load(), 1);
    serverThere = true;
    clock.advance(0.1);
    // At exactly 30 s this call starts the second probe. Its answer shows up on a later call.
    support.isSupported();
    ASSERT_TRUE(TestWait::until([&] { return support.isSupported(); }));
    EXPECT_EQ(probes.load(), 2);

    // Once a server answered, the answer is kept.
    clock.advance(300);
    // With a server found, even 300 s later there is no further probe.
    EXPECT_TRUE(support.isSupported());
    TestWait::spin(20);
    EXPECT_EQ(probes.load(), 2);
}
