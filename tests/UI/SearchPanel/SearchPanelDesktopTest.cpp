/*
 * Drives the history search panel on a real X11 desktop, moving the pointer and typing with the
 * xdotool command, and checks results in a separate paste-target client that prints what reaches
 * it. Each test fills a temporary clip store, connects a SearchPanelController to it and to a
 * PasteService on the general pasteboard, and calls setup() before toggle(). Before any synthetic
 * click, a test waits with TestWait::until for focus, exposure and placement by the window
 * manager, because a click sent earlier can land on whatever lies under a window that is not yet
 * mapped. The target's printed output, lines starting with PASTED, is the proof that a paste
 * happened.
 */
#include "../ScreenCheck.h"
#include "DesktopProbe.h"
#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "PasteTarget.h"
#include "ScopedSettings.h"
#include "SilentPlayer.h"
#include "TempClipStore.h"
#include "TestWait.h"
#include "WavFixture.h"
#include "TranscriptEntry.h"

#include "Foundation/Clock.h"
#include "Platform/Pasteboard.h"
#include "Platform/X11/X11Connection.h"
#include "Services/AccessibilityChecker.h"
#include "Services/AppDetector.h"
#include "Services/PasteService.h"
#include "Services/VoiceTranscription/VoiceTranscriptionService.h"
#include "Storage/ClipStore.h"
#include "UI/SearchPanel/SearchPanelController.h"
#include "UI/SearchPanel/TranscriptCardList.h"
#include "UI/SearchPanel/TranscriptPreview.h"
#include "UI/VoicePanel/VoiceRecordingPanelController.h"

#include <QApplication>
#include <QJsonObject>
#include <QMenu>
#include <QProcess>
#include <QPushButton>
#include <QWindow>

#include <gtest/gtest.h>

namespace {

// Runs xdotool to completion; true only for exit code 0, so a binary that cannot start, a crash
// and a failed command all read as false.
bool xdotool(const QStringList& args)
{
    return QProcess::execute(QStringLiteral("xdotool"), args) == 0;
}

// Moves the pointer to a global screen point and clicks the given X button number (1 is left, 3 is
// right) in a single xdotool invocation.
bool clickAt(const QPoint& global, int button)
{
    return xdotool({ QStringLiteral("mousemove"), QString::number(global.x()), QString::number(global.y()),
        QStringLiteral("click"), QString::number(button) });
}

} // namespace

TEST(SearchPanelDesktop, TypedQueryThenMenuPastesIntoTheClientInFrontAndAClickElsewhereHides)
{
    PasteTarget target;
    // The target prints READY once it is listening; its output so far is attached to the failure
    // so a startup problem shows.
    ASSERT_TRUE(target.printed("READY")) << target.output.constData();
    // These preconditions concern the environment rather than the panel: the paste can only be
    // observed when the accessibility check passes and the target client is in front.
    ASSERT_TRUE(AccessibilityChecker::isGranted());
    ASSERT_TRUE(PasteTarget::inFront());

    TempClipStore disk(Clock::system());
    ClipStore& store = disk.store;
    const QStringList texts = { QStringLiteral("groceries for the weekend"), QStringLiteral("budget review with Dana"),
        QStringLiteral("notes on the garden fence") };
    for (int i = 0; i < texts.size(); ++i)
        store.insert(transcriptEntry(texts[i], Clock::system().now() - 100 + i));

    SearchPanelController panel(Clock::system());
    panel.setClipStore(&store);
    panel.setPasteService(std::make_shared<PasteService>(Pasteboard::general(), disk.media, Clock::system()));
    panel.setup();
    panel.toggle();
    // All three cards must be listed before typing, so the later count of 1 shows that the query
    // filtered them.
    ASSERT_TRUE(TestWait::until([&] { return panel.displayedCount() == 3; }));
    // Typing goes to the focused window, so keystrokes sent before the panel is active would miss
    // its search field.
    ASSERT_TRUE(TestWait::until([&] { return QApplication::activeWindow() == panel.window(); }, 10000))
        << "the panel never took the focus";
    // Along the bottom of the 1440x900 test screen, once the window manager has placed it.
    EXPECT_TRUE(TestWait::until([&] { return panel.window()->geometry() == QRect(0, 900 - 310, 1440, 310); }))
        << panel.window()->geometry().y();
    // Reads the panel's _NET_WM_DESKTOP property through xprop; 4294967295 (0xFFFFFFFF) is the
    // value that property uses for a window shown on all desktops.
    QProcess xprop;
    xprop.start(QStringLiteral("xprop"), { QStringLiteral("-id"), QString::number(panel.window()->winId()),
        QStringLiteral("_NET_WM_DESKTOP") });
    ASSERT_TRUE(xprop.waitForFinished(5000));
    EXPECT_TRUE(xprop.readAllStandardOutput().contains("4294967295")) << "not on every desktop";

    // Types the query with 30 ms between keys into the focused search field.
    ASSERT_TRUE(xdotool({ QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("30"), QStringLiteral("budget") }));
    // Waits for both the count and the full query text, because the count alone could reach 1
    // before all six letters have arrived.
    ASSERT_TRUE(TestWait::until([&] { return panel.displayedCount() == 1 && panel.currentQuery() == QLatin1String("budget"); }))
        << panel.currentQuery().toStdString();

    // Right click on the card, then Paste Transcript from its menu.
    TranscriptCardListView* row = panel.collectionView();
    // Lays the row out now so cardRect gives the placed card's geometry before its centre is
    // mapped to screen coordinates.
    row->layoutNow();
    // After filtering, row 0 is the only card left, the budget entry.
    const QPoint card = row->viewport()->mapToGlobal(row->cardRect(panel.model()->index(0)).center());
    ASSERT_TRUE(clickAt(card, 3));
    QMenu* menu = nullptr;
    // The assignment inside the predicate keeps the popup that was found, so the action search
    // below works on that same menu.
    ASSERT_TRUE(TestWait::until([&] { return (menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())); }))
        << "no menu opened";
    QAction* paste = nullptr;
    // Finds the action by its visible text; if several match, the last one wins.
    for (QAction* action : menu->actions())
        if (action->text() == QLatin1String("Paste Transcript"))
            paste = action;
    ASSERT_TRUE(paste);
    // The menu takes clicks once the server has mapped it.
    ASSERT_TRUE(TestWait::until([&] {
        return menu->isVisible() && !menu->actionGeometry(paste).isEmpty() && menu->windowHandle()
            && menu->windowHandle()->isExposed();
    }, 10000));
    ASSERT_TRUE(clickAt(menu->mapToGlobal(menu->actionGeometry(paste).center()), 1));

    // Drops what the target printed earlier, so the check below matches only output from this
    // paste.
    target.output.clear();
    EXPECT_TRUE(target.printed("PASTED 0 budget review with Dana")) << target.output.constData();
    // Pasting must also hide the panel.
    EXPECT_FALSE(panel.window()->isVisible());

    // Shown again, a click into the other client's window closes the panel.
    panel.toggle();
    ASSERT_TRUE(TestWait::until([&] { return QApplication::activeWindow() == panel.window(); }, 10000));
    // When shown again, the panel lists all three entries, so the typed query does not carry over
    // after hiding.
    ASSERT_TRUE(TestWait::until([&] { return panel.displayedCount() == 3; }));
    // Clicked once the window manager is done with the panel, which it may focus before placing it.
    ASSERT_TRUE(TestWait::until([&] {
        return panel.window()->windowHandle()->isExposed() && panel.window()->geometry() == QRect(0, 900 - 310, 1440, 310);
    }, 10000)) << "the panel was not placed";
    // xdotool finds the window named exactly paste-target, and %1 refers to the first window that
    // search found; the click lands at 200,150 inside it, outside the panel.
    ASSERT_TRUE(xdotool({ QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^paste-target$"),
        QStringLiteral("mousemove"), QStringLiteral("--window"), QStringLiteral("%1"), QStringLiteral("200"),
        QStringLiteral("150"), QStringLiteral("click"), QStringLiteral("1") }));
    EXPECT_TRUE(TestWait::until([&] { return !panel.window()->isVisible(); }, 10000)) << "a click elsewhere left the panel open";
}

TEST(SearchPanelDesktop, ARecordingFromTheMicrophoneButtonPastesIntoTheClientThatWasInFrontOfThePanel)
{
    ScopedSettings scoped;
    FakeBrinvoService fake;
    FakeRealtimeService realtime(fake);
    // The fake realtime service answers a commit with this text, which the target must print at
    // the end.
    realtime.setCommitTranscript(QStringLiteral("words from the history panel"));
    // Canned answers for the client-secret and model-config requests, so the voice service runs in
    // proxy mode against the local fake server.
    fake.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::json(200, QJsonObject { { "mode", "proxy" } }));
    fake.setDefault("GET", "/v1/models/config", FakeAnswer::json(200, QJsonObject { { "models", QJsonObject {} } }));
    scoped.settings.setVeskelServerURLString(fake.rootURL().toString());
    scoped.settings.setVeskelRealtimeMode(QStringLiteral("proxy"));
    scoped.settings.setVeskelDeviceToken(QStringLiteral("device-token"));
    // Rewriting is off, and the expected paste below is the commit text word for word.
    scoped.settings.setVoiceMemoAIRewriteEnabled(false);
    scoped.settings.setCaptureMode(Settings::CaptureMode::voiceMemo);

    PasteTarget target;
    ASSERT_TRUE(target.printed("READY")) << target.output.constData();

    TempClipStore disk(Clock::system());
    ClipStore& store = disk.store;
    // The voice service and the panel share one PasteService.
    auto pasteService = std::make_shared<PasteService>(Pasteboard::general(), disk.media, Clock::system());
    VoiceTranscriptionService& voice = VoiceTranscriptionService::shared();
    voice.setClipStore(&store);
    voice.setPasteService(pasteService);
    voice.recorder().setInputDevice(QStringLiteral("fakemic"));
    VoiceRecordingPanelController& recordingPanel = VoiceRecordingPanelController::shared();
    recordingPanel.setup();
    // The voice service and the recording panel are process-wide shared objects. This guard's
    // destructor hides the panel and clears the store and paste service on every exit, including
    // an early ASSERT return. Because it is declared after disk and pasteService, it runs before
    // those are destroyed, so the service never keeps pointers into this test's store.
    struct Detach {
        VoiceTranscriptionService& voice;
        ~Detach()
        {
            VoiceRecordingPanelController::shared().hide();
            voice.setClipStore(nullptr);
            voice.setPasteService(nullptr);
        }
    } detach { voice };

    SearchPanelController panel(Clock::system());
    panel.setClipStore(&store);
    panel.setPasteService(pasteService);
    panel.setup();
    panel.toggle();
    ASSERT_TRUE(TestWait::until([&] { return QApplication::activeWindow() == panel.window(); }, 10000))
        << "the panel never took the focus";
    QPushButton* mic = nullptr;
    // Finds the microphone button by its accessible name; if several match, the last one wins.
    for (QPushButton* button : panel.window()->findChildren<QPushButton*>())
        if (button->accessibleName() == QLatin1String("Voice transcription"))
            mic = button;
    ASSERT_TRUE(mic);
    // Clicked once the window manager has placed the panel along the bottom of the screen.
    ASSERT_TRUE(TestWait::until([&] {
        return mic->isVisible() && panel.window()->windowHandle()->isExposed()
            && panel.window()->geometry() == QRect(0, 900 - 310, 1440, 310);
    }, 10000)) << "the panel was not placed";
    ASSERT_TRUE(clickAt(mic->mapToGlobal(mic->rect().center()), 1));

    SilentPlayer keepAlive(QStringLiteral("micfeed"));
    ASSERT_TRUE(TestWait::until([&] { return voice.state() == VoiceTranscriptionService::State::recording(); }, 10000))
        << "the microphone button started no recording";
    // Starting a recording hides the search panel.
    EXPECT_FALSE(panel.window()->isVisible());
    const QString speech = disk.dir.filePath(QStringLiteral("speech.wav"));
    ASSERT_TRUE(WavFixture::write(speech, WavFixture::speechLike(1.0, 24000), 24000));
    QProcess player;
    // Plays the fixture on the PulseAudio device micfeed and waits up to 10 s for paplay to exit.
    player.start(QStringLiteral("paplay"), { QStringLiteral("--device=micfeed"), speech });
    ASSERT_TRUE(player.waitForFinished(10000));
    ASSERT_TRUE(TestWait::until([&] { return voice.recordingDuration() > 1.5; }, 10000));

    // Stopping the recording starts the transcription that leads to the paste.
    recordingPanel.stopRecording();
    target.output.clear();
    // The IN part of the expected line names the window that received the paste, which shows the
    // text went to the client in front and not to the panel.
    EXPECT_TRUE(target.printed("PASTED 0 words from the history panel IN paste-target")) << target.output.constData();
    // Waits for transcription to end, so teardown does not start while the service is still
    // transcribing.
    ASSERT_TRUE(TestWait::until([&] { return voice.state().kind != VoiceTranscriptionService::State::Kind::transcribing; }, 10000));
}

TEST(SearchPanelDesktop, ReturnInThePreviewAndShiftDoubleClickPasteTheNotesAsTheirTextInEitherMode)
{
    struct Case {
        const char* name;
        PasteMode chosen;
        bool shiftDoubleClick; // else a click, then Return in the preview
    } cases[] = {
        { "Return, with formatting chosen", PasteMode::rich, false },
        { "Shift+double-click, plain text chosen", PasteMode::plain, true },
    };
    // Each case builds its own settings, target, store and panel, and all of them are destroyed at
    // the end of the iteration.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedSettings settings;
        // The chosen mode differs between cases, yet both expect the same Markdown source, so for
        // this notes entry neither mode changes the text that arrives.
        Settings::shared().setDefaultPasteMode(c.chosen);
        PasteTarget target;
        ASSERT_TRUE(target.printed("READY")) << target.output.constData();
        ASSERT_TRUE(PasteTarget::inFront());

        TempClipStore disk(Clock::system());
        ClipStore& store = disk.store;
        store.insert(transcriptEntry(QStringLiteral("# Meeting Notes\n\nWe **agreed** on the fence."), Clock::system().now()));
        SearchPanelController panel(Clock::system());
        panel.setClipStore(&store);
        panel.setPasteService(std::make_shared<PasteService>(Pasteboard::general(), disk.media, Clock::system()));
        panel.setup();
        panel.toggle();
        ASSERT_TRUE(TestWait::until([&] { return panel.displayedCount() == 1; }));
        ASSERT_TRUE(TestWait::until([&] { return QApplication::activeWindow() == panel.window(); }, 10000));
        EXPECT_TRUE(TestWait::until([&] { return panel.window()->geometry().y() == 900 - 310; }));
        TranscriptCardListView* row = panel.collectionView();
        row->layoutNow();
        const QPoint card = row->viewport()->mapToGlobal(row->cardRect(panel.model()->index(0)).center());

        target.output.clear();
        if (c.shiftDoubleClick) {
            // Holds Shift across two left clicks 80 ms apart at the card's centre, so the panel
            // receives a Shift+double-click.
            ASSERT_TRUE(xdotool({ "mousemove", QString::number(card.x()), QString::number(card.y()), "keydown", "shift",
                "click", "--repeat", "2", "--delay", "80", "1", "keyup", "shift" }));
        } else {
            // A single click opens the preview, and the Return below is handled there.
            ASSERT_TRUE(clickAt(card, 1));
            ASSERT_TRUE(TestWait::until([&] {
                TranscriptPreview* preview = panel.transcriptPreview();
                return preview && preview->windowHandle() && preview->windowHandle()->isExposed();
            }, 10000)) << "no preview opened";
            // Over neither the search field nor its card.
            const QWidget* chrome = panel.searchField()->parentWidget();
            const QRect preview = panel.transcriptPreview()->frameGeometry();
            EXPECT_FALSE(preview.intersects(QRect(chrome->mapToGlobal(QPoint(0, 0)), chrome->size())));
            EXPECT_FALSE(preview.contains(card));
            // Saves a grab of the whole root window under the name history-preview.
            ScreenCheck::save(DesktopProbe::windowImage(X11Connection::rootWindow()), QStringLiteral("history-preview"));
            ASSERT_TRUE(xdotool({ "key", "Return" }));
        }
        // In both paths the raw Markdown arrives with its newlines intact.
        EXPECT_TRUE(target.printed("PASTED 0 # Meeting Notes\n\nWe **agreed** on the fence.")) << target.output.constData();
        EXPECT_FALSE(panel.window()->isVisible());
    }
}
