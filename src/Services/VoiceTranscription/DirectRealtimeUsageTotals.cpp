/*
 * Keeps running counters for one session: audio length is derived from the bytes sent, and token
 * counts are added from each usage report, clamped at the qint64 limits instead of wrapping.
 */
#include "Services/VoiceTranscription/DirectRealtimeUsageTotals.h"

#include "Foundation/Json.h"
#include "Foundation/SaturatingMath.h"

namespace {

void addSaturating(qint64& total, qint64 amount)
{
    total = saturatingAdd(total, amount);
}

} // namespace

double DirectRealtimeUsageTotals::audioSeconds(int sampleRate) const
{
    if (sampleRate < 1)
        return 0;
    // Each 16-bit sample is two bytes, so 48,000 bytes at 24,000 Hz give 48,000 × 0.5 / 24,000 = 1
    // second.
    return double(audioBytesSent) * 0.5 / double(sampleRate);
}

void DirectRealtimeUsageTotals::accumulate(const QJsonObject& usage)
{
    if (Json::string(usage, QStringLiteral("type")) != QStringLiteral("tokens"))
        return;
    // With a token breakdown, audio and text input are counted apart; without one, the whole
    // input_tokens figure is counted as audio. A missing field adds 0.
    if (const auto details = Json::object(usage, QStringLiteral("input_token_details"))) {
        addSaturating(inputAudioTokens, Json::integer(*details, QStringLiteral("audio_tokens")).value_or(0));
        addSaturating(inputTextTokens, Json::integer(*details, QStringLiteral("text_tokens")).value_or(0));
    } else {
        addSaturating(inputAudioTokens, Json::integer(usage, QStringLiteral("input_tokens")).value_or(0));
    }
    addSaturating(outputTextTokens, Json::integer(usage, QStringLiteral("output_tokens")).value_or(0));
}
