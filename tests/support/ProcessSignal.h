#pragma once

#include <QFile>
#include <QtGlobal>

#include <signal.h>

namespace ProcessSignal {

// Signals exactly one process. A pid of 0 or less is refused: kill() would signal a whole
// process group, and the test runner shares its group with every other test.
inline bool send(qint64 pid, int signal) { return pid > 0 && ::kill(pid_t(pid), signal) == 0; }

// Whether the process is held stopped (state T in /proc).
inline bool isStopped(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray line = stat.readAll();
    const qsizetype end = line.lastIndexOf(')'); // the command name may hold spaces
    return end > 0 && line.size() > end + 2 && line.at(end + 2) == 'T';
}

} // namespace ProcessSignal
