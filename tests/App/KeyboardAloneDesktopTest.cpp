#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "FakeBrinvoService.h"
#include "PasteTarget.h"
#include "TestWait.h"
#include "TranscriptEntry.h"

#include "Utilities/BuildVariant.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/KeychainSecretStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QFile>
#include <QJsonObject>
#include <QProcess>

// The real program used from the keyboard alone, with real key presses: at first launch the
// wizard's ringed control takes Return and Space, Escape closes Preferences, and every Right press
// over the history moves the selection one card on, also while the next page is being appended.

namespace {

std::unique_ptr<Settings> programSettings()
{
    auto suite = KeyValueStore::openSuite(BuildVariant::settingsSuiteName(QStringLiteral(BRINVO_APP_ID)));
    return suite ? std::make_unique<Settings>(suite, std::make_shared<MemorySecretStore>()) : nullptr;
}

QString xdotool(const QStringList& args)
{
    return DesktopProbe::run(QStringLiteral("xdotool"), args).trimmed();
}

void press(const QStringList& keys)
{
    xdotool(QStringList { QStringLiteral("key"), QStringLiteral("--clearmodifiers") } + keys);
}

quint32 focusedWindow()
{
    return xdotool({ QStringLiteral("getwindowfocus") }).toUInt();
}

// The program's window in front: the one holding the keyboard focus, drawn.
quint32 programWindowInFront(qint64 pid)
{
    const quint32 window = focusedWindow();
    if (window == 0 || xdotool({ QStringLiteral("getwindowpid"), QString::number(window) }).toLongLong() != pid)
        return 0;
    return DesktopProbe::showsDrawing(window) ? window : 0;
}

// Waits until the window shows the same picture twice, a moment apart: its content came in.
bool settled(quint32 window)
{
    QImage last;
    return TestWait::until([&] {
        const QImage now = DesktopProbe::windowImage(window);
        const bool same = !now.isNull() && now == last;
        last = now;
        if (!same)
            TestWait::spin(300);
        return same;
    }, 30000);
}

struct Program {
    QProcess app;
    QByteArray log;
    std::string output() { return (log += app.readAll()).toStdString(); }
    ~Program()
    {
        if (app.state() != QProcess::NotRunning) {
            app.terminate();
            if (!app.waitForFinished(15000))
                app.kill();
        }
    }
};

class KeyboardAloneDesktopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(DesktopProbe::startKeyring(keyring)) << keyring.readAll().constData();
        fake.setDefault("GET", "/api/device/profile", FakeAnswer::json(200, {}));
        fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
    }
    void TearDown() override
    {
        keyring.terminate();
        keyring.waitForFinished(5000);
    }

    QProcess keyring;
    FakeBrinvoService fake;
};

} // namespace

TEST_F(KeyboardAloneDesktopTest, AtFirstLaunchTheRingedSignInTakesReturnAndSpace)
{
    for (const char* key : { "Return", "space" }) {
        SCOPED_TRACE(key);
        {
            auto settings = programSettings();
            ASSERT_TRUE(settings);
            settings->setVeskelServerURLString(fake.rootURL().toString());
            settings->setOnboardingState(Settings::OnboardingState::pending);
            settings->setOnboardingResumeStepRawValue(std::nullopt);
        }
        KeychainSecretStore(QString::fromLatin1(Settings::keychainService)).removeValue(QString::fromLatin1(Settings::deviceTokenKey));
        fake.enqueue("POST", "/api/device/start",
            FakeAnswer::json(200, { { "deviceCode", "c" }, { "verificationUrl", fake.rootURL().toString() + "/device" },
                                      { "pollIntervalSeconds", 60 } }));
        const int starts = fake.requestCount("POST", "/api/device/start");

        Program program;
        ASSERT_TRUE(DesktopProbe::startProgram(program.app));
        // The wizard opens in front, its one control ringed, as a new user meets it: no click, no Tab.
        quint32 wizard = 0;
        ASSERT_TRUE(TestWait::until([&] { return (wizard = programWindowInFront(program.app.processId())) != 0; }, 30000))
            << "the wizard never came up in front\n" << program.output();
        ASSERT_EQ(xdotool({ QStringLiteral("getwindowname"), QString::number(wizard) }), QStringLiteral("Welcome to Brinvo"));

        press({ QString::fromLatin1(key) });
        EXPECT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/api/device/start") > starts; }, 30000))
            << key << " did not press Sign in\n" << program.output();
    }
}

TEST_F(KeyboardAloneDesktopTest, EscapeClosesPreferences)
{
    {
        auto settings = programSettings();
        ASSERT_TRUE(settings);
        settings->setVeskelServerURLString(fake.rootURL().toString());
        settings->setOnboardingState(Settings::OnboardingState::completed);
    }
    Program program;
    ASSERT_TRUE(DesktopProbe::startProgram(program.app));
    ASSERT_TRUE(TestWait::until([] { return QFile::exists(DesktopProbe::programDataFolder() + QStringLiteral("/brinvo.socket")); }, 30000))
        << program.output();
    // Without a tray a second start is the way into Preferences.
    QProcess second;
    ASSERT_TRUE(DesktopProbe::startProgram(second));
    ASSERT_TRUE(second.waitForFinished(15000));
    quint32 window = 0;
    ASSERT_TRUE(TestWait::until([&] { return (window = DesktopProbe::preferencesWindow(program.app.processId())) != 0; }, 10000))
        << program.output();
    if (focusedWindow() != window) // brought in front as a click on it would
        xdotool({ QStringLiteral("windowactivate"), QStringLiteral("--sync"), QString::number(window) });
    ASSERT_TRUE(TestWait::until([&] { return focusedWindow() == window; }, 10000));
    ASSERT_TRUE(settled(window));

    press({ QStringLiteral("Escape") });
    EXPECT_TRUE(TestWait::until([&] { return DesktopProbe::preferencesWindow(program.app.processId()) == 0; }, 10000))
        << "Escape left Preferences open";
    EXPECT_EQ(program.app.state(), QProcess::Running);
}

TEST_F(KeyboardAloneDesktopTest, EveryRightPressOverTenThousandMatchesMovesTheSelectionOneCard)
{
    const DesktopProgram::VoiceShortcut shortcut = DesktopProgram::signIn(fake);
    ASSERT_FALSE(shortcut.keys.isEmpty()) << "the program could not be signed in";
    // Ten thousand transcripts, the newest last; the history lists them newest first.
    constexpr int kMemos = 10'000;
    {
        DesktopProgram::ProgramStore program;
        const double start = 1'700'000'000;
        for (int i = 0; i < kMemos; ++i)
            program.store.insert(transcriptEntry(QStringLiteral("memo %1").arg(i), start + i));
    }
    PasteTarget target;
    ASSERT_TRUE(target.printed("READY")) << target.readAll().constData();
    ASSERT_TRUE(PasteTarget::inFront());

    Program program;
    ASSERT_TRUE(DesktopProgram::launch(program.app, program.log, fake, shortcut)) << program.output();
    ASSERT_TRUE(TestWait::until([&] {
        return (program.log += program.app.readAll()).contains(DesktopProbe::shortcutRegisteredLine(KeyRecorderView::Binding::history));
    }, 20000)) << program.output();
    ASSERT_TRUE(DesktopProbe::pressShortcut(KeyRecorderView::Binding::history));
    quint32 panel = 0;
    ASSERT_TRUE(TestWait::until([&] { return (panel = programWindowInFront(program.app.processId())) != 0; }, 30000))
        << "the history panel never came up in front\n" << program.output();
    ASSERT_TRUE(settled(panel));

    // A thousand presses as fast as the keyboard repeats and faster: twenty pages are appended meanwhile.
    constexpr int kPresses = 1000;
    QProcess presses;
    presses.start(QStringLiteral("xdotool"), { QStringLiteral("key"), QStringLiteral("--clearmodifiers"), QStringLiteral("--delay"),
        QStringLiteral("5"), QStringLiteral("--repeat"), QString::number(kPresses), QStringLiteral("Right") });
    ASSERT_TRUE(presses.waitForFinished(120000));
    ASSERT_TRUE(settled(panel));
    // Shift+Return pastes the selected card into the client in front before the panel.
    press({ QStringLiteral("shift+Return") });
    const QByteArray expected = QStringLiteral(" memo %1 IN ").arg(kMemos - 1 - kPresses).toUtf8();
    EXPECT_TRUE(target.printed(expected.constData())) << target.readAll().constData() << "\n" << program.output();
}
