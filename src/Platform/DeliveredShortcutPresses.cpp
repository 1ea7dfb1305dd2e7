#include "Platform/DeliveredShortcutPresses.h"

DeliveredShortcutPresses::DeliveredShortcutPresses(Clock& clock)
    : m_clock(clock)
{
}

bool DeliveredShortcutPresses::press(const QString& name)
{
    const double now = m_clock.monotonicNow();
    const int delayMs = m_repeatDelayMs ? m_repeatDelayMs() : defaultRepeatDelayMs;
    const auto last = m_last.find(name);
    const bool repeat = last != m_last.end() && now - last->second < (delayMs + marginMs) / 1000.0;
    m_last[name] = now; // each repeat moves the end of the held press
    return !repeat;
}
