/*
 * Each test runs against a live X desktop: a PasteTarget helper process shows rich-text editors
 * and prints "READY" and "PASTED <bold> <text> IN <title>" lines, which the tests wait for through
 * target.printed. A PasteService is built per test from the shared pasteboard, a MediaFileManager
 * in a temporary directory and the system clock. paste is then given a record, a target
 * application and a mode. Results are read from those printed lines, from the clipboard text, from
 * xdotool's active window and from the number of notices dunstctl reports as displayed.
 */
#include "DesktopProbe.h"
#include "PasteTarget.h"
#include "ScopedSettings.h"
#include "TestWait.h"

#include "Foundation/Clock.h"
#include "Platform/Pasteboard.h"
#include "Platform/Workspace.h"
#include "Services/AccessibilityChecker.h"
#include "Services/AppDetector.h"
#include "Services/PasteService.h"
#include "Services/ShortcutRegistrations.h"
#include "Storage/MediaFileManager.h"

#include <QClipboard>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

// Builds a record of content type "text" holding the given string; every other field keeps its
// default, so the tests paste plain text unless a record is built by hand.
ClipRecord textRecord(const QString& text)
{
    ClipRecord record;
    record.contentType = QStringLiteral("text");
    record.textContent = text;
    return record;
}

} // namespace

TEST(PasteDesktop, RecordArrivesAsRichTextInTheClientThatWasInFront)
{
    PasteTarget target;
    // READY is printed only once the last editor shown is both the active window and focused, so
    // the paste cannot race the window manager's activation.
    ASSERT_TRUE(target.printed("READY")) << target.output.constData();

    ASSERT_TRUE(AccessibilityChecker::isGranted());
    ASSERT_TRUE(PasteTarget::inFront());

    // Alt still held from the shortcut must not spoil the paste.
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), { "keydown", "alt" }), 0);

    QTemporaryDir dir;
    MediaFileManager media(dir.path() + "/media");
    ClipRecord record;
    // An html record with one bold run: a rich paste must keep the bold, which the target reports
    // as the 1 in "PASTED 1 Bold words".
    record.contentType = QStringLiteral("html");
    record.textContent = QStringLiteral("<b>Bold</b> words");
    {
        PasteService service(Pasteboard::general(), media, Clock::system());
        service.paste(record, AppDetector::shared().lastFrontmostApp(), PasteMode::rich);
    } // the service may go away at once; the keystroke and the clipboard stay
    // Clearing the output keeps an earlier line from matching. The first wait takes any PASTED
    // line; the second allows up to 3 s for the full line, since each text change prints a line.
    target.output.clear();
    ASSERT_TRUE(target.printed("PASTED")) << target.output.constData();
    EXPECT_TRUE(target.printed("PASTED 1 Bold words", 3000)) << target.output.constData();
    QProcess::execute(QStringLiteral("xdotool"), { "keyup", "alt" });
}

// While a grabbed key is down the X server sends every key to the grabbing client: a keystroke
// sent then would never reach the window.
TEST(PasteDesktop, StopAndPasteHeldDownPastesOnceItsKeysAreLetGo)
{
    ScopedSettings scoped; // the default shortcuts
    PasteTarget target;
    ASSERT_TRUE(target.printed("READY")) << target.output.constData();
    ASSERT_TRUE(PasteTarget::inFront());

    QTemporaryDir dir;
    MediaFileManager media(dir.path() + "/media");
    PasteService service(Pasteboard::general(), media, Clock::system());
    ShortcutRegistrations shortcuts;
    int pressed = 0;
    // The callback counts presses, so the test can tell one firing from repeats while the keys
    // stay held.
    shortcuts.onStopAndPaste = [&] {
        ++pressed;
        service.paste(textRecord(QStringLiteral("held words")), AppDetector::shared().lastFrontmostApp(), PasteMode::plain);
    };
    shortcuts.registerAll();
    ASSERT_TRUE(shortcuts.isLive(KeyRecorderView::Binding::voicePaste));

    QElapsedTimer held;
    held.start();
    target.output.clear();
    // Keys stay down until the shortcut has fired once and at least 1500 ms have passed. The paste
    // is therefore requested while the grab still holds the keyboard, and the text can only land
    // after release.
    ASSERT_TRUE(DesktopProbe::holdKeys(DesktopProbe::shortcutKeys(KeyRecorderView::Binding::voicePaste),
        [&] { return pressed == 1 && held.elapsed() >= 1500; }));
    EXPECT_TRUE(target.printed("PASTED 0 held words IN paste-target")) << target.output.constData();
    // Exactly one press over the whole hold: holding the keys must not fire the shortcut again.
    EXPECT_EQ(pressed, 1);
}

TEST(PasteDesktop, TextGoesToTheCapturedWindowOfAClientWithTwoWindows)
{
    // "2" makes one process with two editors, paste-target-1 and paste-target-2; the second is
    // shown last and is the one activated.
    PasteTarget target({ "2" });
    ASSERT_TRUE(target.printed("READY")) << target.output.constData();
    const quint32 first = PasteTarget::window("paste-target-1");
    const quint32 second = PasteTarget::window("paste-target-2");
    ASSERT_TRUE(first && second);

    // The second window is in front when the panel would appear.
    ASSERT_TRUE(TestWait::until([&] {
        // The capture is polled until it records the second window; this captured window is what
        // the later paste aims at.
        AppDetector::shared().captureCurrentApp();
        const auto& captured = AppDetector::shared().lastFrontmostWindow();
        return captured && captured->window == second;
    }));
    EXPECT_EQ(AppDetector::shared().lastFrontmostApp(), PasteTarget::id());

    // Meanwhile the user brings the first window of the same program to the front.
    DesktopProbe::run(QStringLiteral("xdotool"), { "windowactivate", "--sync", QString::number(first) });
    // Waits until the first window is really active, so the paste starts while another window of
    // the same program is in front.
    ASSERT_TRUE(TestWait::until([&] {
        return DesktopProbe::run(QStringLiteral("xdotool"), { "getactivewindow" }).trimmed().toUInt() == first;
    }));

    QTemporaryDir dir;
    MediaFileManager media(dir.path() + "/media");
    PasteService service(Pasteboard::general(), media, Clock::system());
    // Only the application id is passed, yet the text is expected in paste-target-2: the service
    // goes to the captured window, not to whichever window of that program is active now.
    service.paste(textRecord(QStringLiteral("dictated words")), AppDetector::shared().lastFrontmostApp(), PasteMode::plain);
    EXPECT_TRUE(target.printed("PASTED 0 dictated words IN paste-target-2")) << target.output.constData();
    // The 300 ms spin gives a stray keystroke time to reach the first window before the check that
    // it did not.
    TestWait::spin(300);
    EXPECT_FALSE(target.readAll().contains("IN paste-target-1")) << target.output.constData();
}

TEST(PasteDesktop, TargetTheWindowManagerWillNotActivateGetsNoKeystrokeAndTheTextStaysOnTheClipboard)
{
    // The first window refuses the keyboard focus, so the window manager never activates it.
    PasteTarget target({ "2", "nofocus" });
    ASSERT_TRUE(target.printed("READY")) << target.output.constData();
    // The target is taken from the refusing window's application rather than from the captured
    // front app, so the service must try to activate a window that will not take focus.
    const auto refusing = Workspace::shared().applicationOfWindow(PasteTarget::window("paste-target-1"));
    ASSERT_TRUE(refusing);

    QTemporaryDir dir;
    MediaFileManager media(dir.path() + "/media");
    PasteService service(Pasteboard::general(), media, Clock::system());
    service.paste(textRecord(QStringLiteral("kept words")), *refusing, PasteMode::plain);
    // After 1.5 s nothing may have been typed anywhere, and the text must still be left on the
    // clipboard for the user.
    TestWait::spin(1500);
    EXPECT_FALSE(target.readAll().contains("PASTED")) << target.output.constData(); // not into the window in front
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("kept words"));
    // The service looks for the target's activation 60 times before it gives up and tells so: a
    // loaded machine takes far longer than the 3 s those looks take on an idle one.
    EXPECT_TRUE(TestWait::until([] {
        return DesktopProbe::run(QStringLiteral("dunstctl"), { "count", "displayed" }).trimmed() == "1";
    }, 60000));
}

TEST(PasteDesktop, TextReachesAnXTermInFront)
{
    // The terminal runs a reader that writes every byte it gets to a file as it arrives.
    QTemporaryDir dir;
    const QString received = dir.filePath(QStringLiteral("received"));
    QProcess xterm;
    // sh gets "sh" as $0 and the file path as $1. With stty -icanon -echo, bytes reach cat at once
    // without waiting for a newline and without an echo. The empty .ready file marks the reader as
    // running.
    xterm.start(QStringLiteral("xterm"), { "-title", "paste-xterm", "-e", "sh", "-c",
                                              "stty -icanon -echo; : > \"$1.ready\"; exec cat > \"$1\"", "sh", received });
    ASSERT_TRUE(xterm.waitForStarted());
    ASSERT_TRUE(TestWait::until([&] { return QFileInfo::exists(received + ".ready"); }, 10000)) << "xterm did not start its reader";
    // The paste target is whatever AppDetector last captured, so the test waits until that capture
    // is the XTerm window.
    ASSERT_TRUE(TestWait::until([&] {
        AppDetector::shared().captureCurrentApp();
        const auto& captured = AppDetector::shared().lastFrontmostWindow();
        return captured && captured->wmClass == QLatin1String("XTerm");
    }, 10000)) << "xterm never came to the front";

    QTemporaryDir mediaDir;
    MediaFileManager media(mediaDir.path() + "/media");
    PasteService service(Pasteboard::general(), media, Clock::system());
    DesktopProbe::run(QStringLiteral("dunstctl"), { "close-all" }); // a notice like an earlier one would stack with it
    service.paste(textRecord(QStringLiteral("words for the terminal")), AppDetector::shared().lastFrontmostApp(), PasteMode::plain);
    QByteArray got;
    EXPECT_TRUE(TestWait::until([&] {
        QFile file(received);
        got = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        // An exact match means no extra bytes, such as a newline or leftover keys, reached the
        // terminal.
        return got == "words for the terminal";
    })) << "xterm received \"" << got.constData() << "\"";
    // A paste that reached its target shows no notice; close-all above started the count at zero.
    EXPECT_EQ(DesktopProbe::run(QStringLiteral("dunstctl"), { "count", "displayed" }).trimmed(), "0");

    xterm.terminate();
    xterm.waitForFinished(5000);
}

TEST(PasteDesktop, APasteWithNoTargetSendsNoKeysToTheClientInFront)
{
    PasteTarget target;
    ASSERT_TRUE(target.printed("READY")) << target.output.constData();

    QTemporaryDir dir;
    MediaFileManager media(dir.path() + "/media");
    PasteService service(Pasteboard::general(), media, Clock::system());
    DesktopProbe::run(QStringLiteral("dunstctl"), { "close-all" }); // a notice like an earlier one would stack with it
    // An empty optional means there is no target at all: the text should only be copied, and a
    // notice should say so.
    service.paste(textRecord(QStringLiteral("words with nowhere to go")), std::optional<QString>(), PasteMode::plain);
    EXPECT_TRUE(TestWait::until([&] {
        return DesktopProbe::run(QStringLiteral("dunstctl"), { "count", "displayed" }).trimmed() == "1";
    }, 30000)) << "no notice that the text was only copied";
    EXPECT_EQ(QGuiApplication::clipboard()->text(), QStringLiteral("words with nowhere to go"));
    // The editor in front must not receive the text, even though it holds the focus.
    EXPECT_FALSE(target.readAll().contains("PASTED")) << target.output.constData();
}

TEST(PasteDesktop, NotesArriveAsTheirTextInEitherMode)
{
    // A text record with Markdown in it: both modes must deliver the characters as written, with
    // the bold flag 0 and no rendering.
    const QString notes = QStringLiteral("# Meeting Notes\n\nWe **agreed** on it.");
    for (const PasteMode mode : { PasteMode::rich, PasteMode::plain }) {
        SCOPED_TRACE(rawValue(mode).toStdString());
        // A fresh target in each round, so the second mode's output cannot be mixed with the
        // first.
        PasteTarget target;
        ASSERT_TRUE(target.printed("READY")) << target.output.constData();
        ASSERT_TRUE(PasteTarget::inFront());
        QTemporaryDir dir;
        MediaFileManager media(dir.path() + "/media");
        PasteService service(Pasteboard::general(), media, Clock::system());
        service.paste(textRecord(notes), AppDetector::shared().lastFrontmostApp(), mode);
        EXPECT_TRUE(target.printed("PASTED 0 # Meeting Notes\n\nWe **agreed** on it.")) << target.output.constData();
    }
}
