#include "TestWait.h"

#include "Platform/DBusNotifications.h"
#include "Services/NotificationClickRouter.h"
#include "Platform/UserNotifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QCoreApplication>
#include <QTimer>

#include <atomic>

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
