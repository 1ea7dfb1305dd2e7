#pragma once

#include "Foundation/Clock.h"

#include <QPointer>

#include <map>
#include <mutex>

// A clock that only moves when the test says so. advance() fires every timer that falls due, in
// due order, each with now() set to its due time; a callback whose context lives on the calling
// thread runs inline, others are queued to their thread. now() and monotonicNow() move together,
// except that stepWallClock() moves the wall clock alone (the user or the network setting it).
class ManualClock final : public Clock {
public:
    explicit ManualClock(double start = 1'700'000'000.0);

    double now() const override;
    double monotonicNow() const override;
    Timer schedule(double seconds, QObject* context, std::function<void()> fn) override;
    Timer scheduleRepeating(double interval, QObject* context, std::function<void()> fn) override;

    void advance(double seconds);
    void setNow(double seconds); // moves time without firing anything
    void stepWallClock(double seconds); // moves now() only; durations and timers do not see it
    int pendingTimers() const;
    int pendingTimersDueIn(double seconds) const; // those that fall due exactly this long from now

private:
    struct Entry;
    Timer add(double due, double interval, QObject* context, std::function<void()> fn);

    mutable std::recursive_mutex m_mutex;
    double m_now; // monotonic; timers fall due on it
    double m_wallOffset = 0;
    quint64 m_sequence = 0;
    std::multimap<std::pair<double, quint64>, std::shared_ptr<Entry>> m_queue;
};
