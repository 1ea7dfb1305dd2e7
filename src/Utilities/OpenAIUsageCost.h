#pragma once

#include <QString>

#include <optional>
#include <utility>
#include <vector>

// Tariff of a text or embedding model, US dollars per million tokens.
struct OpenAIModelPricing {
    double inputPerMillion = 0;
    double cachedInputPerMillion = 0;
    double outputPerMillion = 0;
};

// Built-in AI prices and the cost formulas of the usage ledger.
namespace OpenAIUsageCost {

struct AudioModelPricing {
    double usdPerMinute = 0;
};

// Ordered: a key stands before every key that is a prefix of it; the first prefix match wins.
const std::vector<std::pair<QString, OpenAIModelPricing>>& knownPrices();
const std::vector<std::pair<QString, AudioModelPricing>>& knownAudioPrices();

// Lookup by the trimmed, lower-cased name: the first row whose key is a prefix of it.
std::optional<OpenAIModelPricing> pricing(const QString& model);
std::optional<AudioModelPricing> audioPricing(const QString& model);

// Cost of one call's tokens; the counts are expected clamped (0 <= cached <= input). 0 without a price.
double totalUSD(const QString& model, qint64 inputTokens, qint64 outputTokens, qint64 cachedInputTokens);
// Cost of transcribing durationSeconds of audio; negative or NaN durations cost 0.
double transcriptionCostUSD(const QString& model, double durationSeconds);

} // namespace OpenAIUsageCost
