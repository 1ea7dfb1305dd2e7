#pragma once

#include "Foundation/Clock.h"

#include <QObject>

#include <functional>

// A quit waiting for the session to end: its done runs once, when the session has ended or at the
// latest when the bound has passed. A quit while one waits joins it, and the first bound holds for
// both. Main thread only.
class QuitWait : public QObject {
public:
    explicit QuitWait(Clock& clock);
    ~QuitWait() override;

    bool isWaiting() const { return bool(m_done); }
    // Waits with done; false when a wait was under way already, which done has joined.
    bool join(std::function<void()> done);
    // When the wait still waits after seconds: timedOut, then the wait ends.
    void bound(double seconds, std::function<void()> timedOut);
    // Ends the wait: done runs.
    void finishQuitWait();

private:
    Clock& m_clock;
    std::function<void()> m_done;
    Timer m_bound;
};
