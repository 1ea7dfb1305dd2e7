#include <gtest/gtest.h>

#include "DesktopProbe.h"
#include "DesktopProgram.h"
#include "SignedInDesktop.h"
#include "SilentPlayer.h"
#include "TestWait.h"

#include "Utilities/Settings.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QJsonObject>
#include <QProcess>

#include <algorithm>
#include <optional>

namespace {

// The recording panel's window, 0 while none is shown.
quint32 recordingPanel()
{
    return DesktopProbe::run(QStringLiteral("xdotool"),
        { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral("^Brinvo Recording$") })
        .trimmed()
        .toUInt();
}

// Where the panel shows its first mode segment ("Voice memo") on the screen, as the panel's window
// draws it: the leftmost stretch of one even colour, lighter than the control bar, in the segments'
// top row.
std::optional<QPoint> voiceMemoSegment(quint32 panel)
{
    const QRect frame = DesktopProbe::frame(panel);
    const QImage image = DesktopProbe::windowImage(panel);
    if (!frame.isValid() || image.isNull())
        return std::nullopt;
    // The control bar (32 px) ends 16 px above the panel's foot; the segments (18 px) sit in its
    // middle.
    const int segmentTop = image.height() - 16 - 32 + 7;
    const int row = segmentTop + 2; // above the labels
    const int bar = qGray(image.pixel(10, row));
    // Runs of one grey, left to right.
    int runStart = 10;
    for (int x = runStart + 1; x <= image.width(); ++x) {
        const int gray = qGray(image.pixel(runStart, row));
        if (x < image.width() && std::abs(qGray(image.pixel(x, row)) - gray) <= 2)
            continue;
        if (x - runStart >= 30 && gray > bar + 8 && gray < bar + 40)
            return frame.topLeft() + QPoint((runStart + x) / 2, segmentTop + 9);
        runStart = x;
    }
    return std::nullopt;
}

} // namespace

using MeetingSwitchQuitDesktop = SignedInDesktop;

// The real program: a recording started as a meeting and switched to a voice memo from its panel,
// then ended by the logout's SIGTERM. The memo's words that were shown are stored; the meeting's
// audio stays in the spool folder for the next launch, as for any meeting cut short.
TEST_F(MeetingSwitchQuitDesktop, AMeetingSwitchedToAMemoAndEndedBySigtermStoresTheMemosWords)
{
    fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
    fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
    shortcut = DesktopProgram::signIn(fake, [](Settings& s) { s.setCaptureMode(Settings::CaptureMode::meetingRecording); });
    SilentPlayer keepMic(QStringLiteral("micfeed"));
    SilentPlayer keepSink(QStringLiteral("sysout")); // the system audio a meeting records

    ASSERT_NO_FATAL_FAILURE(launch());
    DesktopProgram::pressVoiceShortcut(shortcut);
    quint32 panel = 0;
    ASSERT_TRUE(TestWait::until([&] { return (panel = recordingPanel()) != 0; }, 20000))
        << "the voice shortcut showed no recording panel\n" << output();
    // The meeting records half a second or more of either side.
    const QString spool = qEnvironmentVariable("XDG_CACHE_HOME") + QLatin1Char('/')
        + QFileInfo(DesktopProbe::programDataFolder()).fileName() + QStringLiteral("/spool");
    const qint64 halfSecond = 44 + 24000;
    const auto spoolsHolding = [&](qint64 bytes) {
        const QFileInfoList files = QDir(spool).entryInfoList({ QStringLiteral("*.wav") }, QDir::Files);
        return files.size() == 2 && std::all_of(files.begin(), files.end(), [&](const QFileInfo& f) { return f.size() > bytes; });
    };
    ASSERT_TRUE(TestWait::until([&] { return spoolsHolding(halfSecond); }, 20000))
        << "the meeting did not record both sides\n" << output();

    // A click on "Voice memo" moves the recording on to a memo, which streams.
    std::optional<QPoint> segment;
    ASSERT_TRUE(TestWait::until([&] { return (segment = voiceMemoSegment(panel)).has_value(); }, 20000))
        << "the panel shows no mode segments\n" << output();
    DesktopProbe::run(QStringLiteral("xdotool"), { QStringLiteral("mousemove"), QString::number(segment->x()),
        QString::number(segment->y()), QStringLiteral("click"), QStringLiteral("1") });
    ASSERT_TRUE(TestWait::until([&] {
        output();
        return log.contains("capture mode switched to transcribe mid-recording");
    }, 20000)) << "the click on Voice memo did not switch the recording\n" << output();
    ASSERT_TRUE(TestWait::until([&] { return realtime.appendedAudio().size() > 4800; }, 20000))
        << "the memo part did not stream\n" << output();

    // The service streams the memo's words; it never answers the commit the quit makes.
    const QString words = QStringLiteral("please send the summary to the whole team by Friday");
    realtime.sendEvent(0, QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" }, { "delta", words } });
    const int pongs = realtime.pongs(0);
    realtime.ping(0); // answered once the program has read the words
    ASSERT_TRUE(TestWait::until([&] { return realtime.pongs(0) > pongs; }, 20000)) << output();

    const auto stored = DesktopProgram::quitAndReadMemos(app);
    ASSERT_TRUE(stored) << "the program did not end\n" << output();
    ASSERT_EQ(stored->size(), 1u) << "the memo's words were not stored\n" << output();
    EXPECT_EQ(stored->front().textContent, words);
    // The meeting part's audio, both sides, is left for the next launch to keep.
    EXPECT_TRUE(spoolsHolding(halfSecond)) << QDir(spool).entryList().join(QLatin1Char(' ')).toStdString() << "\n" << output();
}
