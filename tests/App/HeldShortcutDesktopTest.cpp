#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "PasteTarget.h"
#include "SignedInDesktop.h"
#include "TestMicrophone.h"
#include "TestWait.h"
#include "Timecode.h"

#include <QElapsedTimer>
#include <QProcess>

using HeldShortcutDesktop = SignedInDesktop;

// The real program under the X server's stock auto-repeat: the voice shortcut held down 2.5 s, as
// a slow hand holds it, starts one recording, which goes on after the key is let go until the
// next press. The words are the stretches of a timecode played into the microphone from while the
// key is held to after it was let go: the memo holds all of it, once.
TEST_F(HeldShortcutDesktop, TheVoiceShortcutHeldDownStartsOneRecordingThatKeepsWhatWasSaidMeanwhile)
{
    ASSERT_TRUE(DesktopProbe::stockAutoRepeat()) << "the X server's auto-repeat could not be turned on";
    shortcut = DesktopProgram::signInForTimecodeAnswers(fake, realtime);

    PasteTarget target;
    ASSERT_TRUE(target.printed("READY")) << target.readAll().constData();
    TestMicrophone microphone;
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(PasteTarget::inFront()) << "the paste target is not in front";
    const auto recordingsStarted = [&] { return fake.requestCount("POST", "/v1/realtime/client_secrets"); };

    // A second of quiet while the recording gets going, then three seconds of words.
    std::vector<int16_t> speech = Timecode::silence(1);
    const auto words = Timecode::blocks(0, 150);
    const auto pause = Timecode::silence(1);
    speech.insert(speech.end(), words.begin(), words.end());
    speech.insert(speech.end(), pause.begin(), pause.end());
    QElapsedTimer held;
    held.start();
    bool played = false;
    ASSERT_TRUE(DesktopProbe::holdKeys(shortcut.keys, [&] {
        if (!played && recordingsStarted() > 0)
            played = microphone.play(speech);
        return played && held.elapsed() >= 2500;
    })) << "the shortcut held down started no recording\n" << output();
    ASSERT_TRUE(microphone.waitUntilPlayed(30000)) << "the speech was not played";
    DesktopProgram::pressVoiceShortcut(shortcut); // stop

    const QString spoken = QStringLiteral("b0-149");
    ASSERT_TRUE(TestWait::until([&] { return !realtime.answeredTranscripts().filter(QStringLiteral("b")).isEmpty(); }, 60000))
        << "nothing said reached the service\n" << output();
    EXPECT_TRUE(target.printed(("PASTED 0 " + spoken + " IN paste-target").toUtf8().constData()))
        << target.readAll().constData() << "\n" << output();
    EXPECT_EQ(recordingsStarted(), 1) << "the held shortcut started and stopped recordings\n" << output();

    const auto stored = DesktopProgram::quitAndReadMemos(app);
    ASSERT_TRUE(stored) << "the program did not end\n" << output();
    ASSERT_EQ(stored->size(), 1u) << output();
    EXPECT_EQ(stored->front().textContent, spoken);
}
