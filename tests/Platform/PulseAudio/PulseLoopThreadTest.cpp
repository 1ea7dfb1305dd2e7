#include <gtest/gtest.h>

#include "Platform/PulseAudio/PulseLoopThread.h"

#include "TestWait.h"

#include <pulse/mainloop-api.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <QtGlobal>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A pipe the loop reads one byte per dispatch, as the audio server's connection hands over one
// message per wake of its descriptor. Each read notes how often the loop had slept by then.
struct PipeReader {
    PulseLoopThread& loop;
    int fds[2] { -1, -1 };
    pa_io_event* event = nullptr;
    std::atomic<int> bytes { 0 };
    std::atomic<unsigned long> sleepsAtRead { 0 };
    std::atomic<unsigned long> pacedSleepsAtRead { 0 };

    explicit PipeReader(PulseLoopThread& l)
        : loop(l)
    {
        if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0)
            return;
        loop.lock();
        pa_mainloop_api* api = loop.api();
        event = api->io_new(
            api, fds[0], PA_IO_EVENT_INPUT,
            [](pa_mainloop_api*, pa_io_event*, int fd, pa_io_event_flags_t, void* userdata) {
                auto* self = static_cast<PipeReader*>(userdata);
                char c;
                self->sleepsAtRead = self->loop.sleeps();
                self->pacedSleepsAtRead = self->loop.pacedSleeps();
                if (::read(fd, &c, 1) == 1)
                    ++self->bytes;
                self->loop.signal();
            },
            this);
        loop.unlock();
    }
    ~PipeReader()
    {
        loop.lock();
        if (event)
            loop.api()->io_free(event);
        loop.unlock();
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    bool write(int count)
    {
        const std::string data(size_t(count), 'x');
        return ::write(fds[1], data.data(), data.size()) == ssize_t(count);
    }
};

// Paced, with the loop asleep in its pace, having read a byte just before. The first sleep after
// the unlock is not paced (the unlock may have asked something of the loop), and the loop may take
// it before the first byte comes or after it, as the threads are scheduled: bytes follow, one at a
// time, until the loop sleeps in its pace after reading one.
void enterPace(PulseLoopThread& loop, PipeReader& reader, std::chrono::milliseconds pace)
{
    loop.lock();
    loop.setPace(pace);
    loop.unlock();
    for (int i = 0;; ++i) {
        ASSERT_LT(i, 3) << "the loop never slept in its pace";
        const int before = reader.bytes;
        ASSERT_TRUE(reader.write(1));
        ASSERT_TRUE(TestWait::until([&] { return reader.bytes == before + 1 && loop.sleeps() > reader.sleepsAtRead; }));
        if (loop.pacedSleeps() > reader.pacedSleepsAtRead)
            return;
    }
}

} // namespace

TEST(PulseLoopThread, WhatIsReadyIsReadInOneWakeUpAtTheEndOfThePace)
{
    PulseLoopThread loop("test-loop");
    ASSERT_TRUE(loop.isRunning());
    PipeReader reader(loop);
    ASSERT_NE(reader.event, nullptr);
    enterPace(loop, reader, 200ms);
    const unsigned long sleeps = loop.sleeps();
    const int read = reader.bytes;
    ASSERT_TRUE(reader.write(25));
    ASSERT_TRUE(TestWait::until([&] { return reader.bytes == read + 25; }, 10000));
    // The pace it was in, and perhaps one more before the test saw the count: never one a byte.
    EXPECT_LE(loop.sleeps() - sleeps, 2u);
}

// With a pace far longer than any test, each of these is taken up only if the loop cuts it short.
TEST(PulseLoopThread, AnotherThreadIsNotHeldByThePace)
{
    PulseLoopThread loop("test-loop");
    PipeReader reader(loop);
    ASSERT_NE(reader.event, nullptr);
    const auto pace = 600s;
    const auto start = SteadyClock::now();

    // A thread waiting for what the loop reads.
    enterPace(loop, reader, pace);
    const int awaited = reader.bytes + 1;
    ASSERT_TRUE(reader.write(1));
    loop.lock();
    while (reader.bytes < awaited)
        loop.wait();
    loop.unlock();

    // Work another thread hands to the loop under its lock.
    enterPace(loop, reader, pace);
    std::atomic<bool> deferred { false };
    loop.lock();
    pa_mainloop_api* api = loop.api();
    pa_defer_event* defer = api->defer_new(
        api,
        [](pa_mainloop_api* a, pa_defer_event* e, void* userdata) {
            *static_cast<std::atomic<bool>*>(userdata) = true;
            a->defer_enable(e, 0);
        },
        &deferred);
    loop.unlock();
    const bool ran = TestWait::until([&] { return deferred.load(); }, 60000);
    loop.lock();
    api->defer_free(defer);
    loop.unlock();
    EXPECT_TRUE(ran);

    // A settle: everything written before it has been read when its work runs, on the loop thread.
    enterPace(loop, reader, pace);
    const int written = reader.bytes + 30;
    ASSERT_TRUE(reader.write(30));
    int readAtWork = -1;
    bool onLoopThread = false;
    loop.lock();
    const bool settled = loop.settle(
        [&] {
            readAtWork = reader.bytes;
            onLoopThread = loop.inThread();
        },
        60000);
    loop.unlock();
    EXPECT_TRUE(settled);
    EXPECT_EQ(readAtWork, written);
    EXPECT_TRUE(onLoopThread);
    EXPECT_LT(SteadyClock::now() - start, pace / 2);
}
