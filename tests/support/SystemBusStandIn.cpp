#include "SystemBusStandIn.h"

#include "TestWait.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>

namespace {

const QString logindConnection = QStringLiteral("logind-stand-in");

} // namespace

SystemBusStandIn::SystemBusStandIn()
{
    m_daemon.start(QStringLiteral("dbus-daemon"), { QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1") });
    if (!m_daemon.waitForStarted())
        return;
    QByteArray printed;
    TestWait::until([&] {
        printed += m_daemon.readAllStandardOutput();
        return printed.contains('\n');
    });
    const QString address = QString::fromUtf8(printed.left(printed.indexOf('\n')).trimmed());
    if (address.isEmpty())
        return;
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", address.toUtf8());
    QDBusConnection logind = QDBusConnection::connectToBus(address, logindConnection);
    if (logind.isConnected() && logind.registerService(QStringLiteral("org.freedesktop.login1")))
        m_address = address;
}

SystemBusStandIn::~SystemBusStandIn()
{
    if (QCoreApplication::instance()) // else the process is past its end, and its connections with it
        QDBusConnection::disconnectFromBus(logindConnection);
    m_daemon.kill();
    m_daemon.waitForFinished();
}

bool SystemBusStandIn::prepareForSleep(bool start)
{
    QDBusMessage signal = QDBusMessage::createSignal(
        QStringLiteral("/org/freedesktop/login1"), QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"));
    signal << start;
    return QDBusConnection(logindConnection).send(signal);
}
