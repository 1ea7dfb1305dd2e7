/*
 * Posts desktop notifications through the session bus's org.freedesktop.Notifications service.
 * Every bus call that checks, posts or closes runs in order on a private SerialQueue, keeping
 * blocking calls off the caller's thread. Click and close signals reach slots on the application
 * thread. m_mutex guards the queue pointer, the stop flag, the queued count and the posted map,
 * which both sides touch. The tag and until-quit bookkeeping is touched only from queue work. At
 * quit, stopQueue drains what is pending, closes the run-only notices and destroys the queue.
 */
#include "Platform/FreeDesktop/DBusNotifications.h"

#include "Foundation/MainThread.h"
#include "Foundation/SerialQueue.h"
#include "Utilities/BuildVariant.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusReply>
#include <QThread>

#include <utility>
#include <vector>

namespace {
Notifications* s_override = nullptr;
constexpr const char* kInterface = "org.freedesktop.Notifications";
constexpr int kCallTimeoutMs = 5000;
} // namespace

Notifications& Notifications::shared()
{
    if (s_override)
        return *s_override;
    static DBusNotifications notifications;
    return notifications;
}

void Notifications::setShared(Notifications* notifications)
{
    s_override = notifications;
}

namespace {
// Every live instance, for the routine that stops their queues while the application object goes.
std::mutex s_liveMutex;
std::vector<DBusNotifications*> s_live;
} // namespace

DBusNotifications::DBusNotifications()
    : m_queue(std::make_unique<SerialQueue>(QStringLiteral("com.veskel.notifications")))
{
    // The object is moved to the application's thread, so the bus signals' slots and the
    // aboutToQuit connection run there whatever thread built it.
    if (auto* app = QCoreApplication::instance()) {
        if (thread() != app->thread())
            moveToThread(app->thread());
        // The bus goes with the application object: the queue must not outlive it. The event loop's
        // end stops it; an application destroyed without one (a test's main) stops it on the way out.
        connect(app, &QCoreApplication::aboutToQuit, this, &DBusNotifications::stopQueue);
        static std::once_flag routine;
        // The post routine is registered once per process, however many instances exist, and stops
        // every live instance's queue when the application object is destroyed.
        std::call_once(routine, [] { qAddPostRoutine(&DBusNotifications::stopEveryQueue); });
    }
    {
        std::lock_guard lock(s_liveMutex);
        s_live.push_back(this);
    }
    // The first queued work closes the ids m_runNotices hands back as stale for the current server
    // instance, before any new post goes out.
    enqueue([this] { withdrawStale(); });
}

QString DBusNotifications::serverInstance()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return {};
    const QDBusReply<QString> owner = bus.interface()->serviceOwner(QString::fromLatin1(service));
    const QDBusReply<QString> busId = bus.call(QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"),
        QStringLiteral("/org/freedesktop/DBus"), QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId")), QDBus::Block,
        kCallTimeoutMs);
    if (!owner.isValid() || !busId.isValid() || owner.value().isEmpty() || busId.value().isEmpty())
        return {};
    // The bus's id plus the unique name owning the service identify one server process on one bus.
    // Any failed or empty answer gives an empty string, which withdrawStale treats as no server.
    return busId.value() + QLatin1Char('/') + owner.value();
}

void DBusNotifications::withdrawStale()
{
    const QString server = serverInstance();
    if (server.isEmpty())
        return;
    for (const quint32 id : m_runNotices.takeStale(server))
        close(id);
}

DBusNotifications::~DBusNotifications()
{
    {
        std::lock_guard lock(s_liveMutex);
        std::erase(s_live, this);
    }
    // At the process's exit: the work in flight ends, nothing further runs.
    std::unique_ptr<SerialQueue> queue;
    {
        std::lock_guard lock(m_mutex);
        // The queue is moved out under the lock and destroyed at scope end, once the lock is
        // released: its destructor joins the thread, and work still running may take m_mutex.
        queue = std::move(m_queue);
    }
}

void DBusNotifications::stopEveryQueue()
{
    std::vector<DBusNotifications*> live;
    {
        std::lock_guard lock(s_liveMutex);
        live = s_live;
    }
    for (DBusNotifications* notifications : live)
        notifications->stopQueue();
}

void DBusNotifications::stopQueue()
{
    SerialQueue* queue;
    {
        std::lock_guard lock(m_mutex);
        if (!m_queue || m_stopping)
            return;
        m_stopping = true; // from now on only the queue's own work queues more
        queue = m_queue.get();
    }
    // What was asked before the quit still goes out, with what it queues in turn (the post that
    // follows an authorization). The lock is not held: a running post takes it.
    for (;;) {
        // Each round snapshots the queued count, lets everything queued so far run by syncing an
        // empty task, and ends only when nothing new arrived meanwhile. For example, an
        // authorization completion that posts from the queue raises m_queued from 5 to 6, so a
        // second round drains that post.
        quint64 queued;
        {
            std::lock_guard lock(m_mutex);
            queued = m_queued;
        }
        queue->sync([] {});
        std::lock_guard lock(m_mutex);
        if (m_queued == queued)
            break;
    }
    // What holds only while the program runs goes with it, also when it was posted during the quit.
    queue->sync([this] {
        for (const quint32 id : std::exchange(m_untilQuit, {}))
            close(id);
    });
    std::unique_ptr<SerialQueue> stopped;
    {
        std::lock_guard lock(m_mutex);
        // Once m_queue is null, enqueue refuses all further work; the queue's thread is joined
        // when stopped goes out of scope, outside the lock.
        stopped = std::move(m_queue);
    }
}

bool DBusNotifications::enqueue(std::function<void()> work)
{
    std::lock_guard lock(m_mutex);
    // While stopping, only work already running on the queue may add more, and other callers get
    // false. m_queued counts each accepted item for stopQueue's drain.
    if (!m_queue || (m_stopping && !m_queue->isCurrent()))
        return false;
    ++m_queued;
    m_queue->async(std::move(work));
    return true;
}

void DBusNotifications::requestAuthorization(std::function<void(bool, const std::optional<QString>&)> completion)
{
    // The completion is shared between the queued work and the refusal path, so it can still be
    // called when enqueue refuses the work.
    auto done = std::make_shared<std::function<void(bool, const std::optional<QString>&)>>(std::move(completion));
    const bool queued = enqueue([done] {
        auto& completion = *done;
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            completion(false, bus.lastError().message().isEmpty() ? QStringLiteral("no session bus") : bus.lastError().message());
            return;
        }
        // Authorization means only that some process owns the notification service name; nothing
        // is asked of the user.
        const QDBusReply<bool> registered = bus.interface()->isServiceRegistered(QString::fromLatin1(service));
        if (!registered.isValid()) {
            completion(false, registered.error().message());
            return;
        }
        if (!registered.value()) {
            completion(false, QStringLiteral("no notification server is running"));
            return;
        }
        completion(true, std::nullopt);
    });
    if (!queued)
        (*done)(false, QStringLiteral("the program is quitting"));
}

void DBusNotifications::post(const QString& title, const QString& body, const QVariantMap& userInfo, ErrorHandler completion)
{
    auto done = std::make_shared<ErrorHandler>(std::move(completion));
    const bool queued = enqueue([this, title, body, userInfo, done] {
        auto& completion = *done;
        QDBusConnection bus = QDBusConnection::sessionBus();
        auto call = [&](const QString& method, const QVariantList& args) {
            QDBusMessage m = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
                QString::fromLatin1(kInterface), method);
            m.setArguments(args);
            return bus.call(m, QDBus::Block, kCallTimeoutMs);
        };
        // The body is plain text: escape it where the server would read markup.
        QString text = body;
        const QDBusMessage caps = call(QStringLiteral("GetCapabilities"), {});
        // The body is escaped only when the server lists body-markup; a failed capabilities call
        // counts as no markup.
        if (caps.type() == QDBusMessage::ReplyMessage && !caps.arguments().isEmpty()
            && caps.arguments().at(0).toStringList().contains(QStringLiteral("body-markup")))
            text = body.toHtmlEscaped();

        QVariantMap hints;
        hints.insert(QStringLiteral("sound-name"), QStringLiteral("message-new-instant"));
        hints.insert(QStringLiteral("desktop-entry"), BuildVariant::bundleIdentifier());
        const QStringList actions = { QStringLiteral("default"), QStringLiteral("Open") };

        const QString tag = userInfo.value(QString::fromLatin1(tagKey)).toString();
        // A known tag passes its last id as replaces_id, so the server updates that notification
        // in place; 0 asks for a new one.
        const quint32 replaces = tag.isEmpty() ? 0 : m_tagged.value(tag, 0);
        const QDBusMessage reply = call(QStringLiteral("Notify"),
            { QStringLiteral("Brinvo"), replaces, QString(), title, text, actions, hints, qint32(-1) });
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) {
            completion(reply.errorMessage().isEmpty() ? QStringLiteral("no reply from the notification server") : reply.errorMessage());
            return;
        }
        const quint32 id = reply.arguments().at(0).toUInt();
        if (!tag.isEmpty())
            m_tagged.insert(tag, id);
        if (userInfo.value(QString::fromLatin1(untilQuitKey)).toBool()) {
            m_untilQuit.insert(id);
            m_runNotices.add(serverInstance(), id); // for the next run, should this one be killed
        } else if (m_untilQuit.remove(id)) { // a replacement that outlives the run
            m_runNotices.remove(id);
        }
        {
            std::lock_guard lock(m_mutex);
            // Only m_posted is shared with the signal slots on the application thread, so only it
            // is written under the lock.
            m_posted.insert(id, userInfo);
        }
        completion(std::nullopt);
    });
    if (!queued)
        (*done)(QStringLiteral("the program is quitting"));
}

void DBusNotifications::withdraw(const QString& tag)
{
    enqueue([this, tag] {
        // take removes the tag, so a repeated withdraw, or one of an unknown tag, finds 0 and does
        // nothing.
        const quint32 id = m_tagged.take(tag);
        if (id == 0)
            return;
        m_untilQuit.remove(id);
        close(id);
    });
}

void DBusNotifications::close(quint32 id)
{
    QDBusMessage m = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
        QString::fromLatin1(kInterface), QStringLiteral("CloseNotification"));
    m.setArguments({ id });
    QDBusConnection::sessionBus().call(m, QDBus::Block, kCallTimeoutMs);
    m_runNotices.remove(id);
    std::lock_guard lock(m_mutex);
    m_posted.remove(id);
}

void DBusNotifications::setClickHandler(ClickHandler handler)
{
    // The handler is swapped and the signals are connected inside MainThread::sync; the
    // by-reference capture relies on it returning only once this has run. m_connected is set only
    // when both connections succeed, so a failure is tried again on the next call.
    MainThread::sync([&] {
        m_clickHandler = std::move(handler);
        if (m_connected)
            return;
        QDBusConnection bus = QDBusConnection::sessionBus();
        m_connected = bus.connect(QString::fromLatin1(service), QString::fromLatin1(path), QString::fromLatin1(kInterface),
                          QStringLiteral("ActionInvoked"), this, SLOT(onActionInvoked(QDBusMessage)))
            && bus.connect(QString::fromLatin1(service), QString::fromLatin1(path), QString::fromLatin1(kInterface),
                QStringLiteral("NotificationClosed"), this, SLOT(onNotificationClosed(QDBusMessage)));
    });
}

bool DBusNotifications::fromServer(const QDBusMessage& message) const
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QDBusReply<QString> owner = bus.interface()->serviceOwner(QString::fromLatin1(service));
    // Any process may emit these signals, so only those sent by the current owner of the service
    // name are acted on.
    return owner.isValid() && !owner.value().isEmpty() && owner.value() == message.service();
}

void DBusNotifications::onActionInvoked(const QDBusMessage& message)
{
    const QVariantList args = message.arguments();
    // Only the default action is handled. Ids absent from m_posted, such as closed notices or
    // other programs' ones, are ignored.
    if (args.size() < 2 || args.at(1).toString() != QLatin1String("default") || !fromServer(message))
        return;
    const quint32 id = args.at(0).toUInt();
    QVariantMap userInfo;
    {
        std::lock_guard lock(m_mutex);
        auto it = m_posted.find(id);
        if (it == m_posted.end())
            return;
        userInfo = it.value();
    }
    // The user info is copied out and the lock released before the handler runs, so the handler
    // does not run under m_mutex.
    if (m_clickHandler)
        m_clickHandler(userInfo);
}

void DBusNotifications::onNotificationClosed(const QDBusMessage& message)
{
    const QVariantList args = message.arguments();
    if (args.isEmpty() || !fromServer(message))
        return;
    std::lock_guard lock(m_mutex);
    // A closed notification's user info is dropped, so a later action on its id finds nothing.
    m_posted.remove(args.at(0).toUInt());
}
