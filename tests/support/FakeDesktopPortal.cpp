/*
 * Stands in for the desktop portal on a private session bus started from a dbus-daemon child
 * process. FakeDesktopPortal owns the daemon, a thread and a context object on that thread; an
 * Object registered as a virtual object at the portal path answers every incoming call from the
 * Script the test set and writes what it saw into a Record, both behind one mutex. Request-style
 * methods reply with a request path and then emit a Response signal on that path carrying a code
 * and results. Test-thread calls that end sessions or fire shortcuts run on the portal thread
 * through the context object.
 */
#include "FakeDesktopPortal.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDBusVirtualObject>
#include <QMetaObject>
#include <QTimer>

namespace {
const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kRemote = QStringLiteral("org.freedesktop.portal.RemoteDesktop");
const QString kShortcuts = QStringLiteral("org.freedesktop.portal.GlobalShortcuts");
const QString kRegistry = QStringLiteral("org.freedesktop.host.portal.Registry");

// Marshalled as a D-Bus structure of a string and a variant map, the element type of the shortcut
// list in results.
struct HeldShortcut {
    QString id;
    QVariantMap properties;
};
using HeldShortcutList = QList<HeldShortcut>;
} // namespace

Q_DECLARE_METATYPE(HeldShortcut)
Q_DECLARE_METATYPE(HeldShortcutList)

namespace {
QDBusArgument& operator<<(QDBusArgument& argument, const HeldShortcut& shortcut)
{
    argument.beginStructure();
    argument << shortcut.id << shortcut.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, HeldShortcut& shortcut)
{
    argument.beginStructure();
    argument >> shortcut.id >> shortcut.properties;
    argument.endStructure();
    return argument;
}
} // namespace

class FakeDesktopPortal::Object final : public QDBusVirtualObject {
public:
    // Opens the named connection "fake-portal"; the metatypes must be registered before a
    // HeldShortcutList can be sent in results.
    explicit Object(const QString& address)
        : m_bus(QDBusConnection::connectToBus(address, QStringLiteral("fake-portal")))
    {
        qDBusRegisterMetaType<HeldShortcut>();
        qDBusRegisterMetaType<HeldShortcutList>();
    }
    ~Object() override
    {
        m_bus.unregisterObject(kPath, QDBusConnection::UnregisterTree);
        m_bus.unregisterService(kService);
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
    }
    bool publish()
    {
        // SubPath also routes the request and session paths below the portal path to
        // handleMessage; both registrations must succeed.
        return m_bus.registerVirtualObject(kPath, this, QDBusConnection::SubPath) && m_bus.registerService(kService);
    }

    QString introspect(const QString&) const override { return QString(); }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        // Holds the mutex for the whole call, and records every call as "interface.member" before
        // any dispatch.
        std::lock_guard lock(mutex);
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        record.calls << message.interface() + QLatin1Char('.') + member;
        if (message.interface() == QLatin1String("org.freedesktop.DBus.Properties") && member == QLatin1String("Get")) {
            const QString interface = args.value(0).toString(), property = args.value(1).toString();
            QVariant value;
            // Each property exists only when its version in the script is non-zero; otherwise the
            // client gets UnknownProperty, as if the interface were absent.
            if (interface == kRemote && property == QLatin1String("version") && script.remoteDesktopVersion)
                value = script.remoteDesktopVersion;
            else if (interface == kRemote && property == QLatin1String("AvailableDeviceTypes") && script.remoteDesktopVersion)
                value = uint(1 | 2);
            else if (interface == kShortcuts && property == QLatin1String("version") && script.globalShortcutsVersion)
                value = script.globalShortcutsVersion;
            if (!value.isValid())
                return reply(connection, message.createErrorReply(QDBusError::UnknownProperty, property));
            // Properties.Get answers with the value wrapped in a D-Bus variant.
            return reply(connection, message.createReply(QVariant::fromValue(QDBusVariant(value))));
        }
        if (message.interface() == kRegistry && member == QLatin1String("Register")) {
            if (!script.hasRegistry)
                return reply(connection, message.createErrorReply(QDBusError::UnknownInterface, kRegistry));
            record.registered << args.value(0).toString();
            // The caller's unique name is kept for the registryRequired check in CreateSession.
            registeredSenders << message.service();
            return reply(connection, message.createReply());
        }
        if (message.interface() == QLatin1String("org.freedesktop.portal.Session") && member == QLatin1String("Close")) {
            // A closed remote session makes later keycodes on its path refused.
            liveRemoteSessions.removeAll(message.path());
            record.closedSessions << message.path();
            return reply(connection, message.createReply());
        }
        if (message.interface() == QLatin1String("org.freedesktop.portal.Request") && member == QLatin1String("Close")) {
            record.closedRequests << message.path();
            return reply(connection, message.createReply());
        }
        // Options come from the last argument; a call without a trailing map gives an empty map.
        const QVariantMap options = qdbus_cast<QVariantMap>(args.isEmpty() ? QVariant() : args.last());
        if (message.interface() == kRemote && member == QLatin1String("NotifyKeyboardKeycode")) {
            // Argument 0 is the session handle, and keys are accepted only for a live remote
            // session.
            if (!liveRemoteSessions.contains(args.value(0).value<QDBusObjectPath>().path())) {
                ++record.refusedKeys;
                return reply(connection, message.createErrorReply(QDBusError::AccessDenied, QStringLiteral("Invalid session")));
            }
            record.keys.push_back({ args.value(2).toInt(), args.value(3).toUInt() });
            // Records how many earlier delayed key replies were still pending when this key
            // arrived.
            record.unansweredAtKey.push_back(unansweredKeys);
            if (script.keyAnswerDelayMs <= 0)
                return reply(connection, message.createReply());
            ++unansweredKeys;
            // The reply is built now and sent from a timer on the Object's thread; the lambda
            // takes the mutex itself because it runs outside handleMessage.
            QTimer::singleShot(script.keyAnswerDelayMs, this, [this, connection, answer = message.createReply()] {
                {
                    std::lock_guard lock(mutex);
                    --unansweredKeys;
                }
                reply(connection, answer);
            });
            return true;
        }
        const QString token = options.value(QStringLiteral("handle_token")).toString();
        QString sender = message.service();
        // A unique name such as ":1.42" becomes "1_42", giving request paths like
        // /org/freedesktop/portal/desktop/request/1_42/<token>.
        sender.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
        const QString request = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
        const QString session = QStringLiteral("/org/freedesktop/portal/desktop/session/%1/%2")
                                    .arg(sender, options.value(QStringLiteral("session_handle_token")).toString());
        uint code = 0;
        QVariantMap results;
        if (member == QLatin1String("CreateSession")) {
            // With registryRequired, a shortcuts session needs an earlier Register from the same
            // sender.
            if (message.interface() == kShortcuts && script.registryRequired && !registeredSenders.contains(message.service()))
                return reply(connection, message.createErrorReply(QDBusError::AccessDenied, QStringLiteral("no app id")));
            results.insert(QStringLiteral("session_handle"), session);
            if (message.interface() == kRemote) {
                ++record.remoteSessions;
                liveRemoteSessions << session;
            } else
                record.shortcutSession = session;
        } else if (message.interface() == kRemote && member == QLatin1String("SelectDevices")) {
            record.selectOptions.push_back(options);
        } else if (message.interface() == kRemote && member == QLatin1String("Start")) {
            ++record.starts;
            // A non-zero startResponse goes out as the Response code with empty results.
            code = script.startResponse;
            if (code == 0) {
                results.insert(QStringLiteral("devices"), uint(1));
                // The restore token is included only for version 2 or later.
                if (script.remoteDesktopVersion >= 2)
                    results.insert(QStringLiteral("restore_token"), script.restoreToken);
            }
        } else if (message.interface() == kShortcuts && member == QLatin1String("BindShortcuts")) {
            // Each bind replaces the bound list; argument 1 is read by hand as an array of
            // structures.
            record.bound.clear();
            const QDBusArgument list = args.value(1).value<QDBusArgument>();
            list.beginArray();
            while (!list.atEnd()) {
                QString id;
                QVariantMap properties;
                list.beginStructure();
                list >> id >> properties;
                list.endStructure();
                record.bound.push_back({ id, properties.value(QStringLiteral("description")).toString(),
                    properties.value(QStringLiteral("preferred_trigger")).toString() });
            }
            list.endArray();
            code = script.bindResponse;
            // An unanswered bind replies with the request path but sends no Response signal, and
            // the path is kept in pendingRequests.
            if (!script.bindAnswered) {
                record.pendingRequests << request;
                return reply(connection, message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
            }
            if (code == 0) {
                // held changes only on an answered, successful bind, so ListShortcuts reflects the
                // last such bind.
                record.held.clear();
                for (const Shortcut& shortcut : record.bound)
                    record.held << shortcut.id;
            }
        } else if (message.interface() == kShortcuts && member == QLatin1String("ListShortcuts")) {
            HeldShortcutList held;
            for (const QString& id : record.held)
                held.append({ id, { { QStringLiteral("description"), id } } });
            results.insert(QStringLiteral("shortcuts"), QVariant::fromValue(held));
        } else {
            // Any other member, on any interface, gets UnknownMethod.
            return reply(connection, message.createErrorReply(QDBusError::UnknownMethod, member));
        }
        // The method reply goes out on the connection before the Response signal.
        reply(connection, message.createReply(QVariant::fromValue(QDBusObjectPath(request))));
        QDBusMessage response = QDBusMessage::createSignal(request, QStringLiteral("org.freedesktop.portal.Request"), QStringLiteral("Response"));
        response << code << results;
        return connection.send(response);
    }

    void emitShortcut(const QString& signal, const QString& id)
    {
        QDBusMessage message = QDBusMessage::createSignal(kPath, kShortcuts, signal);
        QString session;
        {
            std::lock_guard lock(mutex);
            session = record.shortcutSession;
        }
        // Arguments: session handle, shortcut id, a zero timestamp and empty options.
        message << QVariant::fromValue(QDBusObjectPath(session)) << id << qulonglong(0) << QVariantMap {};
        m_bus.send(message);
    }

    void endRemoteSession(bool told)
    {
        QString session;
        {
            std::lock_guard lock(mutex);
            // No live remote session: nothing happens.
            if (liveRemoteSessions.isEmpty())
                return;
            session = liveRemoteSessions.takeLast();
        }
        // The most recent session is always removed; with told false no Closed signal is sent, so
        // the client learns of it only when its keys are refused.
        if (told)
            m_bus.send(QDBusMessage::createSignal(session, QStringLiteral("org.freedesktop.portal.Session"), QStringLiteral("Closed"))
                << QVariantMap {});
    }

    mutable std::mutex mutex;
    Script script;
    Record record;
    QStringList registeredSenders;
    QStringList liveRemoteSessions;
    int unansweredKeys = 0;

private:
    static bool reply(const QDBusConnection& connection, const QDBusMessage& answer) { return connection.send(answer); }
    QDBusConnection m_bus;
};

FakeDesktopPortal::FakeDesktopPortal()
{
    // --print-address=1 makes the daemon write its bus address to standard output, which is read
    // below.
    m_daemon.start(QStringLiteral("dbus-daemon"), { QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                     QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1") });
    if (!m_daemon.waitForStarted(10000))
        return;
    // Waits, up to ten seconds per read, until a whole line is available.
    while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(10000)) { }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    if (m_address.isEmpty())
        return;
    // The context is moved before the thread starts, so its queued calls run there.
    m_context.moveToThread(&m_thread);
    m_thread.start();
    // Blocks until the Object and its bus connection exist on the portal thread.
    QMetaObject::invokeMethod(
        &m_context, [this] {
            m_object = new Object(m_address);
            m_running = m_object->publish();
        },
        Qt::BlockingQueuedConnection);
    // The object lives on the portal's thread: calls reach it while a test thread blocks.
    QDBusConnection client = QDBusConnection::connectToBus(m_address, QStringLiteral("fake-portal-client"));
    // Running only when the object was published and the client connection is up.
    m_running = m_running && client.isConnected();
}

FakeDesktopPortal::~FakeDesktopPortal()
{
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal-client"));
    if (m_thread.isRunning()) {
        QThread* here = QThread::currentThread();
        QMetaObject::invokeMethod(
            &m_context, [this, here] {
                delete m_object;
                // Moved back so the context can be destroyed on the destroying thread after the
                // portal thread ends.
                m_context.moveToThread(here); // back to the thread that destroys it
            },
            Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    // The daemon is killed only after both bus connections are closed.
    m_daemon.kill();
    m_daemon.waitForFinished();
}

QDBusConnection FakeDesktopPortal::bus() const
{
    // Looks up the named client connection opened in the constructor.
    return QDBusConnection(QStringLiteral("fake-portal-client"));
}

void FakeDesktopPortal::setScript(const Script& script)
{
    // Taken from the test thread; the new script applies to calls handled afterwards.
    std::lock_guard lock(m_object->mutex);
    m_object->script = script;
}

FakeDesktopPortal::Record FakeDesktopPortal::record() const
{
    std::lock_guard lock(m_object->mutex);
    // A copy, so the test reads a snapshot while calls keep arriving.
    return m_object->record;
}

void FakeDesktopPortal::endRemoteSession(bool told)
{
    // Blocking, so the session is gone by the time this returns.
    QMetaObject::invokeMethod(&m_context, [this, told] { m_object->endRemoteSession(told); }, Qt::BlockingQueuedConnection);
}

void FakeDesktopPortal::activate(const QString& shortcutId)
{
    // Queued without blocking, so the signal may be sent after this returns.
    QMetaObject::invokeMethod(&m_context, [this, shortcutId] { m_object->emitShortcut(QStringLiteral("Activated"), shortcutId); });
}

void FakeDesktopPortal::deactivate(const QString& shortcutId)
{
    QMetaObject::invokeMethod(&m_context, [this, shortcutId] { m_object->emitShortcut(QStringLiteral("Deactivated"), shortcutId); });
}
