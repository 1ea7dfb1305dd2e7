#include "DesktopProbe.h"
#include "FakeBrinvoService.h"
#include "FakeStreamingClient.h"
#include "ManualClock.h"
#include "PasteTarget.h"
#include "ShownPanel.h"
#include "ScopedSettings.h"
#include "StoppedAudioServer.h"
#include "TestWait.h"

#include "Foundation/Clock.h"
#include "Foundation/NotificationCenter.h"
#include "Platform/X11/X11Connection.h"
#include "Services/VoiceTranscription/VoiceTranscriptionService.h"
#include "UI/AIAssist/AIAssistWindow.h"
#include "UI/AIAssist/AIAssistWindowController.h"
#include "UI/StatusMenu/StatusItemManager.h"
#include "UI/VoicePanel/MicrophoneMenu.h"
#include "UI/VoicePanel/PillButton.h"
#include "UI/VoicePanel/VoiceRecordingPanelController.h"
#include "Utilities/Settings.h"

#include <QAbstractItemView>
#include <QCoreApplication>
#include <QMenu>
#include <QTemporaryDir>
#include <QWindow>

#include <xcb/xcb.h>

#include <gtest/gtest.h>


namespace {

// As the program does, the web view renders without OpenGL; set before the application object.
const bool softwareRendering = [] {
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    return true;
}();

QString run(const QString& program, const QStringList& args) { return TestWait::output(program, args); }

// Counts the mouse presses that reach a window (any widget in it).
struct PressCounter : QObject {
    explicit PressCounter(QObject* target) { target->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* event) override
    {
        count += event->type() == QEvent::MouseButtonPress;
        return false;
    }
    int count = 0;
};

quint32 activeWindow()
{
    return X11Connection::windowProperty(X11Connection::rootWindow(), "_NET_ACTIVE_WINDOW").value_or(0);
}

} // namespace

TEST(RecordingPanelDesktop, ClickingStopLeavesTheFrontWindowActiveAndStopsTheSession)
{
    ScopedSettings scoped;
    scoped.settings.setVeskelDeviceToken(QStringLiteral("device-token"));
    scoped.settings.setVoiceMemoAIRewriteEnabled(false);

    // A normal window of another program, in front.
    PasteTarget target;
    ASSERT_TRUE(target.printed("READY")) << target.output.constData();
    quint32 front = 0;
    ASSERT_TRUE(TestWait::until([&] {
        front = activeWindow();
        return front && X11Connection::windowProperty(front, "_NET_WM_PID").value_or(0) == quint32(target.process.processId());
    }, 10000)) << "the target window never became active";

    // The real capture on the test desktop's audio server; the realtime clients are fakes.
    FakeClientFactory clients;
    QTemporaryDir spool;
    VoiceTranscriptionService::Dependencies d;
    d.makeClient = clients.factory();
    d.spoolFolder = spool.path();
    d.relay.polish = [](const QString& text, auto done) { done(Result<QString, QString>::success(text)); };
    d.relay.recordTranscriptionCost = [](const QString&, double) {};
    d.relay.transcriptionModel = [] { return QStringLiteral("test-model"); };
    auto service = std::make_unique<VoiceTranscriptionService>(std::move(d));
    auto panel = std::make_unique<VoiceRecordingPanelController>(*service, Clock::system());
    panel->setup();
    const QSize opened(panel->window()->width(), 230); // 480 or wider, as its pills need
    ASSERT_GE(opened.width(), 480);

    panel->startRecording(Settings::CaptureMode::voiceMemo, VoiceTranscriptionService::FinalizeIntent::paste);
    ASSERT_TRUE(TestWait::until([&] { return service->state().kind == VoiceTranscriptionService::State::Kind::recording; }))
        << service->state().text.toStdString();
    const auto panelWindow = quint32(panel->window()->winId());
    ASSERT_TRUE(TestWait::until([&] {
        return run(QStringLiteral("xdotool"),
            { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                QStringLiteral("^Brinvo Recording$") })
            .contains(QString::number(panelWindow));
    }, 10000)) << "the panel was not mapped";
    // 6 px above the bottom of the work area, centred, on every desktop, above the normal window.
    const auto hasStates = [&] {
        const std::vector<quint32> states = DesktopProbe::cardinals(panelWindow, "_NET_WM_STATE", XCB_ATOM_ATOM);
        for (const char* state : { "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER" })
            if (std::find(states.begin(), states.end(), X11Connection::atom(state)) == states.end())
                return false;
        return true;
    };
    // The window manager places the panel and sets its states in its own time.
    TestWait::until([&] {
        const std::vector<quint32> area = DesktopProbe::cardinals(X11Connection::rootWindow(), "_NET_WORKAREA", XCB_ATOM_CARDINAL);
        const QRect placed = DesktopProbe::frame(panelWindow);
        return area.size() >= 4 && placed.size() == opened
            && placed.top() + placed.height() == int(area[1] + area[3]) - 6 && hasStates();
    }, 10000);
    const std::vector<quint32> area = DesktopProbe::cardinals(X11Connection::rootWindow(), "_NET_WORKAREA", XCB_ATOM_CARDINAL);
    ASSERT_GE(area.size(), 4u);
    const QRect placed = DesktopProbe::frame(panelWindow);
    EXPECT_EQ(placed.size(), opened);
    EXPECT_EQ(placed.top() + placed.height(), int(area[1] + area[3]) - 6);
    EXPECT_NEAR(placed.left() + placed.width() / 2, int(area[0] + area[2] / 2), 1);
    EXPECT_EQ(X11Connection::windowProperty(panelWindow, "_NET_WM_DESKTOP").value_or(0), 0xFFFFFFFFu);
    const std::vector<quint32> states = DesktopProbe::cardinals(panelWindow, "_NET_WM_STATE", XCB_ATOM_ATOM);
    for (const char* state : { "_NET_WM_STATE_ABOVE", "_NET_WM_STATE_SKIP_TASKBAR", "_NET_WM_STATE_SKIP_PAGER" })
        EXPECT_NE(std::find(states.begin(), states.end(), X11Connection::atom(state)), states.end()) << state;
    const int panelAt = DesktopProbe::stackIndex(panelWindow);
    const int frontAt = DesktopProbe::stackIndex(front);
    ASSERT_GE(panelAt, 0);
    ASSERT_GE(frontAt, 0);
    EXPECT_GT(panelAt, frontAt) << "the panel is not above the window";
    EXPECT_EQ(activeWindow(), front) << "showing the panel took the focus";

    // Click Stop where the X server has it; the recording ran long enough to count.
    TestWait::spin(400);
    const QPoint stop = panel->stopButton()->mapTo(panel->window(), panel->stopButton()->rect().center());
    run(QStringLiteral("xdotool"),
        { QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(panelWindow), QString::number(stop.x()),
            QString::number(stop.y()), QStringLiteral("click"), QStringLiteral("1") });
    EXPECT_TRUE(TestWait::until([&] { return service->state().kind != VoiceTranscriptionService::State::Kind::recording; }))
        << "the click did not stop the session";
    TestWait::spin(200);
    EXPECT_EQ(activeWindow(), front) << "clicking the panel took the focus";

    panel.reset();
    service.reset();
}

// The AI window opens clear of the recording panel and below it in the stack, also after the
// user clicks the AI window.
TEST(RecordingPanelDesktop, ThePanelStaysAboveTheAIWindowWhichOpensClearOfIt)
{
    ShownPanel shown;
    ASSERT_TRUE(shown.mapped()) << "the panel was not mapped";
    ASSERT_TRUE(shown.placed()) << "the panel was not placed";

    const auto owned = shown.assistant(MarkdownWebView::Engine::none);
    AIAssistWindowController& assist = *owned;
    assist.ensureWindow();
    // Where it would cover the panel's top row.
    const QRect panelFrame = DesktopProbe::frame(shown.id);
    assist.window()->move(panelFrame.left(), panelFrame.top() - AIAssistWindow::defaultHeight + 60);
    shown.fake.enqueue("POST", "/v1/chat/completions", FakeAnswer::events({ "data: [DONE]\n\n" }));
    assist.askAI(QStringLiteral("question"));
    const auto aiWindow = quint32(assist.window()->winId());

    ASSERT_TRUE(TestWait::until([&] { return DesktopProbe::stackIndex(aiWindow) >= 0; }, 10000)) << "the AI window was not mapped";
    EXPECT_TRUE(TestWait::until([&] { return DesktopProbe::stackIndex(shown.id) > DesktopProbe::stackIndex(aiWindow); }, 5000))
        << "the AI window is over the panel";
    ASSERT_TRUE(TestWait::until([&] { return DesktopProbe::frame(aiWindow).isValid(); }));
    EXPECT_FALSE(DesktopProbe::frame(aiWindow).intersects(DesktopProbe::frame(shown.id)))
        << "the AI window covers the panel";
    expectAnswerReadableBesidePanel(shown, assist.window());
    EXPECT_EQ(assist.window()->size(), QSize(AIAssistWindow::defaultWidth, AIAssistWindow::defaultHeight));

    // A click into the AI window raises it; the panel comes back over it.
    const QRect aiFrame = DesktopProbe::frame(aiWindow);
    run(QStringLiteral("xdotool"),
        { QStringLiteral("mousemove"), QString::number(aiFrame.center().x()), QString::number(aiFrame.top() + 200),
            QStringLiteral("click"), QStringLiteral("1") });
    ASSERT_TRUE(TestWait::until([&] { return activeWindow() == aiWindow; }, 10000)) << "the click did not activate the AI window";
    EXPECT_TRUE(TestWait::until([&] { return DesktopProbe::stackIndex(shown.id) > DesktopProbe::stackIndex(aiWindow); }, 5000))
        << "the click raised the AI window over the panel";
    assist.releaseWindow();
}

// The user drags the AI window over the panel's top row and clicks into its answer (the web view
// inside it): the panel still floats over it.
TEST(RecordingPanelDesktop, ThePanelStaysAboveTheAIWindowMovedOverItAndClickedInItsAnswer)
{
    ShownPanel shown;
    ASSERT_TRUE(shown.mapped()) << "the panel was not mapped";
    ASSERT_TRUE(shown.placed()) << "the panel was not placed";

    const auto owned = shown.assistant();
    AIAssistWindowController& assist = *owned;
    shown.fake.enqueue("POST", "/v1/chat/completions",
        FakeAnswer::events({ FakeAnswer::chatDelta(QStringLiteral("An answer to click into.")), "data: [DONE]\n\n" }));
    assist.askAI(QStringLiteral("question"));
    AIAssistWindow* window = assist.window();
    const auto aiWindow = quint32(window->winId());
    ASSERT_TRUE(TestWait::until([&] { return window->responseWebView()->hasEngine(); }, 20000)) << "the web engine module did not load";
    ASSERT_TRUE(TestWait::until([&] { return window->responseWebView()->isReady(); }, 20000)) << "the page never loaded";
    ASSERT_TRUE(TestWait::until([&] { return DesktopProbe::stackIndex(shown.id) > DesktopProbe::stackIndex(aiWindow)
        && DesktopProbe::stackIndex(aiWindow) >= 0; }, 10000));

    // Drag by the header until the window's bottom lies over the panel's top row. The window asks
    // the window manager to move it once the pointer went past the drag distance with the button
    // held (the first step), and the window manager takes over the drag once it has the request:
    // the pointer moves on until then.
    PressCounter presses(window->windowHandle());
    const QRect panelFrame = DesktopProbe::frame(shown.id);
    const QRect before = DesktopProbe::frame(aiWindow);
    const QPoint grip(before.left() + before.width() / 2, before.top() + 20);
    const int down = panelFrame.top() + 40 - before.bottom();
    run(QStringLiteral("xdotool"), { QStringLiteral("mousemove"), QString::number(grip.x()), QString::number(grip.y()),
        QStringLiteral("mousedown"), QStringLiteral("1") });
    ASSERT_TRUE(TestWait::until([&] { return presses.count == 1; })) << "the press did not reach the header";
    const auto overPanel = [&] { return DesktopProbe::frame(aiWindow).intersects(panelFrame); };
    for (int attempt = 0; attempt < 40 && !overPanel(); ++attempt) {
        run(QStringLiteral("xdotool"), { QStringLiteral("mousemove"), QString::number(grip.x() + attempt % 2),
            QString::number(grip.y() + (attempt == 0 ? 12 : down)) });
        TestWait::until(overPanel, 250);
    }
    run(QStringLiteral("xdotool"), { QStringLiteral("mouseup"), QStringLiteral("1") });
    ASSERT_TRUE(overPanel()) << "the drag did not move the AI window over the panel";

    // A click into the answer, above the panel. The window manager raises the window it clicks
    // before the click reaches it.
    ASSERT_TRUE(TestWait::until([&] { return DesktopProbe::stackIndex(shown.id) > DesktopProbe::stackIndex(aiWindow); }, 5000));
    const QRect moved = DesktopProbe::frame(aiWindow);
    const QPoint answer = window->responseWebView()->mapTo(window, window->responseWebView()->rect().center());
    ASSERT_LT(moved.top() + answer.y(), panelFrame.top()) << "the answer lies under the panel";
    run(QStringLiteral("xdotool"), { QStringLiteral("mousemove"), QString::number(moved.left() + answer.x()),
        QString::number(moved.top() + answer.y()), QStringLiteral("click"), QStringLiteral("1") });
    ASSERT_TRUE(TestWait::until([&] { return presses.count == 2; })) << "the click did not reach the answer";
    EXPECT_TRUE(TestWait::until([&] { return DesktopProbe::stackIndex(shown.id) > DesktopProbe::stackIndex(aiWindow); }, 5000))
        << "the AI window covers the panel";
    assist.releaseWindow();
}

// A click opens the microphone menu and its list stays open; a second click picks a microphone.
// Meanwhile the window in front keeps the keyboard: what the user types there lands there and
// nothing holds the keyboard grabbed (the global shortcuts keep reaching their root grabs).
TEST(RecordingPanelDesktop, AClickOpensTheMicrophoneMenuAndASecondClickPicksAMicrophone)
{
    PasteTarget target;
    ASSERT_TRUE(target.printed("READY")) << target.output.constData();
    ShownPanel shown;
    ASSERT_TRUE(shown.mapped()) << "the panel was not mapped";
    ASSERT_TRUE(shown.placed()) << "the panel was not placed";
    const auto type = [](const char* text) {
        run(QStringLiteral("xdotool"), { QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QString::fromLatin1(text) });
    };
    type("one");
    ASSERT_TRUE(target.printed("PASTED 0 one IN")) << target.readAll().constData();

    MicrophoneMenu* menu = shown.panel->micPopup();
    ASSERT_TRUE(TestWait::until([&] { return menu->count() >= 2; }, 20000)) << "the test desktop's audio server lists no microphone";
    const QPoint at = menu->mapTo(shown.panel->window(), menu->rect().center());
    run(QStringLiteral("xdotool"),
        { QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(shown.id), QString::number(at.x()),
            QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1") });
    QWidget* list = menu->view()->window();
    ASSERT_TRUE(TestWait::until([&] { return list->isVisible() && list->windowHandle() && list->windowHandle()->isExposed(); }, 10000))
        << "the click did not open the list";
    const auto listId = quint32(list->winId());
    ASSERT_TRUE(TestWait::until([&] { return DesktopProbe::frame(listId).isValid(); }));
    // It stays open: still shown once the focus changes that follow its grabs have come through.
    type(" two");
    ASSERT_TRUE(target.printed("PASTED 0 one two IN")) << "typing did not reach the window in front";
    EXPECT_FALSE(TestWait::until([&] { return !list->isVisible(); }, 1500)) << "the list closed by itself";
    EXPECT_FALSE(DesktopProbe::keyboardGrabbed()) << "the open menu holds the keyboard";

    // The second click, on the first device, picks it.
    const QRect item = menu->view()->visualRect(menu->model()->index(1, 0));
    const QPoint itemAt = menu->view()->viewport()->mapTo(list, item.center());
    run(QStringLiteral("xdotool"),
        { QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(listId), QString::number(itemAt.x()),
            QString::number(itemAt.y()), QStringLiteral("click"), QStringLiteral("1") });
    EXPECT_TRUE(TestWait::until([&] { return !list->isVisible(); })) << "the pick did not close the list";
    EXPECT_EQ(menu->currentIndex(), 1);
    EXPECT_EQ(shown.service->recorder().selectedDeviceUID(), menu->itemData(1).toString());
    type(" three");
    EXPECT_TRUE(target.printed("PASTED 0 one two three IN")) << target.readAll().constData();
    EXPECT_EQ(activeWindow(), PasteTarget::window(QStringLiteral("paste-target")));
}

// The panel shown while the audio server is too busy to answer: its microphone menu fills in
// once the server answers, and follows a microphone plugged in and out, without being shown again.
TEST(RecordingPanelDesktop, TheMicrophoneMenuFillsInWhenASlowAudioServerAnswers)
{
    const pid_t server = StoppedAudioServer::serverPid();
    ASSERT_GT(server, 0) << "no audio server answers at $PULSE_SERVER";
    auto stopped = std::make_unique<StoppedAudioServer>(server, 60000);
    ASSERT_TRUE(stopped->isStopped());
    ShownPanel shown;
    ASSERT_TRUE(shown.mapped()) << "the panel was not mapped";
    MicrophoneMenu* menu = shown.panel->micPopup();
    const auto listed = [&] {
        QStringList uids;
        for (int i = 1; i < menu->count(); ++i)
            uids << menu->itemData(i).toString();
        return uids;
    };
    TestWait::spin(1000); // the server answers a second late
    stopped.reset();
    EXPECT_TRUE(TestWait::until([&] { return listed().contains(QStringLiteral("fakemic")) && listed().contains(QStringLiteral("mic")); }, 20000))
        << listed().join(' ').toStdString();

    const auto pactl = [](const QStringList& args) { return run(QStringLiteral("pactl"), args).trimmed(); };
    const QString sink = pactl({ QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=plugfeed"),
        QStringLiteral("rate=24000"), QStringLiteral("channels=1") });
    const QString source = pactl({ QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
        QStringLiteral("master=plugfeed.monitor"), QStringLiteral("source_name=plugmic") });
    EXPECT_TRUE(TestWait::until([&] { return listed().contains(QStringLiteral("plugmic")); }, 20000)) << listed().join(' ').toStdString();
    for (const QString& module : { source, sink })
        if (!module.isEmpty())
            pactl({ QStringLiteral("unload-module"), module });
    EXPECT_TRUE(TestWait::until([&] { return !listed().contains(QStringLiteral("plugmic")); }, 20000)) << listed().join(' ').toStdString();
    EXPECT_EQ(menu->itemText(0), MicrophoneMenu::defaultDeviceName());
}

// Hide in Live AI: the tray menu, rebuilt on the panel's visibility notice as the application
// does, offers to show the panel again once the fade has taken it off the screen.
TEST(RecordingPanelDesktop, AfterHideTheTrayOffersToShowThePanelAgain)
{
    ShownPanel shown;
    StatusItemManager tray([] { return StatusItemManager::Context {}; }, [](StatusMenuCommand) {});
    tray.setup();
    QObject owner;
    NotificationCenter::shared().addObserver(QString::fromLatin1(NotificationName::voiceRecordingPanelVisibilityDidChange),
        &owner, [&](const QVariantMap&) { tray.updateVoiceActivity(VoiceActivity::recording, shown.panel->isPanelVisible()); });
    const auto offersShow = [&] {
        for (QAction* action : tray.menu()->actions())
            if (action->iconText() == QStringLiteral("Show Voice Recording Panel"))
                return true;
        return false;
    };

    shown.panel->startRecording(Settings::CaptureMode::liveAI, VoiceTranscriptionService::FinalizeIntent::paste);
    ASSERT_TRUE(TestWait::until([&] { return shown.service->state().kind == VoiceTranscriptionService::State::Kind::recording; }))
        << shown.service->state().text.toStdString();
    ASSERT_TRUE(shown.placed()) << "the panel was not placed";
    EXPECT_FALSE(offersShow());

    PillButton* hide = shown.panel->hideButton();
    const QPoint at = hide->mapTo(shown.panel->window(), hide->rect().center());
    run(QStringLiteral("xdotool"),
        { QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(shown.id), QString::number(at.x()),
            QString::number(at.y()), QStringLiteral("click"), QStringLiteral("1") });
    ASSERT_TRUE(TestWait::until([&] { return !shown.panel->window()->isVisible(); })) << "the click did not hide the panel";
    EXPECT_TRUE(TestWait::until(offersShow)) << "the tray still counts the panel as shown";
    EXPECT_EQ(shown.service->state().kind, VoiceTranscriptionService::State::Kind::recording);
    shown.service->cancel();
}

// An error that ended the recording stays on screen however long it stands, until a click on Stop
// dismisses it.
TEST(RecordingPanelDesktop, AClickOnStopDismissesAnErrorThatEndedTheRecording)
{
    ScopedSettings scoped;
    scoped.settings.setVeskelDeviceToken(QStringLiteral("device-token"));
    scoped.settings.setVoiceMemoAIRewriteEnabled(false);
    ManualClock clock; // the panel's delays and fades move only with it
    FakeClientFactory clients;
    QTemporaryDir spool;
    QTemporaryDir recordings;
    VoiceTranscriptionService::Dependencies d;
    d.makeClient = clients.factory();
    d.clock = &clock;
    d.spoolFolder = spool.path();
    d.recordingsFolder = recordings.path();
    d.relay.polish = [](const QString& text, auto done) { done(Result<QString, QString>::success(text)); };
    d.relay.recordTranscriptionCost = [](const QString&, double) {};
    d.relay.transcriptionModel = [] { return QStringLiteral("test-model"); };
    auto service = std::make_unique<VoiceTranscriptionService>(std::move(d));
    auto panel = std::make_unique<VoiceRecordingPanelController>(*service, clock);
    panel->setup();
    const auto panelWindow = quint32(panel->window()->winId());
    const auto shown = [&] {
        return run(QStringLiteral("xdotool"),
            { QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"), QStringLiteral("^Brinvo Recording$") })
            .contains(QString::number(panelWindow));
    };

    panel->startRecording(Settings::CaptureMode::voiceMemo, VoiceTranscriptionService::FinalizeIntent::paste);
    ASSERT_TRUE(TestWait::until([&] { return service->state().kind == VoiceTranscriptionService::State::Kind::recording; }))
        << service->state().text.toStdString();
    clock.advance(1); // the fade in
    ASSERT_TRUE(TestWait::until(shown, 10000)) << "the panel was not mapped";
    clients.last(RealtimeTranscriptionSource::mic)->completed(QStringLiteral("words so far"));
    clients.last(RealtimeTranscriptionSource::mic)->fail(-1, QStringLiteral("Lost realtime transcription connection: gone"));
    ASSERT_TRUE(TestWait::until([&] { return panel->isBannerVisible() && panel->bannerText() == service->state().text; }));
    ASSERT_EQ(service->state().kind, VoiceTranscriptionService::State::Kind::error);

    clock.advance(60);
    QCoreApplication::processEvents(); // the work the minute's timers posted
    X11Connection::windowProperty(panelWindow, "WM_STATE"); // a round trip: the server has all the panel asked for
    EXPECT_TRUE(panel->isPanelVisible());
    EXPECT_TRUE(shown()) << "the error went before it was dismissed";
    EXPECT_EQ(service->state().kind, VoiceTranscriptionService::State::Kind::error);

    const QPoint stop = panel->stopButton()->mapTo(panel->window(), panel->stopButton()->rect().center());
    run(QStringLiteral("xdotool"),
        { QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(panelWindow), QString::number(stop.x()),
            QString::number(stop.y()), QStringLiteral("click"), QStringLiteral("1") });
    ASSERT_TRUE(TestWait::until([&] { return service->state().kind == VoiceTranscriptionService::State::Kind::idle; }, 10000))
        << "the click did not dismiss the error";
    clock.advance(1); // the fade out
    EXPECT_TRUE(TestWait::until([&] { return !shown(); }, 10000)) << "the panel stayed after the error was dismissed";
    panel.reset();
    service.reset();
}
