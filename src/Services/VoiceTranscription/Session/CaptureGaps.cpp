/*
 * Keeps the stretches in which the microphone captured nothing as a sorted list of apart gaps,
 * merging each new stretch into those it overlaps or touches, and turns them into user-facing
 * sentences. Times are on the capture clock and become offsets from the recording's start only
 * when the sentence is built.
 */
#include "Services/VoiceTranscription/Session/CaptureGaps.h"

#include "Services/VoiceTranscription/Landing/LiveTranscript.h"

#include <QStringList>

#include <algorithm>

void CaptureGaps::add(double from, double to, bool paused)
{
    // Empty, reversed or NaN stretches are skipped.
    if (!(to > from))
        return;
    Gap merged { from, to, paused };
    std::vector<Gap> apart;
    for (const Gap& gap : m_gaps) {
        // Touching counts as overlapping: [10, 20] and a new [20, 25] become [10, 25], paused when
        // either was.
        if (gap.to < merged.from || gap.from > merged.to) {
            apart.push_back(gap);
            continue;
        }
        merged = { std::min(gap.from, merged.from), std::max(gap.to, merged.to), gap.paused || merged.paused };
    }
    apart.push_back(merged);
    std::sort(apart.begin(), apart.end(), [](const Gap& a, const Gap& b) { return a.from < b.from; });
    m_gaps = std::move(apart);
}

QString CaptureGaps::sentence(double recordingStartedAt) const
{
    return sentence(m_gaps, recordingStartedAt);
}

QString CaptureGaps::sentence(const std::vector<Gap>& gaps, double recordingStartedAt)
{
    QStringList sentences;
    // Paused stretches get their sentence first, then lost ones.
    for (const bool paused : { true, false }) {
        QStringList stretches;
        for (const Gap& gap : gaps) {
            if (gap.paused != paused)
                continue;
            const double from = std::max(0.0, gap.from - recordingStartedAt);
            // A stretch shorter than a second still ends a second after it begins.
            const double to = std::max(std::max(0.0, gap.to - recordingStartedAt), std::round(from) + 1.0);
            stretches << QStringLiteral("from %1 to %2")
                             .arg(LiveTranscript::formatTimestamp(from), LiveTranscript::formatTimestamp(to));
        }
        if (stretches.isEmpty())
            continue;
        const QString last = stretches.takeLast();
        // Joins "A, B and C", or just "A" for a single stretch.
        const QString all = stretches.isEmpty() ? last : stretches.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
        sentences << QStringLiteral("Nothing was recorded %1: %2.")
                         .arg(all, paused ? QStringLiteral("the sound server paused the microphone")
                                          : QStringLiteral("the computer was too busy to take in the microphone's audio"));
    }
    return sentences.join(QLatin1Char(' '));
}
