#include "Utilities/KeychainSecretStore.h"

#include "Foundation/SerialQueue.h"

#include <QEventLoop>
#include <QLoggingCategory>
#include <QStringDecoder>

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
};

// Runs the job made by make on the keychain thread and waits for it to finish.
template <typename MakeJob>
Outcome runJob(MakeJob make)
{
    Outcome outcome;
    keychainQueue().sync([&] {
        QKeychain::Job* job = make();
        job->setAutoDelete(false);
        job->setInsecureFallback(false);
        QEventLoop loop;
        QObject::connect(job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
        job->start();
        loop.exec();
        outcome.error = job->error();
        outcome.errorString = job->errorString();
        if (auto* read = qobject_cast<QKeychain::ReadPasswordJob*>(job))
            outcome.data = read->binaryData();
        delete job;
    });
    return outcome;
}

} // namespace

KeychainSecretStore::KeychainSecretStore(const QString& service)
    : m_service(service)
{
}

std::optional<QString> KeychainSecretStore::string(const QString& key)
{
    const Outcome outcome = runJob([&] {
        auto* job = new QKeychain::ReadPasswordJob(m_service);
        job->setKey(key);
        return job;
    });
    if (outcome.error == QKeychain::EntryNotFound)
        return std::nullopt;
    if (outcome.error != QKeychain::NoError) {
        qCWarning(lcKeychain, "Failed to read keychain item %s (%d) %s", qPrintable(key), int(outcome.error),
            qPrintable(outcome.errorString));
        return std::nullopt;
    }
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(outcome.data);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

void KeychainSecretStore::set(const QString& value, const QString& key)
{
    // The keyring replaces an existing item of the same service and account.
    const Outcome outcome = runJob([&] {
        auto* job = new QKeychain::WritePasswordJob(m_service);
        job->setKey(key);
        job->setTextData(value);
        return job;
    });
    if (outcome.error != QKeychain::NoError)
        qCWarning(lcKeychain, "Failed to add keychain item %s (%d) %s", qPrintable(key), int(outcome.error),
            qPrintable(outcome.errorString));
}

void KeychainSecretStore::removeValue(const QString& key)
{
    const Outcome outcome = runJob([&] {
        auto* job = new QKeychain::DeletePasswordJob(m_service);
        job->setKey(key);
        return job;
    });
    if (outcome.error != QKeychain::NoError && outcome.error != QKeychain::EntryNotFound)
        qCWarning(lcKeychain, "Failed to delete keychain item %s (%d) %s", qPrintable(key), int(outcome.error),
            qPrintable(outcome.errorString));
}
