/*
 * Caches whether an audio server answers, behind a mutex shared with a background probe task.
 * isSupported reads the cache, starts a probe when one is due and none is running, and returns
 * without waiting.
 */
#include "Services/MeetingDetection/AudioServerSupport.h"

#include "Foundation/SerialQueue.h"
#include "Services/MeetingDetection/MicUsageMonitor.h"

#include <mutex>
#include <optional>

struct AudioServerSupport::State {
    std::mutex mutex;
    std::optional<bool> answer;
    std::optional<double> probedAt;
    bool probing = false;
};

AudioServerSupport::AudioServerSupport(Clock& clock, Probe probe)
    : m_clock(clock)
    , m_probe(std::move(probe))
    , m_state(std::make_shared<State>())
    , m_queue(std::make_unique<SerialQueue>(QStringLiteral("com.veskel.mic-usage-monitor.probe")))
{
}

AudioServerSupport::~AudioServerSupport() = default;

AudioServerSupport& AudioServerSupport::shared()
{
    static AudioServerSupport* instance = new AudioServerSupport(Clock::shared(), [] { return MicUsageMonitor::serverAnswers(); });
    return *instance;
}

bool AudioServerSupport::isSupported()
{
    const double now = m_clock.monotonicNow();
    std::lock_guard lock(m_state->mutex);
    if (m_state->answer == true)
        return true;
    // A probe is due on the first call, or 30 s after the last probe started. Probed at 100, a
    // call at 120 is not due and one at 131 is.
    const bool due = !m_state->probedAt || now - *m_state->probedAt >= reprobeSeconds;
    if (due && !m_state->probing) {
        m_state->probing = true;
        m_state->probedAt = now;
        // The task captures the shared State and a copy of the probe, not this.
        m_queue->async([state = m_state, probe = m_probe] {
            const bool answers = probe();
            std::lock_guard lock(state->mutex);
            state->answer = answers;
            state->probing = false;
        });
    }
    return m_state->answer.value_or(true);
}
