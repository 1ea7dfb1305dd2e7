#include "App/SingleInstance.h"

#include "Platform/HotkeyRegistrar.h"
#include "Utilities/AppPaths.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>

#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSingleInstance, "SingleInstance")

namespace {

// The requests a later start sends (one line each), and the running copy's answer.
constexpr QByteArrayView kActivate = "activate\n";
constexpr QByteArrayView kShortcut = "shortcut ";
constexpr QByteArrayView kDone = "ok\n";
constexpr qint64 kLongestRequest = 64;

// Whether the peer on the socket runs as this user.
bool peerIsThisUser(QLocalSocket* socket)
{
    ucred credentials {};
    socklen_t size = sizeof credentials;
    return ::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0
        && size == sizeof credentials && credentials.uid == ::getuid();
}

// When the peer's process started, in seconds since boot; none when it cannot be read.
std::optional<double> peerStartedAt(QLocalSocket* socket)
{
    ucred credentials {};
    socklen_t size = sizeof credentials;
    if (::getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0
        || size != sizeof credentials || credentials.pid <= 0)
        return std::nullopt;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(credentials.pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The fields after the command's name, which is in parentheses and may hold anything; the
    // start time is the 22nd field, the 20th after the name.
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 1).simplified().split(' ');
    bool ok = false;
    const qulonglong ticks = fields.size() > 19 ? fields[19].toULongLong(&ok) : 0;
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (!ok || perSecond <= 0)
        return std::nullopt;
    return double(ticks) / double(perSecond);
}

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

bool SingleInstance::listen(std::function<void()> onActivation, ShortcutHandler onShortcut)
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
    QObject::connect(raw, &QLocalServer::newConnection, raw, [raw, onActivation = std::move(onActivation), onShortcut = std::move(onShortcut)] {
        while (QLocalSocket* socket = raw->nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            if (!peerIsThisUser(socket)) {
                qCWarning(lcSingleInstance) << "a request from another user was refused";
                socket->abort();
                continue;
            }
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, onActivation, onShortcut] {
                // Only the known requests are understood; anything else closes the connection.
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > kLongestRequest)
                        socket->abort();
                    return;
                }
                const QByteArray request = socket->readLine(kLongestRequest + 1);
                if (request == kActivate) {
                    if (onActivation)
                        onActivation();
                } else if (request.startsWith(kShortcut) && request.endsWith('\n')) {
                    const QString name = QString::fromLatin1(request.mid(kShortcut.size()).chopped(1));
                    if (!HotkeyName::isKnown(name)) {
                        socket->abort();
                        return;
                    }
                    if (onShortcut)
                        onShortcut(name, peerStartedAt(socket));
                } else {
                    socket->abort();
                    return;
                }
                socket->write(kDone.data(), kDone.size());
                socket->disconnectFromServer();
            });
        }
    });
    m_server = std::move(server);
    return true;
}

bool SingleInstance::sendShortcut(const QString& name, int timeoutMs)
{
    if (!HotkeyName::isKnown(name))
        return false;
    return request(kShortcut.toByteArray() + name.toLatin1() + '\n', timeoutMs);
}

bool SingleInstance::activateRunning(int timeoutMs)
{
    return request(kActivate.toByteArray(), timeoutMs);
}

bool SingleInstance::request(const QByteArray& line, int timeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(m_folder + QLatin1Char('/') + QLatin1String(socketFileName));
    if (!socket.waitForConnected(timeoutMs))
        return false;
    socket.write(line);
    if (!socket.waitForBytesWritten(timeoutMs))
        return false;
    QByteArray answer;
    while (answer.size() < kDone.size() && socket.waitForReadyRead(timeoutMs))
        answer += socket.readAll();
    return answer.startsWith(kDone);
}
