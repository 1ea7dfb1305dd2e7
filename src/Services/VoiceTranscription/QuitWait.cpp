/*
 * Holds the done callback of a pending quit and chains any later joins onto it. finishQuitWait
 * runs it once, either when called directly or when the bound timer fires while the quit still
 * waits.
 */
#include "Services/VoiceTranscription/QuitWait.h"

#include <QPointer>

#include <utility>

QuitWait::QuitWait(Clock& clock)
    : m_clock(clock)
{
}

QuitWait::~QuitWait() = default;

bool QuitWait::join(std::function<void()> done)
{
    if (m_done) {
        m_done = [first = std::move(m_done), done = std::move(done)] {
            first();
            done();
        };
        return false;
    }
    m_done = std::move(done);
    return true;
}

void QuitWait::bound(double seconds, std::function<void()> timedOut)
{
    QPointer<QuitWait> self(this);
    m_bound = m_clock.schedule(seconds, this, [self, timedOut = std::move(timedOut)] {
        if (!self || !self->m_done)
            return;
        timedOut();
        self->finishQuitWait();
    });
}

void QuitWait::finishQuitWait()
{
    if (m_bound) {
        m_bound->cancel();
        m_bound.reset();
    }
    // m_done is cleared before done is called, so done itself can start a fresh wait.
    if (auto done = std::exchange(m_done, {}))
        done();
}
