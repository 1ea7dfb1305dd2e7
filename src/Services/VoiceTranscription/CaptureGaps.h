#pragma once

#include <QString>

#include <vector>

// The stretches of a recording in which nothing was captured from the microphone because the
// audio server paused it, in capture times; told to the user with the memo.
class CaptureGaps {
public:
    struct Gap {
        double from = 0;
        double to = 0;
        bool operator==(const Gap&) const = default;
    };

    void add(double from, double to);
    bool isEmpty() const { return m_gaps.empty(); }
    const std::vector<Gap>& gaps() const { return m_gaps; }

    // "Nothing was recorded from 0:35 to 0:59: the sound server paused the microphone.", the times
    // from the recording's start; empty when there was no gap.
    QString sentence(double recordingStartedAt) const;

private:
    std::vector<Gap> m_gaps;
};
