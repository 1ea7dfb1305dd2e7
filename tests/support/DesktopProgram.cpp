/*
 * Sets the program under test up from outside and drives it. signIn writes a device token to the
 * keyring and flushes the program's own settings suite, so it must run before launch, which starts
 * the program and waits on its log and on the fake service's account requests. quitAndReadMemos
 * then ends the program and reads what it stored through a ProgramStore opened on its data folder.
 * Every test in the process shares one keyring, kept by a gtest environment that startKeyring
 * creates on first use. The notification helpers close shown notifications first, so that dunst's
 * history holds them.
 */
#include "DesktopProgram.h"

#include "DesktopProbe.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "ProcessSignal.h"
#include "TestWait.h"
#include "Timecode.h"

#include "UI/Preferences/KeyRecorderView.h"
#include "Utilities/BuildVariant.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/KeychainSecretStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QJsonObject>
#include <QProcess>
#include <QStringList>

#include <csignal>

#include <gtest/gtest.h>

namespace DesktopProgram {

namespace {

// The one keyring of the test process, stopped when the tests end.
class SharedKeyring final : public ::testing::Environment {
public:
    // The function-local static builds and registers the environment on the first call only. Later
    // calls reuse it and start the keyring again only when its process is not running, as after it
    // died.
    static bool start()
    {
        static SharedKeyring* keyring = [] {
            auto* environment = new SharedKeyring;
            ::testing::AddGlobalTestEnvironment(environment); // owned by the test runner
            return environment;
        }();
        // The short-circuit calls DesktopProbe::startKeyring only when the process is not Running,
        // so a running keyring is never started twice.
        return keyring->m_process.state() == QProcess::Running || DesktopProbe::startKeyring(keyring->m_process);
    }
    // As a global environment it tears down once, after all tests. The keyring gets 5 s to exit
    // after terminate().
    void TearDown() override
    {
        m_process.terminate();
        m_process.waitForFinished(5000);
    }

private:
    QProcess m_process;
};

} // namespace

bool startKeyring()
{
    return SharedKeyring::start();
}

VoiceShortcut voiceShortcut(const Settings& settings)
{
    return { DesktopProbe::shortcutKeys(settings.voiceHotkeyKeyCode(), settings.voiceHotkeyModifiers()),
        KeyRecorderView::describe(settings.voiceHotkeyKeyCode(), settings.voiceHotkeyModifiers()) };
}

VoiceShortcut signIn(const FakeBrinvoService& fake, const std::function<void(Settings&)>& configure)
{
    const QString programID = QStringLiteral(BRINVO_APP_ID);
    // The keyring entry is written first. When that write fails, nothing is configured and a
    // VoiceShortcut with empty keys comes back, which callers take as failure.
    if (!KeychainSecretStore(QString::fromLatin1(Settings::keychainService))
             .set(QStringLiteral("device-token"), QString::fromLatin1(Settings::deviceTokenKey))
             .ok())
        return {};
    // The suite name is derived from BRINVO_APP_ID through BuildVariant, the same derivation the
    // launched program's build uses for its own settings.
    auto suite = KeyValueStore::openSuite(BuildVariant::settingsSuiteName(programID));
    if (!suite)
        return {};
    // This Settings holds its own secrets in memory; the token the program reads is the keyring
    // entry written above.
    Settings program(suite, std::make_shared<MemorySecretStore>());
    program.setVeskelServerURLString(fake.rootURL().toString());
    program.setVeskelRealtimeMode(QStringLiteral("proxy"));
    program.setVoiceMemoAIRewriteEnabled(false);
    program.setOnboardingState(Settings::OnboardingState::completed);
    program.setCaptureMode(Settings::CaptureMode::voiceMemo);
    // configure runs after the defaults above, so it can override them, as
    // signInForTimecodeAnswers does with the realtime mode.
    if (configure)
        configure(program);
    // The flush puts the settings on storage before any launch reads them. The shortcut is read
    // back from the same object, so a hotkey that configure changed is the one answered.
    suite->flush();
    return voiceShortcut(program);
}

int accountRequests(const FakeBrinvoService& fake)
{
    return fake.requestCount("GET", "/api/device/me");
}

bool awaitSignIn(const FakeBrinvoService& fake, int accountRequestsBefore)
{
    return TestWait::until([&] { return accountRequests(fake) > accountRequestsBefore; }, 20000);
}

bool launch(QProcess& app, QByteArray& log, const FakeBrinvoService& fake, const VoiceShortcut& shortcut)
{
    // Counting before the start means only an account request from this launch ends the wait.
    const int before = accountRequests(fake);
    if (!DesktopProbe::startProgram(app))
        return false;
    // A key pressed before the grab would go to the client in front.
    const QByteArray registered = QStringLiteral("shortcut %1 registered").arg(shortcut.caps).toUtf8();
    // Each readAll is appended to log, so the caller keeps the whole output. The registration line
    // has 20 s, and only after it appears does the sign-in wait (another 20 s) run.
    return TestWait::until([&] { return (log += app.readAll()).contains(registered); }, 20000) && awaitSignIn(fake, before);
}

void pressVoiceShortcut(const VoiceShortcut& shortcut)
{
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("key"), shortcut.keys });
}

// Members initialise in declaration order. store's initializer calls readyQueue, which sets
// database up, so database must stay declared before store, and media before store.
ProgramStore::ProgramStore(const QString& folder)
    : database(folder)
    , media(folder + QStringLiteral("/media"))
    , store(readyQueue(), media)
{
}

ProgramStore::ProgramStore()
    : ProgramStore(DesktopProbe::programDataFolder())
{
}

// Runs setup on the database before handing out its queue; its only caller is the constructor's
// initializer list.
DatabaseQueue& ProgramStore::readyQueue()
{
    database.setup();
    return *database.dbQueue();
}

std::optional<std::vector<ClipRecord>> quitAndReadMemos(QProcess& app)
{
    // The store is opened only after the program has exited, so it reads everything the program
    // wrote before ending. A program still running after 15 s yields nullopt.
    ProcessSignal::send(app.processId(), SIGTERM);
    if (!app.waitForFinished(15000))
        return std::nullopt;
    ProgramStore program;
    // At most 10 transcripts, from offset 0.
    return program.store.fetchRecentAudioTranscripts(10, 0);
}

bool signInFromTheWizard(FakeBrinvoService& fake, const QString& token, const std::function<void()>& whileWaiting)
{
    // The count taken before the wizard is used so that only a later account request, bearing the
    // new token, counts.
    const int asked = accountRequests(fake);
    // These are queued answers. The start answer carries a device code, a verification URL on the
    // fake's root and a 2 s poll interval; the first poll approves and hands over token.
    fake.enqueue("POST", "/api/device/start",
        FakeAnswer::json(200, { { "deviceCode", "c" }, { "verificationUrl", fake.rootURL().toString() + "/device" },
                                  { "pollIntervalSeconds", 2 } }));
    fake.enqueue("POST", "/api/device/poll", FakeAnswer::json(200, { { "status", "approved" }, { "token", token } }));
    // The wizard is searched by its exact title among visible windows. Empty output means it is
    // not shown, and no keys are pressed.
    const QString wizard = DesktopProbe::run(QStringLiteral("xdotool"),
        { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral("^Welcome to Brinvo$") })
                               .trimmed();
    if (wizard.isEmpty())
        return false;
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("windowactivate"), QStringLiteral("--sync"), wizard });
    // --clearmodifiers keeps any modifier still held from changing the Tab and space presses.
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("Tab") });
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("space") });
    return TestWait::until([&] {
        if (whileWaiting)
            whileWaiting();
        const auto me = fake.requests("GET", "/api/device/me");
        // Only the newest account request's Authorization header is compared, so an earlier
        // request made with another token does not count.
        return me.size() > asked && me.last().header("Authorization") == "Bearer " + token.toUtf8();
    }, 30000);
}

QString notificationHistory()
{
    DesktopProbe::run(QStringLiteral("dunstctl"), { QStringLiteral("close-all") }); // shown ones go to the history
    return DesktopProbe::run(QStringLiteral("dunstctl"), { QStringLiteral("history") });
}

int notificationsTitled(const QString& title)
{
    DesktopProbe::run(QStringLiteral("dunstctl"), { QStringLiteral("close-all") }); // shown ones go to the history
    return DesktopProbe::closedNotifications(title);
}

VoiceShortcut signInForTimecodeAnswers(FakeBrinvoService& fake, FakeRealtimeService& realtime)
{
    // The fake ends a turn after 500 of quiet and answers with Timecode::describe of the audio it
    // received.
    realtime.setTurnDetection(FakeRealtimeService::TurnDetection { 500, 0.01, [](const QByteArray& audio) {
        return Timecode::describe(audio);
    } });
    // setDefault answers every matching request, not just the next one. Session id 7 appears in
    // the client_secrets answer, the websocket path and the heartbeat and end paths, so all four
    // must stay in step.
    fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject {
        { "mode", "direct" }, { "session_id", 7 },
        { "client_secret", QJsonObject { { "value", "secret-7" }, { "expires_at", 4102444800.0 } } },
        { "ws_url", realtime.wsURL(QStringLiteral("/direct/7")).toString() }, { "model", "gpt-4o-transcribe" } }));
    fake.setDefault("POST", "/v1/realtime/sessions/7/heartbeat", FakeAnswer::json(200, QJsonObject {}));
    fake.setDefault("POST", "/v1/realtime/sessions/7/end", FakeAnswer::json(200, QJsonObject {}));
    fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
    // The configure step switches the realtime mode from proxy, which signIn sets, to direct.
    return signIn(fake, [](Settings& s) { s.setVeskelRealtimeMode(QStringLiteral("direct")); });
}

} // namespace DesktopProgram
