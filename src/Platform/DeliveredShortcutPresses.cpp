#include "Platform/DeliveredShortcutPresses.h"

#include <cmath>

DeliveredShortcutPresses::DeliveredShortcutPresses(Clock& clock)
    : m_clock(clock)
{
}

bool DeliveredShortcutPresses::press(const QString& name, std::optional<double> startedAt)
{
    const double now = m_clock.monotonicNow();
    const double window = ((m_repeatDelayMs ? m_repeatDelayMs() : defaultRepeatDelayMs) + marginMs) / 1000.0;
    const auto last = m_last.find(name);
    bool repeat = false;
    if (last != m_last.end()) {
        // Commands started one after the other may tell in another order.
        if (startedAt && last->second.startedAt)
            repeat = std::abs(*startedAt - *last->second.startedAt) < window;
        else
            repeat = now - last->second.toldAt < window;
    }
    m_last[name] = { now, startedAt }; // each repeat moves the end of the held press
    return !repeat;
}
