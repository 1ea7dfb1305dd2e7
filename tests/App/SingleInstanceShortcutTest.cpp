#include "App/ShortcutCommand.h"
#include "App/SingleInstance.h"
#include "Platform/X11/X11StartupActivation.h"
#include "TestWait.h"

#include "Utilities/BuildVariant.h"

#include <QLocalSocket>
#include <QFile>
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
    std::vector<std::optional<double>> starts; // when the telling process started
    ASSERT_TRUE(running.listen([&](const QByteArray&) { ++activations; }, [&](const QString& name, std::optional<double> startedAt) {
        heard << name;
        starts.push_back(startedAt);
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

// A start from a launcher hands its startup id or activation token on to the running copy as it
// is; what is not a token is not passed, and a raw request with a malformed one is refused.
TEST(SingleInstance, ASecondStartHandsTheLaunchersTokenOnToTheRunningCopy)
{
    QTemporaryDir dir;
    const QString folder = dir.path() + QStringLiteral("/data");
    SingleInstance running(folder);
    ASSERT_EQ(running.acquire(), SingleInstance::Result::acquired);
    QList<QByteArray> heard;
    ASSERT_TRUE(running.listen([&](const QByteArray& token) { heard << token; }));

    const QByteArray x11Launcher = "gnome-shell-2315-host-brinvo-3_TIME1852066";
    const QByteArray plasma = "host;1766023815;401204;2315_TIME93418";
    const QByteArray uuid = "8d2ba3c3-5e4f-4f0a-9a43-f8a1e4a7d1c2";
    const struct {
        QByteArray sent;
        QByteArray heard;
    } cases[] = {
        { x11Launcher, x11Launcher }, { plasma, plasma }, { uuid, uuid }, { {}, {} },
        { "two words", {} }, { "quote\"d", {} }, { QByteArray(201, 'a'), {} }, { "line\nbreak", {} },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent.left(40).toStdString());
        heard.clear();
        EXPECT_TRUE(sendFromAnotherThread([&] { return SingleInstance(folder).activateRunning(c.sent); }));
        EXPECT_EQ(heard, QList<QByteArray> { c.heard });
    }

    heard.clear();
    for (const QByteArray request : { QByteArray("activate token=\n"), QByteArray("activate token=a b\n"),
             QByteArray("activate token=" + QByteArray(240, 'a') + "\n"), QByteArray("activate token=" + QByteArray(300, 'a')) }) {
        SCOPED_TRACE(request.left(30).toStdString());
        EXPECT_FALSE(sendFromAnotherThread([&] {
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
        }));
    }
    EXPECT_TRUE(heard.isEmpty());
}

// The token a start got from its launcher: the X11 startup id, else the Wayland activation token
// (the same text where a launcher sets both), none when neither is a token.
TEST(SingleInstance, TheLaunchersTokenIsTakenFromTheEnvironment)
{
    const QByteArray startupId = qgetenv("DESKTOP_STARTUP_ID"), activation = qgetenv("XDG_ACTIVATION_TOKEN");
    const struct {
        const char* startupId;
        const char* activation;
        QByteArray token;
    } cases[] = {
        { "launch-1_TIME42", "", "launch-1_TIME42" },
        { "", "8d2ba3c3-5e4f-4f0a-9a43-f8a1e4a7d1c2", "8d2ba3c3-5e4f-4f0a-9a43-f8a1e4a7d1c2" },
        { "launch-2_TIME43", "8d2ba3c3", "launch-2_TIME43" },
        { "two words", "8d2ba3c3", "8d2ba3c3" },
        { "", "", {} },
    };
    for (const auto& c : cases) {
        qputenv("DESKTOP_STARTUP_ID", c.startupId);
        qputenv("XDG_ACTIVATION_TOKEN", c.activation);
        EXPECT_EQ(X11StartupActivation::launcherToken(), c.token) << c.startupId << " / " << c.activation;
    }
    qputenv("DESKTOP_STARTUP_ID", startupId);
    qputenv("XDG_ACTIVATION_TOKEN", activation);
}

// The launch time a startup id tells, which the activation request carries.
TEST(SingleInstance, TheLaunchTimeIsReadFromTheStartupId)
{
    const std::pair<QByteArray, std::optional<quint32>> cases[] = {
        { "gnome-shell-2315-host-brinvo-3_TIME1852066", 1852066u },
        { "host;1766023815;401204;2315_TIME93418", 93418u },
        { "8d2ba3c3-5e4f-4f0a-9a43-f8a1e4a7d1c2", std::nullopt },
        { "launch_TIME", std::nullopt }, { "launch_TIME0", std::nullopt }, { "launch_TIME12x", std::nullopt },
    };
    for (const auto& [token, time] : cases)
        EXPECT_EQ(X11StartupActivation::launchTime(token), time) << token.constData();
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
    ASSERT_TRUE(running.listen([](const QByteArray&) {}, [&](const QString& name, std::optional<double>) {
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
