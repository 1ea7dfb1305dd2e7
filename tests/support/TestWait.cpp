#include "TestWait.h"

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QObject>
#include <QProcess>
#include <QTimer>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace TestWait {

namespace {

// How often a wait looks at its predicate when no event arrives: the predicate may read state that
// changes without an event here (another thread, another process).
constexpr int kPollMs = 5;

// Blocks in the event dispatcher until an event arrives; the timer wakes it at least every
// intervalMs. (processEvents with a time limit never blocks: it drops WaitForMoreEvents.)
template <typename Done>
void runUntil(const QDeadlineTimer& deadline, int intervalMs, Done done)
{
    QEventLoop loop;
    QTimer wake;
    wake.setTimerType(Qt::PreciseTimer);
    wake.start(intervalMs);
    while (!done() && !deadline.hasExpired()) {
        const qint64 left = deadline.remainingTime();
        if (left >= 0 && left < wake.interval())
            wake.start(int(std::max<qint64>(left, 1)));
        // Work that is ready runs at once; only an idle loop blocks.
        if (!loop.processEvents(QEventLoop::AllEvents))
            loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
}

} // namespace

bool until(const std::function<bool()>& pred, int timeoutMs)
{
    // The answer is the last look, not a new one: a predicate may consume what it looks at.
    bool held = false;
    runUntil(QDeadlineTimer(timeoutMs, Qt::PreciseTimer), kPollMs, [&] { return held = pred(); });
    return held || pred();
}

void spin(int ms)
{
    const QDeadlineTimer deadline(ms, Qt::PreciseTimer);
    runUntil(deadline, std::max(ms, 1), [] { return false; });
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
