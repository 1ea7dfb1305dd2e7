#include "TestWait.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QProcess>

namespace TestWait {

bool until(const std::function<bool()>& pred, int timeoutMs)
{
    QEventLoop loop;
    const QDeadlineTimer deadline(timeoutMs);
    while (!pred() && !deadline.hasExpired())
        loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
    return pred();
}

void spin(int ms)
{
    QEventLoop loop;
    const QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 5);
}

QString output(const QString& program, const QStringList& args, int timeoutMs)
{
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(timeoutMs))
        return {};
    return QString::fromUtf8(p.readAllStandardOutput());
}

} // namespace TestWait
