#include "TestKeyring.h"

#include "DesktopProbe.h"
#include "TestWait.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QProcessEnvironment>

namespace {

const QString kSecrets = QStringLiteral("org.freedesktop.secrets");
const QString kServicePath = QStringLiteral("/org/freedesktop/secrets");
const QString kLogin = QStringLiteral("/org/freedesktop/secrets/collection/login");

// A Secret Service secret: (session, parameters, value, content type).
struct Secret {
    QDBusObjectPath session;
    QByteArray parameters;
    QByteArray value;
    QString contentType;
};

} // namespace

Q_DECLARE_METATYPE(Secret)

namespace {

QDBusArgument& operator<<(QDBusArgument& argument, const Secret& secret)
{
    argument.beginStructure();
    argument << secret.session << secret.parameters << secret.value << secret.contentType;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, Secret& secret)
{
    argument.beginStructure();
    argument >> secret.session >> secret.parameters >> secret.value >> secret.contentType;
    argument.endStructure();
    return argument;
}

QDBusMessage call(const QString& path, const QString& interface, const QString& method, const QVariantList& args)
{
    QDBusMessage m = QDBusMessage::createMethodCall(kSecrets, path, interface, method);
    m.setArguments(args);
    return QDBusConnection::sessionBus().call(m, QDBus::Block, 10000);
}

} // namespace

namespace TestKeyring {

bool lock()
{
    const QDBusMessage reply = call(kServicePath, QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("Lock"),
        { QVariant::fromValue(QList<QDBusObjectPath> { QDBusObjectPath(kLogin) }) });
    return reply.type() == QDBusMessage::ReplyMessage && isLocked();
}

bool isLocked()
{
    const QDBusMessage reply = call(kLogin, QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"),
        { QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked") });
    return !reply.arguments().isEmpty() && reply.arguments().at(0).value<QDBusVariant>().variant().toBool();
}

bool unlock()
{
    qDBusRegisterMetaType<Secret>();
    const QDBusMessage session = call(kServicePath, QStringLiteral("org.freedesktop.Secret.Service"),
        QStringLiteral("OpenSession"), { QStringLiteral("plain"), QVariant::fromValue(QDBusVariant(QString())) });
    if (session.type() != QDBusMessage::ReplyMessage || session.arguments().size() < 2)
        return false;
    const Secret master { session.arguments().at(1).value<QDBusObjectPath>(), {}, QByteArray(kPassword),
        QStringLiteral("text/plain") };
    const QDBusMessage reply = call(kServicePath, QStringLiteral("org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface"),
        QStringLiteral("UnlockWithMasterPassword"), { QVariant::fromValue(QDBusObjectPath(kLogin)), QVariant::fromValue(master) });
    return reply.type() == QDBusMessage::ReplyMessage && !isLocked();
}

bool startPrompter(QProcess& prompter)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("GCR_PERSIST"), QStringLiteral("1")); // no quit after an idle while
    prompter.setProcessEnvironment(env);
    prompter.setProcessChannelMode(QProcess::MergedChannels);
    prompter.start(QStringLiteral("/usr/libexec/gcr-prompter"), {});
    if (!prompter.waitForStarted())
        return false;
    return TestWait::until([] {
        return QDBusConnection::sessionBus().interface()->isServiceRegistered(QStringLiteral("org.gnome.keyring.SystemPrompter"));
    }, 15000);
}

void stopPrompter(QProcess& prompter)
{
    if (prompter.state() == QProcess::NotRunning)
        return;
    prompter.terminate();
    if (!prompter.waitForFinished(5000))
        prompter.kill();
    prompter.waitForFinished(5000);
}

QStringList shownPrompts()
{
    const QString found = DesktopProbe::run(QStringLiteral("xdotool"),
        { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--class"), QStringLiteral("gcr-prompter") });
    return found.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool answer(const QString& window, bool unlockIt)
{
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("windowactivate"), QStringLiteral("--sync"), window });
    if (unlockIt) {
        DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"),
                                                         QString::fromLatin1(kPassword) });
        DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("Return") });
    } else {
        DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("Escape") });
    }
    return TestWait::until([&] { return !shownPrompts().contains(window); }, 15000);
}

} // namespace TestKeyring
