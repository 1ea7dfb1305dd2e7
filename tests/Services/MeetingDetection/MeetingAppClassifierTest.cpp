/*
 * Checks the static parts of meeting detection against fixed inputs. The classifier maps a process
 * identity to a kind (not a meeting, native app, or browser) with a display name, and judges
 * window titles. The title reader runs on a fake window list, which shows how windows are matched
 * to a browser family and when titles count as unreadable. The mic monitor's filter runs on
 * hand-made source-output rows, and a bogus server address checks that serverAnswers gives up.
 */
#include <gtest/gtest.h>

#include "Platform/WindowList.h"
#include "Services/MeetingDetection/BrowserWindowTitleReader.h"
#include "Services/MeetingDetection/MeetingAppClassifier.h"
#include "Services/MeetingDetection/MicUsageMonitor.h"

#include <QCoreApplication>
#include <QFileInfo>

using Kind = MeetingAppClassifier::Classification::Kind;

TEST(MeetingAppClassifier, ClassifiesIdentities)
{
    // One table row. A browser row expects the family's display name, any other row expects the
    // platform name, and a notMeeting row expects an empty name.
    struct Case {
        const char* identity;
        Kind kind;
        const char* name; // platform or browser family
    };
    const Case cases[] = {
        { "com.Veskel.Veskel", Kind::notMeeting, "" },
        { "com.Veskel.Veskel.test", Kind::notMeeting, "" },
        { "", Kind::notMeeting, "" },
        { "us.zoom.xos", Kind::nativeApp, "Zoom" },
        { "zoom", Kind::nativeApp, "Zoom" },
        { "us.zoom.Zoom", Kind::nativeApp, "Zoom" },
        { "zoomer", Kind::notMeeting, "" }, // executables match exactly
        { "com.webex.meetingmanager", Kind::nativeApp, "Webex" },
        { "CiscoCollabHost", Kind::nativeApp, "Webex" },
        { "slack", Kind::nativeApp, "Slack" },
        { "com.slack.Slack", Kind::nativeApp, "Slack" },
        { "Discord", Kind::nativeApp, "Discord" },
        { "com.discordapp.Discord", Kind::nativeApp, "Discord" },
        { "telegram-desktop", Kind::nativeApp, "Telegram" },
        { "org.telegram.desktop", Kind::nativeApp, "Telegram" },
        { "skypeforlinux", Kind::nativeApp, "Skype" },
        { "Viber", Kind::nativeApp, "Viber" },
        { "com.microsoft.teams2", Kind::nativeApp, "Microsoft Teams" },
        { "com.google.Chrome", Kind::browser, "Chrome" },
        { "com.google.Chrome.helper", Kind::browser, "Chrome" },
        { "com.google.chrome", Kind::notMeeting, "" }, // prefixes are case-sensitive
        { "chrome", Kind::browser, "Chrome" },
        { "chromium", Kind::browser, "Chrome" },
        { "org.chromium.Chromium", Kind::browser, "Chrome" },
        { "msedge", Kind::browser, "Edge" },
        { "brave", Kind::browser, "Brave" },
        { "vivaldi-bin", Kind::browser, "Vivaldi" },
        { "opera", Kind::browser, "Opera" },
        { "firefox-esr", Kind::browser, "Firefox" },
        { "org.mozilla.firefox", Kind::browser, "Firefox" },
        { "com.apple.WebKit.GPU", Kind::browser, "Safari" },
        { "parecord", Kind::notMeeting, "" },
        { "brinvo", Kind::notMeeting, "" },
    };
    for (const Case& c : cases) {
        const auto result = MeetingAppClassifier::classify(QString::fromLatin1(c.identity));
        EXPECT_EQ(result.kind, c.kind) << c.identity;
        // The expected kind picks the field to compare. A row expecting notMeeting therefore also
        // proves that platformName comes back empty.
        const QString name = c.kind == Kind::browser ? result.family.displayName : result.platformName;
        EXPECT_EQ(name, QString::fromLatin1(c.name)) << c.identity;
    }
    // Pins the number of browser families. The table above uses seven distinct family names, so
    // one family goes unchecked by the rows.
    EXPECT_EQ(MeetingAppClassifier::browserFamilies().size(), 8);
}

TEST(MeetingAppClassifier, TitlesThatSuggestAMeeting)
{
    // Per the rows, neither the word nor a code is enough alone. The meet rows need both the word
    // and a code shaped three-four-three letters, and a four-four-three code is rejected.
    const std::pair<const char*, bool> cases[] = {
        { "ZOOM MEETING - Zoom", true },
        { "Meet - abc-defg-hij - Google Chrome", true },
        { "abc-defg-hij - Google Chrome", false },   // a code without "meet"
        { "Meeting notes - Google Docs", false },    // "meet" without a code
        { "Meet - abcd-efgh-ijk", false },           // code of the wrong shape
        { "https://meet.google.com/landing", true },
        { "Standup | Microsoft Teams", true },
        { "team-room on meet.jit.si", true },
        { "Slack | huddle with Ana", true },
        { "Inbox (3) - Mozilla Firefox", false },
        { "", false },
    };
    for (const auto& [title, expected] : cases)
        EXPECT_EQ(MeetingAppClassifier::titleSuggestsMeeting(QString::fromUtf8(title)), expected) << title;

    // An empty list gives false, and one matching title among several is enough for true.
    EXPECT_FALSE(MeetingAppClassifier::anyTitleSuggestsMeeting({}));
    EXPECT_TRUE(MeetingAppClassifier::anyTitleSuggestsMeeting({ "Inbox", "Google Meet" }));
    EXPECT_FALSE(MeetingAppClassifier::anyTitleSuggestsMeeting({ "Inbox", "Docs" }));
}

namespace {

// Returns whatever windows holds. A test can switch between no list at all (nullopt, as without an
// X server) and a concrete list between calls to the reader.
class FakeWindowList final : public WindowList {
public:
    std::optional<QList<Window>> windows;
    std::optional<QList<Window>> clientWindows() override { return windows; }
};

// Every window gets pid 100. The reader checks below look only at executable, wmClass and title.
WindowList::Window window(const char* executable, const char* wmClass, const char* title)
{
    WindowList::Window w;
    w.pid = 100;
    w.executable = QString::fromLatin1(executable);
    w.wmClass = QString::fromLatin1(wmClass);
    w.title = QString::fromUtf8(title);
    return w;
}

} // namespace

TEST(BrowserWindowTitleReader, ReadsTheFamilysWindowsByClassOrExecutable)
{
    FakeWindowList list;
    BrowserWindowTitleReader reader(&list);

    list.windows = std::nullopt; // no X server
    EXPECT_EQ(reader.windowTitles(QStringLiteral("com.google.Chrome")), std::nullopt);

    list.windows = QList<WindowList::Window> {
        window("chrome", "Google-chrome", "Meet - abc-defg-hij - Google Chrome"),
        window("", "Chromium", "New Tab - Chromium"),
        window("chrome", "Google-chrome", ""), // untitled windows are skipped
        window("xterm", "XTerm", "Google Meet notes"),
        window("firefox-esr", "firefox-esr", ""),
    };
    // The first window matches its family by executable and the second by its class alone, with an
    // empty executable. The untitled window is dropped. The terminal window is left out although
    // its title mentions a meeting, so matching goes by class or executable, never by title.
    EXPECT_EQ(reader.windowTitles(QStringLiteral("com.google.Chrome")),
        QStringList({ "Meet - abc-defg-hij - Google Chrome", "New Tab - Chromium" }));
    // A window without a title still shows the browser is readable: an empty list, not nothing.
    EXPECT_EQ(reader.windowTitles(QStringLiteral("org.mozilla.firefox")), QStringList());
    // No X11 window of that browser (e.g. a Wayland-native one): the titles cannot be read.
    EXPECT_EQ(reader.windowTitles(QStringLiteral("com.brave.Browser")), std::nullopt);
    // An identity outside every family gives nullopt, the same answer as an unreadable browser.
    EXPECT_EQ(reader.windowTitles(QStringLiteral("com.example.Unknown")), std::nullopt);
}

TEST(MicUsageMonitor, KeepsOnlyOtherProcessesRecordingFromRealSources)
{
    using Out = MicUsageMonitor::SourceOutput;
    // Source index 7 is listed as a monitor, so a stream recording from it is not microphone use.
    const QSet<quint32> monitors { 7 };
    // Pids above the kernel's limit, so that nothing is read from /proc for them.
    const qint32 p = 2'100'000'000;
    // Columns, as the row comments show: source index, corked, has client, pid, process name,
    // sandbox app id.
    const QList<Out> outputs {
        { 1, false, true, p, "/usr/bin/parecord", "" },
        { 1, false, true, p, "parecord", "" },            // a second stream of the same process
        { 1, true, true, p + 1, "zoom", "" },             // corked
        { 7, false, true, p + 2, "obs", "" },             // records a monitor source
        { 1, false, false, p + 3, "zoom", "" },           // no client
        { 1, false, true, -1, "zoom", "" },               // no pid
        { 1, false, true, 42, "brinvo", "" },             // our own process
        { 2, false, true, p + 4, "zoom", "us.zoom.Zoom" }, // sandboxed: the Flatpak id
    };
    const QList<MicAudioProcess> active = MicUsageMonitor::activeInputProcesses(outputs, monitors, 42);
    // Two of eight rows survive. The two streams with pid p merge into one entry, named by the
    // bare file name without its path. The sandboxed stream is named by its app id, not its
    // process name. The corked, monitor, clientless, pid -1 and own-pid 42 rows are dropped.
    EXPECT_EQ(active, (QList<MicAudioProcess> { { p, "parecord" }, { p + 4, "us.zoom.Zoom" } }));

    // The name a process was started under, from /proc.
    EXPECT_EQ(MicUsageMonitor::invokedNameForPid(qint32(QCoreApplication::applicationPid())),
        QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    // A pid with no /proc entry gives an empty name rather than an error.
    EXPECT_EQ(MicUsageMonitor::invokedNameForPid(p), QString());
}

TEST(MicUsageMonitor, AnUnreachableAudioServerIsReportedAsNotAnswering)
{
    // Points the client at a socket path that cannot exist. The call, given 3000 as its wait, must
    // then report false.
    qputenv("PULSE_SERVER", "unix:/nonexistent/brinvo-test/native");
    EXPECT_FALSE(MicUsageMonitor::serverAnswers(3000));
    // Cleared so that later tests in the same process reach the real server again.
    qunsetenv("PULSE_SERVER");
}
