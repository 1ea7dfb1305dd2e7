/*
 * Checks OpenAIUsageCost's price lookup by model-name prefix and its cost formulas, then
 * AIUsageLedger booking token counts and costs into a Settings object. The fixture installs that
 * Settings as the shared one and drives dates with a ManualClock. Counters are kept per category
 * and overall, both for today and as running totals; a daily history is stored by date string. The
 * tests cover clamping of bad counts, the reset of daily counters on a new day and saturation at
 * the largest qint64.
 */
#include <gtest/gtest.h>

#include "Foundation/MainThread.h"
#include "Foundation/NotificationCenter.h"
#include "ManualClock.h"
#include "Services/AI/AIUsageLedger.h"
#include "TestWait.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/OpenAIUsageCost.h"
#include "Utilities/Settings.h"

#include <cmath>
#include <limits>

TEST(OpenAIUsageCost, PricesByTheFirstMatchingPrefix)
{
    struct Case {
        const char* model;
        std::optional<double> inputPerMillion;
    };
    // Whitespace and letter case in the name are expected not to matter. Dated or longer names
    // take the longest listed prefix: "o3-mini-high" gets the "o3-mini" price, not the "o3" one.
    // "o1" and "" have no row.
    const Case cases[] = {
        { " GPT-4O \n", 2.50 },
        { "gpt-4o-mini-2024-07-18", 0.15 },
        { "gpt-4o-2024-05-13", 5 },
        { "gpt-5.3-codex", 1.25 }, // no row of its own: "gpt-5"
        { "gpt-5.4-mini", 0.75 },
        { "gpt-5.4", 2.50 },
        { "o3-mini-high", 1.10 },
        { "o3", 2 },
        { "o1", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& c : cases) {
        const auto price = OpenAIUsageCost::pricing(QString::fromLatin1(c.model));
        ASSERT_EQ(price.has_value(), c.inputPerMillion.has_value()) << c.model;
        if (price)
            EXPECT_DOUBLE_EQ(price->inputPerMillion, *c.inputPerMillion) << c.model;
    }
    // A model with no price costs 0 rather than failing.
    EXPECT_DOUBLE_EQ(OpenAIUsageCost::totalUSD(QStringLiteral("o1"), 1000, 1000, 0), 0);

    // Every key that extends another stands before it, so the more specific row is found first.
    auto checkOrder = [](const auto& rows) {
        // Lookup stops at the first prefix that matches, so a key placed after a shorter key it
        // extends could never be reached; with "gpt-4o" before "gpt-4o-mini", mini would be priced
        // at 2.50.
        for (size_t i = 0; i < rows.size(); ++i)
            for (size_t j = i + 1; j < rows.size(); ++j)
                EXPECT_FALSE(rows[j].first.startsWith(rows[i].first)) << rows[j].first.toStdString() << " after " << rows[i].first.toStdString();
    };
    checkOrder(OpenAIUsageCost::knownPrices());
    checkOrder(OpenAIUsageCost::knownAudioPrices());
    // The table sizes are fixed here, so adding or dropping a row also needs this test changed.
    EXPECT_EQ(OpenAIUsageCost::knownPrices().size(), 24u);
    EXPECT_EQ(OpenAIUsageCost::knownAudioPrices().size(), 4u);
}

TEST(OpenAIUsageCost, CostFormulas)
{
    // 800,000 uncached × 0.20 + 200,000 cached × 0.02 + 100,000 output × 1.25, per million.
    EXPECT_NEAR(OpenAIUsageCost::totalUSD(QStringLiteral("gpt-5.4-nano"), 1'000'000, 100'000, 200'000), 0.289, 1e-12);
    // 90 at 0.0045 and 60 at 0.006 give 0.00005 and 0.0001 per unit; "-latest" is priced by its
    // shorter prefix.
    EXPECT_NEAR(OpenAIUsageCost::transcriptionCostUSD(QStringLiteral("gpt-4o-mini-transcribe"), 90), 0.0045, 1e-12);
    EXPECT_NEAR(OpenAIUsageCost::transcriptionCostUSD(QStringLiteral("gpt-4o-transcribe-latest"), 60), 0.006, 1e-12);
    // Negative and NaN durations, and unknown models, all cost exactly 0.
    EXPECT_EQ(OpenAIUsageCost::transcriptionCostUSD(QStringLiteral("whisper-1"), -30), 0);
    EXPECT_EQ(OpenAIUsageCost::transcriptionCostUSD(QStringLiteral("whisper-1"), std::nan("")), 0);
    EXPECT_EQ(OpenAIUsageCost::transcriptionCostUSD(QStringLiteral("unknown"), 60), 0);
}

namespace {

// Each test books into fresh settings.
class AIUsageLedgerTest : public ::testing::Test {
protected:
    // previous is read when the fixture is constructed, before SetUp replaces it, so TearDown can
    // restore the shared settings for later tests.
    void SetUp() override { Settings::setShared(&s); }
    void TearDown() override { Settings::setShared(previous); }

    Settings* previous = &Settings::shared();
    // In-memory stores: nothing a test books survives into another test.
    Settings s { KeyValueStore::inMemory(), std::make_shared<MemorySecretStore>() };
    // A fixed start time makes todayString deterministic; advance moves it by seconds.
    ManualClock clock { 1'700'000'000.0 };
    // The ledger is declared after the clock, so the clock already exists when the ledger is
    // built.
    AIUsageLedger ledger { clock };
};

} // namespace

TEST_F(AIUsageLedgerTest, BooksClampedCountsPerCategoryAndPostsOnMain)
{
    int posts = 0;
    QObject owner;
    NotificationCenter::shared().addObserver(QString::fromLatin1(NotificationName::tamblixAIUsageDidChange), &owner,
        [&](const QVariantMap&) {
            // Every post must arrive on the main thread, even though the bookings call from the
            // test body.
            EXPECT_TRUE(MainThread::isCurrent());
            ++posts;
        });

    // Arguments run input, output, cached: 1,000,000 input with 200,000 cached and 100,000 output,
    // priced 0.289 as in CostFormulas.
    ledger.recordUsage(QStringLiteral("gpt-5.4-nano"), AIUsageCategory::chat, 1'000'000, 100'000, 200'000);
    EXPECT_EQ(s.costTrackingDate(), Settings::todayString(clock));
    EXPECT_EQ(s.tokensInputToday(), 1'000'000);
    EXPECT_EQ(s.tokensCachedInputToday(), 200'000);
    EXPECT_EQ(s.chatTokensTotalOutput(), 100'000);
    EXPECT_NEAR(s.chatCostTodayUSD(), 0.289, 1e-12);
    EXPECT_NEAR(s.chatCostTotalUSD(), 0.289, 1e-12);
    EXPECT_NEAR(s.dailyCostHistory().at(Settings::todayString(clock)).chatCostUSD, 0.289, 1e-12);

    // Cached beyond input books as input; negatives as 0; another category leaves chat alone.
    ledger.recordUsage(QStringLiteral("text-embedding-3-small"), AIUsageCategory::indexing, 100, -5, 300);
    EXPECT_EQ(s.indexingTokensInputToday(), 100);
    EXPECT_EQ(s.indexingTokensCachedInputToday(), 100);
    EXPECT_EQ(s.indexingTokensOutputToday(), 0);
    EXPECT_EQ(s.tokensTotalCachedInput(), 200'100);
    EXPECT_EQ(s.chatTokensInputToday(), 1'000'000);
    EXPECT_NEAR(s.indexingCostTotalUSD(), 100 / 1e6 * 0.02, 1e-15);

    // Tokens of a model without a price still count; transcription tokens have no counters.
    ledger.recordUsage(QStringLiteral("o1"), AIUsageCategory::transcription, 10, 10, 0);
    // 1,000,000 + 100 + 10: the unpriced o1 tokens still count toward the total.
    EXPECT_EQ(s.tokensTotalInput(), 1'000'110);
    EXPECT_EQ(s.transcriptionCostTotalUSD(), 0);

    ledger.recordTranscriptionCost(QStringLiteral("gpt-4o-mini-transcribe"), 90);
    EXPECT_NEAR(s.transcriptionCostTodayUSD(), 0.0045, 1e-12);
    EXPECT_NEAR(s.dailyCostHistory().at(Settings::todayString(clock)).transcriptionCostUSD, 0.0045, 1e-12);

    // Posts are queued, so none have arrived yet; the four bookings above each give one post.
    EXPECT_EQ(posts, 0); // posted asynchronously
    EXPECT_TRUE(TestWait::until([&] { return posts == 4; }));
}

TEST_F(AIUsageLedgerTest, TheFirstBookingOfANewDayResetsEveryDailyCounter)
{
    ledger.recordUsage(QStringLiteral("gpt-4o"), AIUsageCategory::chat, 1000, 1000, 0);
    ledger.recordUsage(QStringLiteral("text-embedding-3-large"), AIUsageCategory::indexing, 1000, 0, 0);
    ledger.recordTranscriptionCost(QStringLiteral("whisper-1"), 60);
    const QString firstDay = s.costTrackingDate();
    const double chatTotal = s.chatCostTotalUSD();

    // One day ahead; the ASSERT makes sure the date string really changed before the next booking.
    clock.advance(24 * 3600);
    ASSERT_NE(Settings::todayString(clock), firstDay);
    ledger.recordUsage(QStringLiteral("gpt-4o"), AIUsageCategory::chat, 10, 0, 0);

    EXPECT_EQ(s.costTrackingDate(), Settings::todayString(clock));
    // Today's counters hold only the new booking of 10; every other daily counter, in every
    // category, is back to 0.
    EXPECT_EQ(s.tokensInputToday(), 10);
    EXPECT_EQ(s.tokensOutputToday(), 0);
    EXPECT_EQ(s.chatTokensInputToday(), 10);
    EXPECT_EQ(s.chatTokensOutputToday(), 0);
    EXPECT_NEAR(s.chatCostTodayUSD(), 10 / 1e6 * 2.5, 1e-15);
    EXPECT_EQ(s.indexingTokensInputToday(), 0);
    EXPECT_EQ(s.indexingCostTodayUSD(), 0);
    EXPECT_EQ(s.transcriptionCostTodayUSD(), 0);
    // Running totals only grow.
    EXPECT_EQ(s.tokensTotalInput(), 2010);
    EXPECT_EQ(s.indexingTokensTotalInput(), 1000);
    EXPECT_NEAR(s.transcriptionCostTotalUSD(), 0.006, 1e-12);
    EXPECT_NEAR(s.chatCostTotalUSD(), chatTotal + 10 / 1e6 * 2.5, 1e-15);
    // One history entry per day booked.
    EXPECT_EQ(s.dailyCostHistory().size(), 2);
}

// Counts from the service and from the stored settings are outside input: a sum that would pass
// the largest integer stays there instead of turning negative.
TEST_F(AIUsageLedgerTest, CountersStopAtTheLargestValueInsteadOfOverflowing)
{
    constexpr qint64 max = std::numeric_limits<qint64>::max();
    // max - 5 + 10 and max + 10 both stay at max, while today's input counter, starting from 0,
    // simply becomes 10.
    s.setTokensTotalInput(max - 5);
    s.setChatTokensTotalOutput(max);
    ledger.recordUsage(QStringLiteral("gpt-4o"), AIUsageCategory::chat, 10, 10, 0);
    EXPECT_EQ(s.tokensTotalInput(), max);
    EXPECT_EQ(s.chatTokensTotalOutput(), max);
    EXPECT_EQ(s.tokensInputToday(), 10);

    // The largest count a JSON number carries exactly, booked until the totals are full.
    constexpr qint64 largest = qint64(1) << 53;
    // 2^63 / 2^53 = 1024, so by the 1024th booking the sums reach the limit; 1100 bookings go past
    // it.
    for (int i = 0; i < 1100; ++i)
        ledger.recordUsage(QStringLiteral("text-embedding-3-small"), AIUsageCategory::indexing, largest, largest, largest);
    for (const qint64 total : { s.tokensInputToday(), s.tokensOutputToday(), s.tokensCachedInputToday(), s.tokensTotalOutput(),
             s.indexingTokensInputToday(), s.indexingTokensCachedInputToday(), s.indexingTokensTotalOutput() })
        EXPECT_EQ(total, max);
    // The dollar total is a double, so it must stay finite and positive while the token counters
    // are stuck at max.
    EXPECT_TRUE(std::isfinite(s.indexingCostTotalUSD()));
    EXPECT_GT(s.indexingCostTotalUSD(), 0);
}
