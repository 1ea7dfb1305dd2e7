#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "SilentPlayer.h"
#include "ProcessSignal.h"
#include "TestWait.h"

#include "Services/VoiceTranscription/VoiceTranscriptionService.h"
#include "Storage/ClipStore.h"
#include "Storage/DatabaseManager.h"
#include "Storage/MediaFileManager.h"
#include "UI/Preferences/KeyRecorderView.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/KeychainSecretStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QDir>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>

#include <csignal>

namespace {

// The program signed in to the fake service, with its realtime socket; the voice shortcut is the
// default one, pressed through XTest.
class QuitDesktop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        keyring = new QProcess;
        started = DesktopProbe::startKeyring(*keyring);
    }
    static void TearDownTestSuite()
    {
        keyring->terminate();
        keyring->waitForFinished(5000);
        delete keyring;
    }
    void SetUp() override
    {
        ASSERT_TRUE(started) << keyring->readAll().constData();
        // Each test starts from a program that never ran: no history, no spools, no kept recordings.
        ASSERT_FALSE(qEnvironmentVariableIsEmpty("TEST_DESKTOP_DIR")) << "runs inside the test desktop only";
        for (const char* home : { "XDG_DATA_HOME", "XDG_CACHE_HOME" })
            for (const char* folder : { "/Veskel", "/Veskel-Dev" })
                QDir(qEnvironmentVariable(home) + QLatin1String(folder)).removeRecursively();
        fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
        fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
    }
    void TearDown() override
    {
        if (app.state() != QProcess::NotRunning) {
            app.kill();
            app.waitForFinished(5000);
        }
    }

    // The program's own settings and keyring entry, then the program, up to its voice shortcut.
    void launch(bool cleanUp)
    {
        const QString programID = QStringLiteral(BRINVO_APP_ID);
        ASSERT_TRUE(KeychainSecretStore(QString::fromLatin1(Settings::keychainService))
                        .set(QStringLiteral("device-token"), QString::fromLatin1(Settings::deviceTokenKey))
                        .ok());
        auto suite = KeyValueStore::openSuite(BuildVariant::settingsSuiteName(programID));
        ASSERT_TRUE(suite);
        {
            Settings program(suite, std::make_shared<MemorySecretStore>());
            program.setVeskelServerURLString(fake.rootURL().toString());
            program.setVeskelRealtimeMode(QStringLiteral("proxy"));
            program.setVoiceMemoAIRewriteEnabled(cleanUp);
            program.setOnboardingState(Settings::OnboardingState::completed);
            program.setCaptureMode(Settings::CaptureMode::voiceMemo);
        }
        suite->flush();
        ASSERT_TRUE(DesktopProbe::startProgram(app));
        // A key pressed before the grab would go to the client in front.
        const std::string registered = DesktopProbe::shortcutRegisteredLine(KeyRecorderView::Binding::voice).toStdString();
        ASSERT_TRUE(TestWait::until([&] { return output().find(registered) != std::string::npos; }, 20000)) << output();
    }

    // The default voice shortcut's caps, as the program logs them.
    static QString shortcutName()
    {
        return KeyRecorderView::describe(
            KeyRecorderView::storedKeyCode(KeyRecorderView::Binding::voice), KeyRecorderView::storedModifiers(KeyRecorderView::Binding::voice));
    }
    static void pressVoiceShortcut() { ASSERT_TRUE(DesktopProbe::pressShortcut(KeyRecorderView::Binding::voice)); }

    // Starts a voice memo and waits until it is longer than the shortest one kept (0.3 s) and its
    // audio streams.
    void startMemo()
    {
        ASSERT_NO_FATAL_FAILURE(pressVoiceShortcut());
        ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/v1/realtime/client_secrets") > 0; }, 10000))
            << shortcutName().toStdString() << " started no recording\n" << output();
        // The recording began before its credential request arrived. Its audio may come in one
        // burst, so only the time since then tells its length.
        QElapsedTimer recording;
        recording.start();
        ASSERT_TRUE(TestWait::until([&] { return realtime.appendedAudio().size() > 4800; }, 20000))
            << "no audio reached the realtime socket\n" << output();
        ASSERT_TRUE(TestWait::until([&] { return recording.elapsed() > 500; }));
    }

    // SIGTERM ends the program within the quit's bound for the session, plus its own shutdown.
    void quitAndWaitForTheExit()
    {
        QElapsedTimer quitting;
        quitting.start();
        ASSERT_TRUE(ProcessSignal::send(app.processId(), SIGTERM));
        ASSERT_NO_FATAL_FAILURE(waitForTheExit(quitting));
    }
    void waitForTheExit(const QElapsedTimer& quitting)
    {
        ASSERT_TRUE(app.waitForFinished(15000)) << "the quit did not end the program\n" << output();
        const qint64 boundMs = qint64(VoiceTranscriptionService::quitWaitBound * 1000) + 3000;
        EXPECT_LT(quitting.elapsed(), boundMs) << "the quit waited past its bound\n" << output();
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.exitCode(), 0) << output();
    }

    std::vector<ClipRecord> storedMemos()
    {
        const QString folder = DesktopProbe::programDataFolder();
        DatabaseManager database(folder);
        database.setup();
        MediaFileManager media(folder + QStringLiteral("/media"));
        ClipStore store(*database.dbQueue(), media);
        return store.fetchRecentAudioTranscripts(10, 0);
    }

    std::string output() { return (log += app.readAll()).toStdString(); }

    static inline QProcess* keyring = nullptr;
    static inline bool started = false;
    FakeBrinvoService fake;
    FakeRealtimeService realtime { fake };
    SilentPlayer keepAlive { QStringLiteral("micfeed") };
    QProcess app;
    QByteArray log;
};

} // namespace

TEST_F(QuitDesktop, SigtermWhileTheCleanUpHangsLeavesTheRawWordsStoredAndExitsAtOnce)
{
    // The service answers the commit with the words; its clean-up takes 30 s.
    const QString words = QStringLiteral("um so the raw words of the memo");
    realtime.setCommitTranscript(words);
    FakeAnswer slow = FakeAnswer::json(200, QJsonObject { { "text", "The raw words of the memo." } });
    slow.delayMs = 30000;
    fake.setDefault("POST", "/v1/notes/polish", slow);
    ASSERT_NO_FATAL_FAILURE(launch(true));
    ASSERT_NO_FATAL_FAILURE(startMemo());
    // The stop commits the held audio.
    ASSERT_NO_FATAL_FAILURE(pressVoiceShortcut());
    ASSERT_TRUE(TestWait::until([&] { return !realtime.frames(QStringLiteral("input_audio_buffer.commit")).isEmpty(); }, 10000))
        << shortcutName().toStdString() << " did not stop the recording\n" << output();
    ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/v1/notes/polish") > 0; }, 20000))
        << "the clean-up was never asked for\n" << output();

    ASSERT_NO_FATAL_FAILURE(quitAndWaitForTheExit()); // far less than the clean-up's 30 s: the quit does not wait for it
    const auto stored = storedMemos();
    ASSERT_EQ(stored.size(), 1u) << output();
    EXPECT_EQ(stored[0].textContent, words);
}

// The logout's SIGTERM while the user still dictates: the words the service answered are stored,
// the audio it never answered is kept in Recordings, and a notification names the file.
TEST_F(QuitDesktop, SigtermWhileAMemoRecordsStoresItsWordsKeepsTheUnansweredAudioAndSaysWhere)
{
    ASSERT_NO_FATAL_FAILURE(launch(false));
    ASSERT_NO_FATAL_FAILURE(startMemo());
    realtime.sendEvent(0, QJsonObject { { "type", "conversation.item.input_audio_transcription.completed" },
                              { "transcript", "the words of the first sentence" } });
    // The user goes on speaking: a tenth of a second more that the service never answers.
    const qsizetype answered = realtime.appendedAudio().size();
    ASSERT_TRUE(TestWait::until([&] { return realtime.appendedAudio().size() > answered + 4800; }, 10000)) << output();

    ASSERT_NO_FATAL_FAILURE(quitAndWaitForTheExit());
    const auto stored = storedMemos();
    ASSERT_EQ(stored.size(), 1u) << output();
    EXPECT_EQ(stored[0].textContent, "the words of the first sentence");
    const QString recordings = DesktopProbe::programDataFolder() + QStringLiteral("/Recordings");
    const QStringList kept = QDir(recordings).entryList({ QStringLiteral("*.wav") }, QDir::Files);
    ASSERT_EQ(kept.size(), 1) << output();
    EXPECT_TRUE(TestWait::until([&] {
        DesktopProbe::run(QStringLiteral("dunstctl"), { QStringLiteral("close-all") }); // shown ones go to the history
        const QString history = DesktopProbe::run(QStringLiteral("dunstctl"), { QStringLiteral("history") });
        return history.contains(QStringLiteral("Part of the recording was not transcribed")) && history.contains(kept[0]);
    }, 10000)) << DesktopProbe::run(QStringLiteral("dunstctl"), { QStringLiteral("history") }).toStdString() << output();
}

// Without a tray host the program has no menu to quit from: the notice that says so opens the
// preferences, whose "Quit Brinvo" quits as the menu's does, the memo being recorded stored first.
TEST_F(QuitDesktop, WithoutATrayTheNoticeOpensPreferencesWhoseQuitStoresTheMemoAndEnds)
{
    DesktopProbe::run(QStringLiteral("dunstctl"), { QStringLiteral("close-all") });
    ASSERT_NO_FATAL_FAILURE(launch(false));
    ASSERT_TRUE(TestWait::until([] { return DesktopProbe::displayedNotifications() == 1; }, 30000))
        << "no notice that the tray icon shows nowhere\n" << output();
    ASSERT_NO_FATAL_FAILURE(startMemo());
    realtime.sendEvent(0, QJsonObject { { "type", "conversation.item.input_audio_transcription.completed" },
                              { "transcript", "the words before the quit" } });
    const qsizetype answered = realtime.appendedAudio().size();
    ASSERT_TRUE(TestWait::until([&] { return realtime.appendedAudio().size() > answered + 4800; }, 10000)) << output();

    // The notice's button, as the notification server invokes it.
    DesktopProbe::run(QStringLiteral("dunstctl"), { QStringLiteral("action"), QStringLiteral("0") });
    quint32 preferences = 0;
    ASSERT_TRUE(TestWait::until([&] { return (preferences = DesktopProbe::preferencesWindow(app.processId())) != 0; }, 10000))
        << "the notice did not open the preferences\n" << output();

    // Clear of the recording panel at the foot of the screen, a click on "Quit Brinvo" at the foot
    // of the sidebar: 8 px from the window's left edge, 12 px above its bottom.
    DesktopProbe::run(QStringLiteral("xdotool"),
        { QStringLiteral("windowmove"), QString::number(preferences), QStringLiteral("0"), QStringLiteral("0") });
    QRect frame;
    ASSERT_TRUE(TestWait::until([&] { return (frame = DesktopProbe::frame(preferences)).isValid() && frame.left() < 40; }, 10000))
        << "the preferences were not moved";
    const QPoint quit(frame.left() + 8 + 16, frame.top() + frame.height() - 12 - 10);
    QElapsedTimer quitting;
    quitting.start();
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("mousemove"), QString::number(quit.x()),
        QString::number(quit.y()), QStringLiteral("click"), QStringLiteral("1") });
    ASSERT_NO_FATAL_FAILURE(waitForTheExit(quitting));

    const auto stored = storedMemos();
    ASSERT_EQ(stored.size(), 1u) << output();
    EXPECT_EQ(stored[0].textContent, "the words before the quit");
}
