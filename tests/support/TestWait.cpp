#include "TestWait.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QObject>
#include <QProcess>

#include <condition_variable>
#include <mutex>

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

struct ThreadStall::Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool open = false;
};

ThreadStall::ThreadStall(QObject* context)
    : m_gate(std::make_shared<Gate>())
{
    QMetaObject::invokeMethod(context, [gate = m_gate] {
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait(lock, [&] { return gate->open; });
    });
    std::unique_lock lock(m_gate->mutex);
    m_gate->changed.wait(lock, [&] { return m_gate->entered; });
}

ThreadStall::~ThreadStall() { release(); }

void ThreadStall::release()
{
    std::lock_guard lock(m_gate->mutex);
    m_gate->open = true;
    m_gate->changed.notify_all();
}

} // namespace TestWait
