/*
 * Folds the token counts of transcription usage objects into running totals, and turns bytes sent
 * into seconds of audio.
 */
#include "Services/VoiceTranscription/Realtime/DirectRealtimeUsageTotals.h"

#include "Foundation/Json.h"
#include "Foundation/SaturatingMath.h"

namespace {

// Adds the count under key, when there is one; false when the key holds something else.
bool addCount(qint64& total, const QJsonObject& o, const QString& key)
{
    // A missing key is not an error: the total stays as it is.
    if (!o.contains(key))
        return true;
    const auto count = Json::integer(o, key);
    if (!count || *count < 0)
        return false;
    total = saturatingAdd(total, *count);
    return true;
}

} // namespace

double DirectRealtimeUsageTotals::audioSeconds(int sampleRate) const
{
    if (sampleRate < 1)
        return 0;
    // Each 16-bit sample is two bytes, so 32000 bytes at 16000 Hz give 1 second.
    return double(audioBytesSent) * 0.5 / double(sampleRate);
}

bool DirectRealtimeUsageTotals::accumulate(const QJsonObject& usage)
{
    if (Json::string(usage, QStringLiteral("type")) != QStringLiteral("tokens"))
        return true;
    bool usable = true;
    // When the details object is present, its audio and text counts are used and the top-level
    // input_tokens is not read.
    if (const auto details = Json::object(usage, QStringLiteral("input_token_details"))) {
        // The call comes before && usable so that a bad count earlier never stops a later count
        // from being added.
        usable = addCount(inputAudioTokens, *details, QStringLiteral("audio_tokens")) && usable;
        usable = addCount(inputTextTokens, *details, QStringLiteral("text_tokens")) && usable;
    } else {
        usable = addCount(inputAudioTokens, usage, QStringLiteral("input_tokens")) && usable;
    }
    return addCount(outputTextTokens, usage, QStringLiteral("output_tokens")) && usable;
}
