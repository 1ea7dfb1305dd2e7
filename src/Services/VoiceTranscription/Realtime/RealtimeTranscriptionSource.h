#pragma once

#include <QString>

#include <optional>

// The audio a realtime client carries; the raw value names it in logs, addresses and mints.
enum class RealtimeTranscriptionSource { mic, system };

inline QString rawValue(RealtimeTranscriptionSource source)
{
    return source == RealtimeTranscriptionSource::mic ? QStringLiteral("mic") : QStringLiteral("system");
}

inline std::optional<RealtimeTranscriptionSource> realtimeTranscriptionSource(const QString& raw)
{
    if (raw == QLatin1String("mic"))
        return RealtimeTranscriptionSource::mic;
    if (raw == QLatin1String("system"))
        return RealtimeTranscriptionSource::system;
    return std::nullopt;
}
