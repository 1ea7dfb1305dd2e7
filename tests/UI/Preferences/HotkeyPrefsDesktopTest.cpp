/*
 * Tests the hotkey preferences pane on a live X server, with xdotool sending clicks and key
 * presses through the real input path. Desktop wires the real ShortcutRegistrations to the pane:
 * each shortcut handler appends a name to fired, each hotkey-change notification bumps posts, and
 * the pane asks the registrar for failures and retries. A recording starts when a recorder box is
 * clicked and has grabbed the keyboard. A stored combination arrives as exactly one post, on which
 * the registrar registers the shortcuts again. Some tests open a second X connection that holds
 * key grabs, standing for another program.
 */
#include "DesktopProbe.h"
#include "../ScreenCheck.h"
#include "ScopedSettings.h"
#include "TestWait.h"

#include "Foundation/NotificationCenter.h"
#include "Services/ShortcutRegistrations.h"
#include "UI/Preferences/HotkeyPrefsView.h"
#include "Utilities/Settings.h"

#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <xcb/xcb.h>

namespace {
using Binding = KeyRecorderView::Binding;

void xdotool(const QStringList& args)
{
    // Runs xdotool to completion; a non-zero exit fails the test and prints the arguments.
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), args), 0) << args.join(' ').toStdString();
}

// The pane in a window of its own, with the real registrar behind the three shortcuts.
struct Desktop {
    // Declared first, so it is destroyed last, after the pane and the registrar that read the
    // settings.
    ScopedSettings settings;
    ShortcutRegistrations shortcuts;
    // Handler names in the order they fired; tests compare the whole list or pop a marker off its
    // end.
    std::vector<QString> fired;
    // Hotkey-change notifications seen; a stored combination adds exactly one.
    int posts = 0;
    // Exists only to own the notification subscription.
    QObject observer;
    HotkeyPrefsView pane;

    Desktop()
    {
        shortcuts.onVoice = [this] { fired.push_back("voice"); };
        shortcuts.onStopAndPaste = [this] { fired.push_back("stop-and-paste"); };
        shortcuts.onToggleHistory = [this] { fired.push_back("history"); };
        shortcuts.registerAll();
        // registerAll grabs the current combinations; observeChanges registers them again on each
        // hotkey-change notification, so a recorded combination becomes live with no other step.
        shortcuts.observeChanges();
        NotificationCenter::shared().addObserver(QString::fromLatin1(NotificationName::tamblixHotkeyDidChange),
            &observer, [this](const QVariantMap&) { ++posts; });
        pane.setFailureQuery([this](Binding b) { return shortcuts.failure(b); });
        pane.setRetry([this] { shortcuts.retryInactive(); });
        pane.resize(460, 320);
        pane.show();
        // The clicks need the window mapped, since xdotool aims at it by winId.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&pane));
    }

    void click(Binding b)
    {
        KeyRecorderView* box = pane.recorder(b);
        // xdotool --window moves relative to that window, so the box centre is mapped into pane
        // coordinates.
        const QPoint at = box->mapTo(&pane, box->rect().center());
        xdotool({ "mousemove", "--window", QString::number(pane.winId()), QString::number(at.x()),
            QString::number(at.y()), "click", "1" });
        ASSERT_TRUE(TestWait::until([&] { return box->isRecording(); }, 10000)) << "the click did not start recording";
        // Both waits are needed: recording without the grab would let a global shortcut fire
        // instead of reaching the box.
        ASSERT_TRUE(TestWait::until(DesktopProbe::keyboardGrabbed, 10000)) << "recording did not grab the keyboard";
    }
    // Presses a later shortcut and waits until it fires, then takes it off the list: X delivers
    // the keys in order, so what fired before it is all the earlier presses fired.
    void pressMarker(const QString& keys, const QString& name)
    {
        xdotool({ "key", keys });
        ASSERT_TRUE(TestWait::until([&] { return !fired.empty() && fired.back() == name; })) << keys.toStdString();
        fired.pop_back();
    }
    void record(Binding b, const QString& keys)
    {
        click(b);
        // Counted before the press, so the wait below sees exactly this recording's post.
        const int before = posts;
        xdotool({ "key", keys });
        ASSERT_TRUE(TestWait::until([&] { return posts == before + 1; })) << keys.toStdString() << " was not recorded";
        // Once a combination is stored, recording has ended and the keyboard grab has been
        // released.
        EXPECT_FALSE(pane.recorder(b)->isRecording());
        EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    }
};
} // namespace

TEST(HotkeyPrefsDesktop, RecordingTakesTheKeysFromTheGrabsAndTheNewShortcutFires)
{
    Desktop d;
    // The voice shortcut must already be grabbed, or its press during recording would prove
    // nothing.
    ASSERT_TRUE(d.shortcuts.isLive(Binding::voice));

    // The live voice shortcut: while recording it reaches the box, not its handler.
    const QString voiceKeys = DesktopProbe::shortcutKeys(Binding::voice);
    const auto voiceDefault = std::pair(KeyRecorderView::storedKeyCode(Binding::voice), KeyRecorderView::storedModifiers(Binding::voice));
    // The current voice combination, pressed while recording, goes to the box: no handler fires,
    // and the stored pair stays as it was, yet record still waits for one post.
    d.record(Binding::voice, voiceKeys);
    EXPECT_TRUE(d.fired.empty());
    EXPECT_EQ(std::pair(KeyRecorderView::storedKeyCode(Binding::voice), KeyRecorderView::storedModifiers(Binding::voice)),
        voiceDefault);

    // These are the values stored for super+shift+r, and no refusal note is shown.
    d.record(Binding::voice, QStringLiteral("super+shift+r"));
    EXPECT_TRUE(d.fired.empty());
    EXPECT_EQ(KeyRecorderView::storedKeyCode(Binding::voice), 15);
    EXPECT_EQ(KeyRecorderView::storedModifiers(Binding::voice), 0x120000u);
    EXPECT_TRUE(d.pane.statusNote(Binding::voice)->isHidden());

    // Registered again on the notification: the new combination fires, the old one is free.
    xdotool({ "key", voiceKeys });
    // After the notification the old combination fires nothing and the new one fires voice; the
    // history marker proves both presses were handled, leaving only "voice".
    xdotool({ "key", "super+shift+r" });
    d.pressMarker(DesktopProbe::shortcutKeys(Binding::history), QStringLiteral("history"));
    EXPECT_EQ(d.fired, std::vector<QString> { "voice" });
}

TEST(HotkeyPrefsDesktop, ACombinationAnotherClientHoldsIsShownNotActive)
{
    xcb_connection_t* other = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(other));
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
    // Control+Alt+K (X keycode 45), with every lock variant.
    for (int lock : { 0, int(XCB_MOD_MASK_LOCK), int(XCB_MOD_MASK_2), int(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2) })
        xcb_grab_key(other, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | lock, 45, XCB_GRAB_MODE_ASYNC,
            XCB_GRAB_MODE_ASYNC);
    // A round trip: once the reply arrives, the server has processed the grabs, before Desktop
    // registers anything.
    free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));

    Desktop d;
    // Our own active grab outranks the other client's passive one while recording.
    d.record(Binding::history, QStringLiteral("ctrl+alt+k"));
    // Stored code 40 stands for X keycode 45, the key the other client grabbed; the last test
    // pairs them the same way.
    EXPECT_EQ(KeyRecorderView::storedKeyCode(Binding::history), 40);
    EXPECT_EQ(KeyRecorderView::storedModifiers(Binding::history), 0xC0000u);
    // Registration failed against the other client's grab, and the pane shows it beside the
    // history box only.
    EXPECT_FALSE(d.shortcuts.isLive(Binding::history));
    QLabel* note = d.pane.statusNote(Binding::history);
    EXPECT_TRUE(note->isVisible());
    EXPECT_EQ(note->text(), QStringLiteral("In use by another program — not active."));
    EXPECT_TRUE(d.pane.statusNote(Binding::voice)->isHidden());
    // The red note reads on the pane at 4.5:1 at least.
    const QImage shot = d.pane.grab().toImage();
    const qreal ratio = shot.devicePixelRatio();
    // The grab is at the pane's device pixel ratio, so the note's logical rect is scaled into
    // image pixels before measuring.
    const QRect rect = ScreenCheck::rectIn(note, &d.pane);
    EXPECT_GE(ScreenCheck::textContrast(shot, QRect(rect.topLeft() * ratio, rect.size() * ratio)), 4.5);
    xcb_disconnect(other);
}

TEST(HotkeyPrefsDesktop, AnotherBoxsShortcutIsRefusedSoOnePressFiresOneShortcut)
{
    Desktop d;
    d.click(Binding::voice);
    const QString historyKeys = DesktopProbe::shortcutKeys(Binding::history);
    // The history combination, pressed while the voice box records, is refused with a note and no
    // post; recording stays on.
    xdotool({ "key", historyKeys });
    QLabel* note = d.pane.statusNote(Binding::voice);
    ASSERT_TRUE(TestWait::until([&] { return note->isVisible(); })) << "the voice box took the history shortcut";
    EXPECT_EQ(note->text(), QStringLiteral("Shift+Super+V is already the Transcript History hotkey. Type another shortcut."));
    EXPECT_TRUE(d.pane.recorder(Binding::voice)->isRecording());
    EXPECT_EQ(d.posts, 0);

    // Recording goes on: the next combination is stored.
    const int before = d.posts;
    xdotool({ "key", "super+shift+r" });
    ASSERT_TRUE(TestWait::until([&] { return d.posts == before + 1; }));
    EXPECT_TRUE(note->isHidden());
    EXPECT_EQ(KeyRecorderView::storedKeyCode(Binding::voice), 15);

    // History fires, then the voice marker; fired then holds only "history", so each press fired
    // exactly one shortcut.
    xdotool({ "key", historyKeys });
    d.pressMarker(QStringLiteral("super+shift+r"), QStringLiteral("voice"));
    EXPECT_EQ(d.fired, std::vector<QString> { "history" });
}

TEST(HotkeyPrefsDesktop, RecordedKeysAreNamedAsTheirKeyCapsLabelThem)
{
    Desktop d;
    // Pairs of the keysym names given to xdotool and the text the box should show for each.
    const std::pair<const char*, const char*> keys[] = { { "ctrl+F5", "Ctrl+F5" }, { "ctrl+KP_Add", "Ctrl+Num +" },
        { "ctrl+alt+Prior", "Ctrl+Alt+Page Up" }, { "super+Insert", "Super+Insert" }, { "ctrl+shift+F12", "Ctrl+Shift+F12" } };
    for (const auto& [pressed, shown] : keys) {
        d.record(Binding::history, QString::fromLatin1(pressed));
        EXPECT_EQ(d.pane.recorder(Binding::history)->text(), QString::fromUtf8(shown)) << pressed;
    }
    // F13 (X keycode 191), whose keysym is XF86Tools.
    d.click(Binding::history);
    const int before = d.posts;
    // Pressed by X keycode through DesktopProbe rather than by keysym name.
    ASSERT_TRUE(DesktopProbe::pressKeycodeWithCtrl(191));
    ASSERT_TRUE(TestWait::until([&] { return d.posts == before + 1; })) << "Ctrl+F13 was not recorded";
    EXPECT_EQ(d.pane.recorder(Binding::history)->text(), QStringLiteral("Ctrl+F13"));
}

TEST(HotkeyPrefsDesktop, RefusedKeysSayWhyBesideTheBoxAndEscapeOrTabEndRecording)
{
    Desktop d;
    const auto stored = [] { return std::pair(KeyRecorderView::storedKeyCode(Binding::voice), KeyRecorderView::storedModifiers(Binding::voice)); };
    const auto before = stored();
    QLabel* note = d.pane.statusNote(Binding::voice);
    d.click(Binding::voice);
    const struct {
        const char* keys;
        const char* said;
    } refused[] = {
        { "a", "Add Ctrl, Alt, Shift or Super to A to make a shortcut." },
        { "F5", "Add Ctrl, Alt, Shift or Super to F5 to make a shortcut." },
        { "ctrl+Print", "Print cannot be part of a global shortcut. Type another shortcut." },
        { "ctrl", "Hold Ctrl, Alt, Shift or Super and press another key with it." },
    };
    // Each refused key shows its reason and leaves the box recording, so the next key is tried in
    // the same recording.
    for (const auto& r : refused) {
        xdotool({ "key", r.keys });
        EXPECT_TRUE(TestWait::until([&] { return note->isVisible() && note->text() == QString::fromUtf8(r.said); }))
            << r.keys << ": " << note->text().toStdString();
        EXPECT_TRUE(d.pane.recorder(Binding::voice)->isRecording()) << r.keys;
    }
    // AltGr on a German layout.
    ASSERT_EQ(QProcess::execute(QStringLiteral("setxkbmap"), { "de" }), 0);
    xdotool({ "key", "ISO_Level3_Shift+e" });
    EXPECT_TRUE(TestWait::until([&] { return note->text().startsWith(QStringLiteral("AltGr does not make a shortcut")); }))
        << note->text().toStdString();
    ASSERT_EQ(QProcess::execute(QStringLiteral("setxkbmap"), { "us" }), 0);

    // Escape cancels: nothing stored, the keyboard free, the refusal gone.
    xdotool({ "key", "Escape" });
    EXPECT_TRUE(TestWait::until([&] { return !d.pane.recorder(Binding::voice)->isRecording(); })) << "Escape did not cancel";
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    EXPECT_TRUE(note->isHidden());
    EXPECT_EQ(d.pane.recorder(Binding::voice)->text(), KeyRecorderView::describe(before.first, before.second));
    // So does Tab.
    d.click(Binding::voice);
    xdotool({ "key", "Tab" });
    EXPECT_TRUE(TestWait::until([&] { return !d.pane.recorder(Binding::voice)->isRecording(); })) << "Tab did not cancel";
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    // Neither cancel stored anything or posted a notification.
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(d.posts, 0);
}

TEST(HotkeyPrefsDesktop, AShortcutAnotherClientLetGoIsTakenWhenThePaneShowsAndOnCheckAgain)
{
    // Another client holds Control+Alt+K (X keycode 45) and Control+Alt+J (44), every lock variant.
    const auto holdElsewhere = [](quint8 keycode) {
        xcb_connection_t* other = xcb_connect(nullptr, nullptr);
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(other)).data->root;
        for (int lock : { 0, int(XCB_MOD_MASK_LOCK), int(XCB_MOD_MASK_2), int(XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2) })
            xcb_grab_key(other, 1, root, XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | lock, keycode, XCB_GRAB_MODE_ASYNC,
                XCB_GRAB_MODE_ASYNC);
        free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
        return other;
    };
    // The other program quits. Its grabs go before it does: the server frees a closed client's
    // grabs only some time after the close, which a retry at once would race.
    const auto letGo = [](xcb_connection_t* other) {
        // Ungrabs every key under any modifiers, then waits for a reply, so the grabs are gone
        // before the connection closes.
        xcb_ungrab_key(other, XCB_GRAB_ANY, xcb_setup_roots_iterator(xcb_get_setup(other)).data->root, XCB_MOD_MASK_ANY);
        free(xcb_get_input_focus_reply(other, xcb_get_input_focus(other), nullptr));
        xcb_disconnect(other);
    };
    // The notice that a shortcut is not active stands until the shortcut is taken. As at a launch:
    // an earlier test was told of Control+Alt+K.
    DesktopProbe::run(QStringLiteral("dunstctl"), { QStringLiteral("close-all") });
    HotkeyManager::resetHeldShortcutNotices();
    const QString notActive = QStringLiteral("Shortcut not active");
    const int shown = DesktopProbe::displayedNotifications();
    const int closed = DesktopProbe::closedNotifications(notActive);
    xcb_connection_t* holderK = holdElsewhere(45);
    Desktop d;
    // Stored directly, then posted so the registrar registers again and fails on the held key;
    // refreshLiveness updates the pane.
    Settings::shared().setHotkeyKeyCode(40); // K
    Settings::shared().setHotkeyModifiers(0xC0000);
    NotificationCenter::shared().post(QString::fromLatin1(NotificationName::tamblixHotkeyDidChange));
    d.pane.refreshLiveness();
    ASSERT_FALSE(d.shortcuts.isLive(Binding::history));
    EXPECT_TRUE(d.pane.checkAgainButton()->isVisible());
    ASSERT_TRUE(TestWait::until([&] { return DesktopProbe::displayedNotifications() == shown + 1; }, 10000))
        << "no notice of the held shortcut";

    // The other program quits; the pane shows again: the shortcut is taken.
    d.pane.hide();
    letGo(holderK);
    d.pane.show();
    EXPECT_TRUE(d.shortcuts.isLive(Binding::history)) << "not tried again when the pane showed";
    EXPECT_TRUE(d.pane.statusNote(Binding::history)->isHidden());
    EXPECT_FALSE(d.pane.checkAgainButton()->isVisible());
    // Ctrl+Alt+K now fires history; its notice closes, counted once in the closed total.
    d.pressMarker(QStringLiteral("ctrl+alt+k"), QStringLiteral("history"));
    EXPECT_TRUE(TestWait::until([&] { return DesktopProbe::displayedNotifications() == shown; }, 10000))
        << "the notice stayed after the shortcut was taken";
    EXPECT_EQ(DesktopProbe::closedNotifications(notActive), closed + 1);

    // With the pane open, "Check Again" takes it.
    xcb_connection_t* holderJ = holdElsewhere(44);
    // Same for the paste binding, held on J (X keycode 44), this time with the pane left open.
    Settings::shared().setVoicePasteHotkeyKeyCode(38); // J
    Settings::shared().setVoicePasteHotkeyModifiers(0xC0000);
    NotificationCenter::shared().post(QString::fromLatin1(NotificationName::tamblixHotkeyDidChange));
    d.pane.refreshLiveness();
    ASSERT_FALSE(d.shortcuts.isLive(Binding::voicePaste));
    QPushButton* button = d.pane.checkAgainButton();
    ASSERT_TRUE(TestWait::until([&] { return button->isVisible(); }));
    letGo(holderJ);
    const QPoint at = button->mapTo(&d.pane, button->rect().center());
    // The click goes through xdotool so Check Again is pressed as a user would.
    xdotool({ "mousemove", "--window", QString::number(d.pane.winId()), QString::number(at.x()), QString::number(at.y()),
        "click", "1" });
    EXPECT_TRUE(TestWait::until([&] { return d.shortcuts.isLive(Binding::voicePaste); })) << "Check Again took nothing";
    EXPECT_TRUE(TestWait::until([&] { return !button->isVisible(); }));
    EXPECT_TRUE(TestWait::until([&] { return DesktopProbe::closedNotifications(notActive) == closed + 2; }, 10000))
        << "the notice stayed after Check Again took the shortcut";
    EXPECT_EQ(DesktopProbe::displayedNotifications(), shown);
    // Retrying the paste binding leaves the voice binding registered.
    EXPECT_TRUE(d.shortcuts.isLive(Binding::voice));
    // The paste binding's handler is onStopAndPaste, which records "stop-and-paste".
    d.pressMarker(QStringLiteral("ctrl+alt+j"), QStringLiteral("stop-and-paste"));
}
