#include "Utilities/KeychainSecretStore.h"

#include "Foundation/SerialQueue.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusMetaType>
#include <QDBusVariant>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTimer>

#include <qt6keychain/keychain.h>


Q_LOGGING_CATEGORY(lcKeychain, "Tamblix")

namespace {

// Every job runs on this one thread: QtKeychain queues its jobs on the thread of the first one.
SerialQueue& keychainQueue()
{
    static SerialQueue* queue = new SerialQueue(QStringLiteral("com.veskel.keychain"));
    return *queue;
}

struct Outcome {
    QKeychain::Error error = QKeychain::NoError;
    QString errorString;
    QByteArray data;
    bool noAnswer = false;
};

Outcome outcomeOf(QKeychain::Job* job)
{
    Outcome outcome;
    outcome.error = job->error();
    outcome.errorString = job->errorString();
    if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job))
        outcome.data = read->binaryData();
    return outcome;
}

// Runs the job made by make on the keychain thread and waits for it to finish, at most timeoutMs.
// A job still running then is left to end by itself: late, when given, runs on the keychain thread
// with its outcome, and the job deletes itself.
template <typename MakeJob>
Outcome runJob(MakeJob make, int timeoutMs, std::function<void(const Outcome&)> late = {})
{
    Outcome outcome;
    keychainQueue().sync([&] {
        QKeychain::Job* job = make();
        job->setAutoDelete(false);
        job->setInsecureFallback(false);
        QEventLoop loop;
        bool finished = false;
        QObject::connect(job, &QKeychain::Job::finished, &loop, [&] {
            finished = true;
            loop.quit();
        });
        // A timer of this scope: it must not fire after the call, when the thread is idle.
        QTimer timeout;
        timeout.setSingleShot(true);
        QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
        timeout.start(timeoutMs);
        job->start();
        loop.exec();
        if (!finished) {
            QObject::disconnect(job, nullptr, &loop, nullptr);
            job->setAutoDelete(true);
            if (late)
                QObject::connect(job, &QKeychain::Job::finished, job, [job, late] { late(outcomeOf(job)); });
            outcome.error = QKeychain::OtherError;
            outcome.errorString = SecretStore::noAnswerReason(timeoutMs);
            outcome.noAnswer = true;
            return;
        }
        outcome = outcomeOf(job);
        delete job;
    });
    return outcome;
}

// Whether a keyring service runs on the session bus, or would be started by it: the Secret Service
// (GNOME Keyring, KeePassXC, KWallet's) or KWallet's own.
bool keyringServiceOnBus()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected() || !bus.interface())
        return false;
    QDBusConnectionInterface* names = bus.interface();
    const QStringList activatable = names->activatableServiceNames().value();
    for (const char* name : { "org.freedesktop.secrets", "org.kde.kwalletd6", "org.kde.kwalletd5", "org.kde.kwalletd" }) {
        const QString service = QString::fromLatin1(name);
        if (names->isServiceRegistered(service).value() || activatable.contains(service))
            return true;
    }
    return false;
}

// The Secret Service's items filed under (service, key), unlocked and locked, found by their
// attributes, which can be searched while locked (QtKeychain files an entry under "server" =
// service and "user" = key). None when no Secret Service runs or it gives no answer within
// timeoutMs.
struct Found {
    QList<QDBusObjectPath> unlocked;
    QList<QDBusObjectPath> locked;
};
std::optional<Found> searchItems(const QString& service, const QString& key, int timeoutMs)
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    const QString secrets = QStringLiteral("org.freedesktop.secrets");
    if (!bus.isConnected() || !bus.interface() || !bus.interface()->isServiceRegistered(secrets).value())
        return std::nullopt;
    QDBusMessage search = QDBusMessage::createMethodCall(secrets, QStringLiteral("/org/freedesktop/secrets"),
        QStringLiteral("org.freedesktop.Secret.Service"), QStringLiteral("SearchItems"));
    static const QMetaType attributesType = qDBusRegisterMetaType<QMap<QString, QString>>(); // a{ss}
    Q_UNUSED(attributesType);
    const QMap<QString, QString> attributes { { QStringLiteral("server"), service }, { QStringLiteral("user"), key } };
    search.setArguments({ QVariant::fromValue(attributes) });
    const QDBusMessage found = bus.call(search, QDBus::Block, timeoutMs);
    if (found.type() != QDBusMessage::ReplyMessage || found.arguments().size() < 2)
        return std::nullopt;
    return Found { qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(0)),
        qdbus_cast<QList<QDBusObjectPath>>(found.arguments().at(1)) };
}

// Whether the Secret Service holds the entry behind a lock: a read answers "not found" for it
// after its unlock prompt was cancelled.
bool entryLocked(const QString& service, const QString& key)
{
    const std::optional<Found> found = searchItems(service, key, 2000);
    return found && !found->locked.isEmpty();
}

// Whether the collection that holds item is locked, as far as the Secret Service says within
// timeoutMs (an item's object lives below its collection's).
std::optional<bool> collectionLocked(const QDBusObjectPath& item, int timeoutMs)
{
    const QString path = item.path().section(QLatin1Char('/'), 0, -2);
    if (path.isEmpty())
        return std::nullopt;
    QDBusMessage get = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"), path,
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
    get.setArguments({ QStringLiteral("org.freedesktop.Secret.Collection"), QStringLiteral("Locked") });
    const QDBusMessage reply = QDBusConnection::sessionBus().call(get, QDBus::Block, timeoutMs);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return std::nullopt;
    const QVariant value = qvariant_cast<QDBusVariant>(reply.arguments().at(0)).variant();
    if (value.typeId() != QMetaType::Bool)
        return std::nullopt;
    return value.toBool();
}

// What a read the keyring left unanswered waits for: an entry in a locked collection waits for the
// unlock; one it reports locked in an unlocked collection (KeePassXC, for a program it has not
// allowed to read it yet) or unlocked, for the user's approval of the access; a keyring that does
// not even search in time is just slow.
SecretStore::Wait waitOf(const QString& service, const QString& key)
{
    const std::optional<Found> found = searchItems(service, key, 2000);
    if (!found)
        return SecretStore::Wait::answer;
    for (const QDBusObjectPath& item : found->locked)
        if (collectionLocked(item, 2000).value_or(true))
            return SecretStore::Wait::unlock;
    if (!found->locked.isEmpty() || !found->unlocked.isEmpty())
        return SecretStore::Wait::approval;
    return SecretStore::Wait::answer;
}

// The lookup a finished read answers.
SecretStore::Lookup lookupOf(const Outcome& outcome, const QString& service, const QString& key)
{
    if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound)
        qCWarning(lcKeychain, "Failed to read keychain item %s (%d) %s", qPrintable(key), int(outcome.error),
            qPrintable(outcome.errorString));
    if (outcome.error != QKeychain::NoError) {
        if (entryLocked(service, key)) {
            qCInfo(lcKeychain, "the keyring stayed locked: item %s was not read", qPrintable(key));
            return { SecretStore::Lookup::Kind::locked, {} };
        }
        return {};
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(outcome.data);
    if (decoder.hasError())
        return {};
    return { SecretStore::Lookup::Kind::found, text };
}

// A failure the keyring answered: when no keyring service exists at all, the reason says so in
// the words the rest of the program knows, not the bus's.
QString reasonOf(const Outcome& outcome)
{
    if (!outcome.noAnswer && !keyringServiceOnBus())
        return SecretStore::noServiceReason();
    return outcome.errorString.isEmpty() ? QStringLiteral("error %1").arg(int(outcome.error))
                                         : KeychainSecretStore::plainReason(outcome.errorString);
}

} // namespace

QString KeychainSecretStore::plainReason(const QString& busReason)
{
    // The Secret Service names its objects by D-Bus paths ("/org/freedesktop/secrets/collection/
    // login") and its faults by D-Bus error names: words a user cannot act on.
    static const QRegularExpression busWords(QStringLiteral("/org/freedesktop/|org\\.freedesktop\\.|org\\.gnome\\."));
    if (!busWords.match(busReason).hasMatch())
        return busReason;
    // A write to the default keyring that does not exist yet, and was not made (whether or not a
    // window asked for one).
    if (busReason.contains(QLatin1String("does not exist"), Qt::CaseInsensitive)
        && busReason.contains(QLatin1String("/collection/")))
        return QStringLiteral("there is no keyring to keep it in, and none was made");
    return QStringLiteral("the keyring service refused it");
}

KeychainSecretStore::KeychainSecretStore(const QString& service, int timeoutMs)
    : m_service(service)
    , m_timeoutMs(timeoutMs)
{
}

std::optional<QString> KeychainSecretStore::string(const QString& key)
{
    const Lookup found = lookup(key);
    if (found.kind == Lookup::Kind::found)
        return found.value;
    return std::nullopt;
}

SecretStore::Lookup KeychainSecretStore::lookup(const QString& key)
{
    return lookup(key, {});
}

SecretStore::Lookup KeychainSecretStore::lookup(const QString& key, std::function<void(const Lookup&)> late)
{
    std::function<void(const Outcome&)> lateOutcome;
    if (late)
        lateOutcome = [late, service = m_service, key](const Outcome& outcome) {
            qCInfo(lcKeychain, "the keyring answered the read of item %s it had left unanswered", qPrintable(key));
            late(lookupOf(outcome, service, key));
        };
    const Outcome outcome = runJob([&] {
        auto* job = new QKeychain::ReadPasswordJob(m_service);
        job->setKey(key);
        return job;
    }, m_timeoutMs, lateOutcome);
    if (outcome.noAnswer) {
        qCWarning(lcKeychain, "Failed to read keychain item %s (%d) %s", qPrintable(key), int(outcome.error),
            qPrintable(outcome.errorString));
        return { Lookup::Kind::noAnswer, {}, waitOf(m_service, key) };
    }
    return lookupOf(outcome, m_service, key);
}

SecretStore::Status KeychainSecretStore::set(const QString& value, const QString& key)
{
    return set(value, key, {});
}

SecretStore::Status KeychainSecretStore::set(const QString& value, const QString& key, std::function<void(const Status&)> late)
{
    const auto statusOf = [key](const Outcome& outcome) {
        if (outcome.error == QKeychain::NoError)
            return Status::success({});
        qCWarning(lcKeychain, "Failed to add keychain item %s (%d) %s", qPrintable(key), int(outcome.error),
            qPrintable(outcome.errorString));
        return Status::failure(reasonOf(outcome));
    };
    std::function<void(const Outcome&)> lateOutcome;
    if (late)
        lateOutcome = [late, statusOf](const Outcome& outcome) { late(statusOf(outcome)); };
    // The keyring replaces an existing item of the same service and account.
    const Outcome outcome = runJob([&] {
        auto* job = new QKeychain::WritePasswordJob(m_service);
        job->setKey(key);
        job->setTextData(value);
        return job;
    }, m_timeoutMs, lateOutcome);
    return statusOf(outcome);
}

SecretStore::Status KeychainSecretStore::removeValue(const QString& key)
{
    const Outcome outcome = runJob([&] {
        auto* job = new QKeychain::DeletePasswordJob(m_service);
        job->setKey(key);
        return job;
    }, m_timeoutMs);
    if (outcome.error == QKeychain::NoError || outcome.error == QKeychain::EntryNotFound)
        return Status::success({});
    qCWarning(lcKeychain, "Failed to delete keychain item %s (%d) %s", qPrintable(key), int(outcome.error),
        qPrintable(outcome.errorString));
    const QString reason = reasonOf(outcome);
    // Without a keyring service nothing was kept anywhere: there is nothing to remove.
    if (reason == SecretStore::noServiceReason())
        return Status::success({});
    return Status::failure(reason);
}
