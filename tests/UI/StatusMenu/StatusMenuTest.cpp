/*
 * Tests the status menu from several sides. StatusMenuBuilder's row list is checked for each
 * account, updater and voice state. The history tooltip is followed through an AppDelegate on
 * fakes as hotkeys are refused or registered. Further tests cover the composed tray icon's pixels
 * and badges, the menu being rebuilt and sending commands, recolouring when the palette changes,
 * legibility on light and dark panels, and the one-time notice when no tray host runs. The helpers
 * flatten rows into Line records and build the expected menus from fixed head, history and quit
 * parts.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMenu>
#include <QPalette>
#include <QSystemTrayIcon>
#include <QPainter>
#include <QSvgRenderer>
#include <QTemporaryDir>

#include <cmath>

#include "../../App/FakeAppEnvironment.h"

#include "App/AppDelegate.h"
#include "App/DesktopAppEnvironment.h"
#include "Foundation/NotificationCenter.h"
#include "ManualClock.h"
#include "Platform/CarbonKeyMap.h"
#include "PlatformFakes.h"
#include "ScopedSettings.h"
#include "UI/StatusMenu/StatusItemManager.h"
#include "UI/StatusMenu/StatusMenuBuilder.h"

namespace {

using C = StatusMenuCommand;

// A flat, comparable form of one StatusMenuRow, holding only the fields the tests check.
struct Line {
    QString title; // "-" for a separator
    bool enabled;
    std::optional<C> command;
    QString key;
};

// Separators all map to the same Line as sep, so their other fields never affect a comparison.
std::vector<Line> linesOf(const std::vector<StatusMenuRow>& rows)
{
    std::vector<Line> out;
    for (const auto& r : rows)
        out.push_back(r.isSeparator ? Line { QStringLiteral("-"), false, std::nullopt, {} }
                                    : Line { r.title, r.enabled, r.command, r.key });
    return out;
}

// The size check is an ASSERT so that a length mismatch stops before indexing past either vector.
// Each field is compared on its own and tagged with the case name and row index.
void expectLines(const std::vector<Line>& actual, const std::vector<Line>& expected, const char* name)
{
    ASSERT_EQ(actual.size(), expected.size()) << name;
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(actual[i].title, expected[i].title) << name << " row " << i;
        EXPECT_EQ(actual[i].enabled, expected[i].enabled) << name << " row " << i;
        EXPECT_EQ(actual[i].command, expected[i].command) << name << " row " << i;
        EXPECT_EQ(actual[i].key, expected[i].key) << name << " row " << i;
    }
}

const Line sep { QStringLiteral("-"), false, std::nullopt, {} };
// The four rows that open every expected menu.
const std::vector<Line> head {
    { QStringLiteral("About Brinvo"), true, C::about, {} },
    { QStringLiteral("Preferences…"), true, C::openPreferences, QStringLiteral(",") },
    { QStringLiteral("Show Onboarding"), true, C::showOnboardingAction, {} },
    { QStringLiteral("Interview Prompt…"), true, C::openInterviewPromptAction, {} },
};
const Line history { QStringLiteral("Transcript History"), true, C::showTranscriptHistoryAction, {} };
const Line quit { QStringLiteral("Quit Brinvo"), true, C::quit, QStringLiteral("q") };
const std::vector<Line> idleVoice {
    { QStringLiteral("Start Voice Memo"), true, C::startTranscriptionAction, {} },
    { QStringLiteral("Start Meeting Recording"), true, C::startVoiceRecordingWithSystemAudioAction, {} },
    { QStringLiteral("Start with Live AI"), true, C::startVoiceRecordingWithLiveAIAction, {} },
};

// Builds the expected layout: head, any top extras, separator, account rows, separator, history,
// separator, voice rows, separator, quit. Signed out and idle gives 4 + 0 + 1 + 1 + 1 + 1 + 1 + 3
// + 1 + 1 = 14 rows.
std::vector<Line> menu(std::vector<Line> top, std::vector<Line> account, std::vector<Line> voice)
{
    std::vector<Line> out = head;
    out.insert(out.end(), top.begin(), top.end());
    out.push_back(sep);
    out.insert(out.end(), account.begin(), account.end());
    out.push_back(sep);
    out.push_back(history);
    out.push_back(sep);
    out.insert(out.end(), voice.begin(), voice.end());
    out.push_back(sep);
    out.push_back(quit);
    return out;
}

} // namespace

TEST(StatusMenuBuilder, RowsForEachAccountAndRecordingState)
{
    using A = StatusMenuBuilder::Account;
    const Line signIn { QStringLiteral("Sign In to Brinvo…"), true, C::signInAction, {} };
    const Line signOut { QStringLiteral("Sign Out"), true, C::signOutAction, {} };
    const Line notes { QStringLiteral("Meeting Notes Prompt…"), true, C::openMeetingNotesPromptAction, {} };
    const Line updates { QStringLiteral("Check for Updates…"), true, C::checkForUpdatesAction, {} };
    const auto signedInAs = [](const QString& email) {
        return Line { QStringLiteral("Signed in as ") + email, false, std::nullopt, {} };
    };
    const Line signedInNoInfo { QStringLiteral("Signed in to Brinvo"), false, std::nullopt, {} };
    const Line stop { QStringLiteral("Stop Voice Recording"), true, C::stopVoiceRecordingAction, {} };

    struct Case {
        const char* name;
        StatusMenuBuilder::Inputs in;
        std::vector<Line> expected;
    };
    // Going by the case names, the Inputs fields are the activity, whether the recording panel is
    // shown, signed in, the optional account, and whether the updater offers checks. The "stale
    // admin info" case shows that an admin account adds the notes row even when signed out, while
    // the account rows still offer sign-in.
    const std::vector<Case> cases {
        { "signed out", { VoiceActivity::idle, false, false, std::nullopt, false, {} },
            menu({}, { signIn }, idleVoice) },
        { "signed out, stale admin info ignored for account lines",
            { VoiceActivity::idle, false, false, A { QStringLiteral("a@b.c"), true }, false, {} },
            menu({ notes }, { signIn }, idleVoice) },
        { "signed in, no account info yet", { VoiceActivity::idle, false, true, std::nullopt, false, {} },
            menu({}, { signedInNoInfo, signOut }, idleVoice) },
        { "signed in, non-admin",
            { VoiceActivity::idle, false, true, A { QStringLiteral("ann@example.com"), false }, false, {} },
            menu({}, { signedInAs(QStringLiteral("ann@example.com")), signOut }, idleVoice) },
        { "signed in, admin",
            { VoiceActivity::idle, false, true, A { QStringLiteral("boss@example.com"), true }, false, {} },
            menu({ notes }, { signedInAs(QStringLiteral("boss@example.com")), signOut }, idleVoice) },
        { "an updater that offers checks", { VoiceActivity::idle, false, false, std::nullopt, true, {} },
            menu({ updates }, { signIn }, idleVoice) },
        { "recording, panel shown", { VoiceActivity::recording, true, false, std::nullopt, false, {} },
            menu({}, { signIn }, { { QStringLiteral("Voice Recording…"), false, std::nullopt, {} }, stop }) },
        { "recording, panel hidden", { VoiceActivity::recording, false, false, std::nullopt, false, {} },
            menu({}, { signIn },
                { { QStringLiteral("Voice Recording (panel hidden)…"), false, std::nullopt, {} },
                    { QStringLiteral("Show Voice Recording Panel"), true, C::showVoiceRecordingPanelAction, {} }, stop }) },
        { "transcribing", { VoiceActivity::transcribing, false, true, std::nullopt, false, {} },
            menu({}, { signedInNoInfo, signOut },
                { { QStringLiteral("Transcribing recording…"), false, std::nullopt, {} },
                    { QStringLiteral("Transcript & notes will appear in history"), false, std::nullopt, {} } }) },
    };
    // Each case builds its rows independently, and a failure names the case through expectLines.
    for (const auto& c : cases)
        expectLines(linesOf(StatusMenuBuilder::buildMenu(c.in)), c.expected, c.name);
}

// The tooltip names the history shortcut the delegate's registrations hold live: a combination
// another program holds is not offered, and a newly recorded one shows once it is registered.
TEST(StatusMenuBuilder, HistoryTooltipNamesTheShortcut)
{
    ScopedSettings settings;
    Settings::shared().setOnboardingState(Settings::OnboardingState::completed);
    FakeHotkeyRegistrar registrar;
    FakeKeyboardLayout layout;
    // Key codes 11 and 45 are the ones recorded below; the layout gives them the letters the
    // tooltip shows (B, N).
    layout.keys = { { 9, QStringLiteral("v") }, { 11, QStringLiteral("b") }, { 45, QStringLiteral("n") } };
    FakeNotifications notifications; // the refused grab is told
    DesktopAppEnvironment desktop; // the program's own registrations and shortcut text
    FakeAppEnvironment::Config config;
    config.shortcuts = &desktop;
    QStringList log;
    AppDelegate delegate(std::make_unique<FakeAppEnvironment>(&config, &log));
    delegate.runLaunchSequence();
    // Finds the history row by its shown text. A sentinel string comes back when the row is
    // missing, so the comparison fails with a readable message.
    const auto toolTip = [&] {
        for (QAction* a : delegate.statusItemManager()->menu()->actions())
            if (a->iconText() == QStringLiteral("Transcript History"))
                return a->toolTip();
        return QStringLiteral("no Transcript History row");
    };
    const auto toolTipText = [&] { return toolTip().toStdString(); };
    const QString browse = QStringLiteral("Browse and search past voice and meeting transcripts.");
    EXPECT_EQ(toolTipText(), (browse + QStringLiteral(" Global shortcut: Shift+Super+V")).toStdString());

    // The user records Ctrl+B, which another program holds: no shortcut is offered.
    registrar.taken.insert({ 11, HotkeyModifiers { .control = true } });
    Settings::shared().setHotkeyKeyCode(11);
    Settings::shared().setHotkeyModifiers(CarbonKeyMap::controlBit);
    // The change notification makes the delegate take up the new settings. Since the grab is
    // refused, the tooltip loses its shortcut suffix.
    NotificationCenter::shared().post(QString::fromLatin1(NotificationName::tamblixHotkeyDidChange));
    EXPECT_EQ(toolTipText(), browse.toStdString());

    // Then Ctrl+N, which is free: named as soon as it holds its grab.
    Settings::shared().setHotkeyKeyCode(45);
    NotificationCenter::shared().post(QString::fromLatin1(NotificationName::tamblixHotkeyDidChange));
    // The text is checked only once the registrar holds the grab, since the tooltip names only a
    // live registration.
    ASSERT_TRUE(registrar.isLive(45, HotkeyModifiers { .control = true }));
    EXPECT_EQ(toolTipText(), (browse + QStringLiteral(" Global shortcut: Ctrl+N")).toStdString());
    // Shuts the delegate down while the fakes it uses are still alive.
    delegate.applicationWillTerminate();
}

TEST(StatusItemManager, BadgePixels)
{
    const QColor label(20, 30, 200);
    const QImage idle = StatusItemManager::composedIcon(std::nullopt, label);
    ASSERT_FALSE(idle.isNull());
    EXPECT_EQ(idle.size(), QSize(20, 20)); // 22 × 0.93 = 20.46, rounded

    // Opaque artwork takes the label colour; transparent areas stay transparent.
    const QColor body = idle.pixelColor(10, 6); // inside the microphone capsule
    EXPECT_EQ(body.rgb(), label.rgb());
    EXPECT_EQ(body.alpha(), 255);
    EXPECT_EQ(idle.pixelColor(1, 1).alpha(), 0);

    struct Case {
        const char* name;
        QColor badge;
        int alpha;
    };
    // The expected alphas are compared within ±2 to allow for antialiasing.
    for (const Case& c : { Case { "recording", StatusItemManager::recordingBadgeColor(), 166 },
             Case { "transcribing", StatusItemManager::transcribingBadgeColor(), 217 } }) {
        const QImage icon = StatusItemManager::composedIcon(c.badge, label);
        ASSERT_EQ(icon.size(), idle.size()) << c.name;
        // The 6-point dot sits one point in from the lower-left corner: centre (4, 15).
        const QColor dot = icon.pixelColor(4, 15);
        EXPECT_NEAR(dot.alpha(), c.alpha, 2) << c.name;
        EXPECT_NEAR(dot.red(), c.badge.red(), 2) << c.name;
        EXPECT_NEAR(dot.green(), c.badge.green(), 2) << c.name;
        EXPECT_NEAR(dot.blue(), c.badge.blue(), 2) << c.name;
        // Outside the dot nothing changed.
        EXPECT_EQ(icon.pixelColor(0, 19).alpha(), 0) << c.name;
        EXPECT_EQ(icon.pixelColor(1, 11).alpha(), 0) << c.name;
        EXPECT_EQ(icon.pixelColor(10, 6), body) << c.name;
    }
    // The badge colours are pinned to exact RGB values.
    EXPECT_EQ(StatusItemManager::recordingBadgeColor().rgb(), QColor(255, 59, 48).rgb());
    EXPECT_EQ(StatusItemManager::transcribingBadgeColor().rgb(), QColor(255, 149, 0).rgb());
}

TEST(StatusItemManager, MissingArtworkGivesNoIcon)
{
    // A missing artwork path gives a null image rather than a badge on nothing.
    EXPECT_TRUE(StatusItemManager::composedIcon(QColor(Qt::red), Qt::black, QStringLiteral(":/no-such.svg")).isNull());
}

TEST(StatusItemManager, MenuRebuiltOnActivityChangeAndSendsCommands)
{
    std::vector<StatusMenuCommand> sent;
    bool signedIn = false;
    // The context lambda captures signedIn by reference, so flipping it later shows when the
    // manager actually reads it.
    StatusItemManager manager(
        [&] {
            StatusItemManager::Context c;
            c.signedIn = signedIn;
            return c;
        },
        [&](StatusMenuCommand c) { sent.push_back(c); });
    manager.setup(); // offscreen: no tray host, the icon is created anyway
    ASSERT_NE(manager.statusButton(), nullptr);
    EXPECT_FALSE(manager.statusButton()->icon().isNull());
    ASSERT_NE(manager.menu(), nullptr);

    const auto titles = [&] {
        QStringList t;
        for (QAction* a : manager.menu()->actions())
            t << (a->isSeparator() ? QStringLiteral("-") : a->iconText()); // as the menu shows it
        return t;
    };
    EXPECT_TRUE(titles().contains(QStringLiteral("Sign In to Brinvo…")));
    EXPECT_TRUE(titles().contains(QStringLiteral("Start Voice Memo")));

    // Recording with the panel hidden offers the show-panel row; with the panel shown, that row
    // goes away.
    manager.updateVoiceActivity(VoiceActivity::recording, false);
    EXPECT_TRUE(titles().contains(QStringLiteral("Show Voice Recording Panel")));
    manager.updateVoiceActivity(VoiceActivity::recording, true);
    EXPECT_FALSE(titles().contains(QStringLiteral("Show Voice Recording Panel")));
    manager.updateVoiceActivity(VoiceActivity::transcribing, false);
    EXPECT_TRUE(titles().contains(QStringLiteral("Transcript & notes will appear in history"))) << titles().join('|').toStdString();

    // Account state is read when the menu is rebuilt, not before.
    signedIn = true;
    // Without a rebuild the menu still shows the old account rows.
    EXPECT_TRUE(titles().contains(QStringLiteral("Sign In to Brinvo…")));
    manager.refreshMenu();
    EXPECT_TRUE(titles().contains(QStringLiteral("Sign Out")));

    manager.updateVoiceActivity(VoiceActivity::recording, true);
    // Actions are triggered in menu order, Stop before Quit, and sent must record them in that
    // order.
    for (QAction* a : manager.menu()->actions()) {
        if (a->iconText() == QStringLiteral("Stop Voice Recording") || a->iconText() == QStringLiteral("Quit Brinvo"))
            a->trigger();
        if (a->iconText() == QStringLiteral("Quit Brinvo"))
            EXPECT_EQ(a->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
        if (a->iconText() == QStringLiteral("Voice Recording…"))
            EXPECT_FALSE(a->isEnabled());
    }
    EXPECT_EQ(sent, (std::vector<StatusMenuCommand> { C::stopVoiceRecordingAction, C::quit }));
}

TEST(StatusItemManager, PaletteChangeRedrawsTheIconInTheNewLabelColour)
{
    // The palette's WindowText colour is the label colour the icon is tinted with.
    QPalette palette = QApplication::palette();
    palette.setColor(QPalette::WindowText, QColor(10, 10, 10));
    QApplication::setPalette(palette);
    StatusItemManager manager({}, {});
    manager.setup();
    // Recording puts a badge on the icon, so the test can also check that a repaint keeps it.
    manager.updateVoiceActivity(VoiceActivity::recording, true);
    const auto pixel = [&](int x, int y) {
        return manager.statusButton()->icon().pixmap(QSize(20, 20)).toImage().pixelColor(x, y);
    };
    EXPECT_EQ(pixel(10, 6).rgb(), QColor(10, 10, 10).rgb());

    palette.setColor(QPalette::WindowText, QColor(240, 240, 240));
    QApplication::setPalette(palette);
    // Delivers the palette change events before the icon is read again.
    QCoreApplication::processEvents();
    EXPECT_EQ(pixel(10, 6).rgb(), QColor(240, 240, 240).rgb());
    EXPECT_NEAR(pixel(4, 15).red(), 255, 2); // the recording dot is still there
}

namespace {

double luminance(const QColor& c)
{
    const auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.redF()) + 0.7152 * linear(c.greenF()) + 0.0722 * linear(c.blueF());
}

// The WCAG contrast ratio. Black on white gives (1 + 0.05) / (0 + 0.05) = 21; 3 is the threshold
// used below.
double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Alpha-composites top over an opaque panel; the result is opaque.
QColor over(const QColor& top, const QColor& panel)
{
    const double a = top.alphaF();
    return QColor::fromRgbF(top.redF() * a + panel.redF() * (1 - a), top.greenF() * a + panel.greenF() * (1 - a),
        top.blueF() * a + panel.blueF() * (1 - a));
}

} // namespace

// The tray's panel colour is not ours to know: the icon as the tray shows it must read on a white
// panel and on a dark one (#2b2b2b), whatever the label colour of our palette. Measured on the
// glyph's edges: within two pixels of each, a pixel at 3:1 or more against the panel (the icon
// stands out from the panel), and a pixel outside the glyph at 3:1 or more against the edge (the
// glyph's own shape is drawn, not only a blob).
TEST(StatusItemManager, TheTrayIconReadsOnLightAndDarkPanels)
{
    // Saved so the application palette can be restored after the test.
    const QPalette original = QApplication::palette();
    // The glyph's shape at the icon's size, from the artwork itself.
    QSvgRenderer artwork(QStringLiteral(":/MenuBarIcon.svg"));
    // Renders the artwork on its own at 20×20, so the glyph's shape is known independently of the
    // tinted icon.
    QImage glyph(20, 20, QImage::Format_ARGB32_Premultiplied);
    glyph.fill(Qt::transparent);
    {
        QPainter p(&glyph);
        artwork.render(&p, QRectF(0, 0, 20, 20));
    }
    // Pixels outside the image count as fully transparent, so the glyph's border pixels have
    // outside neighbours.
    const auto alpha = [&](int x, int y) { return x < 0 || y < 0 || x >= 20 || y >= 20 ? 0.0 : glyph.pixelColor(x, y).alphaF(); };
    const auto inGlyph = [&](int x, int y) { return alpha(x, y) >= 0.5; };
    // Pixels with alpha between 0.25 and 0.5 are neither inside nor outside, so antialiased
    // fringes never serve as outside samples.
    const auto outsideGlyph = [&](int x, int y) { return alpha(x, y) <= 0.25; };
    std::vector<QPoint> edges;
    // An edge is an in-glyph pixel with at least one of its four neighbours not in the glyph.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            if (inGlyph(x, y) && (!inGlyph(x - 1, y) || !inGlyph(x + 1, y) || !inGlyph(x, y - 1) || !inGlyph(x, y + 1)))
                edges.push_back({ x, y });
    // Requires more than 20 edges, so the loops below cannot pass with nothing to check.
    ASSERT_GT(edges.size(), 20u);

    // Black, white, mid grey and a dark blue-grey label cover both extremes and the middle.
    for (const QColor label : { QColor(Qt::black), QColor(Qt::white), QColor(128, 128, 128), QColor(40, 40, 60) }) {
        QPalette palette = original;
        palette.setColor(QPalette::WindowText, label);
        QApplication::setPalette(palette);
        StatusItemManager manager({}, {});
        manager.setup();
        const QImage icon = manager.statusButton()->icon().pixmap(QSize(20, 20)).toImage();
        ASSERT_EQ(icon.size(), QSize(20, 20));
        for (const QColor panel : { QColor(Qt::white), QColor(0x2b, 0x2b, 0x2b) }) {
            // Off-image positions show the bare panel.
            const auto shown = [&](int x, int y) {
                return x < 0 || y < 0 || x >= 20 || y >= 20 ? panel : over(icon.pixelColor(x, y), panel);
            };
            int unmarked = 0, shapeless = 0;
            for (const QPoint& e : edges) {
                bool standsOut = false, shaped = false;
                // Scans the 5×5 block around the edge pixel, which is the "within two pixels" of
                // the test's comment.
                for (int dy = -2; dy <= 2; ++dy)
                    for (int dx = -2; dx <= 2; ++dx) {
                        const QColor near = shown(e.x() + dx, e.y() + dy);
                        standsOut = standsOut || contrast(near, panel) >= 3;
                        shaped = shaped || (outsideGlyph(e.x() + dx, e.y() + dy) && contrast(near, shown(e.x(), e.y())) >= 3);
                    }
                unmarked += !standsOut;
                shapeless += !shaped;
            }
            const std::string what = "label " + label.name().toStdString() + " on " + panel.name().toStdString();
            EXPECT_EQ(unmarked, 0) << what << ": glyph edges with nothing at 3:1 against the panel";
            EXPECT_EQ(shapeless, 0) << what << ": glyph edges at under 3:1 against their surroundings";
        }
    }
    QApplication::setPalette(original);
}

// Without a tray host the program has no menu: the user is told so once, after the host had its
// time to come up with the session, in a notice that opens the preferences.
TEST(StatusItemManager, WithoutATrayHostTheUserIsToldOnceHowToReachTheProgram)
{
    // Runs once without a tray host and once with one; only the first may produce a notice.
    for (const bool hostRuns : { false, true }) {
        ManualClock clock;
        struct Notice {
            QString title, body;
            QVariantMap userInfo;
        };
        std::vector<Notice> notices;
        StatusItemManager manager({}, {});
        // The clock, the host check and the poster are all injected, so timing and the posted
        // notice can be observed without a desktop.
        manager.setNoTrayNotice(clock, [&] { return hostRuns; },
            [&](const QString& title, const QString& body, const QVariantMap& userInfo) {
                notices.push_back({ title, body, userInfo });
            });
        manager.setup();
        // Half a second short of the wait, no notice may come yet. The 600 s that follow cover the
        // rest of the wait and any repeats.
        clock.advance(StatusItemManager::trayWaitSeconds - 0.5);
        EXPECT_TRUE(notices.empty()) << "told before the tray host had its time";
        clock.advance(600);
        if (hostRuns) {
            EXPECT_TRUE(notices.empty());
            // With a host present, no notice is expected and nothing else is checked.
            continue;
        }
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_EQ(notices[0].title, QStringLiteral("Brinvo has no tray icon"));
        EXPECT_TRUE(notices[0].body.contains(QStringLiteral("start Brinvo again"))) << notices[0].body.toStdString();
        // The notice carries an action that opens the preferences.
        EXPECT_EQ(notices[0].userInfo.value(QStringLiteral("action")), QStringLiteral("preferences"));
    }
}
