#include "SystemBusStandIn.h"
#include "TestWait.h"

#include "Platform/FreeDesktop/DesktopSystemEvents.h"

#include <gtest/gtest.h>

TEST(SystemEventsDesktop, LogindResumeIsAWakeAndTheNetworkStatusIsReportedOnceOnInstall)
{
    static SystemBusStandIn bus; // outlives the program's system-bus connection
    ASSERT_FALSE(bus.address().isEmpty());

    DesktopSystemEvents events;
    int wakes = 0;
    auto wake = events.observeWake([&] { ++wakes; });
    ASSERT_TRUE(static_cast<LogindSleepObserver*>(wake.get())->isConnected());

    const auto prepareForSleep = [&](bool start) { ASSERT_TRUE(bus.prepareForSleep(start)); };
    prepareForSleep(true); // going to sleep: not a wake
    prepareForSleep(false);
    EXPECT_TRUE(TestWait::until([&] { return wakes == 1; }));
    // The spin after the count reaches one catches a second delivery of the same resume, which the
    // wait alone would not notice.
    TestWait::spin(150);
    EXPECT_EQ(wakes, 1);

    // Once the observer is gone nothing more arrives.
    wake.reset();
    prepareForSleep(false);
    TestWait::spin(150);
    EXPECT_EQ(wakes, 1);

    std::vector<NetworkPathStatus> reports;
    auto path = events.monitorNetworkPath([&](NetworkPathStatus status) { reports.push_back(status); });
    EXPECT_TRUE(TestWait::until([&] { return !reports.empty(); }));
    // Waiting on past the first report shows that installing the monitor sends no repeat.
    TestWait::spin(300);
    EXPECT_EQ(reports.size(), 1u) << "the current status is reported once, changes only after it";
}
