/*
 * Calls a portal method that answers through a Request object's Response signal. call works out
 * the request's object path from the connection's unique name and a fresh handle token, and
 * subscribes a ResponseWaiter to Response on that path before it sends the call asynchronously.
 * Either that Response or an error reply to the call reaches the waiter's finish, which calls done
 * once and then deletes the waiter. version reads an interface's version property with a blocking
 * call.
 */
#include "Platform/Wayland/PortalRequest.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusReply>
#include <QDBusVariant>
#include <QCoreApplication>
#include <QObject>

#include <atomic>
#include <memory>

namespace PortalRequest {

namespace {
// Receives the one Response of a request, then goes.
class ResponseWaiter final : public QObject {
    Q_OBJECT
public:
    // Subscribes in the constructor, which call runs before the method call is sent.
    ResponseWaiter(QDBusConnection bus, QString path, Done done)
        : m_bus(std::move(bus))
        , m_path(std::move(path))
        , m_done(std::move(done))
    {
        m_bus.connect(QString::fromLatin1(service), m_path, QStringLiteral("org.freedesktop.portal.Request"),
            QStringLiteral("Response"), this, SLOT(onResponse(uint, QVariantMap)));
    }
    ~ResponseWaiter() override
    {
        m_bus.disconnect(QString::fromLatin1(service), m_path, QStringLiteral("org.freedesktop.portal.Request"),
            QStringLiteral("Response"), this, SLOT(onResponse(uint, QVariantMap)));
    }
    void finish(uint code, const QVariantMap& results)
    {
        // A Response and an error reply could both arrive; only the first one counts.
        if (m_finished)
            return;
        m_finished = true;
        if (m_done)
            m_done(code, results);
        // deleteLater, because finish runs inside this object's slot or the watcher's lambda.
        deleteLater();
    }

public Q_SLOTS:
    void onResponse(uint code, const QVariantMap& results) { finish(code, results); }

private:
    QDBusConnection m_bus;
    QString m_path;
    Done m_done;
    bool m_finished = false;
};
} // namespace

QString newToken()
{
    // Atomic and shared by the whole process, so tokens differ within one run; the process id
    // keeps them apart between processes.
    static std::atomic<int> counter { 0 };
    return QStringLiteral("brinvo%1_%2").arg(QCoreApplication::applicationPid()).arg(++counter);
}

QString call(QDBusConnection bus, const QString& interface, const QString& method, QVariantList args, QVariantMap options,
    Done done)
{
    const QString token = newToken();
    options.insert(QStringLiteral("handle_token"), token);
    QString sender = bus.baseService();
    // The unique name loses its leading ':' and its dots become underscores, so ":1.42" gives
    // "1_42" and the path ".../request/1_42/<token>".
    sender.remove(0, 1).replace(QLatin1Char('.'), QLatin1Char('_'));
    const QString requestPath = QStringLiteral("/org/freedesktop/portal/desktop/request/%1/%2").arg(sender, token);
    // Not parented; it deletes itself in finish.
    auto* waiter = new ResponseWaiter(bus, requestPath, std::move(done));

    QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path), interface, method);
    args << options;
    message.setArguments(args);
    // Parented to the waiter, so it goes when the waiter does.
    auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(message), waiter);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, waiter, [waiter, watcher] {
        watcher->deleteLater();
        // A successful reply only carries the request handle and is ignored; the results come
        // through Response.
        if (watcher->isError())
            waiter->finish(callFailed, {});
    });
    return requestPath;
}

uint version(QDBusConnection bus, const QString& interface)
{
    QDBusMessage message = QDBusMessage::createMethodCall(QString::fromLatin1(service), QString::fromLatin1(path),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    message << interface << QStringLiteral("version");
    const QDBusReply<QDBusVariant> reply = bus.call(message, QDBus::Block, 5000);
    // An error or a missing interface both give 0.
    return reply.isValid() ? reply.value().variant().toUInt() : 0;
}

} // namespace PortalRequest

#include "PortalRequest.moc"
