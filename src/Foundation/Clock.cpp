/*
 * Supplies the real clock: wall time comes from Qt's epoch milliseconds and monotonic time from
 * std::chrono::steady_clock. Timers are QTimers paired with handles that carry a cancel flag. A
 * one-shot timer relies on QTimer::singleShot with a context object. A repeating timer is built on
 * the context's thread, under the handle's mutex, so that cancel() either finds the timer and
 * stops it or sets the flag before the timer exists. shared() returns an installed clock, falling
 * back to this one.
 */
#include "Foundation/Clock.h"

#include <QPointer>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>

QDateTime Clock::nowDateTime() const
{
    return QDateTime::fromMSecsSinceEpoch(qint64(std::llround(now() * 1000.0)));
}

namespace {

// Rounds up so a delay never fires early: 0.0011 s gives ceil(1.1) = 2 ms. Negative, zero and NaN
// inputs give 0, and very large values are capped at int's maximum.
int toMilliseconds(double seconds)
{
    // Written as a negation so that NaN also fails the test.
    if (!(seconds > 0))
        return 0;
    const double ms = std::ceil(seconds * 1000.0);
    return ms > double(std::numeric_limits<int>::max()) ? std::numeric_limits<int>::max() : int(ms);
}

class OneShot final : public TimerHandle {
public:
    // Also set by firing, so isActive() turns false once the callback has run.
    void cancel() override { done = true; }
    bool isActive() const override { return !done; }
    std::atomic<bool> done { false };
};

class Repeating final : public TimerHandle {
public:
    void cancel() override
    {
        std::lock_guard lock(mutex);
        cancelled = true;
        // The QPointer is null when the context has already destroyed its child timer, or when the
        // timer has not been created yet.
        if (QPointer<QTimer> t = timer) {
            // The stop and the deleteLater happen through the timer's own thread, since a QTimer
            // is stopped from the thread it lives on.
            QMetaObject::invokeMethod(t, [t] {
                if (t) {
                    t->stop();
                    t->deleteLater();
                }
            });
        }
    }
    bool isActive() const override { return !cancelled; }

    std::mutex mutex;
    std::atomic<bool> cancelled { false };
    QPointer<QTimer> timer;
};

class SystemClock final : public Clock {
public:
    double now() const override { return double(QDateTime::currentMSecsSinceEpoch()) / 1000.0; }
    double monotonicNow() const override
    {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    }

    Timer schedule(double seconds, QObject* context, std::function<void()> fn) override
    {
        auto handle = std::make_shared<OneShot>();
        QTimer::singleShot(toMilliseconds(seconds), Qt::PreciseTimer, context,
            [handle, fn = std::move(fn)] {
                // The exchange lets fn run at most once and stay unrun if cancel() came first.
                if (!handle->done.exchange(true))
                    fn();
            });
        return handle;
    }

    Timer scheduleRepeating(double interval, QObject* context, std::function<void()> fn) override
    {
        auto handle = std::make_shared<Repeating>();
        // An interval that rounds to zero becomes 1 ms, so the timer does not fire on every pass
        // of the event loop.
        const int ms = std::max(1, toMilliseconds(interval));
        QPointer<QObject> ctx = context;
        QMetaObject::invokeMethod(context, [handle, ctx, ms, fn = std::move(fn)] {
            std::lock_guard lock(handle->mutex);
            if (handle->cancelled || !ctx)
                return;
            // Parented to the context, so the timer dies with it.
            auto* timer = new QTimer(ctx);
            timer->setTimerType(Qt::PreciseTimer);
            timer->setInterval(ms);
            QObject::connect(timer, &QTimer::timeout, timer, [handle, fn] {
                if (!handle->cancelled)
                    fn();
            });
            handle->timer = timer;
            timer->start();
        });
        return handle;
    }
};

// Atomic so a test's setShared() and shared() on other threads do not race.
std::atomic<Clock*> g_shared { nullptr };

} // namespace

Clock& Clock::system()
{
    static SystemClock clock;
    return clock;
}

Clock& Clock::shared()
{
    Clock* c = g_shared.load();
    return c ? *c : system();
}

void Clock::setShared(Clock* clock)
{
    g_shared.store(clock);
}
