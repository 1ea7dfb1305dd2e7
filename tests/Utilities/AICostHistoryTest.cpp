/*
 * Tests the AI cost history kept by Settings. Each recorded cost is added to one category of an
 * entry under a day key and under a month key. Both histories are stored as JSON documents in the
 * key-value store and pruned to the newest periods. The Fixture pairs an in-memory store with a
 * manual clock set to noon on a fixed day, and builds Settings over them on request. Tests read
 * back through dailyCostHistory and monthlyCostHistory and also parse the raw stored JSON. Cases
 * cover summing, pruning limits, rejecting malformed documents, seeding today from the per-day
 * counters, locale-independent keys and concurrent recording.
 */
#include <gtest/gtest.h>

#include "ManualClock.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>

#include <thread>

namespace {

// Noon local time on the given day, so that day and month keys are unambiguous.
QDateTime noon(int y, int m, int d) { return QDateTime(QDate(y, m, d), QTime(12, 0)); }

// The store is shared and Settings is built only by make(), so a test can write raw keys before
// Settings reads them at construction and inspect the bytes afterwards.
struct Fixture {
    std::shared_ptr<KeyValueStore> store = KeyValueStore::inMemory();
    // The clock reads noon on 2026-03-14, which is the "today" the seeding test compares against.
    ManualClock clock { double(noon(2026, 3, 14).toSecsSinceEpoch()) };
    std::unique_ptr<Settings> settings;
    Settings& make()
    {
        settings = std::make_unique<Settings>(store, std::make_shared<MemorySecretStore>(), clock);
        return *settings;
    }
    QJsonObject stored(const char* key) const
    {
        // A missing key yields an empty QByteArray, which fails to parse, so the result is an
        // empty object and the assertions see no keys.
        return QJsonDocument::fromJson(store->data(key).value_or(QByteArray())).object();
    }
};

} // namespace

TEST(AICostHistory, RecordsDayAndMonthPerCategory)
{
    Fixture f;
    Settings& s = f.make();
    s.recordAICostHistory(AIUsageCategory::chat, 0.5, noon(2026, 3, 14));
    const AICostHistory daily = s.dailyCostHistory();
    ASSERT_EQ(daily.size(), 1u);
    // Entry fields run chat, indexing, transcription, so a chat cost fills only the first.
    EXPECT_EQ(daily.at("2026-03-14"), (AICostHistoryEntry { 0.5, 0, 0 }));
    EXPECT_EQ(s.monthlyCostHistory().at("2026-03"), (AICostHistoryEntry { 0.5, 0, 0 }));

    s.recordAICostHistory(AIUsageCategory::indexing, 0.25, noon(2026, 3, 14));
    s.recordAICostHistory(AIUsageCategory::transcription, 1.0, noon(2026, 3, 20));
    s.recordAICostHistory(AIUsageCategory::chat, 0, noon(2026, 4, 1)); // zero still files the period
    EXPECT_EQ(s.dailyCostHistory().at("2026-03-14"), (AICostHistoryEntry { 0.5, 0.25, 0 }));
    EXPECT_EQ(s.dailyCostHistory().at("2026-04-01"), AICostHistoryEntry::zero());
    // The month sums its days: chat 0.5 and indexing 0.25 on the 14th plus transcription 1.0 on
    // the 20th give {0.5, 0.25, 1.0}, totalling 1.75.
    EXPECT_EQ(s.monthlyCostHistory().at("2026-03"), (AICostHistoryEntry { 0.5, 0.25, 1.0 }));
    EXPECT_DOUBLE_EQ(s.monthlyCostHistory().at("2026-03").totalCostUSD(), 1.75);
    // March and April are the only months touched, so the count is 2.
    EXPECT_EQ(s.monthlyCostHistory().size(), 2u);

    // Written with all three members.
    const QJsonObject day = f.stored("aiDailyCostHistoryData").value("2026-04-01").toObject();
    // QJsonObject::keys() returns keys sorted, so the list is compared in alphabetical order.
    EXPECT_EQ(day.keys(), (QStringList { "chatCostUSD", "indexingCostUSD", "transcriptionCostUSD" }));
}

TEST(AICostHistory, PrunesToNewestPeriods)
{
    Fixture f;
    Settings& s = f.make();
    const QDate first(2025, 1, 1);
    // 181 consecutive days from 2025-01-01 against a daily limit of 180 leave out exactly the
    // oldest day, and the newest kept day is first + 180.
    for (int i = 0; i < 181; ++i)
        s.recordAICostHistory(AIUsageCategory::chat, 1, QDateTime(first.addDays(i), QTime(12, 0)));
    const AICostHistory daily = s.dailyCostHistory();
    EXPECT_EQ(daily.size(), 180u);
    EXPECT_EQ(daily.count("2025-01-01"), 0u);
    // Keys are zero-padded year-month-day, so string order is date order and begin() is the oldest
    // kept day.
    EXPECT_EQ(daily.begin()->first, "2025-01-02");
    EXPECT_EQ(daily.rbegin()->first, Settings::dayString(QDateTime(first.addDays(180), QTime(12, 0))));

    Fixture g;
    Settings& m = g.make();
    // 40 months run from 2020-01 to 2023-04. A limit of 36 drops January to April 2020, so 2020-05
    // comes first.
    for (int i = 0; i < 40; ++i)
        m.recordAICostHistory(AIUsageCategory::chat, 1, QDateTime(QDate(2020, 1, 15).addMonths(i), QTime(12, 0)));
    const AICostHistory monthly = m.monthlyCostHistory();
    EXPECT_EQ(monthly.size(), 36u);
    EXPECT_EQ(monthly.begin()->first, "2020-05");
    EXPECT_EQ(monthly.rbegin()->first, "2023-04");
}

TEST(AICostHistory, DecodingOfStoredDocuments)
{
    // Empty input, a non-object and broken JSON decode to nothing. A document is also rejected
    // whole when any entry lacks chatCostUSD (third case) or holds a string amount (fourth case).
    // A missing transcriptionCostUSD is accepted.
    const struct {
        QByteArray stored;
        size_t entries;
    } cases[] = {
        { "", 0 },
        { "{\"2026-03-01\":{\"chatCostUSD\":1,\"indexingCostUSD\":2}}", 1 },
        { "{\"2026-03-01\":{\"chatCostUSD\":1,\"indexingCostUSD\":2},\"2026-03-02\":{\"indexingCostUSD\":2}}", 0 },
        { "{\"2026-03-01\":{\"chatCostUSD\":\"1\",\"indexingCostUSD\":2}}", 0 },
        { "[1,2]", 0 },
        { "{not json", 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(Settings::loadCostHistory(c.stored).size(), c.entries) << c.stored.constData();

    // Missing transcription reads 0 and is written back with all three members.
    Fixture f;
    // Written before make(), so Settings loads this document when it is constructed.
    f.store->setData("aiDailyCostHistoryData", cases[1].stored);
    Settings& s = f.make();
    EXPECT_EQ(s.dailyCostHistory().at("2026-03-01"), (AICostHistoryEntry { 1, 2, 0 }));
    // Adds 0.5 transcription to the entry that was decoded as {1, 2, 0}.
    s.recordAICostHistory(AIUsageCategory::transcription, 0.5, noon(2026, 3, 1));
    EXPECT_EQ(f.stored("aiDailyCostHistoryData").value("2026-03-01").toObject(),
        (QJsonObject { { "chatCostUSD", 1 }, { "indexingCostUSD", 2 }, { "transcriptionCostUSD", 0.5 } }));

    // An undecodable document is replaced by one holding only the new period.
    f.store->setData("aiDailyCostHistoryData", cases[2].stored);
    // The earlier 2026-03-01 entry is not carried over: the result holds only the new key, so
    // recording works from the undecodable document now in the store.
    s.recordAICostHistory(AIUsageCategory::chat, 0.1, noon(2026, 3, 9));
    EXPECT_EQ(f.stored("aiDailyCostHistoryData").keys(), QStringList { "2026-03-09" });
}

TEST(AICostHistory, SeedsTodayFromTheLedgerOnlyForToday)
{
    const QString today = Settings::dayString(noon(2026, 3, 14));
    // Each case gives the tracking date and today's counters written to the store, whether a daily
    // entry for today already exists, and the expected entry for today (nullopt means none is
    // filed). Only a tracking date equal to today with a nonzero counter seeds an entry, and
    // transcription seeds as 0.
    const struct {
        QString trackingDate;
        double chat;
        double indexing;
        bool existing;
        std::optional<AICostHistoryEntry> expectedToday;
    } cases[] = {
        { today, 0.2, 0, false, AICostHistoryEntry { 0.2, 0, 0 } },
        { today, 0.2, 0.3, false, AICostHistoryEntry { 0.2, 0.3, 0 } },
        { today, 0.2, 0, true, AICostHistoryEntry { 9, 9, 9 } }, // an existing entry is kept
        { today, 0, 0, false, std::nullopt },
        { "2026-03-13", 0.2, 0, false, std::nullopt }, // yesterday's counters are not filed as today's
        { "", 0.2, 0, false, std::nullopt },
    };
    for (const auto& c : cases) {
        Fixture f;
        f.store->setString("costTrackingDate", c.trackingDate);
        f.store->setDouble("chatCostTodayUSD", c.chat);
        f.store->setDouble("indexingCostTodayUSD", c.indexing);
        if (c.existing) {
            const AICostHistory existing { { today, AICostHistoryEntry { 9, 9, 9 } } };
            f.store->setData("aiDailyCostHistoryData", Settings::encodeCostHistory(existing));
        }
        Settings& s = f.make();
        const AICostHistory daily = s.dailyCostHistory();
        const auto it = daily.find(today);
        const std::optional<AICostHistoryEntry> got = it == daily.end() ? std::nullopt : std::optional(it->second);
        EXPECT_EQ(got, c.expectedToday) << c.trackingDate.toStdString() << " " << c.chat;
        // The month is checked only for a fresh seed, because the pre-existing {9, 9, 9} entry was
        // written only to the daily document.
        if (c.expectedToday && !c.existing)
            EXPECT_EQ(s.monthlyCostHistory().at("2026-03"), *c.expectedToday);
    }
}

TEST(AICostHistory, KeysAreGregorianAsciiInAnyLocale)
{
    // The default locale is process-wide, so it is saved here and restored at the end to keep it
    // from reaching later tests.
    const QLocale saved;
    // This locale formats numbers with non-ASCII digits, yet day and month keys must stay ASCII
    // Gregorian.
    QLocale::setDefault(QLocale(QLocale::Arabic, QLocale::Egypt));
    EXPECT_EQ(Settings::dayString(noon(2026, 1, 5)), "2026-01-05");
    EXPECT_EQ(Settings::monthString(noon(2026, 1, 5)), "2026-01");
    ManualClock clock(double(noon(2026, 11, 30).toSecsSinceEpoch()));
    EXPECT_EQ(Settings::todayString(clock), "2026-11-30");
    QLocale::setDefault(saved);
}

TEST(AICostHistory, ConcurrentRecordsLoseNothing)
{
    Fixture f;
    Settings& s = f.make();
    // Two threads each record 300 chat costs of 1 on the same day. A total of 600 in both
    // histories shows that no read-modify-write overwrote another.
    const auto work = [&] {
        for (int i = 0; i < 300; ++i)
            s.recordAICostHistory(AIUsageCategory::chat, 1, noon(2026, 3, 14));
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    // Exact equality holds because sums of whole numbers stay exact in a double.
    EXPECT_EQ(s.dailyCostHistory().at("2026-03-14").chatCostUSD, 600);
    EXPECT_EQ(s.monthlyCostHistory().at("2026-03").chatCostUSD, 600);
}
