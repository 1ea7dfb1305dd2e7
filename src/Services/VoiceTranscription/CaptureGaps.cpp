/*
 * Keeps the gaps in the order they were added and turns them into one sentence for the user, each
 * end given relative to the recording's start.
 */
#include "Services/VoiceTranscription/CaptureGaps.h"

#include "Services/VoiceTranscription/LiveTranscript.h"

#include <QStringList>

void CaptureGaps::add(double from, double to)
{
    // A gap whose end is not after its start is dropped, so every kept gap has positive length.
    if (to > from)
        m_gaps.push_back({ from, to });
}

QString CaptureGaps::sentence(double recordingStartedAt) const
{
    if (m_gaps.empty())
        return {};
    QStringList stretches;
    for (const Gap& gap : m_gaps)
        stretches << QStringLiteral("from %1 to %2")
                         .arg(LiveTranscript::formatTimestamp(std::max(0.0, gap.from - recordingStartedAt)),
                             LiveTranscript::formatTimestamp(std::max(0.0, gap.to - recordingStartedAt)));
    const QString last = stretches.takeLast();
    // Joins as a list: three gaps give "from 0:05 to 0:10, from 0:35 to 0:59 and from 1:20 to
    // 1:30"; one gap stands alone.
    const QString all = stretches.isEmpty() ? last : stretches.join(QStringLiteral(", ")) + QStringLiteral(" and ") + last;
    return QStringLiteral("Nothing was recorded %1: the sound server paused the microphone.").arg(all);
}
