/*
 * Keeps running AI usage totals in Settings: per-day and all-time token counts and USD costs, both
 * overall and split into chat, indexing and transcription. Each recording takes the Settings usage
 * mutex, resets the day counters when the date has changed, adds the amounts, and appends a
 * cost-history entry. It posts a change notification only after the lock is released. The rollover
 * has to come before the additions, or usage from a new day would be added to the previous day's
 * counters and then wiped.
 */
#include "Services/AI/AIUsageLedger.h"

#include "Foundation/Clock.h"
#include "Foundation/MainThread.h"
#include "Foundation/NotificationCenter.h"
#include "Foundation/SaturatingMath.h"
#include "Utilities/OpenAIUsageCost.h"
#include "Utilities/Settings.h"

#include <algorithm>
#include <type_traits>

namespace {

// Reads a counter, adds, and writes it back; token counts saturate instead of overflowing.
template <typename Getter, typename Setter, typename V>
void add(Settings& s, Getter get, Setter set, V amount)
{
    // Integral amounts such as token counts use saturatingAdd, while costs in doubles are added
    // plainly. The getter's return type determines what the setter receives.
    if constexpr (std::is_integral_v<V>)
        (s.*set)(saturatingAdd((s.*get)(), amount));
    else
        (s.*set)((s.*get)() + amount);
}

// Always queued, also from the main thread: observers never run inside a booking.
void postChanged()
{
    MainThread::post([] { NotificationCenter::shared().post(QString::fromLatin1(NotificationName::tamblixAIUsageDidChange)); });
}

} // namespace

AIUsageLedger::AIUsageLedger(Clock& clock)
    : m_clock(clock)
{
}

AIUsageLedger& AIUsageLedger::shared()
{
    // Allocated once and never deleted, so the reference stays valid during program exit.
    static AIUsageLedger* ledger = new AIUsageLedger(Clock::shared());
    return *ledger;
}

// Callers must hold usageMutex, and both recorders call this under it. Only the Today counters and
// the date are reset, and the all-time totals carry on. The date comes from the injected clock, so
// tests can move across midnight.
void AIUsageLedger::rollOverDay()
{
    Settings& s = Settings::shared();
    const QString today = Settings::todayString(m_clock);
    if (s.costTrackingDate() == today)
        return;
    s.setCostTrackingDate(today);
    s.setTokensInputToday(0);
    s.setTokensOutputToday(0);
    s.setTokensCachedInputToday(0);
    s.setChatTokensInputToday(0);
    s.setChatTokensCachedInputToday(0);
    s.setChatTokensOutputToday(0);
    s.setChatCostTodayUSD(0);
    s.setIndexingTokensInputToday(0);
    s.setIndexingTokensCachedInputToday(0);
    s.setIndexingTokensOutputToday(0);
    s.setIndexingCostTodayUSD(0);
    s.setTranscriptionCostTodayUSD(0);
}

// Takes no lock and does no rollover, so it relies on its callers having done both. It is called
// only from the two recorders below.
void AIUsageLedger::addTranscriptionCost(double cost)
{
    Settings& s = Settings::shared();
    add(s, &Settings::transcriptionCostTodayUSD, &Settings::setTranscriptionCostTodayUSD, cost);
    add(s, &Settings::transcriptionCostTotalUSD, &Settings::setTranscriptionCostTotalUSD, cost);
}

void AIUsageLedger::recordUsage(const QString& model, AIUsageCategory category, qint64 inputTokens,
    qint64 outputTokens, qint64 cachedInputTokens)
{
    {
        std::lock_guard lock(Settings::shared().usageMutex());
        Settings& s = Settings::shared();
        rollOverDay();
        const qint64 input = std::max<qint64>(inputTokens, 0);
        const qint64 output = std::max<qint64>(outputTokens, 0);
        // Negative counts become 0, and cached input can never exceed input. With input 100, a
        // cached value of 150 becomes 100 and a cached value of -5 becomes 0. The cost is computed
        // from these adjusted values.
        const qint64 cached = std::min(std::max<qint64>(cachedInputTokens, 0), input);
        const double cost = OpenAIUsageCost::totalUSD(model, input, output, cached);

        add(s, &Settings::tokensInputToday, &Settings::setTokensInputToday, input);
        add(s, &Settings::tokensOutputToday, &Settings::setTokensOutputToday, output);
        add(s, &Settings::tokensCachedInputToday, &Settings::setTokensCachedInputToday, cached);
        add(s, &Settings::tokensTotalInput, &Settings::setTokensTotalInput, input);
        add(s, &Settings::tokensTotalOutput, &Settings::setTokensTotalOutput, output);
        add(s, &Settings::tokensTotalCachedInput, &Settings::setTokensTotalCachedInput, cached);

        switch (category) {
        case AIUsageCategory::chat:
            add(s, &Settings::chatTokensInputToday, &Settings::setChatTokensInputToday, input);
            add(s, &Settings::chatTokensCachedInputToday, &Settings::setChatTokensCachedInputToday, cached);
            add(s, &Settings::chatTokensOutputToday, &Settings::setChatTokensOutputToday, output);
            add(s, &Settings::chatCostTodayUSD, &Settings::setChatCostTodayUSD, cost);
            add(s, &Settings::chatTokensTotalInput, &Settings::setChatTokensTotalInput, input);
            add(s, &Settings::chatTokensTotalCachedInput, &Settings::setChatTokensTotalCachedInput, cached);
            add(s, &Settings::chatTokensTotalOutput, &Settings::setChatTokensTotalOutput, output);
            add(s, &Settings::chatCostTotalUSD, &Settings::setChatCostTotalUSD, cost);
            break;
        case AIUsageCategory::indexing:
            add(s, &Settings::indexingTokensInputToday, &Settings::setIndexingTokensInputToday, input);
            add(s, &Settings::indexingTokensCachedInputToday, &Settings::setIndexingTokensCachedInputToday, cached);
            add(s, &Settings::indexingTokensOutputToday, &Settings::setIndexingTokensOutputToday, output);
            add(s, &Settings::indexingCostTodayUSD, &Settings::setIndexingCostTodayUSD, cost);
            add(s, &Settings::indexingTokensTotalInput, &Settings::setIndexingTokensTotalInput, input);
            add(s, &Settings::indexingTokensTotalCachedInput, &Settings::setIndexingTokensTotalCachedInput, cached);
            add(s, &Settings::indexingTokensTotalOutput, &Settings::setIndexingTokensTotalOutput, output);
            add(s, &Settings::indexingCostTotalUSD, &Settings::setIndexingCostTotalUSD, cost);
            break;
        // For transcription the tokens still count in the overall token counters, but the cost
        // goes only to the transcription counters.
        case AIUsageCategory::transcription:
            addTranscriptionCost(cost);
            break;
        }
        s.recordAICostHistory(category, cost, m_clock.nowDateTime());
    }
    postChanged();
}

// Transcription billed by duration. The cost comes from the model and the seconds of audio, and no
// token counter changes.
void AIUsageLedger::recordTranscriptionCost(const QString& model, double durationSeconds)
{
    {
        std::lock_guard lock(Settings::shared().usageMutex());
        rollOverDay();
        const double cost = OpenAIUsageCost::transcriptionCostUSD(model, durationSeconds);
        addTranscriptionCost(cost);
        Settings::shared().recordAICostHistory(AIUsageCategory::transcription, cost, m_clock.nowDateTime());
    }
    postChanged();
}
