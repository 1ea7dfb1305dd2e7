/*
 * Runs a private dbus-daemon and, on a thread of its own, a virtual D-Bus object that answers
 * kglobalaccel calls: registering actions, setting and deactivating their keys, listing a
 * component's names, looking up components and unregistering. Actions are kept in a map keyed by
 * component and action name, under a mutex, because the test thread reads that map through
 * activeActions. Tests call the service through bus(), a separate client connection on the same
 * daemon, while press and release queue signals onto the service thread.
 */
#include "FakeShortcutService.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QMetaObject>

#include <mutex>

namespace {
const QString kService = QStringLiteral("org.kde.kglobalaccel");
const QString kInterface = QStringLiteral("org.kde.KGlobalAccel");
const QString kComponentInterface = QStringLiteral("org.kde.kglobalaccel.Component");

// Example: "my-app.desktop" becomes /component/my_app_desktop, since every character that is not a
// letter or digit turns into an underscore.
QString componentPath(const QString& component)
{
    QString name = component;
    for (QChar& c : name)
        if (!c.isLetterOrNumber())
            c = QLatin1Char('_');
    return QStringLiteral("/component/") + name;
}
} // namespace

class FakeShortcutService::Object final : public QDBusVirtualObject {
public:
    explicit Object(const QString& address)
        : m_bus(QDBusConnection::connectToBus(address, QStringLiteral("fake-kglobalaccel")))
    {
    }
    ~Object() override
    {
        m_bus.unregisterObject(QStringLiteral("/"), QDBusConnection::UnregisterTree);
        m_bus.unregisterService(kService);
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-kglobalaccel"));
    }
    bool publish()
    {
        // Registers for every path under the root and claims the kglobalaccel name; false if
        // either step fails, which leaves the service not running.
        return m_bus.registerVirtualObject(QStringLiteral("/"), this, QDBusConnection::SubPath) && m_bus.registerService(kService);
    }
    QString introspect(const QString&) const override { return QString(); }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override
    {
        // Held for the whole call because activeActions reads the same map from the test thread.
        std::lock_guard lock(mutex);
        const QString member = message.member();
        const QList<QVariant> args = message.arguments();
        // For most calls the first argument is a string list whose first two entries are the
        // component and the action.
        const QStringList id = args.value(0).toStringList(); // component, action, friendly names
        if (message.interface() == kComponentInterface && member == QLatin1String("shortcutNames")) {
            QStringList names;
            // A component's path is matched by recomputing it for each stored action.
            for (const auto& [key, action] : actions)
                if (componentPath(key.first) == message.path())
                    names << key.second;
            return connection.send(message.createReply(names));
        }
        if (member == QLatin1String("getComponent")) {
            const QString component = args.value(0).toString();
            // A component exists only once one of its actions was registered or given keys.
            const bool known = std::any_of(actions.begin(), actions.end(), [&](const auto& a) { return a.first.first == component; });
            if (!known)
                return connection.send(message.createErrorReply(QStringLiteral("org.kde.kglobalaccel.NoSuchComponent"), component));
            return connection.send(message.createReply(QVariant::fromValue(QDBusObjectPath(componentPath(component)))));
        }
        if (member == QLatin1String("doRegister")) {
            // operator[] creates the action with no keys and inactive; registering it again leaves
            // an existing entry as it is.
            actions[{ id.value(0), id.value(1) }];
            return connection.send(message.createReply());
        }
        if (member == QLatin1String("setShortcut")) {
            // This also creates an action that was never registered. The keys are stored and
            // returned as given, and an empty list makes the action inactive.
            Action& action = actions[{ id.value(0), id.value(1) }];
            action.keys = qdbus_cast<QList<int>>(args.value(1));
            action.active = !action.keys.isEmpty();
            return connection.send(message.createReply(QVariant::fromValue(action.keys)));
        }
        if (member == QLatin1String("setInactive")) {
            // An empty action name deactivates every action of the component; the keys are kept.
            for (auto& [key, action] : actions)
                if (key.first == id.value(0) && (id.value(1).isEmpty() || key.second == id.value(1)))
                    action.active = false;
            return connection.send(message.createReply());
        }
        if (member == QLatin1String("unregister")) {
            // Here component and action arrive as two plain strings, not as the list. The reply
            // tells whether an entry was removed.
            const bool removed = actions.erase({ args.value(0).toString(), args.value(1).toString() }) > 0;
            return connection.send(message.createReply(removed));
        }
        return connection.send(message.createErrorReply(QDBusError::UnknownMethod, member));
    }

    void emitSignal(const char* signal, const QString& component, const QString& action)
    {
        QDBusMessage message = QDBusMessage::createSignal(componentPath(component), kComponentInterface, QLatin1String(signal));
        // Carries the component, the action and a zero timestamp, sent from the component's path.
        message << component << action << qlonglong(0);
        m_bus.send(message);
    }

    struct Action {
        QList<int> keys;
        bool active = false;
    };
    mutable std::mutex mutex;
    std::map<std::pair<QString, QString>, Action> actions;

private:
    QDBusConnection m_bus;
};

FakeShortcutService::FakeShortcutService()
{
    // --print-address=1 makes the daemon write its address as the first line on stdout. Each wait
    // below lasts up to 10 s, and on failure m_running stays false and no thread starts.
    m_daemon.start(QStringLiteral("dbus-daemon"), { QStringLiteral("--session"), QStringLiteral("--nofork"),
                                                     QStringLiteral("--nopidfile"), QStringLiteral("--print-address=1") });
    if (!m_daemon.waitForStarted(10000))
        return;
    while (!m_daemon.canReadLine() && m_daemon.waitForReadyRead(10000)) { }
    m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    if (m_address.isEmpty())
        return;
    m_context.moveToThread(&m_thread);
    m_thread.start();
    // The object is created and published on the service thread, and the call blocks until that is
    // done, so m_running is settled before the client check.
    QMetaObject::invokeMethod(
        &m_context, [this] {
            m_object = new Object(m_address);
            m_running = m_object->publish();
        },
        Qt::BlockingQueuedConnection);
    // A separate named client connection, so the code under test does not share the service's
    // connection.
    QDBusConnection client = QDBusConnection::connectToBus(m_address, QStringLiteral("fake-kglobalaccel-client"));
    m_running = m_running && client.isConnected();
}

FakeShortcutService::~FakeShortcutService()
{
    QDBusConnection::disconnectFromBus(QStringLiteral("fake-kglobalaccel-client"));
    if (m_thread.isRunning()) {
        QThread* here = QThread::currentThread();
        // The object is deleted on its own thread and the context is moved back before the thread
        // quits; the daemon is killed last.
        QMetaObject::invokeMethod(
            &m_context, [this, here] {
                delete m_object;
                m_context.moveToThread(here);
            },
            Qt::BlockingQueuedConnection);
        m_thread.quit();
        m_thread.wait();
    }
    m_daemon.kill();
    m_daemon.waitForFinished();
}

QDBusConnection FakeShortcutService::bus() const
{
    return QDBusConnection(QStringLiteral("fake-kglobalaccel-client"));
}

void FakeShortcutService::press(const QString& component, const QString& action)
{
    // Queued onto the service thread and not waited for, so the signal goes out some time after
    // the call returns.
    QMetaObject::invokeMethod(&m_context, [this, component, action] { m_object->emitSignal("globalShortcutPressed", component, action); });
}

void FakeShortcutService::release(const QString& component, const QString& action)
{
    QMetaObject::invokeMethod(&m_context, [this, component, action] { m_object->emitSignal("globalShortcutReleased", component, action); });
}

QStringList FakeShortcutService::activeActions(const QString& component) const
{
    // Reads the actions under the service's own lock and lists only the component's active ones.
    std::lock_guard lock(m_object->mutex);
    QStringList names;
    for (const auto& [key, action] : m_object->actions)
        if (key.first == component && action.active)
            names << key.second;
    return names;
}
