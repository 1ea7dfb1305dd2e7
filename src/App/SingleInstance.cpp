#include "App/SingleInstance.h"

#include "Utilities/AppPaths.h"

#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcSingleInstance, "SingleInstance")

namespace {

// The one request a later start sends, and the running copy's answer.
constexpr QByteArrayView kActivate = "activate\n";
constexpr QByteArrayView kDone = "ok\n";

} // namespace

SingleInstance::SingleInstance(const QString& folder)
    : m_folder(folder)
    , m_lock(folder + QLatin1Char('/') + QLatin1String(lockFileName))
{
    // Never stale by age: only a lock whose process is gone is taken over.
    m_lock.setStaleLockTime(0);
}

SingleInstance::~SingleInstance() = default;

SingleInstance::Result SingleInstance::acquire()
{
    if (m_lock.isLocked())
        return Result::acquired;
    if (!AppPaths::makePrivateFolder(m_folder))
        return Result::unavailable;
    if (m_lock.tryLock(0))
        return Result::acquired;
    return m_lock.error() == QLockFile::LockFailedError ? Result::alreadyRunning : Result::unavailable;
}

bool SingleInstance::listen(std::function<void()> onActivation)
{
    if (!m_lock.isLocked() || m_server)
        return false;
    const QString path = m_folder + QLatin1Char('/') + QLatin1String(socketFileName);
    // A socket left by a copy that died: ours to replace, as we hold the lock.
    QLocalServer::removeServer(path);
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        qCWarning(lcSingleInstance).noquote() << "a second start cannot reach this copy:" << server->errorString();
        return false;
    }
    QLocalServer* raw = server.get();
    QObject::connect(raw, &QLocalServer::newConnection, raw, [raw, onActivation = std::move(onActivation)] {
        while (QLocalSocket* socket = raw->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, onActivation] {
                // Only the one request is understood; anything else closes the connection.
                if (socket->bytesAvailable() < kActivate.size())
                    return;
                const QByteArray request = socket->read(kActivate.size());
                if (request != kActivate) {
                    socket->abort();
                    return;
                }
                if (onActivation)
                    onActivation();
                socket->write(kDone.data(), kDone.size());
                socket->disconnectFromServer();
            });
        }
    });
    m_server = std::move(server);
    return true;
}

bool SingleInstance::activateRunning(int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(m_folder + QLatin1Char('/') + QLatin1String(socketFileName));
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(kActivate.data(), kActivate.size());
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    QByteArray answer;
    while (answer.size() < kDone.size() && socket.waitForReadyRead(timeoutMs))
        answer += socket.readAll();
    return answer.startsWith(kDone);
}
