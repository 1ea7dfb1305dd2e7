#include "DesktopProbe.h"
#include "ProcessSignal.h"
#include "TestWait.h"

#include "Platform/FreeDesktop/DBusNotifications.h"
#include "Services/NotificationClickRouter.h"
#include "Platform/UserNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QCoreApplication>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <cstdio>

#include <gtest/gtest.h>

namespace {
QString dunstctl(const QStringList& args)
{
    QProcess p;
    p.start(QStringLiteral("dunstctl"), args);
    p.waitForFinished(5000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}
} // namespace

TEST(NotificationDesktop, InvokedNotificationReachesTheRouterWithItsHashAndForgedClicksDoNot)
{
    NotificationClickRouter& router = NotificationClickRouter::shared();
    router.install();
    std::vector<QString> revealed;
    int panels = 0;
    router.setRevealClip([&](const QString& hash) { revealed.push_back(hash); });
    router.setRevealPanel([&] { ++panels; });

    UserNotifier::notify(QStringLiteral("Meeting notes ready"), QStringLiteral("<b>Standup</b> & more"), QStringLiteral("hash-1"));
    ASSERT_TRUE(TestWait::until([] { return dunstctl({ "count", "displayed" }) == "1"; }, 30000));

    // Another peer on the bus claims a click on every plausible id.
    QDBusConnection forger = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("forger"));
    ASSERT_TRUE(forger.isConnected());
    for (quint32 id = 0; id < 300; ++id) {
        QDBusMessage signal = QDBusMessage::createSignal(QString::fromLatin1(DBusNotifications::path),
            QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
        signal << id << QStringLiteral("default");
        forger.send(signal);
    }
    TestWait::spin(300);
    EXPECT_TRUE(revealed.empty());
    EXPECT_EQ(panels, 0);

    dunstctl({ "action", "0" });
    ASSERT_TRUE(TestWait::until([&] { return !revealed.empty(); }, 5000));
    EXPECT_EQ(revealed, std::vector<QString> { "hash-1" });

    // Without a hash the panel is revealed.
    dunstctl({ "close-all" });
    ASSERT_TRUE(TestWait::until([] { return dunstctl({ "count", "displayed" }) == "0"; }, 30000));
    UserNotifier::notify(QStringLiteral("Transcription failed"), QStringLiteral("Try again"));
    ASSERT_TRUE(TestWait::until([] { return dunstctl({ "count", "displayed" }) == "1"; }, 30000))
        << dunstctl({ "count" }).toStdString();
    dunstctl({ "action", "0" });
    ASSERT_TRUE(TestWait::until([&] { return panels == 1; }, 5000));
    QDBusConnection::disconnectFromBus(QStringLiteral("forger"));
}

// Runs last: once the application has quit, the posting thread is gone, so nothing of it outlives
// the bus when the process exits.
TEST(NotificationDesktop, PostsQueuedAtQuitFinishAndLaterOnesAreRefused)
{
    std::atomic<int> answered = 0;
    for (int i = 0; i < 5; ++i)
        Notifications::shared().post(QStringLiteral("Meeting transcript ready"), QStringLiteral("Body %1").arg(i), {},
            [&](const std::optional<QString>&) { ++answered; });
    // Asked last: it posts only once its authorization has run on the queue, during the quit.
    UserNotifier::notify(QStringLiteral("Recording kept"), QStringLiteral("Asked just before the quit"));
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    qApp->exec();
    EXPECT_EQ(answered.load(), 5); // the quit waited for the queued posts
    EXPECT_TRUE(TestWait::until([] {
        dunstctl({ "close-all" }); // shown ones go to the history
        return dunstctl({ "history" }).contains(QStringLiteral("Asked just before the quit"));
    }, 5000)) << "what the authorization posted in turn was dropped";

    std::optional<QString> refused;
    Notifications::shared().post(QStringLiteral("Late"), QString(), {},
        [&](const std::optional<QString>& error) { refused = error.value_or(QString()); });
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(*refused, "the program is quitting");
}

namespace {
constexpr const char* kRunNoticeTitle = "BRINVO_RUN_NOTICE_TITLE";
} // namespace

// A notice that holds only while its run goes on: a run that was killed left it on the screen, and
// the next run withdraws it; the notice of a run still going stays.
TEST(NotificationDesktop, TheNextRunWithdrawsTheNoticesAKilledRunLeft)
{
    DesktopProbe::run(QStringLiteral("dunstctl"), { QStringLiteral("close-all") });
    ASSERT_TRUE(TestWait::until([] { return DesktopProbe::displayedNotifications() == 0; }, 10000));
    const auto startRun = [](QProcess& run, const QString& title) {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QString::fromLatin1(kRunNoticeTitle), title);
        run.setProcessEnvironment(env);
        run.setProcessChannelMode(QProcess::MergedChannels);
        run.start(QCoreApplication::applicationFilePath(), { QStringLiteral("--gtest_filter=NotificationRun.*") });
        return TestWait::until([&] { return run.readAll().contains("POSTED") || run.state() == QProcess::NotRunning; }, 30000)
            && run.state() == QProcess::Running;
    };
    QProcess killed, going;
    ASSERT_TRUE(startRun(killed, QStringLiteral("Sign-in not saved")));
    ASSERT_TRUE(startRun(going, QStringLiteral("Keyring not unlocked")));
    ASSERT_TRUE(TestWait::until([] { return DesktopProbe::displayedNotifications() == 2; }, 10000));
    ProcessSignal::send(killed.processId(), SIGKILL);
    ASSERT_TRUE(killed.waitForFinished(10000));
    EXPECT_EQ(DesktopProbe::displayedNotifications(), 2) << "the killed run's notice went by itself";

    DBusNotifications next; // the next run
    EXPECT_TRUE(TestWait::until([] { return DesktopProbe::closedNotifications(QStringLiteral("Sign-in not saved")) == 1; }, 10000))
        << "the killed run's notice stayed";
    EXPECT_EQ(DesktopProbe::displayedNotifications(), 1);
    EXPECT_EQ(DesktopProbe::closedNotifications(QStringLiteral("Keyring not unlocked")), 0) << "a live run's notice went";
    going.kill();
    going.waitForFinished(10000);
    DesktopProbe::run(QStringLiteral("dunstctl"), { QStringLiteral("close-all") });
}

// A run of the test above: shows a notice that holds while it runs, then waits to be ended.
TEST(NotificationRun, ShowsANoticeUntilItQuits)
{
    const QString title = qEnvironmentVariable(kRunNoticeTitle);
    if (title.isEmpty())
        GTEST_SKIP() << "started by TheNextRunWithdrawsTheNoticesAKilledRunLeft";
    std::optional<std::optional<QString>> answer;
    Notifications::shared().post(title, QStringLiteral("Holds while this run goes on."),
        { { QString::fromLatin1(Notifications::untilQuitKey), true } }, [&](const std::optional<QString>& error) { answer = error; });
    ASSERT_TRUE(TestWait::until([&] { return answer.has_value(); }, 10000));
    ASSERT_FALSE(answer->has_value()) << answer->value().toStdString();
    std::printf("POSTED\n");
    std::fflush(stdout);
    TestWait::until([] { return false; }, 120000);
}
