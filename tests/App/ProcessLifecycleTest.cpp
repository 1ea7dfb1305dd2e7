/*
 * Two unit tests of process lifecycle helpers. The first sends SIGTERM, SIGINT and SIGHUP in turn
 * to its own process. It expects each signal delivered once, in order, to a callback on the main
 * thread, and SIGTERM back at its default disposition once the QuitSignals object is gone. The
 * second checks that a folder admits one SingleInstance holder at a time and frees the lock on
 * destruction. It also checks that a lock naming an exited process is taken over.
 */
#include "App/QuitSignals.h"
#include "App/SingleInstance.h"
#include "TestWait.h"

#include <QCoreApplication>
#include <QFile>
#include <QHostInfo>
#include <QProcess>
#include <QThread>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

TEST(QuitSignals, TermIntAndHupReachTheHandlerOnTheMainThreadInsteadOfEndingTheProcess)
{
    std::vector<int> received;
    {
        QuitSignals quitSignals([&](int signal) {
            EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
            received.push_back(signal);
        });
        ASSERT_TRUE(quitSignals.isInstalled());
        for (int signal : { SIGTERM, SIGINT, SIGHUP }) {
            ::kill(::getpid(), signal);
            // Waiting for one more entry after each signal sends them one at a time, so the order
            // compared below is the order sent.
            const size_t expected = received.size() + 1;
            EXPECT_TRUE(TestWait::until([&] { return received.size() == expected; })) << signal;
        }
    }
    EXPECT_EQ(received, (std::vector<int> { SIGTERM, SIGINT, SIGHUP }));
    struct sigaction current {};
    ::sigaction(SIGTERM, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_DFL); // restored when the object goes
}

TEST(SingleInstance, SecondHolderIsRefusedAndALockOfAProcessThatDiedIsTakenOver)
{
    QTemporaryDir tmp;
    const QString folder = tmp.path() + "/data";
    {
        SingleInstance first(folder);
        EXPECT_EQ(first.acquire(), SingleInstance::Result::acquired);
        SingleInstance second(folder);
        EXPECT_EQ(second.acquire(), SingleInstance::Result::alreadyRunning);
    }
    SingleInstance afterwards(folder);
    EXPECT_EQ(afterwards.acquire(), SingleInstance::Result::acquired);

    // A lock left by a copy that was killed: its pid no longer runs.
    QProcess gone;
    // The shell prints its own pid and exits, leaving a pid whose process has already ended.
    gone.start(QStringLiteral("sh"), { "-c", "echo $$" });
    ASSERT_TRUE(gone.waitForFinished());
    QFile lock(tmp.path() + "/" + SingleInstance::lockFileName);
    ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
    // Written as pid, a name and this machine's host name, one per line, so the exited pid is what
    // makes the lock stale.
    lock.write(gone.readAllStandardOutput().trimmed() + "\nbrinvo\n" + QHostInfo::localHostName().toUtf8() + "\n");
    lock.close();
    SingleInstance instance(tmp.path());
    EXPECT_EQ(instance.acquire(), SingleInstance::Result::acquired);
}
