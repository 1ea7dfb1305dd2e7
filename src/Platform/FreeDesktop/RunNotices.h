#pragma once

#include <QString>
#include <QtGlobal>

#include <vector>

// The notifications a run shows only while it runs, recorded in a file of the login session's
// runtime folder as "pid server id" lines: a run that was killed leaves them on the screen, and the
// next run withdraws them. Ids count only for the server instance that gave them (its unique bus
// name, never reused on the bus), and only for runs no longer alive.
class RunNotices {
public:
    // The file for the program's bundle identifier in the runtime folder; empty without one.
    static QString defaultPath();
    explicit RunNotices(QString path);

    void add(const QString& server, quint32 id);
    void remove(quint32 id);
    // The ids that runs no longer alive left with this server; they and every line of another
    // server (whose notifications went with it) leave the file.
    std::vector<quint32> takeStale(const QString& server);

private:
    struct Line {
        qint64 pid;
        QString server;
        quint32 id;
    };
    std::vector<Line> read() const;
    void write(const std::vector<Line>& lines) const;

    QString m_path;
};
