#pragma once

#include <cstdint>
#include <limits>
#include <optional>

// Where the frames of a record stream lie on the capture clock, judged from when they arrive. No
// frame arrives before it was captured, so each arrival bounds the capture time of frame 0 by
// (arrival - frames so far / rate); the lowest bound is the estimate. When the frames fall behind
// the clock by more than lateSeconds, the reader was late (the server holds what its buffer
// takes) or audio never reached it (the server's buffer overran, or the source was paused):
// which of the two is known once the lag stops shrinking. A lag that settles above lateSeconds is
// a stretch nothing was recorded in; it ends where the reader came back, as the server keeps the
// oldest audio its buffer holds and drops what follows.
class RecordTimeline {
public:
    static constexpr double lateSeconds = 0.2;
    // A lag that has not shrunk for this long is what was lost.
    static constexpr double settleSeconds = 0.3;
    // Reads this close to the lowest lag are on time again.
    static constexpr double flatSeconds = 0.05;
    // A late stretch is judged as it stands after this long, however its lag goes.
    static constexpr double longestLateSeconds = 10.0;
    // The lowest lag of this long a stretch becomes the estimate, so that a source whose clock is
    // a little slower than the computer's is not taken for one that loses audio.
    static constexpr double followSeconds = 30.0;

    explicit RecordTimeline(double sampleRate)
        : m_rate(sampleRate)
    {
    }

    struct Gap {
        double from = 0;
        double to = 0;
        bool paused = false; // the server paused the source meanwhile
    };

    // count frames arrived at now; a gap when a stretch was found lost.
    std::optional<Gap> arrived(uint64_t count, double now);
    // The server paused the source, or let it run again.
    void setPaused(bool paused);
    // The stream ends at now: a late stretch still open is judged as it stands, and what did not
    // arrive from the last frame's end to now is a gap too.
    std::optional<Gap> settleOpen(double now);
    std::optional<Gap> closingGap(double now) const;

    bool isKnown() const { return m_known; }
    bool isLate() const { return m_late; }
    bool isPaused() const { return m_suspended; }
    uint64_t frames() const { return m_frames; }
    // Frames whose capture times are known: all but those arrived while late.
    uint64_t settledFrames() const { return m_late ? m_lateFrame : m_frames; }
    // The capture time of frame, or of the end of the frames read.
    double captureTime(uint64_t frame) const;
    double endTime() const { return captureTime(m_frames); }
    // Frames from this one on have another origin than those before.
    uint64_t originFrom() const { return m_originFrom; }

private:
    Gap settle();

    double m_rate;
    uint64_t m_frames = 0;
    bool m_known = false;
    double m_origin = 0;         // capture time of frame 0, for frames from m_originFrom on
    double m_previousOrigin = 0; // for the frames before
    uint64_t m_originFrom = 0;
    // A late stretch: since when, from which frame, its lowest lag and when that last shrank.
    bool m_late = false;
    double m_lateAt = 0;
    uint64_t m_lateFrame = 0;
    double m_floor = 0;
    double m_floorAt = 0;
    bool m_suspended = false;
    bool m_pauseSeen = false; // since the last arrival on time outside a pause
    double m_windowStart = 0;
    double m_windowMin = std::numeric_limits<double>::infinity();
};
