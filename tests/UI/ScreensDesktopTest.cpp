#include "DesktopProbe.h"
#include "ScreenCheck.h"
#include "FakeBrinvoService.h"
#include "SearchPanel/SearchPanelTestSupport.h"
#include "TestWait.h"
#include "VoicePanel/VoicePanelFixture.h"

#include "Services/VoiceTranscription/VoiceTranscriptionService.h"
#include "UI/AIAssist/AIAssistWindow.h"
#include "UI/AIAssist/AIAssistWindowController.h"
#include "UI/SearchPanel/SearchPanelController.h"
#include "UI/SearchPanel/TranscriptCardList.h"
#include "UI/SearchPanel/TranscriptPreview.h"
#include "UI/VoicePanel/MicrophoneMenu.h"
#include "UI/VoicePanel/PillButton.h"
#include "UI/VoicePanel/VoiceRecordingPanelController.h"
#include "Utilities/Settings.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QCoreApplication>
#include <QFontInfo>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTabBar>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTextEdit>
#include <QToolButton>
#include <QWindow>

#include <gtest/gtest.h>

#include <cmath>
#include <utility>
#include <cstring>

// The recording panel in each mode, the AI assist window beside it after an answer, and the
// history panel with a meeting's notes and transcript, on the real display as a user sees them:
// what shows lies inside its window, no control covers another, and the windows stack as they
// must. With BRINVO_SCREENS_DIR set, each screen (the whole root window) is saved there as a PNG.

namespace {

// As the program does, the answer's web view renders without OpenGL; set before the application.
const bool softwareRendering = [] {
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    return true;
}();

using namespace ScreenCheck;
using Mode = Settings::CaptureMode;
using Source = RealtimeTranscriptionSource;

QImage grabScreen()
{
    QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->grabWindow(0).toImage() : QImage();
}

// The screen once it holds still: what was posted has run and two grabs in a row are alike.
QImage settledScreen()
{
    QCoreApplication::sendPostedEvents();
    QImage last = grabScreen(), now;
    TestWait::until([&] {
        now = grabScreen();
        return now == std::exchange(last, now);
    }, 10000);
    return now;
}

bool shown(const QWidget* widget) { return widget && widget->isVisible(); }

// Every shown control lies inside the window (and inside its parent), and no two overlap.
void expectWholeAndApart(const QWidget* window, const std::vector<std::pair<const char*, QWidget*>>& controls)
{
    std::vector<std::pair<const char*, QRect>> placed;
    for (const auto& [name, control] : controls) {
        if (!shown(control))
            continue;
        const QRect r = rectInWindow(control);
        EXPECT_TRUE(window->rect().contains(r)) << name << " leaves the window";
        if (control->parentWidget() && control->parentWidget() != window)
            EXPECT_TRUE(control->parentWidget()->rect().contains(control->geometry())) << name << " leaves its bar";
        for (const auto& [other, otherRect] : placed)
            EXPECT_FALSE(r.intersects(otherRect)) << name << " covers " << other;
        placed.emplace_back(name, r);
    }
}

// Share of the pixels of the area that are light (text, bars) on the dark material.
double lightShare(const QImage& image, const QRect& area)
{
    int light = 0, all = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            ++all;
            if (qGray(image.pixel(x, y)) > 140)
                ++light;
        }
    return all ? double(light) / all : 0;
}

// The window's frame where the X server has it, in root coordinates.
QRect serverGeometry(const QWidget* window) { return DesktopProbe::frame(quint32(window->winId())); }

// A light window of another program behind everything, as a desktop full of windows: what our
// windows leave unpainted shows against it.
struct Backdrop {
    static constexpr QRgb color = 0xffd8d8d8;
    QProcess helper;
    quint32 id = 0;
    Backdrop()
    {
        id = DesktopProbe::startWindowHelper(
            helper, QStringLiteral(BRINVO_SOLID_WINDOW), { "1440", "900", "backdrop", "#d8d8d8", "1", "frameless" });
        // Painting may trail the announcement: the colour is on the screen before any test looks.
        EXPECT_TRUE(TestWait::until([&] {
            const QRect frame = DesktopProbe::frame(id);
            const QImage screen = grabScreen();
            return frame.isValid() && screen.rect().contains(frame.center()) && screen.pixel(frame.center()) == color;
        }, 10000)) << "the backdrop was never painted";
    }
    ~Backdrop()
    {
        helper.kill();
        helper.waitForFinished(5000);
    }
};

// The panel fixture against the fake service, over a backdrop, its capture times on its clock.
class ScreensTest : public VoicePanelFixture {
protected:
    ScreensTest()
    {
        scoped.settings.setVeskelServerURLString(fake.rootURL().toString());
        capture.clock = &clock;
    }

    void advance(double seconds)
    {
        // In steps, so that every animation frame and the one-second transcript delay come due.
        for (double t = 0; t < seconds; t += 0.05) {
            clock.advance(std::min(0.05, seconds - t));
            drain();
        }
    }

    // A session in the mode, seven seconds in, with speech on the microphone (and the call's audio
    // in the modes that record it), the transcript of what was said shown.
    void record(Mode mode, const QStringList& micWords, const QStringList& systemWords = {})
    {
        panel->startRecording(mode, VoiceTranscriptionService::FinalizeIntent::paste);
        drain();
        ASSERT_EQ(service->state().kind, VoiceTranscriptionService::State::Kind::recording) << service->state().text.toStdString();
        for (auto& client : clients.made)
            client->report(RealtimeTranscriptionState::ready());
        ASSERT_TRUE(TestWait::until([&] { return capture.openMicStreams() > 0; }));
        const bool system = mode != Mode::voiceMemo;
        if (system)
            ASSERT_TRUE(TestWait::until([&] { return capture.openMonitorStreams() > 0; }));
        // Speech that swells and fades, 20 ms at a time.
        int chunk = 0;
        const auto speak = [&](int chunks) {
            for (int i = 0; i < chunks; ++i, ++chunk) {
                const float loud = float(0.02 + 0.12 * std::pow(std::sin(chunk * 0.21), 2) * (1 + std::sin(chunk * 0.05)));
                capture.pushMic(std::vector<float>(480, (chunk % 2 ? loud : -loud)));
                if (system)
                    capture.pushSystem(std::vector<float>(960, float(0.05 + 0.06 * std::abs(std::sin(chunk * 0.13)))));
                advance(0.02);
            }
        };
        speak(1);
        ASSERT_TRUE(TestWait::until([&] { return panel->waveformView()->mode() == WaveformView::Mode::micReady; }));
        speak(50); // past the microphone's ready mark
        for (int i = 0; i < micWords.size(); ++i) {
            if (const auto mic = clients.last(Source::mic))
                mic->completed(micWords[i]);
            speak(40);
            if (i < systemWords.size())
                if (const auto sys = clients.last(Source::system))
                    sys->completed(systemWords[i]);
            speak(40);
        }
        speak(100);
        // Levels reach the view in batches on the main thread; the bars show on the next frame.
        WaveformView* wave = panel->waveformView();
        ASSERT_TRUE(TestWait::until([&] { return wave->levels().size() == size_t(WaveformView::maxSamples); }));
        advance(1.2); // the transcript shows one second late
        for (int i = 0; i < 100 && panel->durationLabel()->text() < QLatin1String("0:07"); ++i)
            advance(0.1);
    }

    // The panel's controls, in its own words.
    std::vector<std::pair<const char*, QWidget*>> panelControls() const
    {
        return {
            { "Clean Up checkbox", panel->aiRewriteCheckbox() },
            { "pop-out button", panel->transcriptPopOutButton() },
            { "timer", panel->durationLabel() },
            { "Pick window", panel->attachWindowButton() },
            { "Ask AI", panel->askAIButton() },
            { "Ask AI chevron", panel->askAIChevronButton() },
            { "transcript", panel->transcriptTextView() },
            { "waveform", panel->waveformView() },
            { "microphone menu", panel->micPopup() },
            { "mode switch", panel->captureModeControl() },
            { "Stop & Paste", panel->stopPasteButton() },
            { "Stop", panel->stopButton() },
            { "Hide", panel->hideButton() },
        };
    }

    // The panel on screen, with every shown control whole and apart from the others.
    QImage checkPanel(const QString& name, QSize size)
    {
        QWidget* window = panel->window();
        EXPECT_TRUE(exposed(window));
        EXPECT_TRUE(TestWait::until([&] { return serverGeometry(window).size() == size; })) << name.toStdString();
        EXPECT_EQ(window->size(), size);
        expectWholeAndApart(window, panelControls());
        const QImage screen = settledScreen(); // the last frame painted
        save(screen, name);
        return screen;
    }

    Backdrop backdrop;
    FakeBrinvoService fake;
};

} // namespace

TEST_F(ScreensTest, RecordingPanelInEachMode)
{
    struct Case {
        Mode mode;
        const char* name;
        QSize size; // no width: as wide as its pills need, up to the voice memo's
        QStringList mic, system;
    };
    const int opened = panel->window()->width(); // 480 or wider, as the voice memo's pills' shortcuts need
    EXPECT_GE(opened, 480);
    const std::vector<Case> cases {
        { Mode::voiceMemo, "panel-voice-memo", QSize(opened, 230),
            { QStringLiteral("Remind me to send the budget draft to Dana before Friday,"),
                QStringLiteral("and book the meeting room for the review on Monday morning.") },
            {} },
        { Mode::meetingRecording, "panel-meeting", QSize(0, 134), { QStringLiteral("unseen") }, { QStringLiteral("unseen") } },
        { Mode::liveAI, "panel-live-ai", QSize(0, 230),
            { QStringLiteral("So where are we with the launch plan?"), QStringLiteral("Can we move the beta a week?") },
            { QStringLiteral("The beta build is ready, the store listing is not."),
                QStringLiteral("A week is fine if marketing agrees.") } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        record(c.mode, c.mic, c.system);
        QSize size = c.size;
        if (size.width() == 0) {
            size.setWidth(panel->window()->width());
            EXPECT_GE(size.width(), 480);
            EXPECT_LE(size.width(), opened);
        }
        const QImage screen = checkPanel(QString::fromLatin1(c.name), size);
        const QRect frame = serverGeometry(panel->window());
        ASSERT_TRUE(frame.isValid());
        EXPECT_EQ(panel->durationLabel()->text(), QStringLiteral("0:07"));
        // The waveform draws its bars over the panel's material: light bars, and between them the
        // panel, not a hole.
        const QRect wave = rectInWindow(panel->waveformView()).translated(frame.topLeft());
        EXPECT_GT(lightShare(screen, wave), 0.02) << "no level bars";
        const QRect transcript = rectInWindow(panel->transcriptTextView()).translated(frame.topLeft());
        if (size.height() > 134)
            EXPECT_GT(lightShare(screen, transcript), 0.01) << "no transcript text";
        if (c.mode == Mode::voiceMemo) {
            // The clean-up box is drawn dark on the dark panel, its mark light once ticked.
            QCheckBox* box = panel->aiRewriteCheckbox();
            QStyleOptionButton option;
            option.initFrom(box);
            const QRect indicator = box->style()->subElementRect(QStyle::SE_CheckBoxIndicator, &option, box)
                                        .translated(rectInWindow(box).topLeft() + frame.topLeft());
            const QRect inside = indicator.adjusted(3, 3, -3, -3);
            EXPECT_LT(qGray(screen.pixel(indicator.center())), 90) << "a light box on the dark panel";
            box->setChecked(true);
            const QImage ticked = settledScreen();
            save(ticked, QStringLiteral("panel-voice-memo-clean-up"));
            EXPECT_GT(lightShare(ticked, inside), 0.1) << "no mark in the ticked box";
            EXPECT_LT(lightShare(ticked, inside), 0.7) << "no mark in the ticked box";
            box->setChecked(false);
        }
        service->cancel();
        drain();
        panel->hide();
        advance(0.5);
        ASSERT_TRUE(TestWait::until([&] { return !panel->window()->isVisible(); }));
    }
}

// A microphone with a long name, in each mode: the menu shows the name's start and end with its
// middle left out, the whole name in its tool tip, and every control stays whole and apart.
TEST_F(ScreensTest, RecordingPanelWithALongMicrophoneName)
{
    const QString name = QStringLiteral("USB Audio Interface Analog Stereo 2");
    auto devices = capture.devices;
    devices.append({ QStringLiteral("usb2"), name });
    capture.setDevices(devices);
    service->recorder().setInputDevice(QStringLiteral("usb2"));
    const std::vector<std::pair<Mode, const char*>> modes { { Mode::voiceMemo, "panel-voice-memo-long-mic" },
        { Mode::meetingRecording, "panel-meeting-long-mic" }, { Mode::liveAI, "panel-live-ai-long-mic" } };
    for (const auto& [mode, shot] : modes) {
        SCOPED_TRACE(shot);
        record(mode, { QStringLiteral("Can we move the beta a week?") }, { QStringLiteral("A week is fine.") });
        MicrophoneMenu* menu = panel->micPopup();
        ASSERT_EQ(menu->currentText(), name);
        EXPECT_EQ(menu->toolTip(), name);
        const QString shown = menu->displayedText();
        const qsizetype dots = shown.indexOf(QChar(0x2026));
        EXPECT_TRUE(dots > 0 && name.startsWith(shown.left(dots)) && name.endsWith(shown.mid(dots + 1)) && shown.endsWith(QLatin1Char('2')))
            << shown.toStdString();
        checkPanel(QString::fromLatin1(shot), panel->window()->size());
        service->cancel();
        drain();
        panel->hide();
        advance(0.5);
        ASSERT_TRUE(TestWait::until([&] { return !panel->window()->isVisible(); }));
    }
}

TEST_F(ScreensTest, AIAssistWindowBesideThePanelAfterAnAnswer)
{
    record(Mode::liveAI, { QStringLiteral("What did we decide about the beta?") },
        { QStringLiteral("We move it a week and ship the listing first.") });
    QWidget* panelWindow = panel->window();
    ASSERT_TRUE(exposed(panelWindow));

    AIAssistWindowController::Dependencies deps;
    deps.chatModel = [] { return QStringLiteral("chat-model-test"); };
    deps.interviewPrompt = [] { return std::optional<QString>(); };
    AIAssistWindowController assist(deps);
    assist.setCompanionPanel(panelWindow);
    fake.enqueue("POST", "/v1/chat/completions",
        FakeAnswer::events({ FakeAnswer::chatDelta(QStringLiteral("## Decision\n\nThe beta moves **one week**; the store listing ships first.\n\n")),
            FakeAnswer::chatDelta(QStringLiteral("- Ask marketing to agree\n- Update the launch plan\n\n```\nbeta: +7 days\n```\n")),
            "data: [DONE]\n\n" }));
    assist.askAI(service->transcript().combined(), std::nullopt, QStringLiteral("Editor — launch-plan.md"));
    AIAssistWindow* window = assist.window();
    ASSERT_TRUE(window);
    const auto entry = assist.entries().back();
    ASSERT_TRUE(TestWait::until([&] { return entry->state != AIAssistEntry::State::streaming; }, 10000));
    EXPECT_EQ(entry->state, AIAssistEntry::State::done) << entry->errorMessage.toStdString();
    ASSERT_TRUE(exposed(window));
    ASSERT_TRUE(TestWait::until([&] { return window->responseWebView()->isReady(); }, 20000)) << "the answer page never loaded";

    // The panel stays over the AI window, which keeps clear of it.
    const auto aiID = quint32(window->winId());
    const auto panelID = quint32(panelWindow->winId());
    ASSERT_TRUE(TestWait::until([&] { return DesktopProbe::stackIndex(aiID) >= 0 && DesktopProbe::stackIndex(panelID) >= 0; }, 10000));
    EXPECT_TRUE(TestWait::until([&] { return DesktopProbe::stackIndex(panelID) > DesktopProbe::stackIndex(aiID); }, 5000)) << "the AI window is over the panel";
    EXPECT_FALSE(serverGeometry(window).intersects(serverGeometry(panelWindow))) << "the AI window covers the panel";
    EXPECT_EQ(window->size(), QSize(AIAssistWindow::defaultWidth, AIAssistWindow::defaultHeight));

    // Header, chip, answer and status whole and apart.
    expectWholeAndApart(window,
        { { "tab switch", window->tabs() }, { "Copy", window->copyButton() }, { "close", window->closeButton() },
            { "attachment chip", window->attachmentChip() }, { "answer", window->responseWebView() },
            { "status", window->statusLabel() } });
    EXPECT_EQ(window->tabs()->tabText(1), QStringLiteral("History (1)"));
    EXPECT_TRUE(window->attachmentChip()->isVisible());
    EXPECT_EQ(window->attachmentLabel()->text(), QStringLiteral("Editor — launch-plan.md"));
    // The page paints in its own process: its text shows, then the screen holds still.
    const QRect frame = serverGeometry(window);
    const QRect answer = rectInWindow(window->responseWebView()).translated(frame.topLeft());
    TestWait::until([&] { return lightShare(grabScreen(), answer) > 0.01; }, 10000);
    const QImage screen = settledScreen();
    save(screen, QStringLiteral("ai-assist-over-panel"));
    // The answer shows as text in its area.
    EXPECT_GT(lightShare(screen, answer), 0.01) << "the answer area is blank";
    // Rounded like the panel: the window behind shows at the corners, also without a compositor.
    for (const QPoint corner : { frame.topLeft(), frame.topRight(), frame.bottomLeft(), frame.bottomRight() })
        EXPECT_EQ(screen.pixel(corner), Backdrop::color) << "a square corner at " << corner.x() << "," << corner.y();
    EXPECT_LT(qGray(screen.pixel(frame.center().x(), frame.top() + 2)), 40) << "the top edge is cut";
    // Text sizes as the design gives them, in pixels.
    const std::vector<std::pair<const char*, std::pair<QWidget*, int>>> texts {
        { "tab switch", { window->tabs(), 11 } }, { "Copy", { window->copyButton(), 11 } },
        { "attachment", { window->attachmentLabel(), 10 } }, { "status", { window->statusLabel(), 11 } },
        { "empty history", { window->historyEmptyLabel(), 12 } },
    };
    for (const auto& [name, text] : texts)
        EXPECT_EQ(QFontInfo(text.first->font()).pixelSize(), text.second) << name;
    assist.releaseWindow();
}

namespace {

// The history panel's fixture (no transcripts yet) over a backdrop.
struct HistoryScreen {
    Backdrop backdrop;
    PanelFixture fixture;

    qint64 insert(const QString& text, double age) { return fixture.insert(text, fixture.clock.now() - age); }
};

} // namespace

TEST(ScreensDesktop, HistoryPanelWithAMeetingsNotesAndTranscript)
{
    HistoryScreen h;
    h.insert(QStringLiteral("Remind me to water the plants on Thursday."), 7200);
    h.insert(QStringLiteral("Speaker 1: Let's go through the launch plan.\nSpeaker 2: Sure. The beta build is ready, "
                            "the store listing is not.\nSpeaker 1: Can we move the beta a week?\nSpeaker 2: A week is "
                            "fine if marketing agrees."),
        120);
    h.insert(QStringLiteral("# Meeting Notes\n\n## Summary\nThe team went through the launch plan and agreed to move "
                            "the beta by one week.\n\n## Decisions\n- The beta moves to **Monday**.\n- The store "
                            "listing ships first.\n\n## Action items\n- Speaker 2: ask marketing to agree.\n- Speaker "
                            "1: update the `launch-plan.md`."),
        60);
    SearchPanelController& panel = *h.fixture.panel;
    panel.toggle();
    ASSERT_TRUE(TestWait::until([&] { return panel.displayedCount() == 3 && !panel.isSearching(); }));
    QWidget* window = panel.window();
    ASSERT_TRUE(exposed(window));
    ASSERT_TRUE(TestWait::until([&] { return serverGeometry(window) == QRect(0, 900 - 310, 1440, 310); }))
        << "not along the bottom of the screen";

    // Every card whole inside the row, none over another, none over the search field.
    TranscriptCardListView* row = panel.collectionView();
    row->layoutNow();
    std::vector<QRect> cards;
    for (int i = 0; i < panel.displayedCount(); ++i) {
        const QRect card = row->cardRect(panel.model()->index(i));
        EXPECT_EQ(card.size(), QSize(180, 230));
        EXPECT_TRUE(row->viewport()->rect().contains(card)) << "card " << i << " is cut";
        const QRect inWindow(row->viewport()->mapTo(window, card.topLeft()), card.size());
        EXPECT_FALSE(inWindow.intersects(rectInWindow(panel.searchField()))) << "card " << i;
        for (const QRect& other : cards)
            EXPECT_FALSE(inWindow.intersects(other)) << "card " << i;
        cards.push_back(inWindow);
    }
    save(settledScreen(), QStringLiteral("history-panel"));

    // The notes' preview over its card: inside the screen, its buttons inside it and apart.
    for (int item : { 0, 1 }) {
        const ClipRecord* record = panel.clipRecord(item);
        ASSERT_TRUE(record);
        panel.showTranscriptPreview(*record, item);
        TranscriptPreview* preview = panel.transcriptPreview();
        ASSERT_TRUE(preview);
        ASSERT_TRUE(exposed(preview));
        ASSERT_TRUE(TestWait::until([&] { return !preview->textView()->toPlainText().startsWith(QLatin1String("Loading")); }));
        const QRect previewFrame = serverGeometry(preview);
        EXPECT_TRUE(QGuiApplication::primaryScreen()->geometry().contains(previewFrame));
        expectWholeAndApart(preview, { { "text", preview->textView() }, { "Paste", preview->pasteButton() },
                                         { "Copy", preview->copyButton() } });
        const QString text = preview->textView()->toPlainText();
        if (item == 0) {
            EXPECT_FALSE(text.contains(QLatin1String("**")) || text.contains(QLatin1String("## "))) << "markup shows";
        } else {
            EXPECT_TRUE(text.contains(QLatin1String("\nSpeaker 2: Sure."))) << "speaker turns run together";
        }
        save(settledScreen(), item == 0 ? QStringLiteral("history-notes-preview") : QStringLiteral("history-transcript-preview"));
        const QPointer<TranscriptPreview> closed(preview);
        preview->close();
        ASSERT_TRUE(TestWait::until([&] { return !closed; })) << "the closed preview stayed"; // it deletes itself
    }
}
