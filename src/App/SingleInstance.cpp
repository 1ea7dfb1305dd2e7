/*
 * Keeps one copy of the program per user. A lock file in the data folder decides which start runs,
 * and the copy holding it listens on a local socket beside the lock. Later starts send it one
 * line, asking it to activate, with or without a startup token, or to take a shortcut press; it
 * answers "ok" or that the shortcut is not held. A connection from another user, or anything other
 * than a known, complete request, is closed without an answer, and listen accepts only after
 * acquire has taken the lock.
 */
#include "App/SingleInstance.h"

#include "App/ShortcutCommand.h"

#include "Platform/HotkeyRegistrar.h"
#include "Platform/X11/X11StartupActivation.h"
#include "Utilities/AppPaths.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLoggingCategory>

#include <algorithm>

#include <sys/socket.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSingleInstance, "SingleInstance")

namespace {

// The requests a later start sends (one line each), and the running copy's answer.
constexpr QByteArrayView kActivate = "activate\n";
// Followed by the token and a newline.
constexpr QByteArrayView kActivateWithToken = "activate token=";
constexpr QByteArrayView kShortcut = "shortcut ";
constexpr QByteArrayView kDone = "ok\n";
// Longest request line accepted; more unread bytes than this without a newline end the connection.
constexpr qint64 kLongestRequest = 256;

// Whether what came so far can begin one of the requests.
bool startsAsARequest(const QByteArray& received)
{
    // Compares only as many bytes as have arrived, so "shor" passes as the start of "shortcut ",
    // while "hello" fails at once.
    for (QByteArrayView known : { kActivate, kActivateWithToken, kShortcut }) {
        const qsizetype n = std::min(received.size(), known.size());
        if (QByteArrayView(received).first(n) == known.first(n))
            return true;
    }
    return false;
}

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
    // The peer process's entry under /proc; a process that has already gone gives none.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(credentials.pid));
    if (!stat.open(QIODevice::ReadOnly))
        return std::nullopt;
    // The fields after the command's name, which is in parentheses and may hold anything; the
    // start time is the 22nd field, the 20th after the name.
    const QByteArray line = stat.readAll();
    // Splits after the last parenthesis, so a command name holding spaces or parentheses cannot
    // shift the fields; fields[0] is then the third field.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 1).simplified().split(' ');
    bool ok = false;
    // Too few fields or a field that is not a number leave ok false and give none.
    const qulonglong ticks = fields.size() > 19 ? fields[19].toULongLong(&ok) : 0;
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (!ok || perSecond <= 0)
        return std::nullopt;
    // Clock ticks to seconds: 12345 ticks at 100 per second give 123.45.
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
    // A second call while the lock is held succeeds again.
    if (m_lock.isLocked())
        return Result::acquired;
    if (!AppPaths::makePrivateFolder(m_folder))
        return Result::unavailable;
    // A zero timeout tries the lock once and never waits for it.
    if (m_lock.tryLock(0))
        return Result::acquired;
    // LockFailedError means another live process holds the lock; any other error means the lock
    // cannot be used at all.
    return m_lock.error() == QLockFile::LockFailedError ? Result::alreadyRunning : Result::unavailable;
}

bool SingleInstance::listen(std::function<void(const QByteArray&)> onActivation, ShortcutHandler onShortcut)
{
    // Only the copy that holds the lock listens, and only once.
    if (!m_lock.isLocked() || m_server)
        return false;
    const QString path = m_folder + QLatin1Char('/') + QLatin1String(socketFileName);
    // A socket left by a copy that died: ours to replace, as we hold the lock.
    QLocalServer::removeServer(path);
    auto server = std::make_unique<QLocalServer>();
    // UserAccessOption limits the socket file to this user; the peer check below applies as well.
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        qCWarning(lcSingleInstance).noquote() << "a second start cannot reach this copy:" << server->errorString();
        return false;
    }
    QLocalServer* raw = server.get();
    QObject::connect(raw, &QLocalServer::newConnection, raw, [raw, onActivation = std::move(onActivation), onShortcut = std::move(onShortcut)] {
        while (QLocalSocket* socket = raw->nextPendingConnection()) {
            // Each socket deletes itself once its peer disconnects.
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            if (!peerIsThisUser(socket)) {
                qCWarning(lcSingleInstance) << "a request from another user was refused";
                socket->abort();
                continue;
            }
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, onActivation, onShortcut] {
                // Only the known requests are understood; anything else closes the connection.
                if (!socket->canReadLine()) {
                    // An incomplete line waits for more data, unless it is already too long or
                    // cannot begin any known request.
                    if (socket->bytesAvailable() > kLongestRequest || !startsAsARequest(socket->peek(kLongestRequest)))
                        socket->abort();
                    return;
                }
                // Reads at most kLongestRequest bytes; a longer line comes back cut off without
                // its newline and falls through to the refusal.
                const QByteArray request = socket->readLine(kLongestRequest + 1);
                QByteArrayView answer = kDone;
                if (request == kActivate) {
                    if (onActivation)
                        onActivation(QByteArray());
                } else if (request.startsWith(kActivateWithToken) && request.endsWith('\n')) {
                    // Drops the prefix and the newline, leaving only the token.
                    const QByteArray token = request.mid(kActivateWithToken.size()).chopped(1);
                    if (!X11StartupActivation::isToken(token)) {
                        socket->abort();
                        return;
                    }
                    if (onActivation)
                        onActivation(token);
                } else if (request.startsWith(kShortcut) && request.endsWith('\n')) {
                    // Converted as Latin-1; the check below refuses any name that is not known.
                    const QString name = QString::fromLatin1(request.mid(kShortcut.size()).chopped(1));
                    if (!HotkeyName::isKnown(name)) {
                        socket->abort();
                        return;
                    }
                    // The handler also gets the time the sender started, or none if it cannot be
                    // read; a false answer, or no handler at all, tells the sender that the
                    // shortcut is not held.
                    if (!onShortcut || !onShortcut(name, peerStartedAt(socket)))
                        answer = QByteArrayView(shortcutNotHeld);
                } else {
                    socket->abort();
                    return;
                }
                // Answers once and closes, so each connection carries exactly one request.
                socket->write(answer.data(), answer.size());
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
    return ShortcutCommand::send(m_folder.toStdString(), name.toStdString(), timeoutMs) == ShortcutCommand::Result::delivered;
}

bool SingleInstance::activateRunning(const QByteArray& launchToken, int timeoutMs)
{
    // A launch token that is not valid, including an empty one, falls back to the plain activate
    // request.
    if (!X11StartupActivation::isToken(launchToken))
        return request(kActivate.toByteArray(), timeoutMs);
    return request(kActivateWithToken.toByteArray() + launchToken + '\n', timeoutMs);
}

// Blocking client for the activate requests; it returns true only when the answer begins with ok.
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
    // Reads until at least three bytes have arrived or a wait times out, and each wait gets the
    // full timeout again.
    while (answer.size() < kDone.size() && socket.waitForReadyRead(timeoutMs))
        answer += socket.readAll();
    return answer.startsWith(kDone);
}
