#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "SilentPlayer.h"
#include "ProcessSignal.h"
#include "TestWait.h"

#include "Storage/ClipStore.h"
#include "Storage/DatabaseManager.h"
#include "Storage/MediaFileManager.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/KeychainSecretStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>

#include <csignal>
#include <iostream>

TEST(QuitDuringCleanUpDesktop, SigtermWhileTheCleanUpHangsLeavesTheRawWordsStoredAndExitsAtOnce)
{
    QProcess keyring;
    ASSERT_TRUE(DesktopProbe::startKeyring(keyring)) << keyring.readAll().constData();

    // The service: a realtime socket that answers the commit with the words, and a clean-up that
    // takes 30 s.
    FakeBrinvoService fake;
    FakeRealtimeService realtime(fake);
    const QString words = QStringLiteral("um so the raw words of the memo");
    realtime.setCommitTranscript(words);
    fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
    fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
    FakeAnswer slow = FakeAnswer::json(200, QJsonObject { { "text", "The raw words of the memo." } });
    slow.delayMs = 30000;
    fake.setDefault("POST", "/v1/notes/polish", slow);

    // The program's own settings and keyring entry: signed in to the fake service, clean-up on.
    {
        const QString programID = QStringLiteral(BRINVO_APP_ID);
        ASSERT_TRUE(KeychainSecretStore(QString::fromLatin1(Settings::keychainService))
                        .set(QStringLiteral("device-token"), QString::fromLatin1(Settings::deviceTokenKey))
                        .ok());
        auto suite = KeyValueStore::openSuite(BuildVariant::settingsSuiteName(programID));
        ASSERT_TRUE(suite);
        Settings program(suite, std::make_shared<MemorySecretStore>());
        program.setVeskelServerURLString(fake.rootURL().toString());
        program.setVeskelRealtimeMode(QStringLiteral("proxy"));
        program.setVoiceMemoAIRewriteEnabled(true);
        program.setOnboardingState(Settings::OnboardingState::completed);
        program.setCaptureMode(Settings::CaptureMode::voiceMemo);
        suite->flush();
    }

    SilentPlayer keepAlive(QStringLiteral("micfeed"));
    QProcess app;
    ASSERT_TRUE(DesktopProbe::startProgram(app));
    QByteArray log;
    const auto output = [&] { return (log += app.readAll()).toStdString(); };

    // The voice shortcut starts a voice memo; once it is longer than the shortest one kept (0.3 s)
    // and its audio streams, the voice shortcut stops it.
    const auto pressVoiceShortcut = [] { ASSERT_TRUE(DesktopProbe::pressShortcut(KeyRecorderView::Binding::voice)); };
    // A key pressed before the grab would go to the client in front.
    ASSERT_TRUE(TestWait::until([&] {
        output();
        return log.contains(DesktopProbe::shortcutRegisteredLine(KeyRecorderView::Binding::voice));
    }, 20000)) << output();
    pressVoiceShortcut();
    ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/v1/realtime/client_secrets") > 0; }, 10000))
        << "the voice shortcut started no recording\n" << output();
    // The recording began before its credential request arrived. Its audio may come in one burst,
    // so only the time since then tells its length.
    QElapsedTimer recording;
    recording.start();
    ASSERT_TRUE(TestWait::until([&] { return realtime.appendedAudio().size() > 4800; }, 20000))
        << "no audio reached the realtime socket\n" << output();
    ASSERT_TRUE(TestWait::until([&] { return recording.elapsed() > 500; }));
    // The stop commits the held audio.
    const auto committed = [&] { return !realtime.frames(QStringLiteral("input_audio_buffer.commit")).isEmpty(); };
    pressVoiceShortcut();
    ASSERT_TRUE(TestWait::until(committed, 10000)) << "the voice shortcut did not stop the recording\n" << output();
    ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/v1/notes/polish") > 0; }, 20000))
        << "the clean-up was never asked for\n" << output();

    QElapsedTimer quitting;
    quitting.start();
    ASSERT_TRUE(ProcessSignal::send(app.processId(), SIGTERM));
    // Far less than the clean-up's 30 s: the quit does not wait for it.
    ASSERT_TRUE(app.waitForFinished(15000)) << "SIGTERM did not end the program\n" << output();
    std::cout << "exited " << quitting.elapsed() << " ms after SIGTERM" << std::endl;
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << output();

    const QString folder = DesktopProbe::programDataFolder();
    DatabaseManager database(folder);
    database.setup();
    MediaFileManager media(folder + QStringLiteral("/media"));
    ClipStore store(*database.dbQueue(), media);
    const auto stored = store.fetchRecentAudioTranscripts(10, 0);
    ASSERT_EQ(stored.size(), 1u) << output();
    EXPECT_EQ(stored[0].textContent, words);

    keyring.terminate();
    keyring.waitForFinished(5000);
}
