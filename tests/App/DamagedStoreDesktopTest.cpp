#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "ProcessSignal.h"
#include "SilentPlayer.h"
#include "TestWait.h"

#include "Storage/Database.h"
#include "Storage/DatabaseManager.h"
#include "Utilities/BuildVariant.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonObject>
#include <QProcess>

#include <csignal>

// A launch on a history file cut short: the user is told where it is and where it went, it is kept
// whole beside the new one, and the next memo is stored.
TEST(DamagedStoreDesktop, ALaunchOnATruncatedStoreSaysSoAndStoresTheNextMemo)
{
    QProcess keyring;
    ASSERT_TRUE(DesktopProbe::startKeyring(keyring)) << keyring.readAll().constData();
    FakeBrinvoService fake;
    FakeRealtimeService realtime(fake);
    const QString words = QStringLiteral("the first note after the damage");
    realtime.setCommitTranscript(words);
    fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
    fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
    const DesktopProgram::VoiceShortcut shortcut = DesktopProgram::signIn(fake);
    ASSERT_FALSE(shortcut.keys.isEmpty()) << "the program could not be signed in";

    // The program's history, with some notes in it, cut short.
    const QString folder = qEnvironmentVariable("XDG_DATA_HOME") + QLatin1Char('/')
        + BuildVariant::dataFolderName(QStringLiteral(BRINVO_APP_ID));
    const QString path = folder + QStringLiteral("/tamblix.db");
    QByteArray damaged;
    {
        DatabaseManager database(folder);
        database.setup();
        database.dbQueue()->write([](Database& db) {
            for (int i = 0; i < 300; ++i)
                db.execute(QStringLiteral("INSERT INTO clips (content_type, text_content, data_hash, source_app, created_at) "
                                          "VALUES ('text', ?, 'h', 'Veskel Voice', 1000)"),
                    { QString(300, QChar('a' + i % 26)) });
        });
        database.close();
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadWrite));
        ASSERT_GT(file.size(), 3 * 4096);
        ASSERT_TRUE(file.resize(2 * 4096));
        damaged = file.readAll();
    }

    SilentPlayer keepAlive(QStringLiteral("micfeed"));
    const int accountRequests = DesktopProgram::accountRequests(fake);
    QProcess app;
    ASSERT_TRUE(DesktopProbe::startProgram(app));
    QByteArray log;
    const auto output = [&] { return (log += app.readAll()).toStdString(); };
    QString history;
    ASSERT_TRUE(TestWait::until([&] {
        output();
        history = DesktopProgram::notificationHistory();
        return history.contains(QStringLiteral("History could not be opened"));
    }, 20000)) << output() << history.toStdString();
    EXPECT_TRUE(history.contains(QStringLiteral("Brinvo could not open its history at ") + path + QStringLiteral(": the file is damaged")))
        << history.toStdString();
    // Kept whole where the notification says.
    const QStringList aside = QDir(folder).entryList({ QStringLiteral("tamblix.db.damaged-*") }, QDir::Files);
    ASSERT_EQ(aside.size(), 1) << history.toStdString();
    EXPECT_TRUE(history.contains(QDir(folder).filePath(aside[0]))) << history.toStdString();
    QFile kept(QDir(folder).filePath(aside[0]));
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), damaged);

    // The next memo.
    ASSERT_TRUE(TestWait::until([&] {
        output();
        return log.contains(QStringLiteral("shortcut %1 registered").arg(shortcut.caps).toUtf8());
    }, 20000)) << output();
    ASSERT_TRUE(DesktopProgram::awaitSignIn(fake, accountRequests)) << output();
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("key"), shortcut.keys });
    ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/v1/realtime/client_secrets") > 0; }, 10000))
        << "the shortcut started no recording\n" << output();
    QElapsedTimer recording;
    recording.start();
    ASSERT_TRUE(TestWait::until([&] { return realtime.appendedAudio().size() > 4800; }, 20000)) << output();
    ASSERT_TRUE(TestWait::until([&] { return recording.elapsed() > 500; }));
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("key"), shortcut.keys });
    ASSERT_TRUE(TestWait::until([&] { return !realtime.frames(QStringLiteral("input_audio_buffer.commit")).isEmpty(); }, 10000))
        << "the shortcut did not stop the recording\n" << output();

    DesktopProgram::ProgramStore program(folder);
    EXPECT_FALSE(program.database.lastProblem());
    ASSERT_TRUE(TestWait::until([&] { return !program.store.fetchRecentAudioTranscripts(10, 0).empty(); }, 10000)) << output();
    const auto stored = program.store.fetchRecentAudioTranscripts(10, 0);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].textContent, words);

    ASSERT_TRUE(ProcessSignal::send(app.processId(), SIGTERM));
    ASSERT_TRUE(app.waitForFinished(15000)) << output();
    keyring.terminate();
    keyring.waitForFinished(5000);
}
