#include "TestWait.h"

#include <QDeadlineTimer>
#include <QEventLoop>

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

} // namespace TestWait
