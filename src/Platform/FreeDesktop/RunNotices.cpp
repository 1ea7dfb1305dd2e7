/*
 * Keeps a text file with one "pid server id" line per notification, so that a later run can
 * withdraw the ids a killed run left showing. add() and remove() record and drop ids under this
 * process's pid. takeStale() hands back the ids of dead processes on one server. Each call reads
 * the whole file and writes it back; an empty path makes every call do nothing.
 */
#include "Platform/FreeDesktop/RunNotices.h"

#include "Utilities/BuildVariant.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

#include <algorithm>
#include <cerrno>

#include <signal.h>

namespace {

bool alive(qint64 pid)
{
    // EPERM means the process exists under another user. A pid that was reused also reads as
    // alive, so its ids are kept.
    return pid == QCoreApplication::applicationPid() || ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

} // namespace

QString RunNotices::defaultPath()
{
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        return {};
    return QDir(folder).filePath(BuildVariant::bundleIdentifier() + QStringLiteral(".run-notices"));
}

RunNotices::RunNotices(QString path)
    : m_path(std::move(path))
{
}

void RunNotices::add(const QString& server, quint32 id)
{
    // A space separates the fields, so a server name containing one is not recorded.
    if (m_path.isEmpty() || server.isEmpty() || server.contains(QLatin1Char(' ')))
        return;
    std::vector<Line> lines = read();
    // An earlier line for the same server and id, from any pid, is replaced, so the id is listed
    // once.
    std::erase_if(lines, [&](const Line& l) { return l.id == id && l.server == server; });
    lines.push_back({ QCoreApplication::applicationPid(), server, id });
    write(lines);
}

void RunNotices::remove(quint32 id)
{
    if (m_path.isEmpty())
        return;
    std::vector<Line> lines = read();
    const qint64 own = QCoreApplication::applicationPid();
    const auto before = lines.size();
    std::erase_if(lines, [&](const Line& l) { return l.id == id && l.pid == own; });
    if (lines.size() != before)
        write(lines);
}

std::vector<quint32> RunNotices::takeStale(const QString& server)
{
    std::vector<quint32> stale;
    if (m_path.isEmpty())
        return stale;
    std::vector<Line> lines = read();
    const auto before = lines.size();
    // Lines for other servers are dropped as well.
    std::erase_if(lines, [&](const Line& l) {
        if (l.server != server)
            return true;
        if (alive(l.pid))
            return false;
        stale.push_back(l.id);
        return true;
    });
    if (lines.size() != before)
        write(lines);
    return stale;
}

std::vector<RunNotices::Line> RunNotices::read() const
{
    std::vector<Line> lines;
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    while (!file.atEnd()) {
        // A line is skipped unless it has three fields, its pid and id parse, and its pid is
        // positive.
        const QList<QByteArray> fields = file.readLine().trimmed().split(' ');
        bool pidOk = false, idOk = false;
        if (fields.size() != 3)
            continue;
        const qint64 pid = fields[0].toLongLong(&pidOk);
        const quint32 id = fields[2].toUInt(&idOk);
        if (pidOk && idOk && pid > 0)
            lines.push_back({ pid, QString::fromUtf8(fields[1]), id });
    }
    return lines;
}

void RunNotices::write(const std::vector<Line>& lines) const
{
    // If the file cannot be opened or committed, it stays as it was and no error is reported.
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly))
        return;
    for (const Line& l : lines)
        file.write(QByteArray::number(l.pid) + ' ' + l.server.toUtf8() + ' ' + QByteArray::number(l.id) + '\n');
    file.commit();
}
