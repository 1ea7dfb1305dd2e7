/*
 * Gives the frames of a record stream times on the capture clock from when they arrive. arrived()
 * keeps the estimated origin (the capture time of frame 0), opens a late stretch when the lag
 * passes lateSeconds, and turns it into a Gap once the lag stops shrinking. settleOpen() and
 * closingGap() judge what is left when the stream ends. Frames before m_originFrom keep the origin
 * they were timed with, so times already handed out stay as they were.
 */
#include "Platform/PulseAudio/RecordTimeline.h"

#include <algorithm>
#include <cmath>

double RecordTimeline::captureTime(uint64_t frame) const
{
    // Frames before the last cut use the older origin; with origin 10.0 at 48000 Hz, frame 48000
    // lies at 11.0.
    return (frame < m_originFrom ? m_previousOrigin : m_origin) + double(frame) / m_rate;
}

void RecordTimeline::setPaused(bool paused)
{
    m_suspended = paused;
    // A pause latches m_pauseSeen; only an on-time arrival outside a pause clears it, so a gap can
    // tell a pause fell inside it.
    if (paused)
        m_pauseSeen = true;
}

std::optional<RecordTimeline::Gap> RecordTimeline::arrived(uint64_t count, double now)
{
    if (count == 0)
        return std::nullopt;
    const uint64_t before = m_frames;
    m_frames += count;
    // The latest time frame 0 could have been captured: 4800 frames at 48000 Hz arriving at
    // now=5.0 give 4.9.
    const double bound = now - double(m_frames) / m_rate;
    if (!m_known) {
        m_known = true;
        m_origin = m_previousOrigin = bound;
        m_windowStart = now;
        return std::nullopt;
    }
    const double lag = bound - m_origin;
    if (!m_late) {
        // An earlier bound only tightens the estimate, so it is taken at once.
        if (lag < 0)
            m_origin = bound;
        if (lag > lateSeconds) {
            m_late = true;
            m_lateAt = now;
            // before, not m_frames: this batch holds the first frames whose times are unsettled.
            m_lateFrame = before;
            m_floor = lag;
            m_floorAt = now;
            return std::nullopt;
        }
        m_windowMin = std::min(m_windowMin, bound);
        if (now - m_windowStart >= followSeconds) {
            // The origin moves later only to the lowest bound of a whole followSeconds window,
            // following a slow source clock without taking one late read for drift.
            m_origin = std::max(m_origin, m_windowMin);
            m_windowMin = std::numeric_limits<double>::infinity();
            m_windowStart = now;
        }
        if (!m_suspended)
            m_pauseSeen = false;
        return std::nullopt;
    }
    // The 2 ms slack keeps jitter from moving the time the floor last shrank.
    if (lag < m_floor - 0.002) {
        m_floor = lag;
        m_floorAt = now;
    }
    if (m_floor <= lateSeconds) {
        // Caught up: the server held it all.
        m_late = false;
        // A negative floor means frames came earlier than estimated, so the origin moves back by
        // it.
        m_origin += std::min(0.0, m_floor);
        return std::nullopt;
    }
    // Lost is what stays: reads back on time whose lag has not shrunk for a while. A reader that
    // falls further behind is not judged until it catches up, or has been late for long.
    const bool flat = lag - m_floor < flatSeconds;
    if ((now - m_floorAt < settleSeconds || !flat) && now - m_lateAt < longestLateSeconds)
        return std::nullopt;
    return settle();
}

RecordTimeline::Gap RecordTimeline::settle()
{
    const double lost = m_floor;
    const double from = m_lateAt - lost;
    // The lost stretch began lost seconds before lateness was seen: lateAt 20.0, floor 0.5, origin
    // 0 at 48000 Hz give from 19.5 and frame 936000, clamped between the first late frame and the
    // frames read.
    const double at = std::round((from - m_origin) * m_rate);
    const uint64_t cut = std::clamp<uint64_t>(at > 0 ? uint64_t(at) : 0, m_lateFrame, m_frames);
    // Frames before the cut keep their times, which the ones delivered already had.
    m_previousOrigin = m_originFrom > cut ? m_previousOrigin : m_origin;
    m_originFrom = cut;
    Gap gap { m_previousOrigin + double(cut) / m_rate, 0, m_pauseSeen };
    // Frames from the cut on shift later by the lost time, so gap.to is where they resume.
    m_origin += lost;
    gap.to = gap.from + lost;
    m_late = false;
    m_pauseSeen = m_suspended;
    m_windowMin = std::numeric_limits<double>::infinity();
    m_windowStart = m_floorAt;
    return gap;
}

std::optional<RecordTimeline::Gap> RecordTimeline::settleOpen(double)
{
    if (!m_late)
        return std::nullopt;
    // A stretch whose lowest lag is within lateSeconds lost nothing.
    if (m_floor <= lateSeconds) {
        m_late = false;
        return std::nullopt;
    }
    return settle();
}

std::optional<RecordTimeline::Gap> RecordTimeline::closingGap(double now) const
{
    // A gap only when the last frame's end lies more than lateSeconds before now.
    if (!m_known || now - endTime() <= lateSeconds)
        return std::nullopt;
    return Gap { endTime(), now, m_pauseSeen || m_suspended };
}
