#include "App/SingleInstance.h"
#include "TestWait.h"

#include <QLocalSocket>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {
// A later start's request, sent from another thread while the running copy's loop turns here.
bool sendFromAnotherThread(const std::function<bool()>& send)
{
    std::atomic<int> result { -1 };
    std::thread sender([&] { result = send() ? 1 : 0; });
    TestWait::until([&] { return result >= 0; }, 30000);
    sender.join();
    return result == 1;
}
} // namespace

// The desktop runs the program with a shortcut's name: the running copy hears the three names and
// nothing else, and a start still opens its window as before.
TEST(SingleInstance, TheRunningCopyHearsTheThreeShortcutNamesAndRefusesAnyOtherRequest)
{
    QTemporaryDir dir;
    SingleInstance running(dir.path() + QStringLiteral("/data"));
    ASSERT_EQ(running.acquire(), SingleInstance::Result::acquired);
    int activations = 0;
    QStringList heard;
    std::vector<std::optional<double>> starts; // when the telling process started
    ASSERT_TRUE(running.listen([&] { ++activations; }, [&](const QString& name, std::optional<double> startedAt) {
        heard << name;
        starts.push_back(startedAt);
    }));

    const QString folder = dir.path() + QStringLiteral("/data");
    for (const char* name : { "voice", "stop-and-paste", "history" }) {
        EXPECT_TRUE(sendFromAnotherThread([&] { return SingleInstance(folder).sendShortcut(QLatin1String(name)); })) << name;
    }
    EXPECT_EQ(heard, (QStringList { "voice", "stop-and-paste", "history" }));
    // This process told them: it started before now, on the boot clock.
    QFile uptime(QStringLiteral("/proc/uptime"));
    ASSERT_TRUE(uptime.open(QIODevice::ReadOnly));
    const double sinceBoot = uptime.readAll().split(' ').value(0).toDouble();
    for (const auto& startedAt : starts)
        EXPECT_TRUE(startedAt && *startedAt > 0 && *startedAt <= sinceBoot) << (startedAt ? *startedAt : -1);
    EXPECT_TRUE(sendFromAnotherThread([&] { return SingleInstance(folder).activateRunning(); }));
    EXPECT_EQ(activations, 1);

    // A name the sender would not send, and raw requests a peer might write, reach no handler.
    EXPECT_FALSE(sendFromAnotherThread([&] { return SingleInstance(folder).sendShortcut(QStringLiteral("quit")); }));
    for (const QByteArray request : { QByteArray("shortcut quit\n"), QByteArray("shortcut voice extra\n"),
             QByteArray("shortcut \n"), QByteArray(200, 'x'), QByteArray("activate now\n") }) {
        SCOPED_TRACE(request.left(30).toStdString());
        const bool answered = sendFromAnotherThread([&] {
            QLocalSocket socket;
            socket.connectToServer(folder + QStringLiteral("/") + QLatin1String(SingleInstance::socketFileName));
            if (!socket.waitForConnected(5000))
                return false;
            socket.write(request);
            socket.waitForBytesWritten(5000);
            QByteArray answer;
            while (socket.state() == QLocalSocket::ConnectedState && socket.waitForReadyRead(5000))
                answer += socket.readAll();
            return answer.startsWith("ok");
        });
        EXPECT_FALSE(answered);
    }
    EXPECT_EQ(heard.size(), 3);
    EXPECT_EQ(activations, 1);
}
