#include "FakeDesktop.h"
#include "VoicePanelFixture.h"
#include "PlatformFakes.h"
#include "TestWait.h"

#include "Foundation/NotificationCenter.h"
#include "Services/ShortcutRegistrations.h"
#include "Services/VoiceTranscription/VoiceTranscriptionService.h"
#include "UI/AIAssist/WindowPickerPopover.h"
#include "UI/Preferences/KeyRecorderView.h"
#include "UI/VoicePanel/CustomPromptTextView.h"
#include "UI/VoicePanel/PanelBanner.h"
#include "UI/VoicePanel/MicrophoneMenu.h"
#include "UI/VoicePanel/PanelColors.h"
#include "UI/VoicePanel/PillButton.h"
#include "UI/VoicePanel/VoiceRecordingPanelController.h"
#include "UI/VoicePanel/VoiceRecordingPanelWindow.h"
#include "Utilities/KeyValueStore.h"
#include "Utilities/MemorySecretStore.h"
#include "Utilities/Settings.h"

#include <QAbstractButton>
#include <QAbstractEventDispatcher>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>

namespace {

using Mode = Settings::CaptureMode;
using Severity = VoiceRecordingPanelController::BannerSeverity;
using State = VoiceTranscriptionService::State;
using Kind = State::Kind;
using Source = RealtimeTranscriptionSource;

// The panel fixture; the relay's clean-up waits in pendingPolish until a test answers it.
class PanelTest : public VoicePanelFixture {
protected:
    PanelTest()
        : VoicePanelFixture([this](const QString&, std::function<void(const Result<QString, QString>&)> done) {
            pendingPolish = std::move(done);
        })
    {
    }

    void advance(double seconds)
    {
        clock.advance(seconds);
        drain();
    }
    void start(std::optional<Mode> mode = Mode::voiceMemo)
    {
        panel->startRecording(mode, VoiceTranscriptionService::FinalizeIntent::paste);
        drain();
    }
    // The session's clients are connected and the first microphone audio has arrived (it comes
    // back from the recorder's writer thread).
    void goLive()
    {
        for (auto& client : clients.made)
            client->report(RealtimeTranscriptionState::ready());
        ASSERT_TRUE(TestWait::until([&] { return capture.openMicStreams() > 0; })); // opens on the start thread
        capture.pushMic(std::vector<float>(480, 0.2f));
        ASSERT_TRUE(TestWait::until([&] {
            return panel->waveformView()->mode() != WaveformView::Mode::waitingForAudio;
        }));
    }
    void waitUntilNot(Kind kind)
    {
        ASSERT_TRUE(TestWait::until([&] { return service->state().kind != kind; }));
        drain();
    }
    // A voice memo with one completed utterance, stopped after a second: ends completed (there is
    // nothing to paste into).
    void recordAndStop(const QString& words = QStringLiteral("hello there"))
    {
        start();
        ASSERT_EQ(service->state().kind, Kind::recording);
        goLive();
        clients.last(Source::mic)->completed(words);
        advance(1);
        panel->stopRecording();
        waitUntilNot(Kind::transcribing);
        ASSERT_EQ(service->state().kind, Kind::completed);
    }
    // The user picks a segment of the mode switch.
    void clickMode(int segment)
    {
        panel->captureModeSegment(segment)->click();
        drain();
    }
    QWidget& window() { return *panel->window(); }

    std::function<void(const Result<QString, QString>&)> pendingPolish;
};

QString runsText(const StyledText& text) { return text.string(); }

// A name shown as its start, "…" and its end.
bool shortenedInTheMiddle(const QString& shown, const QString& full)
{
    const qsizetype dots = shown.indexOf(QChar(0x2026));
    return dots > 0 && dots < shown.size() - 1 && full.startsWith(shown.left(dots)) && full.endsWith(shown.mid(dots + 1));
}

// How many pixels of a grab of the widget are light (grey above 140): none on a dark control.
int lightPixels(QWidget& widget)
{
    const QImage image = widget.grab().toImage();
    int light = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            light += qGray(image.pixel(x, y)) > 140;
    return light;
}

// The lightness of the brightest pixel of a pill as drawn on its bar: its white title, or that
// title dimmed.
int brightestPixel(QWidget& pill)
{
    const QImage image = pill.parentWidget()->grab(pill.geometry()).toImage();
    int brightest = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            brightest = std::max(brightest, image.pixelColor(x, y).lightness());
    return brightest;
}

} // namespace

TEST_F(PanelTest, ASessionDrivesTimerWaveformControlsAndNotifications)
{
    int stateNotes = 0, visibilityNotes = 0;
    QObject owner;
    NotificationCenter::shared().addObserver(
        QString::fromLatin1(NotificationName::voiceRecordingStateDidChange), &owner, [&](auto&) { ++stateNotes; });
    NotificationCenter::shared().addObserver(QString::fromLatin1(NotificationName::voiceRecordingPanelVisibilityDidChange),
        &owner, [&](auto&) { ++visibilityNotes; });

    EXPECT_FALSE(panel->isPanelVisible());
    EXPECT_FALSE(panel->stopPasteButton()->isEnabled()) << "Stop & Paste is bright before any recording";
    start(std::nullopt); // no saved mode: a voice memo
    EXPECT_EQ(panel->captureModeSegment(0)->isChecked(), true);
    EXPECT_TRUE(panel->isPanelVisible());
    EXPECT_EQ(visibilityNotes, 1);
    EXPECT_GE(stateNotes, 1);
    ASSERT_EQ(service->state().kind, Kind::recording);
    EXPECT_FALSE(panel->isBannerVisible());
    EXPECT_TRUE(panel->stopButton()->isEnabled());
    EXPECT_TRUE(panel->stopPasteButton()->isEnabled());
    EXPECT_TRUE(panel->captureModeControl()->isEnabled());

    // Waiting for the microphone, then its check mark, then bars 0.9 s later.
    EXPECT_EQ(panel->waveformView()->mode(), WaveformView::Mode::waitingForAudio);
    goLive();
    EXPECT_EQ(panel->waveformView()->mode(), WaveformView::Mode::micReady);
    advance(0.89);
    EXPECT_EQ(panel->waveformView()->mode(), WaveformView::Mode::micReady);
    advance(0.02);
    EXPECT_EQ(panel->waveformView()->mode(), WaveformView::Mode::recording);

    // The timer shows whole seconds, minutes uncapped.
    EXPECT_EQ(panel->durationLabel()->text(), QStringLiteral("0:00"));
    clock.advance(61.9 - 0.91);
    drain();
    EXPECT_EQ(panel->durationLabel()->text(), QStringLiteral("1:01"));

    // Stop & Paste only for a voice memo in progress; the session stops and completes.
    clients.last(Source::mic)->completed(QStringLiteral("hello there"));
    drain();
    panel->stopAndPasteHere();
    waitUntilNot(Kind::transcribing);
    EXPECT_EQ(service->state().kind, Kind::completed);

    // Completed hides the panel 0.3 s later (after its fade); timer and waveform reset.
    EXPECT_EQ(panel->waveformView()->mode(), WaveformView::Mode::idle);
    advance(0.3);
    advance(VoiceRecordingPanelWindow::hideDuration + 0.02);
    EXPECT_FALSE(panel->isPanelVisible());
    EXPECT_EQ(panel->durationLabel()->text(), QStringLiteral("0:00"));
    EXPECT_EQ(visibilityNotes, 2);
}

TEST_F(PanelTest, TranscribingFreezesControlsAndShowsTheCleanUpBannerOnlyWhenItRuns)
{
    struct Case {
        bool rewrite;
        bool signedIn;
        QString banner;
    };
    const std::vector<Case> cases {
        { true, true, QStringLiteral("Cleaning up your note with AI…") },
        { false, true, QString() },
        { true, false, QString() }, // signed out at the stop: no clean-up runs
    };
    for (const Case& c : cases) {
        Settings::shared().setVoiceMemoAIRewriteEnabled(c.rewrite);
        start();
        ASSERT_EQ(service->state().kind, Kind::recording);
        goLive();
        clients.last(Source::mic)->completed(QStringLiteral("words"));
        for (auto& client : clients.made)
            client->stopReportsStopped = false; // the clients are still closing while we look
        advance(1);
        if (!c.signedIn)
            Settings::shared().setVeskelDeviceToken(QString());
        panel->stopRecording();
        drain();
        ASSERT_EQ(service->state().kind, Kind::transcribing);
        EXPECT_FALSE(panel->stopButton()->isEnabled());
        EXPECT_FALSE(panel->stopPasteButton()->isEnabled());
        EXPECT_LT(brightestPixel(*panel->stopPasteButton()), 200) << "Stop & Paste is not dimmed";
        EXPECT_FALSE(panel->captureModeControl()->isEnabled());
        EXPECT_EQ(panel->waveformView()->mode(), WaveformView::Mode::transcribing);
        EXPECT_EQ(panel->bannerText(), c.banner) << c.rewrite << c.signedIn;
        EXPECT_EQ(panel->isBannerVisible(), !c.banner.isEmpty());
        panel->stopAndPasteHere(); // only while recording
        EXPECT_EQ(service->state().kind, Kind::transcribing);
        service->cancel();
        Settings::shared().setVeskelDeviceToken(QStringLiteral("device-token"));
        pendingPolish = nullptr;
        drain();
    }
}

TEST_F(PanelTest, StopDuringTheCleanUpCompletesWithTheRawTextAndDropsTheCleanUp)
{
    Settings::shared().setVoiceMemoAIRewriteEnabled(true);
    start();
    ASSERT_EQ(service->state().kind, Kind::recording);
    goLive();
    clients.last(Source::mic)->completed(QStringLiteral("um the raw words"));
    advance(1);
    panel->stopRecording();
    drain();
    ASSERT_EQ(service->state().kind, Kind::transcribing);
    ASSERT_TRUE(pendingPolish);
    EXPECT_EQ(panel->bannerText(), QStringLiteral("Cleaning up your note with AI…"));
    ASSERT_TRUE(panel->stopButton()->isEnabled());
    EXPECT_FALSE(panel->stopPasteButton()->isEnabled()); // it stops recordings only

    panel->stopButton()->click();
    drain();
    EXPECT_EQ(service->state(), State::completed(QStringLiteral("um the raw words")));
    // The late answer changes nothing.
    pendingPolish(Result<QString, QString>::success(QStringLiteral("The raw words.")));
    drain();
    EXPECT_EQ(service->state(), State::completed(QStringLiteral("um the raw words")));
    EXPECT_EQ(service->transcript().combined(), QStringLiteral("um the raw words"));
}

TEST_F(PanelTest, ErrorBannerLookFollowsTheWordPermissionInAnyCase)
{
    struct Case {
        QString message;
        Severity severity;
        QString icon;
        QColor background;
    };
    const std::vector<Case> cases {
        { QStringLiteral("Microphone permission was denied."), Severity::warning,
            QStringLiteral("exclamationmark.triangle.fill"), PanelColors::withAlpha(PanelColors::yellow(), 0.22) },
        { QStringLiteral("PERMISSION needed"), Severity::warning, QStringLiteral("exclamationmark.triangle.fill"),
            PanelColors::withAlpha(PanelColors::yellow(), 0.22) },
        { QStringLiteral("Lost realtime transcription connection: timeout"), Severity::error,
            QStringLiteral("exclamationmark.octagon.fill"), PanelColors::withAlpha(PanelColors::red(), 0.22) },
    };
    panel->show();
    for (const Case& c : cases) {
        // As the service reports it: through its state callback, re-posted to the main loop.
        service->onStateChange(State::error(c.message));
        EXPECT_FALSE(panel->isBannerVisible() && panel->bannerText() == c.message) << "shown on a later turn";
        drain();
        EXPECT_EQ(panel->bannerText(), c.message);
        EXPECT_TRUE(panel->isBannerVisible());
        EXPECT_EQ(panel->bannerSeverity(), c.severity) << c.message.toStdString();
        EXPECT_EQ(panel->bannerIconName(), c.icon);
        EXPECT_EQ(panel->bannerBackground(), c.background);
        EXPECT_TRUE(panel->stopButton()->isEnabled());
        EXPECT_FALSE(panel->stopPasteButton()->isEnabled());
        EXPECT_EQ(panel->waveformView()->mode(), WaveformView::Mode::idle);
    }
    panel->setBanner(QStringLiteral("Note"), Severity::info);
    EXPECT_EQ(panel->bannerIconName(), QStringLiteral("info.circle.fill"));
    EXPECT_EQ(panel->bannerBackground(), PanelColors::white(0.1));
    panel->setBanner(QString(), Severity::error);
    EXPECT_FALSE(panel->isBannerVisible());
}

TEST_F(PanelTest, AFailedStartIsCancelledAfterFiveSecondsOnlyIfStillAnError)
{
    Settings::shared().setVeskelDeviceToken(QString()); // signed out: the start fails
    start();
    ASSERT_EQ(service->state().kind, Kind::error);
    EXPECT_EQ(panel->bannerText(), service->state().text);
    EXPECT_EQ(panel->bannerSeverity(), Severity::error);
    advance(4.9);
    EXPECT_EQ(service->state().kind, Kind::error);
    advance(0.1);
    EXPECT_EQ(service->state().kind, Kind::idle);
    advance(VoiceRecordingPanelWindow::hideDuration + 0.02);
    EXPECT_FALSE(panel->isPanelVisible());
    EXPECT_FALSE(panel->isBannerVisible());

    // A new recording within the 5 s: the delayed step finds no error and leaves it alone.
    start();
    ASSERT_EQ(service->state().kind, Kind::error);
    advance(2);
    service->cancel();
    Settings::shared().setVeskelDeviceToken(QStringLiteral("device-token"));
    start();
    ASSERT_EQ(service->state().kind, Kind::recording);
    advance(3.5);
    EXPECT_EQ(service->state().kind, Kind::recording);
    EXPECT_TRUE(panel->isPanelVisible());
}

// An error that ended a recording tells what became of its words and audio: it stays, with the
// words it speaks of, until the user stops it away or starts again, however long it stands.
TEST_F(PanelTest, AnErrorThatEndsARecordingStaysUntilStopOrANewStart)
{
    const auto fail = [&] {
        start();
        ASSERT_EQ(service->state().kind, Kind::recording);
        goLive();
        clients.last(Source::mic)->completed(QStringLiteral("words so far"));
        drain(); // the update reaches the panel, which shows it a second later
        advance(1.1);
        ASSERT_EQ(panel->transcriptTextView()->toPlainText(), QStringLiteral("words so far"));
        clients.last(Source::mic)->fail(-1, QStringLiteral("Lost realtime transcription connection: gone"));
        waitUntilNot(Kind::recording);
        ASSERT_EQ(service->state().kind, Kind::error);
        ASSERT_TRUE(service->state().lasting);
        advance(60);
        EXPECT_EQ(service->state().kind, Kind::error);
        EXPECT_TRUE(panel->isPanelVisible());
        EXPECT_TRUE(panel->isBannerVisible());
        EXPECT_EQ(panel->bannerText(), service->state().text);
        EXPECT_TRUE(panel->stopButton()->isEnabled());
        EXPECT_EQ(panel->transcriptTextView()->toPlainText(), QStringLiteral("words so far")) << "the words went from under the banner";
    };

    ASSERT_NO_FATAL_FAILURE(fail());
    panel->stopRecording();
    drain();
    EXPECT_EQ(service->state(), State::idle());
    advance(VoiceRecordingPanelWindow::hideDuration + 0.02);
    EXPECT_FALSE(panel->isPanelVisible());
    EXPECT_FALSE(panel->isBannerVisible());

    // A start from anywhere (the status menu, the history panel) moves on from it too.
    ASSERT_NO_FATAL_FAILURE(fail());
    start();
    EXPECT_EQ(service->state().kind, Kind::recording);
    EXPECT_TRUE(panel->isPanelVisible());
    EXPECT_FALSE(panel->isBannerVisible());
    advance(1.1);
    EXPECT_TRUE(panel->transcriptTextView()->toPlainText().isEmpty());
}

// A start refused (signed out) shows its reason alone: no words of the recording before it.
TEST_F(PanelTest, ARefusedStartShowsNoWordsOfTheRecordingBefore)
{
    recordAndStop(QStringLiteral("the last memo"));
    advance(0.3 + VoiceRecordingPanelWindow::hideDuration + 0.02);
    ASSERT_FALSE(panel->isPanelVisible());

    Settings::shared().setVeskelDeviceToken(QString());
    start();
    ASSERT_EQ(service->state().kind, Kind::error);
    EXPECT_TRUE(panel->isPanelVisible());
    EXPECT_TRUE(panel->bannerText().startsWith(QStringLiteral("You are not signed in"))) << panel->bannerText().toStdString();
    EXPECT_TRUE(panel->transcriptTextView()->toPlainText().isEmpty()) << panel->transcriptTextView()->toPlainText().toStdString();
    advance(1.1);
    EXPECT_TRUE(panel->transcriptTextView()->toPlainText().isEmpty()) << panel->transcriptTextView()->toPlainText().toStdString();
}

TEST_F(PanelTest, ACompletionHidesThePanelUnlessTheNextRecordingRuns)
{
    recordAndStop();
    advance(0.29);
    EXPECT_TRUE(panel->isPanelVisible());
    advance(0.01 + VoiceRecordingPanelWindow::hideDuration + 0.02);
    EXPECT_FALSE(panel->isPanelVisible());

    // A busy main loop handles the completion late: by the time its 0.3 s have passed, a shortcut
    // has already started the next recording, which must stay on screen.
    const auto installed = service->onStateChange;
    std::vector<State> held;
    service->onStateChange = [&](const State& state) { held.push_back(state); };
    start();
    goLive();
    clients.last(Source::mic)->completed(QStringLiteral("again"));
    advance(1);
    panel->stopRecording();
    waitUntilNot(Kind::transcribing);
    advance(0.4); // the service is idle again
    ASSERT_EQ(service->state().kind, Kind::idle);
    service->onStateChange = installed;
    for (const State& state : held)
        installed(state);
    drain();
    panel->startRecording(Mode::voiceMemo, VoiceTranscriptionService::FinalizeIntent::paste);
    drain();
    ASSERT_EQ(service->state().kind, Kind::recording);
    advance(0.3 + VoiceRecordingPanelWindow::hideDuration + 0.02);
    EXPECT_TRUE(panel->isPanelVisible());
}

// The banner reads over full-height bars: its box is opaque, so no bar shows through it. A long
// message shows whole inside the panel: a path too long for a line is cut in its middle and the
// tool tip holds the whole message.
TEST_F(PanelTest, TheBannerReadsOverLoudBarsAndCutsALongMessageAfterTwoLines)
{
    start(Mode::liveAI);
    goLive();
    advance(1);
    ASSERT_EQ(panel->waveformView()->mode(), WaveformView::Mode::recording);
    for (int i = 0; i < 120; ++i)
        capture.pushMic(std::vector<float>(480, 1.0f));
    ASSERT_TRUE(TestWait::until([&] {
        const auto& levels = panel->waveformView()->levels();
        return levels.size() >= 100 && *std::min_element(levels.end() - 100, levels.end()) > 0.9f;
    })) << "the bars never reached full height";
    clients.last(Source::mic)->report(RealtimeTranscriptionState::reconnecting(1));
    drain();
    ASSERT_EQ(panel->bannerText(), QStringLiteral("Reconnecting microphone…"));

    const QRect box = panel->statusBanner()->geometry();
    const QImage shot = window().grab().toImage().convertToFormat(QImage::Format_RGB32);
    const qreal ratio = shot.devicePixelRatio();
    const auto lightness = [&](int x, int y) { return qGray(shot.pixel(int(x * ratio), int(y * ratio))); };
    // Bars stand beside the box, and none shows inside its padding (clear of the rounded corners).
    int barsBeside = 0;
    for (int x = box.right() + 4; x < box.right() + 40; ++x)
        barsBeside += lightness(x, box.center().y()) > 200;
    ASSERT_GT(barsBeside, 4) << "no bars around the banner to read it over";
    int showingThrough = 0;
    for (int y = box.top() + 6; y <= box.bottom() - 6; ++y)
        for (int x = box.right() - 5; x <= box.right() - 1; ++x)
            showingThrough += lightness(x, y) >= 90;
    EXPECT_EQ(showingThrough, 0) << "bars show through the banner";

    const QString path = QStringLiteral("/home/someone/.local/share/Veskel-Dev/Recordings/"
                                        "failed-upload-2026-12-16T00-20-13-microphone-and-system-audio.m4a");
    const QString message = QStringLiteral("Brinvo is no longer signed in. Sign in again from Preferences → Account. "
                                           "The audio was saved to ") + path + QStringLiteral(".");
    panel->showTemporaryStatus(message, 10);
    PanelBanner* banner = panel->statusBanner();
    QLabel* label = banner->label();
    EXPECT_EQ(panel->bannerText(), message);
    EXPECT_EQ(banner->toolTip(), message);
    // Two lines at most, the second cut at its end; the tool tip holds the rest.
    const QStringList lines = label->text().split(QLatin1Char('\n'));
    ASSERT_EQ(lines.size(), 2) << label->text().toStdString();
    EXPECT_TRUE(lines[0].startsWith(QStringLiteral("Brinvo is no longer signed in."))) << lines[0].toStdString();
    EXPECT_TRUE(lines[1].endsWith(QStringLiteral("\u2026"))) << lines[1].toStdString();
    EXPECT_TRUE(message.startsWith(lines[0] + QLatin1Char(' ') + lines[1].chopped(1)) || message.startsWith(lines[0] + lines[1].chopped(1)))
        << label->text().toStdString();
    for (const QString& line : lines)
        EXPECT_LE(label->fontMetrics().horizontalAdvance(line), label->width()) << line.toStdString();
    EXPECT_GE(label->height(), 2 * label->fontMetrics().lineSpacing()) << "the second line is cut off";
    EXPECT_LE(banner->height(), 2 * label->fontMetrics().lineSpacing() + 12);
    // A short message is one line, uncut.
    panel->showTemporaryStatus(QStringLiteral("Hold on"), 10);
    EXPECT_EQ(label->text(), QStringLiteral("Hold on"));
    panel->showTemporaryStatus(message, 10);
    EXPECT_TRUE(window().rect().contains(banner->geometry())) << "the banner runs out of the panel";
}

// While the sound server keeps the microphone paused the panel says nothing is being recorded;
// the words go once it goes on, and leave another banner alone.
TEST_F(PanelTest, AMicrophoneTheSoundServerPausedIsShownWhileThePauseLasts)
{
    start(Mode::voiceMemo);
    goLive();
    const QString paused = QString::fromLatin1(VoiceRecordingPanelController::micPausedBanner);
    ASSERT_TRUE(capture.pauseMic());
    ASSERT_TRUE(TestWait::until([&] { return panel->bannerText() == paused; }));
    EXPECT_TRUE(panel->isBannerVisible());
    EXPECT_EQ(panel->bannerSeverity(), Severity::warning);
    const double now = clock.monotonicNow();
    ASSERT_TRUE(capture.resumeMic(now - 5, now));
    ASSERT_TRUE(TestWait::until([&] { return !panel->isBannerVisible(); }));

    ASSERT_TRUE(capture.pauseMic());
    ASSERT_TRUE(TestWait::until([&] { return panel->bannerText() == paused; }));
    panel->setBanner(QStringLiteral("Another"), Severity::info);
    ASSERT_TRUE(capture.resumeMic(now, now + 1));
    drain();
    EXPECT_EQ(panel->bannerText(), QStringLiteral("Another"));
}

TEST_F(PanelTest, ReconnectionWordsAndTemporaryStatus)
{
    start(Mode::liveAI);
    ASSERT_EQ(service->state().kind, Kind::recording);
    goLive();
    const auto report = [&](Source source, const RealtimeTranscriptionState& state) {
        clients.last(source)->report(state);
        drain();
    };
    report(Source::mic, RealtimeTranscriptionState::reconnecting(1));
    EXPECT_EQ(panel->bannerText(), QStringLiteral("Reconnecting microphone…"));
    report(Source::system, RealtimeTranscriptionState::reconnecting(2));
    EXPECT_EQ(panel->bannerText(), QStringLiteral("Reconnecting audio…"));
    report(Source::mic, RealtimeTranscriptionState::ready());
    EXPECT_EQ(panel->bannerText(), QStringLiteral("Reconnecting system audio…"));
    EXPECT_EQ(panel->bannerSeverity(), Severity::info);
    // A refused certificate is told as such, not as trouble with the audio, while it lasts.
    report(Source::mic, RealtimeTranscriptionState::reconnecting(1, false, true));
    EXPECT_EQ(panel->bannerText(), QStringLiteral("Reconnecting: the server's certificate was refused."));
    EXPECT_EQ(panel->bannerSeverity(), Severity::warning);
    report(Source::mic, RealtimeTranscriptionState::ready());
    EXPECT_EQ(panel->bannerText(), QStringLiteral("Reconnecting system audio…"));
    EXPECT_EQ(panel->bannerSeverity(), Severity::info);

    // Recovered while a temporary status is pending: the status stays until its own end.
    panel->showTemporaryStatus(QStringLiteral("Hold on"), 3);
    report(Source::system, RealtimeTranscriptionState::ready());
    EXPECT_EQ(panel->bannerText(), QStringLiteral("Hold on"));
    advance(3);
    EXPECT_FALSE(panel->isBannerVisible());
    report(Source::system, RealtimeTranscriptionState::reconnecting(1));
    report(Source::system, RealtimeTranscriptionState::ready());
    EXPECT_FALSE(panel->isBannerVisible());

    // A meeting recording announces itself for 3 s.
    service->cancel();
    drain();
    start(Mode::meetingRecording);
    ASSERT_EQ(service->state().kind, Kind::recording);
    EXPECT_EQ(panel->bannerText(), QStringLiteral("Recording — you'll be notified when the transcript is ready."));
    advance(2.9);
    EXPECT_TRUE(panel->isBannerVisible());
    advance(0.2);
    EXPECT_FALSE(panel->isBannerVisible());
    // On stop the meeting panel hides at once, as soon as transcribing is reported.
    advance(1);
    panel->stopRecording();
    ASSERT_TRUE(TestWait::until([&] { return service->state().kind == Kind::transcribing; }));
    drain();
    advance(VoiceRecordingPanelWindow::hideDuration + 0.02);
    EXPECT_FALSE(panel->isPanelVisible());
}

TEST_F(PanelTest, PerModeControlsPillOrderAndHints)
{
    struct Case {
        int segment;
        bool stopPaste, hide, checkbox, aiPills, transcript;
        std::optional<QString> stopHint;
    };
    const auto run = [&](const std::optional<QString>& voiceHint, std::optional<QString> pasteHint = std::nullopt) {
        if (!pasteHint)
            pasteHint = KeyRecorderView::describe(
                Settings::shared().voicePasteHotkeyKeyCode(), Settings::shared().voicePasteHotkeyModifiers());
        if (pasteHint->isEmpty())
            pasteHint.reset();
        const std::vector<Case> cases {
            { 0, true, false, true, false, true, voiceHint },
            { 1, false, false, false, false, false, voiceHint },
            { 2, false, true, false, true, true, std::nullopt },
        };
        panel->show();
        for (const Case& c : cases) {
            clickMode(c.segment);
            EXPECT_EQ(Settings::shared().captureMode(), Settings::allCaptureModes[size_t(c.segment)]);
            EXPECT_EQ(!panel->stopPasteButton()->isHidden(), c.stopPaste) << c.segment;
            EXPECT_EQ(!panel->hideButton()->isHidden(), c.hide) << c.segment;
            EXPECT_FALSE(panel->stopButton()->isHidden());
            EXPECT_EQ(!panel->aiRewriteCheckbox()->isHidden(), c.checkbox) << c.segment;
            for (PillButton* pill : { panel->attachWindowButton(), panel->askAIButton(), panel->askAIChevronButton() })
                EXPECT_EQ(!pill->isHidden(), c.aiPills) << c.segment;
            EXPECT_EQ(!panel->transcriptTextView()->isHidden(), c.transcript) << c.segment;
            EXPECT_EQ(!panel->transcriptPopOutButton()->isHidden(), c.transcript) << c.segment;

            // Each pill shows its live shortcut, or carries it in its tool tip where the row is too
            // narrow; a shortcut that is not live is named in neither.
            const auto expectHint = [&](PillButton* pill, const char* title, const std::optional<QString>& hint,
                                        const QString& toolTip) {
                const StyledText shown = pill->styledTitle();
                if (hint && shown != VoiceRecordingPanelController::pillTitle(title, std::nullopt)) {
                    EXPECT_EQ(shown, VoiceRecordingPanelController::pillTitle(title, hint)) << title;
                    EXPECT_EQ(pill->toolTip(), toolTip) << title;
                } else if (hint) {
                    EXPECT_EQ(pill->toolTip(), toolTip.isEmpty() ? *hint : toolTip + " (" + *hint + ")") << title;
                } else {
                    EXPECT_EQ(shown, VoiceRecordingPanelController::pillTitle(title, std::nullopt)) << title;
                    EXPECT_EQ(pill->toolTip(), toolTip) << title;
                }
            };
            if (c.segment != 2)
                expectHint(panel->stopButton(), "Stop", c.stopHint, QString());
            else
                expectHint(panel->hideButton(), "Hide", voiceHint, VoiceRecordingPanelController::hideToolTip());
            if (c.stopPaste)
                expectHint(panel->stopPasteButton(), "Stop & Paste", pasteHint, VoiceRecordingPanelController::stopPasteToolTip());

            // The bottom pills stay right-aligned in their order, closing up around hidden ones.
            std::vector<PillButton*> shown;
            for (PillButton* pill : { panel->stopPasteButton(), panel->stopButton(), panel->hideButton() })
                if (!pill->isHidden())
                    shown.push_back(pill);
            for (size_t i = 1; i < shown.size(); ++i)
                EXPECT_EQ(shown[i]->x(), shown[i - 1]->geometry().right() + 1 + 6);
            EXPECT_EQ(shown.back()->geometry().right() + 1, shown.back()->parentWidget()->width() - 8);
            // ...and never cover the mode switch.
            EXPECT_LT(panel->captureModeControl()->geometry().right(), shown.front()->x()) << c.segment;
        }
    };
    run(KeyRecorderView::describe(Settings::shared().voiceHotkeyKeyCode(), Settings::shared().voiceHotkeyModifiers()));
    // The Stop and Hide hints follow the voice shortcut setting.
    Settings::shared().setVoiceHotkeyKeyCode(15);
    Settings::shared().setVoiceHotkeyModifiers(Settings::controlKeyMask | Settings::shiftKeyMask);
    run(KeyRecorderView::describe(15, Settings::controlKeyMask | Settings::shiftKeyMask));
    // Held by another program, a shortcut is named nowhere; registered as the program does it, the
    // voice pair first, then the history shortcut.
    FakeHotkeyRegistrar registrar;
    registrar.taken.insert({ 15, HotkeyModifiers { .control = true, .shift = true } });
    ShortcutRegistrations shortcuts(registrar);
    shortcuts.registerVoiceHotkey();
    shortcuts.registerHistoryHotkey();
    run(std::nullopt);
    registrar.taken.insert({ quint32(Settings::shared().voicePasteHotkeyKeyCode()),
        HotkeyManager::modifiers(Settings::shared().voicePasteHotkeyModifiers()) });
    shortcuts.registerVoiceHotkey();
    shortcuts.registerHistoryHotkey();
    run(std::nullopt, QString());
}

TEST_F(PanelTest, StopAndPasteKeepsItsShortcutLongestAsThePanelNarrows)
{
    const Settings& settings = Settings::shared();
    const QString voiceHint = KeyRecorderView::describe(settings.voiceHotkeyKeyCode(), settings.voiceHotkeyModifiers());
    const QString pasteHint = KeyRecorderView::describe(settings.voicePasteHotkeyKeyCode(), settings.voicePasteHotkeyModifiers());
    panel->show();
    clickMode(0);
    bool bothShown = false, pasteAloneShown = false, pasteDropped = false;
    for (int width = 1000; width >= VoiceRecordingPanelWindow::minimumWidth; width -= 10) {
        window().resize(width, window().height());
        panel->show();
        const bool stopHinted = panel->stopButton()->styledTitle() == VoiceRecordingPanelController::pillTitle("Stop", voiceHint);
        const bool pasteHinted
            = panel->stopPasteButton()->styledTitle() == VoiceRecordingPanelController::pillTitle("Stop & Paste", pasteHint);
        // Stop gives its shortcut up first; Stop & Paste's, once given up, stays in its tool tip.
        EXPECT_FALSE(pasteHinted && pasteDropped) << "width " << width << ": Stop & Paste's shortcut came back";
        pasteDropped |= !pasteHinted;
        bothShown |= stopHinted && pasteHinted;
        pasteAloneShown |= pasteHinted && !stopHinted;
    }
    EXPECT_TRUE(bothShown);
    EXPECT_TRUE(pasteAloneShown);
}

TEST_F(PanelTest, PillTitlesAndWidths)
{
    const StyledText alone = VoiceRecordingPanelController::pillTitle(QStringLiteral("Hide"), std::nullopt);
    EXPECT_EQ(alone, VoiceRecordingPanelController::pillTitle(QStringLiteral("Hide"), QString()));
    ASSERT_EQ(alone.runs.size(), 1);
    EXPECT_EQ(alone.runs[0].font.pixelSize(), 10);
    EXPECT_EQ(alone.runs[0].font.weight(), QFont::DemiBold);
    EXPECT_EQ(alone.runs[0].color, QColor(Qt::white));
    const StyledText hinted = VoiceRecordingPanelController::pillTitle(QStringLiteral("Hide"), QStringLiteral("Alt+Space"));
    ASSERT_EQ(hinted.runs.size(), 2);
    EXPECT_EQ(hinted.runs[1].text, QStringLiteral("  Alt+Space"));
    EXPECT_EQ(hinted.runs[1].font.pixelSize(), 9);
    EXPECT_EQ(hinted.runs[1].color, PanelColors::white(0.55));

    panel->show();
    clickMode(2); // Live AI: Stop without a hint, the narrowest title
    EXPECT_GE(panel->stopButton()->width(), 76);
    EXPECT_GE(panel->hideButton()->width(), 60);
    clickMode(0);
    EXPECT_GE(panel->stopPasteButton()->width(), 108);
    EXPECT_EQ(panel->askAIChevronButton()->size(), QSize(22, 24));
    EXPECT_EQ(panel->askAIButton()->horizontalPadding(), 6);
    EXPECT_EQ(panel->askAIChevronButton()->horizontalPadding(), 0);
}

TEST_F(PanelTest, ARefusedModeSwitchRestoresTheSegmentAndLeavesTheSettingUnwritten)
{
    start(Mode::voiceMemo);
    ASSERT_EQ(service->state().kind, Kind::recording);
    ASSERT_FALSE(Settings::shared().defaults().contains(QStringLiteral("captureMode")));
    permissions.screenRecording = false;
    clickMode(2);
    EXPECT_TRUE(panel->captureModeSegment(0)->isChecked());
    EXPECT_EQ(panel->selectedCaptureMode(), Mode::voiceMemo);
    EXPECT_FALSE(Settings::shared().defaults().contains(QStringLiteral("captureMode")));
    EXPECT_EQ(panel->bannerText(),
        QStringLiteral("Screen Recording permission is required for Meeting and Live AI — enable Brinvo in System Settings."));
    EXPECT_EQ(permissions.opened.size(), 1u);
    EXPECT_TRUE(panel->askAIButton()->isHidden());
    advance(3);
    EXPECT_FALSE(panel->isBannerVisible());

    // Accepted during the recording: saved, and the controls follow.
    permissions.screenRecording = true;
    clickMode(2);
    EXPECT_EQ(service->captureMode(), Mode::liveAI);
    EXPECT_EQ(Settings::shared().captureMode(), Mode::liveAI);
    EXPECT_FALSE(panel->askAIButton()->isHidden());
}

TEST_F(PanelTest, TheMicrophoneMenuShowsTheRecordersDevice)
{
    panel->show();
    QComboBox* menu = panel->micPopup();
    ASSERT_EQ(menu->count(), 3);
    EXPECT_EQ(menu->itemText(0), QStringLiteral("Default"));
    EXPECT_EQ(menu->currentIndex(), 0);

    // The user picks the second device while idle: stored only.
    menu->setCurrentIndex(2);
    Q_EMIT menu->activated(2);
    EXPECT_EQ(service->recorder().selectedDeviceUID(), QStringLiteral("fakemic"));
    panel->hideKeepingRecording();
    panel->show();
    EXPECT_EQ(menu->currentText(), QStringLiteral("Test Microphone"));

    // A device that went away reads as "Default"; the menu's "Default" clears the choice.
    capture.devices.removeLast();
    panel->show();
    EXPECT_EQ(menu->currentIndex(), 0);
    Q_EMIT menu->activated(0);
    EXPECT_TRUE(service->recorder().selectedDeviceUID().isEmpty());
}

// Where the menu's drawn name ends: the rightmost column left of its arrow, in a grab of it on
// its bar, with a light pixel.
int drawnNameRight(MicrophoneMenu& menu)
{
    const QImage image = menu.parentWidget()->grab(menu.geometry()).toImage();
    for (int x = menu.arrowRect().left() - 1; x >= 0; --x)
        for (int y = 0; y < image.height(); ++y)
            if (image.pixelColor(x, y).lightness() > 150)
                return x;
    return -1;
}

// Each mode, with its pills' shortcuts shown or held by another program, and names short, long and
// alike: the panel is as wide as its mode's controls need (or its opening width), nothing in its
// bar overlaps, the menu ends at its name, and a long name keeps its end, whole in the tool tip.
TEST_F(PanelTest, ThePanelsWidthFollowsItsModeAndPillsAndTheMenuHugsTheNameItShortensInTheMiddle)
{
    capture.devices = { { QStringLiteral("headset"), QStringLiteral("Headset") },
        { QStringLiteral("usb1"), QStringLiteral("USB Audio Interface Analog Stereo 1") },
        { QStringLiteral("usb2"), QStringLiteral("USB Audio Interface Analog Stereo 2") } };
    const struct {
        const char* uid;
        const char* name;
        bool whole;
    } names[] = { { "", "Default", true }, { "headset", "Headset", true },
        { "usb1", "USB Audio Interface Analog Stereo 1", false }, { "usb2", "USB Audio Interface Analog Stereo 2", false } };
    std::optional<FakeHotkeyRegistrar> registrar;
    std::optional<ShortcutRegistrations> shortcuts;
    for (const bool held : { false, true }) {
        if (held) { // another program holds both shortcuts: no pill names them
            registrar.emplace();
            for (const auto& [code, modifiers] : { std::pair(Settings::shared().voiceHotkeyKeyCode(), Settings::shared().voiceHotkeyModifiers()),
                     std::pair(Settings::shared().voicePasteHotkeyKeyCode(), Settings::shared().voicePasteHotkeyModifiers()) })
                registrar->taken.insert({ quint32(code), HotkeyManager::modifiers(modifiers) });
            shortcuts.emplace(*registrar);
            shortcuts->registerVoiceHotkey();
        }
        std::map<int, int> widths; // by segment, for the name "Default"
        for (const int segment : { 0, 1, 2 }) {
            QStringList displayed;
            for (const auto& n : names) {
                const QString at = QStringLiteral("%1, segment %2, %3").arg(held ? "held" : "named").arg(segment).arg(n.name);
                service->recorder().setInputDevice(QString::fromLatin1(n.uid));
                panel->show();
                clickMode(segment);
                MicrophoneMenu* menu = panel->micPopup();
                ASSERT_EQ(menu->currentText(), n.name) << at.toStdString();
                EXPECT_EQ(menu->toolTip(), n.name) << at.toStdString();

                // The bar's controls, left to right, inside it and apart.
                QWidget* bar = menu->parentWidget();
                std::vector<QWidget*> row { bar->childAt(17, 16), menu, panel->captureModeControl() };
                for (PillButton* pill : { panel->stopPasteButton(), panel->stopButton(), panel->hideButton() })
                    if (!pill->isHidden())
                        row.push_back(pill);
                for (size_t i = 0; i < row.size(); ++i) {
                    ASSERT_NE(row[i], nullptr) << at.toStdString();
                    EXPECT_TRUE(bar->rect().contains(row[i]->geometry())) << at.toStdString() << ": " << i;
                    if (i > 0)
                        EXPECT_GT(row[i]->x(), row[i - 1]->geometry().right()) << at.toStdString() << ": " << i;
                }
                // No wider than its controls need, unless at its opening width.
                const int slack = row[3]->x() - (panel->captureModeControl()->geometry().right() + 1) - 8;
                if (window().width() > VoiceRecordingPanelWindow::initialWidth)
                    EXPECT_LE(slack, 1) << at.toStdString() << ": panel " << window().width();
                EXPECT_GE(slack, 0) << at.toStdString() << ": panel " << window().width();

                // The menu ends where its name does; a long one keeps its end.
                const QString shown = menu->displayedText();
                displayed << shown;
                EXPECT_EQ(shown == n.name, n.whole) << at.toStdString() << ": " << shown.toStdString();
                if (!n.whole) {
                    EXPECT_TRUE(shortenedInTheMiddle(shown, n.name)) << at.toStdString() << ": " << shown.toStdString();
                    EXPECT_GT(menu->width(), 85) << at.toStdString(); // up to the cap of 100, to the name's last glyph
                }
                const int gap = menu->arrowRect().left() - drawnNameRight(*menu);
                EXPECT_GE(gap, 2) << at.toStdString();
                EXPECT_LE(gap, 8) << at.toStdString() << ": the name ends " << gap << " px before its arrow";
                if (QString::fromLatin1(n.uid).isEmpty())
                    widths[segment] = window().width();
            }
            // Two devices named alike are told apart.
            EXPECT_NE(displayed[2], displayed[3]) << displayed[2].toStdString();
        }
        // One pill in a meeting, a shorter Stop in Live AI: neither wider than the voice memo.
        EXPECT_LE(widths[1], widths[0]);
        EXPECT_LE(widths[2], widths[0]);
        EXPECT_EQ(widths[1], VoiceRecordingPanelWindow::initialWidth);
    }
}

// The server's list changes while the panel is shown: the menu follows it at once and keeps the
// device in use, or reads "Default" once that device is gone.
TEST_F(PanelTest, TheMicrophoneMenuFollowsTheServersListWhileShown)
{
    panel->show();
    QComboBox* menu = panel->micPopup();
    ASSERT_EQ(menu->count(), 3);
    menu->setCurrentIndex(2);
    Q_EMIT menu->activated(2);
    const auto names = [&] {
        QStringList shown;
        for (int i = 0; i < menu->count(); ++i)
            shown << menu->itemText(i);
        return shown;
    };

    auto devices = capture.devices;
    devices.append({ QStringLiteral("usb"), QStringLiteral("USB Microphone") });
    capture.setDevices(devices);
    ASSERT_TRUE(TestWait::until([&] { return menu->count() == 4; })) << names().join(", ").toStdString();
    EXPECT_EQ(names(), (QStringList { "Default", "Built-in Microphone", "Test Microphone", "USB Microphone" }));
    EXPECT_EQ(menu->currentText(), QStringLiteral("Test Microphone"));

    devices.removeAt(1); // the device in use
    capture.setDevices(devices);
    ASSERT_TRUE(TestWait::until([&] { return menu->count() == 3; })) << names().join(", ").toStdString();
    EXPECT_EQ(names(), (QStringList { "Default", "Built-in Microphone", "USB Microphone" }));
    EXPECT_EQ(menu->currentIndex(), 0);
}

TEST_F(PanelTest, TheMicrophoneMenuStaysWithinItsRoomAndElidesLongNames)
{
    capture.devices.append({ QStringLiteral("usb"), QStringLiteral("USB Audio Interface Analog Stereo Input Channel") });
    panel->show();
    drain();
    MicrophoneMenu* menu = panel->micPopup();
    QWidget* bar = menu->parentWidget();
    for (const int width : { 480, 460, 700 }) {
        for (const int index : { 0, 3 }) {
            window().resize(width, window().height());
            menu->setCurrentIndex(index);
            Q_EMIT menu->activated(index);
            panel->show();
            // A box that sizes itself to its items does so on a short timer of its list's
            // container: wait until none is pending, so any such resize has been made.
            ASSERT_TRUE(TestWait::until([&] {
                return QAbstractEventDispatcher::instance()->registeredTimers(menu->view()->parentWidget()).isEmpty();
            }));
            const QString at = QStringLiteral("width %1, item %2").arg(width).arg(index);
            EXPECT_LE(menu->width(), 100) << at.toStdString();
            EXPECT_GT(menu->width(), 20) << at.toStdString();
            EXPECT_LT(menu->geometry().right(), panel->captureModeSegment(0)->mapTo(bar, QPoint(0, 0)).x())
                << at.toStdString();
            // The arrow is the menu's own: a click there opens the list, not the mode switch.
            const QPoint arrow = menu->mapTo(bar, menu->arrowRect().center());
            EXPECT_EQ(bar->childAt(arrow), menu) << at.toStdString();
            // The name shows whole or shortened in its middle, never cut off.
            const QString shown = menu->displayedText();
            const QString full = menu->itemText(index);
            EXPECT_TRUE(shown == full || shown.isEmpty() || shortenedInTheMiddle(shown, full))
                << at.toStdString() << ": " << shown.toStdString();
            if (width == 700) {
                EXPECT_EQ(shown == full, index == 0) << at.toStdString() << ": " << shown.toStdString();
                // Room enough: as wide as the name, or up to the cap.
                if (index == 0)
                    EXPECT_EQ(menu->width(), menu->widthShowing(full)) << at.toStdString();
                else
                    EXPECT_GT(menu->width(), 85) << at.toStdString();
            }
        }
    }
}

// Where a pill's drawn text ends: the rightmost column of a grab of it on its bar, inside its
// edge, with a pixel clearly lighter or darker than the fill.
int drawnTextRight(PillButton& pill)
{
    const QImage image = pill.parentWidget()->grab(pill.geometry()).toImage();
    const int fill = image.pixelColor(3, image.height() / 2).lightness();
    // Text lighter or darker than the fill, within the rows clear of the round corners.
    for (int x = image.width() - 3; x >= 2; --x)
        for (int y = 4; y < image.height() - 4; ++y)
            if (std::abs(image.pixelColor(x, y).lightness() - fill) > 40)
                return x;
    return -1;
}

// A new panel opens wide enough for a voice memo's pills with their shortcuts (registered as the
// program registers them, after the panel is set up), the mode switch and the default
// microphone's name whole: nothing overlaps, and a pixel less gives something up. Short
// shortcuts keep the opening width of 480.
TEST_F(PanelTest, ThePanelOpensWideEnoughForThePillsShortcutsAndTheDefaultMicrophone)
{
    struct Case {
        const char* name;
        std::optional<std::pair<int, quint64>> voice, paste; // none: the default
        bool wider;
    };
    const Case cases[] = {
        { "default shortcuts", std::nullopt, std::nullopt, true },
        { "Alt+Space, Alt+Shift+Space", std::pair(49, Settings::optionKeyMask),
            std::pair(49, Settings::optionKeyMask | Settings::shiftKeyMask), true },
        { "F5, F6", std::pair(0x60, quint64(0)), std::pair(0x61, quint64(0)), false },
    };
    for (const Case& c : cases) {
        if (c.voice) {
            scoped.settings.setVoiceHotkeyKeyCode(c.voice->first);
            scoped.settings.setVoiceHotkeyModifiers(c.voice->second);
            scoped.settings.setVoicePasteHotkeyKeyCode(c.paste->first);
            scoped.settings.setVoicePasteHotkeyModifiers(c.paste->second);
        }
        const Settings& settings = Settings::shared();
        const QString voiceHint = KeyRecorderView::describe(settings.voiceHotkeyKeyCode(), settings.voiceHotkeyModifiers());
        const QString pasteHint = KeyRecorderView::describe(settings.voicePasteHotkeyKeyCode(), settings.voicePasteHotkeyModifiers());
        panel.reset();
        panel = std::make_unique<VoiceRecordingPanelController>(*service, clock);
        panel->setup();
        FakeHotkeyRegistrar registrar;
        ShortcutRegistrations shortcuts(registrar);
        shortcuts.registerVoiceHotkey();
        shortcuts.registerHistoryHotkey();
        start(Mode::voiceMemo);
        ASSERT_EQ(service->state().kind, Kind::recording) << c.name;

        const int opened = window().width();
        if (c.wider)
            EXPECT_GT(opened, VoiceRecordingPanelWindow::initialWidth) << c.name;
        else
            EXPECT_EQ(opened, VoiceRecordingPanelWindow::initialWidth) << c.name;
        EXPECT_LE(opened, window().maximumWidth()) << c.name;

        // Both pills draw their title and, after it, their hint in the smaller style.
        for (const auto& [pill, title, hint] : { std::tuple(panel->stopPasteButton(), "Stop & Paste", pasteHint),
                 std::tuple(panel->stopButton(), "Stop", voiceHint) }) {
            const StyledText drawn = pill->styledTitle();
            EXPECT_EQ(drawn, VoiceRecordingPanelController::pillTitle(title, hint)) << c.name << ": " << title;
            ASSERT_EQ(drawn.runs.size(), 2) << c.name << ": " << title;
            EXPECT_GE(pill->width(), pill->sizeHint().width()) << c.name << ": " << title;
            const double titleWidth = QFontMetricsF(drawn.runs[0].font).horizontalAdvance(drawn.runs[0].text);
            const double hintWidth = QFontMetricsF(drawn.runs[1].font).horizontalAdvance(drawn.runs[1].text);
            const double textLeft = (pill->width() - titleWidth - hintWidth) / 2;
            EXPECT_GT(drawnTextRight(*pill), textLeft + titleWidth + 0.8 * hintWidth) << c.name << ": " << title;
            EXPECT_LT(drawnTextRight(*pill), pill->width() - 4) << c.name << ": " << title; // not cut at the edge
        }
        // Nothing in the bar overlaps or leaves it.
        QWidget* bar = panel->micPopup()->parentWidget();
        const std::vector<QWidget*> row { bar->childAt(17, 16), panel->micPopup(), panel->captureModeControl(),
            panel->stopPasteButton(), panel->stopButton() };
        for (size_t i = 0; i < row.size(); ++i) {
            ASSERT_NE(row[i], nullptr) << c.name;
            EXPECT_TRUE(bar->rect().contains(row[i]->geometry())) << c.name << ": " << i;
            for (size_t j = i + 1; j < row.size(); ++j)
                EXPECT_FALSE(row[i]->geometry().intersects(row[j]->geometry())) << c.name << ": " << i << ", " << j;
        }
        MicrophoneMenu* menu = panel->micPopup();
        ASSERT_EQ(menu->currentIndex(), 0);
        EXPECT_EQ(menu->displayedText(), QStringLiteral("Default")) << c.name << ", menu " << menu->width();

        // No wider than needed: a pixel less and a hint moves to its tool tip or the name is cut.
        if (c.wider) {
            window().resize(opened - 1, window().height());
            drain();
            EXPECT_TRUE(panel->stopButton()->styledTitle() != VoiceRecordingPanelController::pillTitle("Stop", voiceHint)
                || menu->displayedText() != QStringLiteral("Default"))
                << c.name;
        }
        service->cancel();
        drain();
    }
}

TEST_F(PanelTest, ChoosingTheMicrophoneInUseRestartsNothing)
{
    panel->show();
    start();
    goLive();
    MicrophoneMenu* menu = panel->micPopup();
    const size_t clientsBefore = clients.made.size();
    const qsizetype restartsBefore = capture.openedSources().size();
    Q_EMIT menu->activated(menu->currentIndex()); // "Default" again
    drain();
    EXPECT_EQ(clients.made.size(), clientsBefore);
    EXPECT_EQ(capture.openedSources().size(), restartsBefore);

    menu->setCurrentIndex(2);
    Q_EMIT menu->activated(2); // a real change restarts the microphone, on the start thread
    ASSERT_TRUE(TestWait::until([&] {
        return clients.made.size() == clientsBefore + 1 && capture.openedSources().size() > restartsBefore;
    }));
    Q_EMIT menu->activated(2);
    drain();
    EXPECT_EQ(clients.made.size(), clientsBefore + 1);
}

TEST_F(PanelTest, TheMicrophoneListIsLightOnDark)
{
    panel->show();
    MicrophoneMenu* menu = panel->micPopup();
    QAbstractItemView* list = menu->view();
    menu->showPopup();
    ASSERT_TRUE(TestWait::until([&] { return list->isVisible() && list->width() > 20; }));
    const QImage shot = list->window()->grab().toImage();
    // The background is dark and each name is drawn far lighter than the row behind it (near-white
    // names on light grey were unreadable).
    const QColor background = shot.pixelColor(shot.width() - 4, shot.height() - 4);
    EXPECT_LT(background.lightness(), 70) << background.name().toStdString();
    const QPoint viewport = list->viewport()->mapTo(list->window(), QPoint(0, 0));
    ASSERT_GT(list->model()->rowCount(), 1);
    for (int row = 0; row < list->model()->rowCount(); ++row) {
        const QRect item = list->visualRect(list->model()->index(row, 0)).translated(viewport) & shot.rect();
        ASSERT_FALSE(item.isEmpty()) << row;
        const int behind = shot.pixelColor(item.right() - 2, item.center().y()).lightness();
        int brightest = 0;
        for (int y = item.top(); y <= item.bottom(); ++y)
            for (int x = item.left(); x <= item.right(); ++x)
                brightest = std::max(brightest, shot.pixelColor(x, y).lightness());
        EXPECT_GT(brightest - behind, 120) << "row " << row << ": name " << brightest << " on " << behind;
    }
    menu->hidePopup();
}

TEST_F(PanelTest, SizingFollowsModeAndTheUsersResize)
{
    const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
    const int opened = window().width(); // at least 480, wide enough for the pills' shortcuts
    panel->show();
    drain();
    EXPECT_EQ(window().size(), QSize(opened, 230));
    EXPECT_EQ(window().geometry().bottom() + 1, area.bottom() + 1 - 6);
    EXPECT_EQ(window().maximumSize(), QSize(area.width() - 40, area.height() - 60));
    EXPECT_EQ(window().minimumSize(), QSize(460, 230));
    EXPECT_EQ(VoiceRecordingPanelWindow::maximumSizeFor(std::nullopt, QSize(460, 230)), QSize(1960, 1940));
    // A work area smaller than the panel's minimum (a screen drawn at four times the size): the
    // panel fits it, 6 above its bottom.
    for (const QRect small : { QRect(0, 0, 360, 225), QRect(0, 0, 480, 200) }) {
        const QSize room(small.width(), small.height() - 6);
        EXPECT_EQ(VoiceRecordingPanelWindow::minimumSizeFor(small, QSize(460, 230)), QSize(460, 230).boundedTo(room));
        EXPECT_EQ(VoiceRecordingPanelWindow::maximumSizeFor(small, QSize(460, 230)).boundedTo(room),
            VoiceRecordingPanelWindow::maximumSizeFor(small, QSize(460, 230)));
    }

    // Meeting: 134 high, not resizable vertically; the bottom edge stays.
    const int bottom = window().geometry().bottom();
    clickMode(1);
    advance(0.1);
    EXPECT_GT(window().height(), 134) << "animated over 0.2 s";
    advance(0.15);
    EXPECT_EQ(window().height(), 134);
    EXPECT_EQ(window().minimumHeight(), 134);
    EXPECT_EQ(window().maximumHeight(), 134);
    EXPECT_EQ(window().geometry().bottom(), bottom);
    EXPECT_EQ(panel->transcriptScrollHeight(), 96) << "the panel's own resizes are not the user's";

    // Back to a voice memo, then the user drags the top edge 100 higher.
    clickMode(0);
    advance(0.25);
    EXPECT_EQ(window().height(), 230);
    window().setGeometry(window().x(), window().y() - 100, window().width(), 330);
    drain();
    EXPECT_EQ(panel->transcriptScrollHeight(), 196);
    EXPECT_EQ(panel->transcriptTextView()->height(), 196);

    // Kept through meeting and back, and through hide and show.
    clickMode(1);
    advance(0.25);
    EXPECT_EQ(window().height(), 134);
    clickMode(0);
    advance(0.25);
    EXPECT_EQ(window().height(), 330);
    EXPECT_EQ(panel->transcriptScrollHeight(), 196);
    panel->hideKeepingRecording();
    advance(0.3);
    panel->show();
    drain();
    EXPECT_EQ(window().height(), 330);

    // A one-pixel drag counts; the window's limits bound the height the user can reach.
    window().resize(window().width(), 331);
    drain();
    EXPECT_EQ(panel->transcriptScrollHeight(), 197);
    window().resize(window().width(), 5000);
    drain();
    EXPECT_EQ(window().height(), area.height() - 60);
    EXPECT_EQ(panel->transcriptScrollHeight(), std::min(area.height() - 60 - 134, 1200));
}

TEST_F(PanelTest, TranscriptIsShownOneSecondLateAndRipeVersionsCollapse)
{
    panel->show();
    QTextEdit* view = panel->transcriptTextView();
    const auto update = [&](const QString& text) {
        LiveTranscript live;
        live.mic = text;
        service->onTranscriptUpdate(live);
        drain();
    };
    const double t0 = clock.monotonicNow();
    update(QStringLiteral("one"));
    advance(0.05);
    update(QStringLiteral("one two"));
    clock.stepWallClock(-600); // the clock is set back: the delay does not grow
    advance(0.05);
    update(QStringLiteral("one two three"));
    clock.advance(t0 + 0.999 - clock.monotonicNow());
    EXPECT_TRUE(view->toPlainText().isEmpty());
    clock.advance(t0 + 1.0 - clock.monotonicNow());
    EXPECT_EQ(view->toPlainText(), QStringLiteral("one"));
    clock.advance(t0 + 1.14 - clock.monotonicNow());
    EXPECT_EQ(view->toPlainText(), QStringLiteral("one")) << "the second is never shown";
    clock.advance(t0 + 1.151 - clock.monotonicNow());
    EXPECT_EQ(view->toPlainText(), QStringLiteral("one two three"));

    // Entering transcribing shows the newest buffered update at once.
    update(QStringLiteral("one two three four"));
    start(); // a real session, so that the service can report transcribing
    goLive();
    clients.last(Source::mic)->completed(QStringLiteral("x"));
    for (auto& client : clients.made)
        client->stopReportsStopped = false;
    advance(1.2);
    update(QStringLiteral("late words"));
    panel->stopRecording();
    drain();
    ASSERT_EQ(service->state().kind, Kind::transcribing);
    EXPECT_EQ(view->toPlainText(), QStringLiteral("late words"));
}

TEST_F(PanelTest, RenderingPlainLabelledAndFallbackForms)
{
    using Entry = LiveTranscript::Entry;
    const auto mic = LiveTranscript::Source::mic;
    const auto sys = LiveTranscript::Source::system;
    struct Case {
        const char* name;
        LiveTranscript live;
        QString text;
    };
    LiveTranscript plain;
    plain.entries = { Entry { mic, 0.0, QStringLiteral(" hello "), true }, Entry { mic, 3, QStringLiteral("   "), false },
        Entry { mic, 2, QStringLiteral("world"), false } };
    LiveTranscript labelled = plain;
    labelled.entries.append(Entry { sys, 1.0, QStringLiteral("them"), true });
    labelled.entries.append(Entry { sys, 2.0, QStringLiteral("same time"), true });
    LiveTranscript both;
    both.mic = QStringLiteral("m");
    both.micPartial = QStringLiteral("p ");
    both.system = QStringLiteral(" s");
    LiveTranscript micOnly;
    micOnly.micPartial = QStringLiteral("partial");
    const std::vector<Case> cases {
        { "microphone lines form one paragraph", plain, QStringLiteral("hello world") },
        { "one system line labels every line, equal times keep their order", labelled,
            QStringLiteral("[0:00 Mic] hello\n[0:01 System] them\n[0:02 Mic] world\n[0:02 System] same time") },
        { "without lines both blocks are labelled", both, QStringLiteral("[Mic] m p \n\n[Sys]  s") },
        { "one block stands alone", micOnly, QStringLiteral("partial") },
        { "nothing", LiveTranscript {}, QString() },
    };
    for (const Case& c : cases)
        EXPECT_EQ(VoiceRecordingPanelController::renderTranscript(c.live).string(), c.text) << c.name;

    // Run colours: labels by source, text by finality.
    const StyledText runs = VoiceRecordingPanelController::renderTranscript(labelled);
    const QColor finalColor = PanelColors::white(0.92), partialColor = PanelColors::white(0.78);
    const auto colorOf = [&](const QString& text) {
        for (const TextRun& run : runs.runs)
            if (run.text == text)
                return run.color;
        return QColor();
    };
    EXPECT_EQ(colorOf(QStringLiteral("[0:00 Mic] ")), PanelColors::withAlpha(PanelColors::blue(), 0.85));
    EXPECT_EQ(colorOf(QStringLiteral("[0:01 System] ")), PanelColors::withAlpha(PanelColors::teal(), 0.85));
    EXPECT_EQ(colorOf(QStringLiteral("hello")), finalColor);
    EXPECT_EQ(colorOf(QStringLiteral("world")), partialColor);
    EXPECT_EQ(colorOf(QStringLiteral("[0:00 Mic] ")).isValid(), true);
    const StyledText fallback = VoiceRecordingPanelController::renderTranscript(both);
    EXPECT_EQ(fallback.runs[0].font.pixelSize(), 9);
    EXPECT_EQ(fallback.runs[1].color, finalColor);  // "m"
    EXPECT_EQ(fallback.runs[3].color, partialColor); // "p "

    // Plain text for the pop-out and Copy.
    EXPECT_EQ(VoiceRecordingPanelController::transcriptPlainText(plain), QStringLiteral("hello world"));
    LiveTranscript partials;
    partials.micPartial = QStringLiteral(" a ");
    partials.systemPartial = QStringLiteral("b");
    EXPECT_EQ(VoiceRecordingPanelController::transcriptPlainText(partials), QStringLiteral("[Mic] a\n\n[Sys] b"));
}

TEST_F(PanelTest, ApplyingAppendsTheTailReplacesOnEditsAndSkipsTheSameText)
{
    QTextEdit view;
    VoiceRecordingPanelController::TranscriptViewState state;
    const auto apply = [&](const StyledText& text) { return VoiceRecordingPanelController::applyTranscript(text, view, state); };
    const auto styled = [](std::initializer_list<std::pair<QString, QColor>> runs) {
        StyledText s;
        for (const auto& [text, color] : runs)
            s.append(text, panelFont(11), color);
        return s;
    };
    const auto colorAt = [&](int position) {
        QTextCursor cursor(view.document());
        cursor.setPosition(position + 1);
        return cursor.charFormat().foreground().color();
    };
    const QColor partial = PanelColors::white(0.78), final = PanelColors::white(0.92);
    EXPECT_TRUE(apply(styled({ { QStringLiteral("one\ntwo"), partial } })));
    EXPECT_EQ(state.lastRenderedLength, 7);
    // Extends the shown text: only the tail goes in, the shown part keeps its old colour.
    EXPECT_TRUE(apply(styled({ { QStringLiteral("one\ntwo"), final }, { QStringLiteral(" three"), final } })));
    EXPECT_EQ(view.toPlainText(), QStringLiteral("one\ntwo three"));
    EXPECT_EQ(colorAt(0), partial);
    EXPECT_EQ(colorAt(9), final);
    EXPECT_EQ(state.lastRenderedLength, 13);
    // The same characters: nothing happens, whatever the colours.
    EXPECT_FALSE(apply(styled({ { QStringLiteral("one\ntwo three"), final } })));

    // A late change is replaced in place, from its first difference in characters or colour.
    const QString head = QStringLiteral("A first line that stays as it is.\n"); // 34 units
    EXPECT_TRUE(apply(styled({ { head + QStringLiteral("two"), partial }, { QStringLiteral(" three"), final } })));
    QTextDocument* before = view.document();
    EXPECT_TRUE(apply(styled({ { head + QStringLiteral("two"), partial }, { QStringLiteral(" Three!"), final } })));
    EXPECT_EQ(view.toPlainText(), head + QStringLiteral("two Three!"));
    EXPECT_EQ(view.document(), before) << "replaced in place";
    EXPECT_FALSE(apply(styled({ { head + QStringLiteral("t"), partial }, { QStringLiteral("wo Three!"), final } })))
        << "the same characters in other colours change nothing";
    EXPECT_TRUE(apply(styled({ { head + QStringLiteral("t"), partial }, { QStringLiteral("wo Three?"), final } })));
    EXPECT_EQ(view.toPlainText(), head + QStringLiteral("two Three?"));
    EXPECT_EQ(colorAt(34), partial);
    EXPECT_EQ(colorAt(35), final) << "replaced from the colour change on";
    EXPECT_EQ(view.document(), before);

    // An early change, or a shorter text, replaces everything in the new colours.
    EXPECT_TRUE(apply(styled({ { QStringLiteral("One\ntwo Three!"), final } })));
    EXPECT_EQ(view.toPlainText(), QStringLiteral("One\ntwo Three!"));
    EXPECT_EQ(colorAt(0), final);
    EXPECT_EQ(colorAt(5), final);
    EXPECT_TRUE(apply(styled({ { QStringLiteral("On"), partial } })));
    EXPECT_EQ(view.toPlainText(), QStringLiteral("On"));
    EXPECT_EQ(colorAt(0), partial);
    EXPECT_EQ(state.lastRenderedLength, 2);
    EXPECT_EQ(state.shown.string(), QStringLiteral("On"));
}

TEST_F(PanelTest, ThePopOutShowsTheCurrentTextAndCopiesIt)
{
    FakePasteboard pasteboard;
    start(Mode::liveAI);
    ASSERT_EQ(service->state().kind, Kind::recording);
    panel->transcriptPopOutButton()->click();
    ASSERT_NE(panel->transcriptPopover(), nullptr);
    EXPECT_TRUE(panel->transcriptPopover()->isVisible());
    auto* copy = panel->transcriptPopover()->findChild<QAbstractButton*>();
    ASSERT_NE(copy, nullptr);
    copy->click();
    EXPECT_TRUE(pasteboard.ops.empty()) << "nothing to copy yet";

    clients.last(Source::mic)->completed(QStringLiteral("fresh words"));
    drain();
    EXPECT_TRUE(panel->transcriptTextView()->toPlainText().isEmpty()) << "the panel is a second behind";
    copy->click();
    EXPECT_EQ(pasteboard.text(PasteboardType::string), QStringLiteral("fresh words"));
    advance(1.0);
    auto* text = panel->transcriptPopover()->findChild<QPlainTextEdit*>();
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->toPlainText(), QStringLiteral("fresh words"));
    panel->hideKeepingRecording();
    EXPECT_FALSE(panel->transcriptPopover()->isVisible());
}

// Whatever hides the panel, it fades out showing what it showed: timer, waveform and words stay
// until it is hidden, and are reset then.
TEST_F(PanelTest, ThePanelFadesOutAsItWasAndIsResetOnceHidden)
{
    for (const bool completes : { false, true }) {
        SCOPED_TRACE(completes ? "a memo completes" : "hidden while recording");
        start();
        goLive();
        clients.last(Source::mic)->completed(QStringLiteral("words to keep in view"));
        drain();
        advance(1.2);
        advance(2.0);
        ASSERT_EQ(panel->durationLabel()->text(), QStringLiteral("0:03"));
        const auto waveformMode = [&] { return panel->waveformView()->mode(); };
        if (completes) {
            panel->stopRecording();
            waitUntilNot(Kind::transcribing);
            ASSERT_EQ(service->state().kind, Kind::completed);
            advance(0.29); // the panel goes 0.3 s after the completion
        }
        const QString words = panel->transcriptTextView()->toPlainText();
        const WaveformView::Mode mode = waveformMode();
        const std::vector<float> levels = panel->waveformView()->levels();
        ASSERT_TRUE(words.contains(QStringLiteral("words to keep in view"))) << words.toStdString();
        if (completes)
            advance(0.02);
        else
            panel->hide();
        ASSERT_TRUE(static_cast<VoiceRecordingPanelWindow*>(panel->window())->isFadingOut());
        advance(VoiceRecordingPanelWindow::hideDuration / 2);
        ASSERT_TRUE(panel->isPanelVisible()) << "still fading out";
        EXPECT_EQ(panel->durationLabel()->text(), QStringLiteral("0:03"));
        EXPECT_EQ(panel->transcriptTextView()->toPlainText(), words);
        EXPECT_EQ(waveformMode(), mode);
        EXPECT_EQ(panel->waveformView()->levels(), levels);

        advance(VoiceRecordingPanelWindow::hideDuration);
        EXPECT_FALSE(panel->isPanelVisible());
        EXPECT_EQ(panel->durationLabel()->text(), QStringLiteral("0:00"));
        EXPECT_TRUE(panel->transcriptTextView()->toPlainText().isEmpty());
        EXPECT_EQ(waveformMode(), WaveformView::Mode::idle);
        if (service->state().kind == Kind::recording)
            service->cancel();
        drain();
    }
}

TEST_F(PanelTest, AShowDuringTheFadeOutKeepsThePanelShown)
{
    panel->show();
    panel->hideKeepingRecording();
    advance(VoiceRecordingPanelWindow::hideDuration / 2);
    EXPECT_TRUE(panel->isPanelVisible()) << "still fading out";
    panel->show();
    advance(1);
    EXPECT_TRUE(panel->isPanelVisible()) << "the dropped fade-out hid the panel";

    // The waveform's clock rests while the panel is hidden, and no levels are handed over for it.
    panel->waveformView()->setMode(WaveformView::Mode::transcribing);
    EXPECT_EQ(panel->waveformView()->animationFps(), 16);
    EXPECT_TRUE(service->recorder().levelsWanted());
    panel->hideKeepingRecording();
    advance(VoiceRecordingPanelWindow::hideDuration + 0.02);
    EXPECT_FALSE(panel->isPanelVisible());
    EXPECT_EQ(panel->waveformView()->animationFps(), 0);
    EXPECT_FALSE(service->recorder().levelsWanted());
    panel->show();
    EXPECT_EQ(panel->waveformView()->animationFps(), 16);
    EXPECT_TRUE(service->recorder().levelsWanted());
}

namespace {

// The panel in Live AI with a made-up desktop (windows 4 and 5) and a recorder of what reaches
// the AI assist window.
class AskAITest : public PanelTest {
protected:
    struct Asked {
        QString prompt;
        std::optional<QByteArray> image;
        std::optional<QString> summary, prefix;
        std::optional<QDateTime> startedAt;
    };

    AskAITest()
    {
        desktop.setFrontToBack({ 4, 5 });
        panel->setAIAssistTargets(serviceFor(desktop), [this](const QString& p, const std::optional<QByteArray>& i,
                                                          const std::optional<QString>& s, const std::optional<QString>& x,
                                                          const std::optional<QDateTime>& t) { asked.append({ p, i, s, x, t }); });
        start(Mode::liveAI);
    }
    void say(const QString& words)
    {
        goLive();
        clients.last(Source::mic)->completed(words);
        drain();
    }
    // Through the picker, as the user does: the window listed at index (front to back).
    void attach(int index)
    {
        panel->attachWindowButton()->click();
        WindowPickerPopover* picker = panel->windowPickerPopover();
        ASSERT_TRUE(picker);
        ASSERT_TRUE(TestWait::until([&] { return picker->cell(index) != nullptr; }));
        Q_EMIT picker->cell(index)->clicked();
    }
    void openPrompt(const QString& question)
    {
        panel->askAIChevronButton()->click();
        ASSERT_TRUE(panel->customPromptTextView());
        EXPECT_TRUE(panel->customPromptTextView()->toPlainText().isEmpty());
        panel->customPromptTextView()->setPlainText(question);
    }
    // Lets every hand-off in flight finish.
    void settle()
    {
        QThreadPool::globalInstance()->waitForDone();
        drain();
    }

    FakeDesktop desktop;
    QList<Asked> asked;
};

} // namespace

// The clean-up box in the dark style: off, a dark box with a visible edge; on, filled with the
// accent under a white mark.
TEST_F(PanelTest, TheCleanUpCheckBoxIsDarkAndTicksInTheAccent)
{
    start(Mode::voiceMemo);
    QCheckBox* box = panel->aiRewriteCheckbox();
    ASSERT_TRUE(box->isVisible());
    QStyleOptionButton option;
    option.initFrom(box);
    const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box)
                                .translated(box->mapTo(&window(), QPoint(0, 0)));
    ASSERT_GE(indicator.width(), 10);
    for (const bool ticked : { false, true }) {
        SCOPED_TRACE(ticked ? "ticked" : "not ticked");
        box->setChecked(ticked);
        const QImage shot = window().grab().toImage();
        const qreal ratio = shot.devicePixelRatio();
        const auto at = [&](int x, int y) { return shot.pixelColor(int(x * ratio), int(y * ratio)); };
        const QColor centre = at(indicator.center().x(), indicator.center().y());
        const QColor edge = at(indicator.center().x(), indicator.top());
        const QColor outside = at(indicator.center().x(), indicator.top() - 2);
        if (!ticked) {
            EXPECT_LT(qGray(centre.rgb()), 90) << "a light box on the dark panel";
            EXPECT_GT(qGray(edge.rgb()), qGray(centre.rgb()) + 25) << "the box has no visible edge";
            EXPECT_GT(qGray(edge.rgb()), qGray(outside.rgb()) + 25) << "the box has no visible edge";
            continue;
        }
        // The accent fill at a corner inside the edge, a white mark across the middle.
        const QColor fill = at(indicator.left() + 2, indicator.top() + 2);
        EXPECT_GT(fill.blue(), fill.red() + 120) << "not the accent: " << fill.name().toStdString();
        int white = 0;
        for (int x = indicator.left(); x <= indicator.right(); ++x)
            white += qGray(at(x, indicator.center().y()).rgb()) > 200 || qGray(at(x, indicator.center().y() + 1).rgb()) > 200;
        EXPECT_GT(white, 0) << "no mark in the ticked box";
    }
}

// The transcript's scroll bar, the Custom Prompt popover's buttons and the full transcript's Copy
// button are drawn dark, as the panel around them.
TEST_F(AskAITest, ThePanelsScrollBarsAndPopoverButtonsAreDark)
{
    QStringList lines;
    for (int i = 0; i < 40; ++i)
        lines << QStringLiteral("line %1 of a long transcript").arg(i);
    say(lines.join(QLatin1Char(' ')));
    clock.advance(1.1);
    drain();
    QScrollBar* bar = panel->transcriptTextView()->verticalScrollBar();
    ASSERT_TRUE(TestWait::until([&] { return bar->maximum() > 0; })) << "the transcript does not scroll";
    bar->resize(bar->sizeHint().width(), 120);
    EXPECT_EQ(lightPixels(*bar), 0) << "a light scroll bar in the panel";

    openPrompt(QString());
    QWidget* popover = panel->customPromptPopover();
    ASSERT_TRUE(popover);
    const QList<QPushButton*> buttons = popover->findChildren<QPushButton*>();
    ASSERT_EQ(buttons.size(), 2);
    for (QPushButton* button : buttons) {
        // The face of the button, clear of its title.
        const QImage face = button->grab().toImage();
        EXPECT_LE(qGray(face.pixel(3, face.height() / 2)), 140) << button->text().toStdString() << " is light";
    }
}

TEST_F(AskAITest, ChecksBeforeSendingShowTheirBannersAndSendNothing)
{
    // Nothing spoken, nothing attached.
    panel->askAIButton()->click();
    EXPECT_EQ(panel->bannerText(), "Nothing to send yet — speak or attach a window, then press Ask AI.");
    EXPECT_EQ(panel->bannerSeverity(), Severity::info);
    openPrompt("What now?");
    panel->submitCustomPrompt();
    EXPECT_FALSE(panel->customPromptPopover()->isVisible());
    EXPECT_EQ(panel->bannerText(), "Nothing to send yet — speak or attach a window, then press Ask AI.");

    // A blank question keeps the popover open with the user's text.
    say("we ship on friday");
    openPrompt("  \n ");
    panel->submitCustomPrompt();
    EXPECT_EQ(panel->bannerText(), "Type a question, then press Send.");
    EXPECT_TRUE(panel->customPromptPopover()->isVisible());
    EXPECT_EQ(panel->customPromptTextView()->toPlainText(), "  \n ");

    // Signed out: both ways warn; Send also closes the popover.
    Settings::shared().setVeskelDeviceToken(QString());
    panel->customPromptTextView()->setPlainText("Summarise");
    panel->submitCustomPrompt();
    EXPECT_FALSE(panel->customPromptPopover()->isVisible());
    EXPECT_EQ(panel->bannerText(), "Sign in to Brinvo in Preferences → Account to use Ask AI.");
    EXPECT_EQ(panel->bannerSeverity(), Severity::warning);
    panel->setBanner(QString(), Severity::info);
    panel->askAIButton()->click();
    EXPECT_EQ(panel->bannerText(), "Sign in to Brinvo in Preferences → Account to use Ask AI.");

    settle();
    EXPECT_TRUE(asked.isEmpty());
    EXPECT_EQ(panel->aiAssistHandoffGeneration(), 0u);
}

TEST_F(AskAITest, SendsTheTranscriptOrTheQuestionWithTheRecordingStart)
{
    say("we ship on friday");
    panel->askAIButton()->click();
    settle();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].prompt, service->transcript().combined().trimmed());
    EXPECT_TRUE(asked[0].prompt.contains("we ship on friday"));
    EXPECT_FALSE(asked[0].prefix);
    EXPECT_FALSE(asked[0].image);
    EXPECT_FALSE(asked[0].summary);
    ASSERT_TRUE(asked[0].startedAt && service->recordingStartedAt());
    EXPECT_EQ(asked[0].startedAt->toMSecsSinceEpoch(), std::llround(*service->recordingStartedAt() * 1000));

    openPrompt("  Who ships?\n");
    panel->customPromptTextView()->onSubmit(); // Return in the question field
    settle();
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(asked[1].prefix, "Who ships?");
    EXPECT_EQ(asked[1].prompt, asked[0].prompt);
    EXPECT_FALSE(panel->customPromptPopover()->isVisible());
    EXPECT_TRUE(panel->customPromptTextView()->toPlainText().isEmpty());
}

TEST_F(AskAITest, AnAttachedWindowGoesWithEveryQuestionAndShowsOnItsPill)
{
    PillButton* pill = panel->attachWindowButton();
    attach(0); // window 4, in front of 5
    ASSERT_TRUE(panel->pendingAIWindow());
    EXPECT_EQ(panel->pendingAIWindow()->id, 4u);
    EXPECT_EQ(pill->fillColor(), PanelColors::accent());
    EXPECT_EQ(pill->styledTitle().string(), " App4");
    EXPECT_EQ(pill->toolTip(), "Attached: Window 4 — click to change");

    // Without a transcript the screenshot is the context.
    panel->askAIButton()->click();
    settle();
    ASSERT_EQ(asked.size(), 1);
    EXPECT_EQ(asked[0].prompt, AIAssistHandoff::noTranscriptInstruction());
    EXPECT_EQ(asked[0].summary, "App4 — Window 4");
    ASSERT_TRUE(asked[0].image);
    EXPECT_EQ(QImage::fromData(*asked[0].image).size(), QSize(400, 300));

    // Two quick presses while the first screenshot is still being taken: only the second asks.
    say("second thoughts");
    openPrompt("first");
    panel->submitCustomPrompt();
    openPrompt("second");
    panel->submitCustomPrompt();
    settle();
    ASSERT_EQ(asked.size(), 2);
    EXPECT_EQ(asked[1].prefix, "second");
    EXPECT_TRUE(asked[1].image);

    // The X id now belongs to another program: the question goes without an image, and its chip
    // says the window was not captured.
    {
        std::lock_guard lock(desktop.mutex);
        for (WindowList::Window& w : desktop.windows)
            if (w.id == 4)
                w.pid = 77;
    }
    panel->askAIButton()->click();
    settle();
    ASSERT_EQ(asked.size(), 3);
    EXPECT_FALSE(asked[2].image);
    EXPECT_EQ(asked[2].summary, "Not captured: App4 — Window 4");

    // "No screenshot" restores the pill; hiding while recording keeps a choice, hide() drops it.
    panel->attachWindowButton()->click();
    EXPECT_EQ(panel->windowPickerPopover()->currentSelection, panel->pendingAIWindow());
    panel->windowPickerPopover()->detachTapped();
    EXPECT_FALSE(panel->pendingAIWindow());
    EXPECT_EQ(pill->fillColor(), PanelColors::white(0.12));
    EXPECT_EQ(pill->styledTitle().string(), " Pick window");
    EXPECT_EQ(pill->toolTip(), "Pick window with context");
    attach(1);
    panel->hideKeepingRecording();
    EXPECT_TRUE(panel->pendingAIWindow());
    panel->hide();
    EXPECT_FALSE(panel->pendingAIWindow());
    EXPECT_EQ(pill->styledTitle().string(), " Pick window");
}

TEST_F(PanelTest, AnErrorThatEndsAHiddenSessionBringsThePanelBackWithTheMessage)
{
    start(Mode::liveAI);
    ASSERT_EQ(service->state().kind, Kind::recording);
    goLive();
    panel->hideKeepingRecording();
    advance(VoiceRecordingPanelWindow::hideDuration + 0.02);
    ASSERT_FALSE(panel->isPanelVisible());
    clients.last(Source::mic)->fail(-1, QStringLiteral("Lost realtime transcription connection: gone"));
    ASSERT_TRUE(TestWait::until([&] { return service->state().kind == Kind::error; }));
    drain();
    EXPECT_TRUE(panel->isPanelVisible());
    EXPECT_TRUE(panel->isBannerVisible());
    EXPECT_EQ(panel->bannerText(), service->state().text);
}
