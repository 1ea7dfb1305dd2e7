#pragma once

#include <QDateTime>
#include <QObject>

#include <functional>
#include <memory>

// A scheduled callback; cancel() is safe from any thread and idempotent. Dropping the handle does
// not cancel the callback.
class TimerHandle {
public:
    virtual ~TimerHandle() = default;
    virtual void cancel() = 0;
    virtual bool isActive() const = 0;
};
using Timer = std::shared_ptr<TimerHandle>;

// The source of time and delays for every component. Production code uses Clock::system(); tests
// inject a manual clock so that long pauses, deadlines and staleness checks run in milliseconds.
class Clock {
public:
    virtual ~Clock() = default;

    // Wall-clock time in seconds since 1970: for stored timestamps and calendar days only. It steps
    // when the user or the network sets the clock.
    virtual double now() const = 0;
    QDateTime nowDateTime() const;
    // Seconds on a clock that never steps and stands still while the machine sleeps: for durations,
    // delays and timeouts. Only differences between two readings mean anything.
    virtual double monotonicNow() const = 0;

    // Runs fn once, seconds from now (monotonic), on context's thread. Dropped when context is destroyed or
    // the handle is cancelled first.
    virtual Timer schedule(double seconds, QObject* context, std::function<void()> fn) = 0;
    // Runs fn every interval seconds on context's thread until cancelled or context dies.
    virtual Timer scheduleRepeating(double interval, QObject* context, std::function<void()> fn) = 0;

    static Clock& system();

    // The clock handed to components that are reached through shared(); the system clock unless a
    // test installs another (nullptr restores the system clock).
    static Clock& shared();
    static void setShared(Clock* clock);
};
