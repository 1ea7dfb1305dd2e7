#include "App/ShortcutCommand.h"
#include "App/SingleInstance.h"
#include "TestWait.h"

#include "Utilities/BuildVariant.h"

#include <QLocalSocket>
#include <QProcess>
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
    ASSERT_TRUE(running.listen([&] { ++activations; }, [&](const QString& name) {
        heard << name;
        return name != QLatin1String("history"); // no live history shortcut
    }));

    const QString folder = dir.path() + QStringLiteral("/data");
    using Result = ShortcutCommand::Result;
    for (const auto& [name, result] : { std::pair("voice", Result::delivered), std::pair("stop-and-paste", Result::delivered),
             std::pair("history", Result::notHeld) }) {
        std::atomic<Result> told { Result::notRunning };
        sendFromAnotherThread([&] {
            told = ShortcutCommand::send(folder.toStdString(), name);
            return true;
        });
        EXPECT_EQ(told, result) << name;
    }
    EXPECT_EQ(heard, (QStringList { "voice", "stop-and-paste", "history" }));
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

// The command a desktop runs on a key: its exit code tells whether a live shortcut took the press.
TEST(SingleInstance, TheShortcutCommandTellsTheRunningCopyAndSaysWhenNothingActed)
{
    QTemporaryDir dir;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), dir.path());
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    const auto command = [&](const char* name) {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment);
        process->start(QStringLiteral(BRINVO_BINARY_DIR "/src/brinvo"), { QStringLiteral("--shortcut"), QLatin1String(name) });
        return process;
    };
    const auto exitCode = [](QProcess& process) {
        EXPECT_TRUE(TestWait::until([&] { return process.state() == QProcess::NotRunning; }, 60000));
        return process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    };

    auto alone = command("voice");
    EXPECT_EQ(exitCode(*alone), 1) << "told a press with no copy running";
    EXPECT_TRUE(alone->readAllStandardError().contains("not running"));

    // The program's own data folder, not the test build's.
    SingleInstance running(dir.path() + QStringLiteral("/") + BuildVariant::dataFolderName(QStringLiteral(BRINVO_APP_ID)));
    ASSERT_EQ(running.acquire(), SingleInstance::Result::acquired);
    QStringList heard;
    ASSERT_TRUE(running.listen([] {}, [&](const QString& name) {
        heard << name;
        return name == QLatin1String("voice");
    }));
    auto voice = command("voice");
    EXPECT_EQ(exitCode(*voice), 0);
    auto history = command("history");
    EXPECT_EQ(exitCode(*history), 1);
    EXPECT_TRUE(history->readAllStandardError().contains("no active history shortcut"));
    auto unknown = command("quit");
    EXPECT_EQ(exitCode(*unknown), 2);
    EXPECT_EQ(heard, (QStringList { "voice", "history" }));
}
