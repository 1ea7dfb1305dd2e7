#pragma once

#include <QString>

#include <vector>

// The stretches of a recording in which nothing was captured from the microphone, in capture
// times: the audio server paused it, or its audio was lost while the capture read too late. Told
// to the user with the memo, and on the panel as each is found.
class CaptureGaps {
public:
    struct Gap {
        double from = 0;
        double to = 0;
        bool paused = true; // else lost
        bool operator==(const Gap&) const = default;
    };

    // Stretches that overlap or touch become one (paused when either was).
    void add(double from, double to, bool paused = true);
    bool isEmpty() const { return m_gaps.empty(); }
    const std::vector<Gap>& gaps() const { return m_gaps; }

    // "Nothing was recorded from 0:35 to 0:59: the sound server paused the microphone.", the times
    // from the recording's start, a sentence per cause; empty when there was no gap.
    QString sentence(double recordingStartedAt) const;
    static QString sentence(const std::vector<Gap>& gaps, double recordingStartedAt);

private:
    std::vector<Gap> m_gaps; // in order, apart
};
