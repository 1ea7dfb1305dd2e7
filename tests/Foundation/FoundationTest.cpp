/*
 * Exercises the foundation layer one piece per test: a serial queue's order and thread, posting
 * onto the main thread, the system clock's timers and readings, the manual clock's timer firing,
 * synchronous notification delivery, log line formatting and the typed JSON getters. Tests that
 * wait go through TestWait::until, which keeps the event loop turning so work posted to the main
 * thread or fired by Qt timers gets to run. Apart from the shared notification center, each test
 * builds and owns its objects.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QThread>
#include <QTimer>

#include <ctime>

#include "Foundation/Clock.h"
#include "Foundation/Json.h"
#include "Foundation/Logging.h"
#include "Foundation/MainThread.h"
#include "Foundation/NotificationCenter.h"
#include "Foundation/SerialQueue.h"
#include "ManualClock.h"
#include "TestWait.h"


TEST(SerialQueue, RunsInOrderOnItsOwnNamedThread)
{
    SerialQueue queue(QStringLiteral("com.veskel.test-queue"));
    std::vector<int> order;
    QString threadName;
    // The closures only touch order on the queue's thread; the main thread reads it after the sync
    // below.
    for (int i = 0; i < 100; ++i)
        queue.async([&order, i] { order.push_back(i); });
    // The test relies on sync running behind every earlier async on this serial queue, so once it
    // returns all 100 have run and order can be read here without a lock.
    queue.sync([&] { threadName = QThread::currentThread()->objectName(); });
    EXPECT_EQ(threadName, QStringLiteral("com.veskel.test-queue"));
    ASSERT_EQ(order.size(), 100u);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));

    bool nested = false;
    // The inner sync is called from the queue's own thread; the test expects it to run the block
    // there instead of waiting on itself, which would hang.
    queue.sync([&] { queue.sync([&] { nested = queue.isCurrent(); }); });
    EXPECT_TRUE(nested);
}

TEST(MainThread, PostFromAnotherThreadRunsOnMainLater)
{
    SerialQueue queue(QStringLiteral("poster"));
    bool ranOnMain = false;
    bool done = false;
    // done is set by the posted block, so the predicate reads it on the main thread, where the
    // block ran.
    queue.async([&] {
        MainThread::post([&] {
            ranOnMain = MainThread::isCurrent();
            done = true;
        });
    });
    ASSERT_TRUE(TestWait::until([&] { return done; }));
    EXPECT_TRUE(ranOnMain);

    // The flag starts true and post is called from the main thread, so checking it right after
    // post shows the block was queued rather than run inside the call.
    bool inline_ = true;
    MainThread::post([&] { inline_ = false; });
    EXPECT_TRUE(inline_) << "post never runs inline";
    ASSERT_TRUE(TestWait::until([&] { return !inline_; }));
}

TEST(SystemClock, OneShotCancelAndRepeating)
{
    QObject context;
    int fired = 0;
    // Cancelled before it can fire: fired ends at 1 only if this adds nothing; 101 would mean the
    // cancel did not hold.
    auto cancelled = Clock::system().schedule(0.01, &context, [&] { fired += 100; });
    cancelled->cancel();
    auto shot = Clock::system().schedule(0.01, &context, [&] { fired += 1; });
    int ticks = 0;
    auto rep = Clock::system().scheduleRepeating(0.005, &context, [&] { ++ticks; });
    ASSERT_TRUE(TestWait::until([&] { return fired == 1 && ticks >= 3; }));
    rep->cancel();
    EXPECT_FALSE(shot->isActive());
    EXPECT_FALSE(rep->isActive());
    const int atCancel = ticks;
    // Fifty milliseconds of event loop is ten periods of the 5 ms timer, so an unchanged tick
    // count shows the cancelled repeat stops.
    QEventLoop loop;
    QTimer::singleShot(50, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_EQ(ticks, atCancel);
    EXPECT_EQ(fired, 1);
}

// Durations read the kernel's monotonic clock, which neither steps with the wall clock nor counts
// a suspend: each reading lies between two readings of that clock taken around it.
TEST(SystemClock, MonotonicTimeIsTheKernelsMonotonicClockNotWallTime)
{
    // Seconds as a double, e.g. 12 s and 500000000 ns give 12.5.
    const auto kernelMonotonic = [] {
        timespec t {};
        clock_gettime(CLOCK_MONOTONIC, &t);
        return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
    };
    for (int i = 0; i < 3; ++i) {
        const double before = kernelMonotonic();
        const double reading = Clock::system().monotonicNow();
        const double after = kernelMonotonic();
        // A microsecond of slack absorbs rounding in the two double conversions.
        EXPECT_GE(reading, before - 1e-6);
        EXPECT_LE(reading, after + 1e-6);
    }
    // now() is wall time in seconds since the epoch, so it must agree with Qt's millisecond clock
    // to within a second.
    EXPECT_NEAR(Clock::system().now(), double(QDateTime::currentMSecsSinceEpoch()) / 1000.0, 1.0);
}

TEST(ManualClock, FiresDueTimersInOrderAndDropsDeadContexts)
{
    ManualClock clock(1000.0);
    std::vector<QString> log;
    QObject context;
    auto* doomed = new QObject;
    clock.schedule(5, &context, [&] { log.push_back(QStringLiteral("5")); });
    clock.schedule(2, &context, [&] { log.push_back(QStringLiteral("2")); });
    clock.schedule(3, doomed, [&] { log.push_back(QStringLiteral("doomed")); });
    auto rep = clock.scheduleRepeating(2, &context, [&] { log.push_back(QStringLiteral("r")); });
    delete doomed;
    // From 1000 to 1004.5: "2" and the repeat both fall due at 1002, in the order they were
    // scheduled, the repeat again at 1004; doomed's timer at 1003 is dropped because its context
    // was deleted, and "5" at 1005 is not yet due.
    clock.advance(4.5);
    EXPECT_EQ(log, (std::vector<QString> { "2", "r", "r" }));
    EXPECT_DOUBLE_EQ(clock.now(), 1004.5);
    rep->cancel();
    // Now at 1014.5, only "5" fires; the cancelled repeat adds nothing, leaving four entries.
    clock.advance(10);
    EXPECT_EQ(log.back(), QStringLiteral("5"));
    EXPECT_EQ(log.size(), 4u);
}

TEST(NotificationCenter, DeliversSynchronouslyAndForgetsDeadOwners)
{
    auto& center = NotificationCenter::shared();
    int a = 0;
    int b = 0;
    QObject owner;
    auto* shortLived = new QObject;
    center.addObserver(NotificationName::veskelAccountDidChange, &owner, [&](const QVariantMap&) { ++a; });
    center.addObserver(NotificationName::veskelAccountDidChange, shortLived, [&](const QVariantMap&) { ++b; });
    // Registered under a different name, so posting the account name never adds this 10.
    center.addObserver(NotificationName::tamblixAPIKeyDidChange, &owner, [&](const QVariantMap&) { a += 10; });
    center.post(NotificationName::veskelAccountDidChange);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 1);
    // Once shortLived is deleted, its observer is skipped, so b stays at 1.
    delete shortLived;
    center.post(NotificationName::veskelAccountDidChange);
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 1);
    // Removes every observation held by owner under both names, so neither post below changes a.
    center.removeObservers(&owner);
    center.post(NotificationName::veskelAccountDidChange);
    center.post(NotificationName::tamblixAPIKeyDidChange);
    EXPECT_EQ(a, 2);
}

TEST(Logging, SingleLineWithCredentialsMasked)
{
    // The category becomes a prefix except for "default"; \n and \r\n each turn into one space; a
    // bearer token and a token= query value become <redacted> while other parameters stay.
    const struct {
        const char* category;
        QString in;
        QString out;
    } cases[] = {
        { "Brinvo", "Failed to set up database: disk full", "Brinvo: Failed to set up database: disk full" },
        { "default", "two\nlines\r\nhere", "two lines here" },
        { "net", "Authorization: Bearer abc.DEF-123_x", "net: Authorization: Bearer <redacted>" },
        { "ws", "GET /v1/realtime?token=s3cret&model=x", "ws: GET /v1/realtime?token=<redacted>&model=x" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(Logging::formatLine(c.category, c.in), c.out) << c.in.toStdString();
}

TEST(Json, GettersRejectWrongTypes)
{
    // big holds 1e300, a number far outside any integer range.
    const auto o = Json::parseObject(R"({"s":"x","n":2.5,"i":7,"b":true,"o":{},"a":[1],"big":1e300})");
    ASSERT_TRUE(o);
    EXPECT_EQ(Json::string(*o, "s"), QStringLiteral("x"));
    // The getters return an empty optional for a missing key or a value of another JSON type.
    EXPECT_FALSE(Json::string(*o, "n"));
    EXPECT_EQ(Json::number(*o, "n"), 2.5);
    EXPECT_EQ(Json::integer(*o, "i"), 7);
    // integer refuses a fractional number and one too large to fit, rather than truncating.
    EXPECT_FALSE(Json::integer(*o, "n"));
    EXPECT_FALSE(Json::integer(*o, "big"));
    EXPECT_EQ(Json::boolean(*o, "b"), true);
    // No coercion: the number 7 does not read as a boolean.
    EXPECT_FALSE(Json::boolean(*o, "i"));
    EXPECT_TRUE(Json::object(*o, "o"));
    EXPECT_TRUE(Json::array(*o, "a"));
    EXPECT_FALSE(Json::object(*o, "missing"));
    // Only a top-level object parses; an array or broken text gives an empty result.
    EXPECT_FALSE(Json::parseObject("[1,2]"));
    EXPECT_FALSE(Json::parseObject("{bad"));
}
