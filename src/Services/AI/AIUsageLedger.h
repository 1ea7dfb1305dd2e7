#pragma once

#include <QString>

class Clock;
enum class AIUsageCategory;

// The running account of AI tokens and estimated cost, per day and since installation, kept in
// the settings. Daily counters reset lazily on the first booking of a new local day.
class AIUsageLedger {
public:
    explicit AIUsageLedger(Clock& clock);
    static AIUsageLedger& shared();

    // Counts as the service reported them (missing ones as 0); negatives book as 0 and cached
    // input at most input.
    void recordUsage(const QString& model, AIUsageCategory category, qint64 inputTokens, qint64 outputTokens,
        qint64 cachedInputTokens);
    void recordTranscriptionCost(const QString& model, double durationSeconds);

private:
    void rollOverDay();
    void addTranscriptionCost(double cost);

    Clock& m_clock; // bookings from several threads are serialised by the settings' usage lock
};
