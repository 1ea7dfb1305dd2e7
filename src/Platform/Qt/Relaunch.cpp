/*
 * Starts a detached /bin/sh that probes the old process with kill -0 and execs the program once it
 * is gone, then quits this one. A test can replace how the shell is started.
 */
#include "Platform/Qt/Relaunch.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QMessageBox>
#include <QProcess>
#include <QTimer>

Q_LOGGING_CATEGORY(lcRelaunch, "Relaunch")

namespace Relaunch {
namespace {

Starter& starterOverride()
{
    // Empty until setStarter gives one.
    static Starter starter;
    return starter;
}

} // namespace

QString script()
{
    // At most maxProbes waits of probeInterval each: 150 at 0.2 s give up after about 30 s with
    // exit 1.
    return QStringLiteral("n=0; while kill -0 \"$1\" 2>/dev/null; do n=$((n+1)); [ \"$n\" -gt %1 ] && exit 1; "
                          "sleep %2; done; exec \"$2\"")
        .arg(maxProbes)
        .arg(probeInterval);
}

QStringList shellArguments(qint64 pid, const QString& program)
{
    // "sh" becomes $0, so the pid is $1 and the program $2.
    return { QStringLiteral("-c"), script(), QStringLiteral("sh"), QString::number(pid), program };
}

void setStarter(Starter starter)
{
    starterOverride() = std::move(starter);
}

bool startAfterExit(qint64 pid, const QString& program)
{
    const QString shell = QStringLiteral("/bin/sh");
    const QStringList arguments = shellArguments(pid, program);
    // An empty std::function tests false, so QProcess::startDetached is used then.
    if (const Starter& starter = starterOverride())
        return starter(shell, arguments);
    return QProcess::startDetached(shell, arguments);
}

bool restartApplication(QWidget* parent)
{
    if (!startAfterExit(QCoreApplication::applicationPid(), QCoreApplication::applicationFilePath())) {
        qCWarning(lcRelaunch) << "could not start /bin/sh to reopen the program";
        auto* box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Could Not Reopen Brinvo"),
            QStringLiteral("Brinvo could not start the helper that opens it again. Brinvo keeps running; quit "
                           "and open it yourself to apply the change."),
            QMessageBox::Ok, parent);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // Window-modal over a parent, else application-wide; open() returns at once and
        // WA_DeleteOnClose frees the box once it closes.
        box->setWindowModality(parent ? Qt::WindowModal : Qt::ApplicationModal);
        box->open();
        return false;
    }
    // Queued, so the caller's event handling finishes first.
    QTimer::singleShot(0, qApp, [] { QCoreApplication::quit(); });
    return true;
}

} // namespace Relaunch
