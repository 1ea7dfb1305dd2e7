/*
 * A test clock whose monotonic time moves only through setNow() and advance(), with the wall time
 * read as that time plus an offset. Timers are shared Entry objects kept in a multimap keyed by
 * due time and a sequence number, so timers due at the same moment fire in the order they were
 * scheduled. advance() takes the earliest entry under the mutex, moves time to its due time and
 * requeues it if it repeats. It then runs the callback with the lock released, either inline or
 * queued to the context's thread.
 */
#include "ManualClock.h"

#include <QThread>

struct ManualClock::Entry final : TimerHandle {
    void cancel() override { cancelled = true; }
    // A one-shot stops being active once it fires; a repeating entry never sets fired, so only
    // cancel() ends it.
    bool isActive() const override { return !cancelled && !fired; }
    double interval = 0;
    QPointer<QObject> context;
    std::function<void()> fn;
    // Atomic because the queued callback checks cancelled on the context's thread.
    std::atomic<bool> cancelled { false };
    std::atomic<bool> fired { false };
};

ManualClock::ManualClock(double start)
    : m_now(start)
{
}

double ManualClock::now() const
{
    std::lock_guard lock(m_mutex);
    return m_now + m_wallOffset;
}

double ManualClock::monotonicNow() const
{
    std::lock_guard lock(m_mutex);
    return m_now;
}

void ManualClock::setNow(double seconds)
{
    std::lock_guard lock(m_mutex);
    // Stores the time less the offset so that now() reads back exactly the value given: with
    // offset 5, setNow(100) stores 95.
    m_now = seconds - m_wallOffset;
}

void ManualClock::stepWallClock(double seconds)
{
    std::lock_guard lock(m_mutex);
    m_wallOffset += seconds;
}

Timer ManualClock::add(double due, double interval, QObject* context, std::function<void()> fn)
{
    auto e = std::make_shared<Entry>();
    e->interval = interval;
    e->context = context;
    e->fn = std::move(fn);
    std::lock_guard lock(m_mutex);
    // The sequence number keeps keys unique and breaks ties by scheduling order.
    m_queue.emplace(std::make_pair(due, m_sequence++), e);
    return e;
}

Timer ManualClock::schedule(double seconds, QObject* context, std::function<void()> fn)
{
    // A negative delay is clamped to zero, so the timer fires on the next advance, even
    // advance(0).
    return add(monotonicNow() + std::max(0.0, seconds), 0, context, std::move(fn));
}

Timer ManualClock::scheduleRepeating(double interval, QObject* context, std::function<void()> fn)
{
    // The 1 ms floor applies to both the first due time and the repeats; an interval of 0 would
    // otherwise be treated by advance() as a one-shot.
    return add(monotonicNow() + std::max(0.001, interval), std::max(0.001, interval), context, std::move(fn));
}

int ManualClock::pendingTimers() const
{
    std::lock_guard lock(m_mutex);
    int n = 0;
    for (const auto& [key, e] : m_queue)
        n += e->isActive() && e->context ? 1 : 0;
    return n;
}

int ManualClock::pendingTimersDueIn(double seconds) const
{
    std::lock_guard lock(m_mutex);
    // Exact equality on monotonic time: a timer scheduled with schedule(2) at 10 is due at 12, and
    // counts only while m_now is still 10.
    const double due = m_now + seconds;
    int n = 0;
    for (const auto& [key, e] : m_queue)
        n += key.first == due && e->isActive() && e->context ? 1 : 0;
    return n;
}

void ManualClock::advance(double seconds)
{
    // The target is fixed once, so timers that callbacks schedule within it also fire in this
    // call.
    const double target = monotonicNow() + seconds;
    for (;;) {
        std::shared_ptr<Entry> e;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_queue.begin();
            if (it == m_queue.end() || it->first.first > target)
                break;
            e = it->second;
            // max keeps time from running backward when an entry due before m_now is popped, e.g.
            // after setNow() moved past it.
            m_now = std::max(m_now, it->first.first);
            m_queue.erase(it);
            if (e->cancelled || !e->context)
                continue;
            if (e->interval > 0)
                m_queue.emplace(std::make_pair(m_now + e->interval, m_sequence++), e);
            else
                e->fired = true;
        }
        // Read again outside the lock, since the context may have been destroyed meanwhile.
        QObject* ctx = e->context;
        if (!ctx)
            continue;
        if (ctx->thread() == QThread::currentThread()) {
            // The lock is not held here, so the callback may schedule or cancel timers.
            e->fn();
        } else {
            // The lambda keeps the entry alive and checks cancelled again on delivery, so a cancel
            // before the queued call runs suppresses it.
            QMetaObject::invokeMethod(ctx, [e] {
                if (!e->cancelled)
                    e->fn();
            });
        }
    }
    std::lock_guard lock(m_mutex);
    // Time ends at the target even when no timer fell due exactly there.
    m_now = std::max(m_now, target);
}
