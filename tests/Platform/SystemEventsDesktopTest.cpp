#include "TestWait.h"

#include "Platform/DesktopSystemEvents.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QProcess>

#include <gtest/gtest.h>

namespace {

// A private bus standing in for the system bus, started before anything asks for the system bus.
class SystemBus {
public:
    SystemBus()
    {
        m_daemon.start(QStringLiteral("dbus-daemon"),
            { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1") });
        if (!m_daemon.waitForStarted())
            return;
        TestWait::until([this] {
            m_output += m_daemon.readAllStandardOutput();
            return m_output.contains('\n');
        });
        address = QString::fromUtf8(m_output.left(m_output.indexOf('\n')).trimmed());
        if (!address.isEmpty())
            qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
    }
    ~SystemBus()
    {
        m_daemon.kill();
        m_daemon.waitForFinished();
    }
    QString address;

private:
    QProcess m_daemon;
    QByteArray m_output;
};

} // namespace

TEST(SystemEventsDesktop, LogindResumeIsAWakeAndTheNetworkStatusIsReportedOnceOnInstall)
{
    static SystemBus bus; // outlives the program's system-bus connection
    ASSERT_FALSE(bus.address.isEmpty());

    // The stand-in for logind owns its name, so the observer's sender filter lets its signals pass.
    QDBusConnection logind = QDBusConnection::connectToBus(bus.address, QStringLiteral("logind-stand-in"));
    ASSERT_TRUE(logind.isConnected());
    ASSERT_TRUE(logind.registerService(QStringLiteral("org.freedesktop.login1")));

    DesktopSystemEvents events;
    int wakes = 0;
    auto wake = events.observeWake([&] { ++wakes; });
    ASSERT_TRUE(static_cast<LogindSleepObserver*>(wake.get())->isConnected());

    const auto prepareForSleep = [&](bool start) {
        QDBusMessage signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
            QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
        signal << start;
        ASSERT_TRUE(logind.send(signal));
    };
    prepareForSleep(true); // going to sleep: not a wake
    prepareForSleep(false);
    EXPECT_TRUE(TestWait::until([&] { return wakes == 1; }));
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
    TestWait::spin(300);
    EXPECT_EQ(reports.size(), 1u) << "the current status is reported once, changes only after it";
}
