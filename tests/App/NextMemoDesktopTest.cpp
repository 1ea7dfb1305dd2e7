#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "PasteTarget.h"
#include "ProcessSignal.h"
#include "SignedInDesktop.h"
#include "SilentPlayer.h"
#include "TestWait.h"

#include "Utilities/Settings.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QProcess>

#include <csignal>

using NextMemoDesktop = SignedInDesktop;

// The real program: the voice shortcut pressed while the memo just stopped still waits for its
// credential starts the next recording at once; the first memo still lands first.
TEST_F(NextMemoDesktop, APressWhileTheLastMemoWaitsForItsCredentialRecordsAtOnceAndTheLastMemoPastesFirst)
{
    const QString first = QStringLiteral("first memo words.");
    const QString second = QStringLiteral("second memo words.");
    realtime.setCommitTranscript(first);
    const FakeAnswer proxy = FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } });
    FakeAnswer slow = proxy; // the first memo's credential comes late
    slow.delayMs = 4000;
    fake.enqueue("POST", "/v1/realtime/client_secrets", slow);
    fake.setDefault("POST", "/v1/realtime/client_secrets", proxy);
    fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
    shortcut = DesktopProgram::signIn(fake, [](Settings& s) {
        s.setVeskelRealtimeMode(std::nullopt); // each recording asks for its credential first
    });

    PasteTarget target;
    ASSERT_TRUE(target.printed("READY")) << target.readAll().constData();
    SilentPlayer keepAlive(QStringLiteral("micfeed"));
    ASSERT_NO_FATAL_FAILURE(launch());
    const auto credentialRequests = [&] { return fake.requestCount("POST", "/v1/realtime/client_secrets"); };
    // Longer than a slip of the key: the time since the recording's credential was asked for.
    const auto recordABit = [&] {
        QElapsedTimer recording;
        recording.start();
        ASSERT_TRUE(TestWait::until([&] { return recording.elapsed() > 800; }));
    };

    pressVoiceShortcut();
    ASSERT_TRUE(TestWait::until([&] { return credentialRequests() == 1; }, 10000)) << "no recording started\n" << output();
    recordABit();
    pressVoiceShortcut(); // stop: the memo waits for its credential
    TestWait::spin(200);
    ASSERT_TRUE(realtime.handshakes().isEmpty()) << "the credential came too early for this test\n" << output();

    // The next press records at once: its own credential is asked for while the first memo waits.
    pressVoiceShortcut();
    ASSERT_TRUE(TestWait::until([&] { return credentialRequests() == 2; }, 10000))
        << "the press while the last memo finished started no recording\n" << output();

    // The first memo's words come and are pasted while the second records; the second's follow.
    ASSERT_TRUE(target.printed(("PASTED 0 " + first + " IN paste-target").toUtf8().constData(), 20000))
        << target.readAll().constData() << "\n" << output();
    realtime.setCommitTranscript(second);
    recordABit();
    pressVoiceShortcut();
    EXPECT_TRUE(target.printed(("PASTED 0 " + first + second + " IN paste-target").toUtf8().constData(), 20000))
        << target.readAll().constData() << "\n" << output();

    ProcessSignal::send(app.processId(), SIGTERM);
    EXPECT_TRUE(app.waitForFinished(15000)) << output();
}
