/*
 * Drives the real program through one memo while pactl suspends the fakemic source for at least
 * three seconds mid-recording, then checks the memo's notice for a gap. The speech begins with a
 * second of silence before the timecode words. The suspend is sent only once decoded words have
 * reached the fake service, and it is lifted only after the program logs the pause. So the gap
 * falls inside the speech and lasts at least three seconds. Quitting must then leave exactly one
 * stored memo.
 */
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

using PausedMicrophoneDesktop = SignedInDesktop;

// The real program recording a memo while the sound server suspends the microphone's source for
// a few seconds (as it does for a device it pauses): the memo's notice names the stretch in which
// nothing was recorded.
TEST_F(PausedMicrophoneDesktop, AMicrophoneTheSoundServerSuspendedIsNamedInTheMemosNotice)
{
    shortcut = DesktopProgram::signInForTimecodeAnswers(fake, realtime);

    PasteTarget target;
    ASSERT_TRUE(target.printed("READY")) << target.readAll().constData();
    TestMicrophone microphone;
    ASSERT_NO_FATAL_FAILURE(launch());
    ASSERT_TRUE(PasteTarget::inFront()) << "the paste target is not in front";

    std::vector<int16_t> speech = Timecode::silence(1);
    const auto words = Timecode::blocks(0, 600);
    speech.insert(speech.end(), words.begin(), words.end());
    DesktopProgram::pressVoiceShortcut(shortcut);
    ASSERT_TRUE(TestWait::until([&] { return fake.requestCount("POST", "/v1/realtime/client_secrets") > 0; }, 30000))
        << "no recording started\n" << output();
    ASSERT_TRUE(microphone.play(speech));
    // Waits until the audio appended so far decodes to at least one timecode stretch, so the
    // suspend cuts into speech rather than landing before any was sent.
    ASSERT_TRUE(TestWait::until([&] { return !Timecode::stretches(realtime.appendedAudio(0)).empty(); }, 60000))
        << "nothing said reached the service\n" << output();

    ASSERT_EQ(QProcess::execute(QStringLiteral("pactl"), { "suspend-source", "fakemic", "1" }), 0);
    ASSERT_TRUE(TestWait::until([&] { return QByteArray::fromStdString(output()).contains("the audio server paused the microphone"); }, 30000))
        << "the program was not told of the pause\n" << output();
    QElapsedTimer paused;
    paused.start();
    // The clock starts after the program logged the pause, so the stretch it later reports lasts
    // at least these three seconds.
    ASSERT_TRUE(TestWait::until([&] { return paused.elapsed() >= 3000; }));
    ASSERT_EQ(QProcess::execute(QStringLiteral("pactl"), { "suspend-source", "fakemic", "0" }), 0);
    ASSERT_TRUE(microphone.waitUntilPlayed(60000)) << "the speech was not played";
    DesktopProgram::pressVoiceShortcut(shortcut); // stop

    EXPECT_TRUE(TestWait::until([] {
        return DesktopProgram::notificationHistory().contains(QStringLiteral("the sound server paused the microphone"));
    }, 60000)) << DesktopProgram::notificationHistory().toStdString() << "\n" << output();
    const QString notices = DesktopProgram::notificationHistory();
    // The pause begins well within the first minute of the memo, so only the "0:" start of the
    // stretch is checked, not its exact seconds.
    EXPECT_TRUE(notices.contains(QStringLiteral("Nothing was recorded from 0:"))) << notices.toStdString();

    const auto stored = DesktopProgram::quitAndReadMemos(app);
    ASSERT_TRUE(stored) << "the program did not end\n" << output();
    // Exactly one memo: the suspend neither split the recording in two nor lost it.
    EXPECT_EQ(stored->size(), 1u) << output();
}
