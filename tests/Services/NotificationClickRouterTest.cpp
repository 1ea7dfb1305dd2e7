/*
 * Checks the notification click path against FakeNotifications. NotificationClickRouter::install
 * registers a click handler. Each click's user info picks one of the callbacks set on the router,
 * which runs later, not inside the click. UserNotifier::notify is checked for the user info it
 * posts, for posting nothing when permission is refused or no server runs, and for logging an
 * absent server only once.
 */
#include "LogCapture.h"
#include "PlatformFakes.h"
#include "TestWait.h"

#include "Services/NotificationClickRouter.h"
#include "Platform/UserNotifier.h"

#include <gtest/gtest.h>

TEST(NotificationClickRouter, RoutesByHash)
{
    FakeNotifications notifications;
    // The router is a shared instance, so install() and the callbacks set here outlive the test
    // unless cleared.
    NotificationClickRouter& router = NotificationClickRouter::shared();
    router.install();
    ASSERT_TRUE(notifications.clickHandler);

    std::vector<QString> revealed;
    int panels = 0;
    router.setRevealClip([&](const QString& hash) { revealed.push_back(hash); });
    router.setRevealPanel([&] { ++panels; });

    notifications.clickHandler({ { "clipHash", QStringLiteral("abc") } });
    // Nothing runs during the click itself; TestWait::until lets the scheduled call happen.
    EXPECT_TRUE(revealed.empty()); // scheduled, not run inside the click
    ASSERT_TRUE(TestWait::until([&] { return !revealed.empty(); }));
    EXPECT_EQ(revealed, std::vector<QString> { "abc" });

    notifications.clickHandler({});
    // An empty map and a non-text hash both fall back to revealing the panel.
    notifications.clickHandler({ { "clipHash", 42 } }); // not a text: no hash
    EXPECT_TRUE(TestWait::until([&] { return panels == 2; }));
    EXPECT_EQ(revealed.size(), 1u);

    int hotkeyPanes = 0, preferences = 0, interviewPrompts = 0;
    router.setOpenHotkeyPreferences([&] { ++hotkeyPanes; });
    router.setOpenPreferences([&] { ++preferences; });
    router.setOpenInterviewPrompt([&] { ++interviewPrompts; });
    notifications.clickHandler({ { "action", "none" } }); // opens nothing, not even the panel
    notifications.clickHandler({ { "action", "hotkeyPreferences" } });
    notifications.clickHandler({ { "action", "preferences" } });
    notifications.clickHandler({ { "action", "interviewPrompt" } });
    EXPECT_TRUE(TestWait::until([&] { return hotkeyPanes == 1 && preferences == 1 && interviewPrompts == 1; }));
    // Gives a wrongly queued panel call time to land before the count is checked.
    TestWait::spin(20);
    EXPECT_EQ(panels, 2);
    // Clears the callbacks because they capture this test's locals, which go out of scope while
    // the shared router lives on.
    router.setOpenHotkeyPreferences({});
    router.setOpenPreferences({});
    router.setOpenInterviewPrompt({});
}

TEST(UserNotifier, PostsWithOptionalHashAndLogsFailures)
{
    FakeNotifications notifications;
    UserNotifier::notify("Meeting notes ready", "Body", QStringLiteral("h1"));
    UserNotifier::notify("Transcription failed", "Body");
    ASSERT_EQ(notifications.posted.size(), 2u);
    EXPECT_EQ(notifications.posted[0].userInfo, (QVariantMap { { "clipHash", "h1" } }));
    EXPECT_TRUE(notifications.posted[1].userInfo.isEmpty());

    notifications.granted = false;
    UserNotifier::notify("Denied", "Body");
    notifications.granted = true;
    notifications.authorizationError = QStringLiteral("no notification server is running");
    // Without a server: one log line per launch, not one per notification.
    UserNotifier::resetUnavailableReport();
    QStringList lines;
    {
        LogCapture log;
        UserNotifier::notify("Error", "Body");
        UserNotifier::notify("Error again", "Body");
        lines = log.linesContaining("no notification server is running");
    }
    // Neither the refused nor the server-less notices were posted.
    EXPECT_EQ(notifications.posted.size(), 2u);
    ASSERT_EQ(lines.size(), 1) << lines.join('\n').toStdString();
}
