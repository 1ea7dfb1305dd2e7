#pragma once

#include "Foundation/Clock.h"
#include "Services/AI/OpenAIError.h"
#include "Services/Http/ServiceSession.h"

#include <functional>
#include <mutex>
#include <optional>

// The error a cancelled relay operation ends with.
inline OpenAIFailure relayCancelledFailure()
{
    return OpenAIFailure(ServiceError { ServiceError::Kind::cancelled, QStringLiteral("cancelled") });
}

// A running relay operation of one or more requests with pauses between them. cancel() cancels
// the request or pause under way and runs onCancel once; finish() lets exactly one outcome through.
class RelayOperation final : public ServiceTask {
public:
    void cancel() override
    {
        ServiceTaskRef current;
        Timer waiting;
        {
            std::lock_guard lock(m_mutex);
            if (m_cancelled || m_finished)
                return;
            m_cancelled = true;
            current = m_task;
            waiting = m_pause;
        }
        if (current)
            current->cancel();
        if (waiting)
            waiting->cancel();
        if (onCancel)
            onCancel();
    }
    bool isFinished() const override
    {
        std::lock_guard lock(m_mutex);
        return m_finished || m_cancelled;
    }
    // Keeps the request under way; one handed in after cancel() is cancelled at once.
    bool setTask(ServiceTaskRef t)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_cancelled) {
                m_task = std::move(t);
                return true;
            }
        }
        if (t)
            t->cancel();
        return false;
    }
    // Keeps the pause before the next request; one handed in after cancel() is cancelled at once.
    void setPause(Timer t)
    {
        {
            std::lock_guard lock(m_mutex);
            if (!m_cancelled) {
                m_pause = std::move(t);
                return;
            }
        }
        if (t)
            t->cancel();
    }
    // True once, and never after cancel(): the caller may deliver the outcome.
    bool finish()
    {
        std::lock_guard lock(m_mutex);
        if (m_finished || m_cancelled)
            return false;
        m_finished = true;
        m_task.reset();
        m_pause.reset();
        return true;
    }

    std::function<void()> onCancel; // set before the operation starts
    // The credential generation the operation was started with; its later requests carry it, so
    // a credential change cancels them as well.
    std::optional<quint64> generation;

private:
    mutable std::mutex m_mutex;
    bool m_cancelled = false;
    bool m_finished = false;
    ServiceTaskRef m_task;
    Timer m_pause;
};
