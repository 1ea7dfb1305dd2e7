/*
 * Holds built-in price tables for text, embedding and transcription models, and turns token counts
 * or audio seconds into US dollars. Each table is a function-local static built on its first call.
 * A lookup scans a table in order and takes the first row whose key is a prefix of the normalised
 * model name. Both cost functions price through that lookup and give 0 when no row matches.
 */
#include "Utilities/OpenAIUsageCost.h"

#include <cmath>

namespace OpenAIUsageCost {

const std::vector<std::pair<QString, OpenAIModelPricing>>& knownPrices()
{
    // Row order decides prefix matches: "gpt-4o-mini" must come before "gpt-4o", or a name
    // "gpt-4o-mini" would match the "gpt-4o" row first and get its price.
    static const std::vector<std::pair<QString, OpenAIModelPricing>> prices = {
        { QStringLiteral("text-embedding-3-large"), { 0.13, 0.13, 0 } },
        { QStringLiteral("text-embedding-3-small"), { 0.02, 0.02, 0 } },
        { QStringLiteral("text-embedding-ada-002"), { 0.10, 0.10, 0 } },
        { QStringLiteral("gpt-5.4-pro"), { 30, 30, 180 } },
        { QStringLiteral("gpt-5.4-mini"), { 0.75, 0.075, 4.5 } },
        { QStringLiteral("gpt-5.4-nano"), { 0.20, 0.02, 1.25 } },
        { QStringLiteral("gpt-5.4"), { 2.50, 0.25, 15 } },
        { QStringLiteral("gpt-5.2-pro"), { 21, 21, 168 } },
        { QStringLiteral("gpt-5.2"), { 1.75, 0.175, 14 } },
        { QStringLiteral("gpt-5.1"), { 1.25, 0.125, 10 } },
        { QStringLiteral("gpt-5-pro"), { 15, 15, 120 } },
        { QStringLiteral("gpt-5-mini"), { 0.25, 0.025, 2 } },
        { QStringLiteral("gpt-5-nano"), { 0.05, 0.005, 0.40 } },
        { QStringLiteral("gpt-5"), { 1.25, 0.125, 10 } },
        { QStringLiteral("gpt-4.1-mini"), { 0.40, 0.10, 1.60 } },
        { QStringLiteral("gpt-4.1-nano"), { 0.10, 0.025, 0.40 } },
        { QStringLiteral("gpt-4.1"), { 2, 0.50, 8 } },
        { QStringLiteral("gpt-4o-mini"), { 0.15, 0.075, 0.60 } },
        { QStringLiteral("gpt-4o-2024-05-13"), { 5, 5, 15 } },
        { QStringLiteral("gpt-4o"), { 2.50, 1.25, 10 } },
        { QStringLiteral("o3-pro"), { 20, 20, 80 } },
        { QStringLiteral("o3-mini"), { 1.10, 0.55, 4.40 } },
        { QStringLiteral("o3"), { 2, 0.50, 8 } },
        { QStringLiteral("o4-mini"), { 1.10, 0.275, 4.40 } },
    };
    return prices;
}

const std::vector<std::pair<QString, AudioModelPricing>>& knownAudioPrices()
{
    static const std::vector<std::pair<QString, AudioModelPricing>> prices = {
        { QStringLiteral("gpt-realtime-whisper"), { 0.006 } },
        { QStringLiteral("gpt-4o-transcribe"), { 0.006 } },
        { QStringLiteral("gpt-4o-mini-transcribe"), { 0.003 } },
        { QStringLiteral("whisper-1"), { 0.006 } },
    };
    return prices;
}

namespace {

template <typename Price>
std::optional<Price> lookup(const std::vector<std::pair<QString, Price>>& rows, const QString& model)
{
    // Trimming and lower-casing let " GPT-4o " find the "gpt-4o" row, and a name with a suffix
    // still matches its family by prefix.
    const QString name = model.trimmed().toLower();
    for (const auto& [key, price] : rows) {
        if (name.startsWith(key))
            return price;
    }
    return std::nullopt;
}

} // namespace

std::optional<OpenAIModelPricing> pricing(const QString& model)
{
    return lookup(knownPrices(), model);
}

std::optional<AudioModelPricing> audioPricing(const QString& model)
{
    return lookup(knownAudioPrices(), model);
}

double totalUSD(const QString& model, qint64 inputTokens, qint64 outputTokens, qint64 cachedInputTokens)
{
    const auto price = pricing(model);
    if (!price)
        return 0;
    // Cached tokens are counted inside inputTokens, so only the remainder is billed at the full
    // input rate. For "gpt-4.1" with 1,000,000 input (200,000 cached) and 100,000 output: 0.8 × 2
    // + 0.2 × 0.50 + 0.1 × 8 = 2.5.
    const double uncached = double(inputTokens - cachedInputTokens);
    return uncached / 1'000'000.0 * price->inputPerMillion
        + double(cachedInputTokens) / 1'000'000.0 * price->cachedInputPerMillion
        + double(outputTokens) / 1'000'000.0 * price->outputPerMillion;
}

double transcriptionCostUSD(const QString& model, double durationSeconds)
{
    const auto price = audioPricing(model);
    if (!price)
        return 0;
    double minutes = durationSeconds / 60.0;
    // NaN fails every comparison, so it gets its own test; NaN and negative durations both price
    // as zero minutes.
    if (std::isnan(minutes) || minutes < 0)
        minutes = 0;
    return minutes * price->usdPerMinute;
}

} // namespace OpenAIUsageCost
