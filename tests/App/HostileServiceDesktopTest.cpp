#include "StalledSocketDesktop.h"

#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>

#include "ProcessSignal.h"

#include <csignal>

// The real program recording a memo while its service sends what no real answer holds: one word of
// a megabyte, or a flood of small frames. The panel keeps its size, the program keeps answering
// (a second start opens its Preferences), its memory stays bounded, and it ends on SIGTERM.
class HostileServiceDesktop : public StalledSocketDesktop {
protected:
    // The program's resident memory and its peak so far, in MiB; 0 when not readable.
    qint64 memory(const char* field)
    {
        QFile status(QStringLiteral("/proc/%1/status").arg(app.processId()));
        if (!status.open(QIODevice::ReadOnly))
            return 0;
        const auto match = QRegularExpression(QStringLiteral("%1:\\s+(\\d+) kB").arg(QLatin1String(field))).match(QString::fromLatin1(status.readAll()));
        return match.hasMatch() ? match.captured(1).toLongLong() / 1024 : 0;
    }

    void startRecording()
    {
        ASSERT_TRUE(microphone.play(Timecode::blocks(0, 180 * 50))) << "the timecode could not be played";
        pressVoiceShortcut();
        ASSERT_TRUE(TestWait::until([&] { return realtime.appendedAudio(0).size() >= 48000; }, 30000))
            << "no audio reached the realtime socket\n" << output();
        ASSERT_TRUE(TestWait::until([&] {
            const QStringList shown = DesktopProbe::run(QStringLiteral("xdotool"),
                { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral("^Brinvo Recording$") })
                                          .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            panel = shown.isEmpty() ? 0 : shown.first().toUInt();
            return panel != 0 && DesktopProbe::showsDrawing(panel);
        }, 20000)) << "the recording panel did not show\n" << output();
        panelFrame = DesktopProbe::frame(panel);
        ASSERT_FALSE(showsText()) << "the panel shows text before the service sent any";
        before = memory("VmRSS");
        ASSERT_GT(before, 0);
    }

    // Whether the panel's transcript, the band between its top bar and its waveform, shows text:
    // light pixels on the dark panel.
    bool showsText()
    {
        const QImage image = DesktopProbe::windowImage(panel);
        for (int y = image.height() * 17 / 100; y < image.height() / 2; ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qGray(image.pixel(x, y)) > 128)
                    return true;
        return false;
    }

    void delta(const QString& text)
    {
        realtime.sendEvent(0, QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" }, { "delta", text } });
    }

    // The program has read everything the service sent so far: it answers a ping sent after it.
    void expectEverythingRead()
    {
        const int pongs = realtime.pongs(0);
        realtime.ping(0);
        ASSERT_TRUE(TestWait::until([&] { return realtime.pongs(0) > pongs; }, 120000)) << "the program did not read what was sent\n" << output();
    }

    // A second start reaches the running copy over its socket, whose main thread opens its
    // Preferences; closed again afterwards.
    void expectASecondStartOpensPreferences()
    {
        QProcess second;
        ASSERT_TRUE(DesktopProbe::startProgram(second));
        ASSERT_TRUE(second.waitForFinished(30000)) << "the second copy kept running";
        EXPECT_TRUE(second.readAll().contains("Its Preferences window is open.")) << output();
        quint32 window = 0;
        ASSERT_TRUE(TestWait::until([&] { return (window = DesktopProbe::preferencesWindow(app.processId())) != 0; }, 30000))
            << "the running copy opened no Preferences window\n" << output();
        DesktopProbe::closeWindow(window);
        ASSERT_TRUE(TestWait::until([&] { return DesktopProbe::preferencesWindow(app.processId()) == 0; }, 30000));
    }

    // The panel still shows, at the size it had, and the program ends on SIGTERM.
    void expectThePanelInPlaceAndAnEndOnSigterm()
    {
        EXPECT_TRUE(DesktopProbe::showsDrawing(panel)) << "the panel is no longer drawn";
        EXPECT_EQ(DesktopProbe::frame(panel).size(), panelFrame.size()) << "the panel grew to fit the text";
        ProcessSignal::send(app.processId(), SIGTERM);
        EXPECT_TRUE(app.waitForFinished(30000)) << "the program did not end on SIGTERM\n" << output();
    }

    quint32 panel = 0;
    QRect panelFrame;
    qint64 before = 0;
};

TEST_F(HostileServiceDesktop, AWordOfAMegabyteLeavesTheProgramAnsweringAndItsMemoryBounded)
{
    ASSERT_NO_FATAL_FAILURE(startRecording());
    delta(QStringLiteral(" ") + QString(1 << 20, QLatin1Char('w')));
    delta(QStringLiteral(" after"));
    ASSERT_NO_FATAL_FAILURE(expectEverythingRead());
    EXPECT_TRUE(TestWait::until([&] { return showsText(); }, 30000)) << "the panel did not show the word";
    ASSERT_NO_FATAL_FAILURE(expectASecondStartOpensPreferences());
    // A megabyte of text is a few megabytes of memory in each place that holds it; laid out whole
    // it took the program far beyond this.
    EXPECT_LT(memory("VmRSS") - before, 200) << "MiB more than before the word";
    EXPECT_LT(memory("VmHWM") - before, 250) << "MiB more at the peak than before the word";
    expectThePanelInPlaceAndAnEndOnSigterm();
}

TEST_F(HostileServiceDesktop, AFloodOfTenThousandFramesASecondIsAbsorbedWithBoundedMemory)
{
    ASSERT_NO_FATAL_FAILURE(startRecording());
    // Three seconds at 10,000 small deltas a second, sent as fast as the time allows.
    QElapsedTimer flood;
    flood.start();
    qint64 sent = 0;
    ASSERT_TRUE(TestWait::until([&] {
        const qint64 due = std::min<qint64>(flood.elapsed(), 3000) * 10;
        for (; sent < due; ++sent)
            delta(QStringLiteral(" w%1").arg(sent));
        return sent >= 30000;
    }, 120000)) << sent << " frames sent";
    ASSERT_NO_FATAL_FAILURE(expectEverythingRead());
    EXPECT_TRUE(TestWait::until([&] { return showsText(); }, 30000)) << "the panel did not show the words";
    ASSERT_NO_FATAL_FAILURE(expectASecondStartOpensPreferences());
    EXPECT_LT(memory("VmRSS") - before, 200) << "MiB more than before the flood";
    EXPECT_LT(memory("VmHWM") - before, 250) << "MiB more at the peak than before the flood";
    expectThePanelInPlaceAndAnEndOnSigterm();
}
