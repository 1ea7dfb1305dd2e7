/*
 * Tests PasteService with fakes for the pasteboard, permissions, workspace, key injection, clock
 * and notifications, plus a real MediaFileManager in a temporary directory. writeToClipboard turns
 * a ClipRecord and a mode into pasteboard flavours. paste writes, activates the captured target,
 * and waits for it to be in front and for held keys to be let go. It then sends the keystroke that
 * fits the target's class, and otherwise leaves the text on the clipboard and posts a notice. Each
 * test builds a fresh PasteFixture, and moving its clock drives the service's delays.
 */
#include "ManualClock.h"
#include "PlatformFakes.h"

#include "Services/AppDetector.h"
#include "Services/PasteService.h"
#include "Storage/MediaFileManager.h"
#include "Utilities/MarkdownRenderer.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>

#include <gtest/gtest.h>

#include <random>

namespace {
using T = PasteboardType;

// Member order matters: dir before media, and workspace before tracker before service, because
// each later member is built from earlier ones.
struct PasteFixture {
    QTemporaryDir dir;
    MediaFileManager media { dir.path() + "/media" };
    FakePasteboard pasteboard;
    FakePermissions permissions;
    FakeWorkspace workspace;
    FakeKeyInjector keys;
    ManualClock clock;
    FakeNotifications notifications;
    AppDetector tracker { workspace };
    PasteService service { pasteboard, media, clock, &tracker };

    // Media bytes are saved through MediaFileManager and the returned name is stored, so the
    // record points at a real file under dir.
    ClipRecord record(const QString& type, std::optional<QString> text, std::optional<QByteArray> mediaBytes = {},
        const QString& extension = "bin")
    {
        ClipRecord r;
        r.contentType = type;
        r.textContent = std::move(text);
        if (mediaBytes)
            r.mediaFileName = media.save(*mediaBytes, extension);
        return r;
    }
};

// Builds a std::map from a brace list so that table rows can spell out the expected flavours.
std::map<T, QByteArray> flavours(std::initializer_list<std::pair<const T, QByteArray>> list) { return list; }
} // namespace

TEST(PasteService, FlavoursByTypeAndMode)
{
    const QByteArray rtf = "{\\rtf1\\ansi{\\fonttbl\\f0 Helvetica;}\\f0 Hello \\b bold\\b0\\par world}";
    const QByteArray html = "<p>Media <b>HTML</b></p>";
    // Plain mode writes only a string. Rich mode adds html or rtf only when there is such data;
    // plain text and markdown stay strings. Html without stored text gets its string by stripping
    // tags. Rtf gets its string from the media unless stored text exists, and fails on unreadable
    // rtf. Images write only their own flavour and ignore text. File paths drop blank lines. A
    // failing row writes nothing.
    struct Case {
        const char* name;
        QString type;
        std::optional<QString> text;
        std::optional<QByteArray> media;
        QString extension;
        PasteMode mode;
        bool result;
        std::map<T, QByteArray> expected;
    } cases[] = {
        { "text plain", "text", "memo", {}, "txt", PasteMode::plain, true, flavours({ { T::string, "memo" } }) },
        { "text rich", "text", "a <b> & \"c\"\r\nnext\n\nlast", {}, "txt", PasteMode::rich, true,
            flavours({ { T::string, "a <b> & \"c\"\r\nnext\n\nlast" } }) },
        { "notes rich", "text", "# Meeting Notes\n\n## Summary\nWe **agreed**.", {}, "txt", PasteMode::rich, true,
            flavours({ { T::string, "# Meeting Notes\n\n## Summary\nWe **agreed**." } }) },
        { "text from media", "text", {}, QByteArray("from file"), "txt", PasteMode::plain, true, flavours({ { T::string, "from file" } }) },
        { "text bad utf8", "text", {}, QByteArray("\xff\xfe"), "txt", PasteMode::plain, false, {} },
        { "html media rich", "html", "stored <i>text</i>", html, "html", PasteMode::rich, true,
            flavours({ { T::html, html }, { T::string, "stored <i>text</i>" } }) },
        { "html media plain", "html", "stored", html, "html", PasteMode::plain, true, flavours({ { T::string, "stored" } }) },
        { "html no media rich", "html", "<b>Hi</b> there", {}, "", PasteMode::rich, true,
            flavours({ { T::html, "<b>Hi</b> there" }, { T::string, "Hi there" } }) },
        { "html media only", "html", {}, html, "html", PasteMode::plain, true, flavours({ { T::string, "Media HTML" } }) },
        { "rtf plain from media", "rtf", {}, rtf, "rtf", PasteMode::plain, true, flavours({ { T::string, "Hello bold\nworld" } }) },
        { "rtf plain unreadable", "rtf", {}, QByteArray("not rtf"), "rtf", PasteMode::plain, false, {} },
        { "rtf plain stored", "rtf", "stored", rtf, "rtf", PasteMode::plain, true, flavours({ { T::string, "stored" } }) },
        { "rtf rich", "rtf", "stored", rtf, "rtf", PasteMode::rich, true, flavours({ { T::rtf, rtf }, { T::string, "stored" } }) },
        { "rtf rich no text", "rtf", {}, rtf, "rtf", PasteMode::rich, true, flavours({ { T::rtf, rtf } }) },
        { "rtf rich fallback", "rtf", "stored", {}, "", PasteMode::rich, true, flavours({ { T::string, "stored" } }) },
        { "png", "image", "ignored", QByteArray("PNGDATA"), "png", PasteMode::rich, true, flavours({ { T::png, "PNGDATA" } }) },
        { "tiff", "image", {}, QByteArray("TIFFDATA"), "tiff", PasteMode::plain, true, flavours({ { T::tiff, "TIFFDATA" } }) },
        { "image missing", "image", "has text", {}, "", PasteMode::plain, false, {} },
        { "pdf", "pdf", "text", QByteArray("%PDF"), "pdf", PasteMode::plain, true, flavours({ { T::pdf, "%PDF" }, { T::string, "text" } }) },
        { "pdf fallback", "pdf", "text", {}, "", PasteMode::plain, true, flavours({ { T::string, "text" } }) },
        { "pdf nothing", "pdf", {}, {}, "", PasteMode::plain, false, {} },
        { "file two paths", "file", "/a/one\n\n/b/two", {}, "", PasteMode::plain, true, flavours({ { T::fileNames, "/a/one\n/b/two" } }) },
        { "file paths from media", "file", {}, QByteArray("/m/x\n"), "txt", PasteMode::plain, true, flavours({ { T::fileNames, "/m/x" } }) },
        { "other with text", "video", "caption", {}, "", PasteMode::rich, true, flavours({ { T::string, "caption" } }) },
        { "other without text", "video", {}, {}, "", PasteMode::rich, false, {} },
    };
    for (const auto& c : cases) {
        PasteFixture f;
        // Seeds the pasteboard so a failing row can be shown to leave it untouched.
        f.pasteboard.setString("previous", T::string);
        ClipRecord r = f.record(c.type, c.text, c.media, c.extension);
        EXPECT_EQ(f.service.writeToClipboard(r, c.mode), c.result) << c.name;
        if (c.result)
            EXPECT_EQ(f.pasteboard.flavours(), c.expected) << c.name;
        else
            EXPECT_EQ(f.pasteboard.text(T::string), "previous") << c.name << ": pasteboard left as it was";
    }
}

TEST(PasteService, FileRecordFallsBackToItsURLAndMissingMediaCountsAsNoData)
{
    PasteFixture f;
    // Only newlines give no path, so the file URL is used, turned into a local path.
    ClipRecord r = f.record("file", QStringLiteral("\n\n"));
    r.fileURL = QStringLiteral("file:///home/u/doc.txt");
    EXPECT_TRUE(f.service.writeToClipboard(r, PasteMode::plain));
    EXPECT_EQ(f.pasteboard.lastList, QStringList { "/home/u/doc.txt" });

    ClipRecord escaping = f.record("image", {});
    // A media name leading outside the media directory is handled like missing media, so the write
    // fails.
    escaping.mediaFileName = QStringLiteral("../../etc/passwd.png");
    EXPECT_FALSE(f.service.writeToClipboard(escaping, PasteMode::plain));
}

TEST(PasteService, ActivatesTheTargetAndSendsThePasteKeystrokeAfterTheDelay)
{
    PasteFixture f;
    f.workspace.running = { FakeWorkspace::app("gedit", 41), FakeWorkspace::app("xterm", 42, "XTerm") };
    const ClipRecord memo = f.record("text", QStringLiteral("memo"));

    f.service.paste(memo, QStringLiteral("gedit"), PasteMode::rich);
    ASSERT_EQ(f.workspace.activated.size(), 1u);
    EXPECT_EQ(f.workspace.activated[0].pid, 41);
    // The keystroke goes 0.15 s after activation: 0.149 s is too early and 0.151 s is past it.
    f.clock.advance(0.149);
    EXPECT_TRUE(f.keys.sent.empty());
    f.clock.advance(0.002);
    EXPECT_EQ(f.keys.sent, std::vector { KeyInjector::Keystroke::ctrlV });

    // Terminals paste on Ctrl+Shift+V; XTerm binds none and takes the primary selection on Shift+Insert.
    f.workspace.running.push_back(FakeWorkspace::app("konsole", 43, "konsole"));
    f.service.paste(memo, QStringLiteral("konsole"), PasteMode::rich);
    f.clock.advance(0.15);
    EXPECT_EQ(f.keys.sent.back(), KeyInjector::Keystroke::ctrlShiftV);
    // The Ctrl+Shift+V path leaves the primary selection unset. Only the Shift+Insert path fills
    // it, with the same text as the clipboard.
    EXPECT_FALSE(f.pasteboard.selection);
    f.service.paste(f.record("text", QStringLiteral("into xterm")), QStringLiteral("xterm"), PasteMode::rich);
    f.clock.advance(0.15);
    EXPECT_EQ(f.keys.sent.back(), KeyInjector::Keystroke::shiftInsert);
    EXPECT_EQ(f.pasteboard.selection, QStringLiteral("into xterm"));
    EXPECT_EQ(f.pasteboard.text(T::string), "into xterm");
}

TEST(PasteService, GoesToTheCapturedWindowNotAnotherWindowOfTheSameProgram)
{
    PasteFixture f;
    // Two windows of one program, told apart only by window ids 0x100 and 0x200.
    const RunningApplication first = FakeWorkspace::app("python3", 41, "Editor", 0x100);
    const RunningApplication second = FakeWorkspace::app("python3", 42, "Editor", 0x200);
    f.workspace.running = { first, second };
    f.workspace.front = first; // captured while the older window was in front
    // Captures the front window, so the target is that window, not just the program.
    f.tracker.captureCurrentApp();
    f.workspace.front = second;

    const ClipRecord memo = f.record("text", QStringLiteral("memo"));
    f.service.paste(memo, f.tracker.lastFrontmostApp(), PasteMode::rich);
    ASSERT_EQ(f.workspace.activated.size(), 1u);
    EXPECT_EQ(f.workspace.activated[0].window, 0x100u);
    f.clock.advance(0.15);
    EXPECT_EQ(f.keys.sent, std::vector { KeyInjector::Keystroke::ctrlV });

    // Once the captured window is closed, no other window of the program gets the text.
    f.workspace.running = { FakeWorkspace::app("python3", 43, "Editor", 0x300), second };
    f.service.paste(memo, f.tracker.lastFrontmostApp(), PasteMode::rich);
    f.clock.advance(1);
    // No new activation or keystroke; the text still goes to the clipboard and one not-pasted
    // notice is posted.
    EXPECT_EQ(f.workspace.activated.size(), 1u);
    EXPECT_EQ(f.keys.sent.size(), 1u);
    EXPECT_EQ(f.pasteboard.text(T::string), "memo");
    ASSERT_EQ(f.notifications.posted.size(), 1u);
    EXPECT_EQ(f.notifications.posted[0].title, QString::fromUtf8(PasteService::notPastedTitle));
    EXPECT_EQ(f.notifications.posted[0].body, QString::fromUtf8(PasteService::notPastedMessage));
}

TEST(PasteService, KeystrokeWaitsUntilTheTargetIsActiveAndIsNotSentWhenItNeverIs)
{
    const struct {
        const char* name;
        std::optional<double> activeAt; // none: the window manager refuses
        std::optional<double> sentAt;
    } cases[] = {
        { "active at once", 0.0, 0.15 },
        { "active after 0.3 s", 0.3, 0.3 },
        { "active once a panel faded out", 1.2, 1.2 },
        { "active just within 3 s", 2.99, 3.0 },
        { "never active", std::nullopt, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PasteFixture f;
        const RunningApplication target = FakeWorkspace::app("gedit", 41);
        f.workspace.running = { target };
        f.workspace.front = FakeWorkspace::app("xterm", 42);
        // Activation has no effect, so the target comes to front only when the loop sets front.
        f.workspace.refuseActivation = true;
        f.service.paste(f.record("text", QStringLiteral("memo")), target, PasteMode::plain);
        std::optional<double> sentAt;
        // Step n sets front if (n−1)·0.01 has reached activeAt, then moves the clock to n·0.01 and
        // stamps any send there. For example, activeAt 0.3 sets front in step 31 and the send is
        // stamped 0.31, within 0.011 of 0.3. The 1e-9 absorbs rounding in the sums.
        for (int step = 1; step <= 400; ++step) { // four seconds in 10 ms steps
            if (c.activeAt && (step - 1) * 0.01 >= *c.activeAt - 1e-9)
                f.workspace.front = target;
            f.clock.advance(0.01);
            if (!sentAt && !f.keys.sent.empty())
                sentAt = step * 0.01;
        }
        EXPECT_EQ(f.pasteboard.text(T::string), "memo");
        if (c.sentAt) {
            ASSERT_TRUE(sentAt);
            EXPECT_NEAR(*sentAt, *c.sentAt, 0.011);
            EXPECT_EQ(f.keys.sent, std::vector { KeyInjector::Keystroke::ctrlV });
            EXPECT_TRUE(f.notifications.posted.empty());
            continue;
        }
        // Nothing goes to the window in front; the user is told the text is on the clipboard.
        EXPECT_TRUE(f.keys.sent.empty());
        ASSERT_EQ(f.notifications.posted.size(), 1u);
        EXPECT_EQ(f.notifications.posted[0].title, QStringLiteral("Not pasted"));
        EXPECT_EQ(f.notifications.posted[0].body, QString::fromUtf8("The text is on the clipboard \u2014 press Ctrl+V to paste."));
        EXPECT_EQ(f.notifications.posted[0].userInfo.value("action"), "none"); // a click opens nothing
    }
}

TEST(PasteService, KeystrokeWaitsUntilTheShortcutsKeysAreLetGo)
{
    PasteFixture f;
    const RunningApplication target = FakeWorkspace::app("gedit", 41);
    f.workspace.running = { target };
    f.keys.keysHeld = true; // Stop & Paste still held down
    f.service.paste(f.record("text", QStringLiteral("memo")), target, PasteMode::plain);
    // 2.5 s later nothing has gone out, and the service has asked the injector to wait up to
    // keyReleaseTimeoutMs for release.
    f.clock.advance(2.5);
    EXPECT_TRUE(f.keys.sent.empty()) << "sent while the shortcut's key was down, into its grab";
    EXPECT_EQ(f.keys.releaseTimeoutMs, PasteService::keyReleaseTimeoutMs);
    // Releasing sends at once, since the target is in front and the delay has passed.
    f.keys.release();
    EXPECT_EQ(f.keys.sent, std::vector { KeyInjector::Keystroke::ctrlV });
    EXPECT_TRUE(f.notifications.posted.empty());

    // The user moved to another window while holding the keys: nothing goes there.
    f.keys.keysHeld = true;
    f.service.paste(f.record("text", QStringLiteral("memo")), target, PasteMode::plain);
    f.clock.advance(0.15);
    // Front changes before release, so the check at release finds another window in front.
    f.workspace.front = FakeWorkspace::app("xterm", 42);
    f.keys.release();
    EXPECT_EQ(f.keys.sent.size(), 1u);
    ASSERT_EQ(f.notifications.posted.size(), 1u);
    EXPECT_EQ(f.notifications.posted[0].title, QString::fromUtf8(PasteService::notPastedTitle));
}

TEST(PasteService, NoTargetOrUnknownTargetSendsNoKeysAndLeavesTheTextOnTheClipboard)
{
    PasteFixture f;
    f.workspace.front = FakeWorkspace::app("gedit", 41);
    const ClipRecord memo = f.record("text", QStringLiteral("memo"));
    // A null target and a target not running each leave the text written, activate nothing, and
    // post one notice each.
    f.service.paste(memo, std::nullopt, PasteMode::plain);
    f.service.paste(memo, QStringLiteral("not-running"), PasteMode::plain);
    f.clock.advance(1);
    EXPECT_TRUE(f.workspace.activated.empty());
    EXPECT_TRUE(f.keys.sent.empty());
    EXPECT_EQ(f.pasteboard.text(T::string), "memo");
    EXPECT_EQ(f.notifications.posted.size(), 2u);
}

// A keystroke no window can get (a native Wayland window where the compositor lets no client
// type): the text stays on the clipboard and the notification says to press Ctrl+V.
TEST(PasteService, AKeystrokeThatCannotBeSentLeavesTheTextOnTheClipboardAndSaysSo)
{
    PasteFixture f;
    f.workspace.running = { FakeWorkspace::app("gedit", 41) };
    // The injector reports failure, but the fake still records the attempt, which the check below
    // relies on.
    f.keys.refuses = true;
    f.service.paste(f.record("text", QStringLiteral("memo")), QStringLiteral("gedit"), PasteMode::plain);
    f.clock.advance(0.15);
    EXPECT_EQ(f.keys.sent, std::vector { KeyInjector::Keystroke::ctrlV });
    EXPECT_EQ(f.pasteboard.text(T::string), "memo");
    ASSERT_EQ(f.notifications.posted.size(), 1u);
    EXPECT_EQ(f.notifications.posted[0].title, QString::fromUtf8(PasteService::notPastedTitle));
    EXPECT_EQ(f.notifications.posted[0].body, QString::fromUtf8(PasteService::notPastedMessage));
}

TEST(PasteService, WithoutTrustWritesButSendsNothingAndOpensThePane)
{
    PasteFixture f;
    // Without accessibility permission, paste still writes the clipboard, then prompts once and
    // opens that pane instead of activating or typing.
    f.permissions.accessibility = false;
    f.workspace.running = { FakeWorkspace::app("gedit", 41) };
    f.service.paste(f.record("text", QStringLiteral("memo")), QStringLiteral("gedit"), PasteMode::rich);
    EXPECT_EQ(f.pasteboard.text(T::string), "memo");
    f.clock.advance(1);
    // Runs queued work so that a queued prompt or activation would be counted too.
    QCoreApplication::processEvents();
    EXPECT_TRUE(f.keys.sent.empty());
    EXPECT_TRUE(f.workspace.activated.empty());
    EXPECT_EQ(f.permissions.accessibilityPrompts, 1);
    EXPECT_EQ(f.permissions.opened, std::vector { SettingsPane::accessibility });
}

TEST(PasteService, NothingToWriteActivatesAndSendsNothing)
{
    PasteFixture f;
    f.workspace.running = { FakeWorkspace::app("gedit", 41) };
    f.service.paste(f.record("video", std::nullopt), QStringLiteral("gedit"), PasteMode::rich);
    // Both a record with nothing to write and a failed pasteboard write stop paste before
    // activation.
    f.pasteboard.failWrites = true;
    f.service.paste(f.record("text", QStringLiteral("memo")), QStringLiteral("gedit"), PasteMode::rich);
    f.clock.advance(1);
    EXPECT_TRUE(f.workspace.activated.empty());
    EXPECT_TRUE(f.keys.sent.empty());
}

TEST(PasteService, TerminalClasses)
{
    for (const char* name : { "XTerm", "Gnome-terminal", "gnome-terminal-server", "konsole", "Xfce4-terminal", "Alacritty",
             "kitty", "Tilix", "Terminator", "URxvt" })
        EXPECT_TRUE(PasteService::isTerminal(name)) << name;
    // "xterminal" is rejected, so a name is not matched by prefix; an empty class is not a
    // terminal either.
    for (const char* name : { "Gedit", "firefox-esr", "", "xterminal" })
        EXPECT_FALSE(PasteService::isTerminal(name)) << name;
}
