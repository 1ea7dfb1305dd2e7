/*
 * Checks how the hotkey recorder turns a stored key code and modifier bits into keycap names, and
 * how the Hotkey preferences pane records, refuses, stores and reports shortcuts. Naming is tested
 * through the static keycapParts and describe against a FakeKeyboardLayout. Recording is driven
 * through HotkeyPane, which builds a shown, active pane, counts beeps and hotkey-change posts, and
 * sends key events that carry X keycodes. The stored bits used throughout are 0x40000 Ctrl,
 * 0x80000 Alt, 0x20000 Shift and 0x100000 Super, the mapping qtModifiers spells out. The last two
 * tests put a FakeHotkeyRegistrar behind ShortcutRegistrations and check which status note each
 * box shows.
 */
#include "PlatformFakes.h"
#include "ScopedSettings.h"

#include "Foundation/NotificationCenter.h"
#include "Services/ShortcutRegistrations.h"
#include "UI/Preferences/HotkeyPrefsView.h"
#include "UI/Preferences/KeyRecorderView.h"
#include "UI/Preferences/ShortcutHoldingBox.h"
#include "Utilities/Settings.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

#include <functional>

TEST(KeyRecorderView, KeycapTable)
{
    FakeKeyboardLayout layout;
    // Keys that type a character are named by it, and keysyms name keys that type nothing. Code
    // 0x45 is in both tables, and the cases expect its keypad name to win over either.
    layout.keys = { { 9, "v" }, { 6, "z" }, { 0x12, "1" }, { 0x45, "+" }, { 0x1B, "ß" }, { 0x29, "ö" } };
    layout.keysyms = { { 0x74, "Prior" }, { 0x72, "Insert" }, { 0x48, "XF86AudioRaiseVolume" }, { 0x66, "Eisu_toggle" },
        { 0x60, "F5" }, { 0x69, "XF86Tools" }, { 0x45, "KP_Add" } };
    // Parts come in the fixed order Ctrl, Alt, Shift, Super, then the key, whatever bits are set;
    // e.g. 0x120000 is Shift 0x20000 plus Super 0x100000, giving Shift, Super, V.
    struct Case {
        int keyCode;
        quint64 modifiers;
        QStringList parts;
    } cases[] = {
        { 9, 0x120000, { "Shift", "Super", "V" } },
        { 49, 0x1E0000, { "Ctrl", "Alt", "Shift", "Super", "Space" } },
        { 6, 0, { "Z" } },
        { 36, 0x80000 | 0x10000, { "Alt", "Enter" } }, // Caps Lock bit ignored
        { 48, 0x40000, { "Ctrl", "Tab" } },
        { 51, 0x100000, { "Super", "Backspace" } },
        { 53, 0, { "Esc" } },
        { 0x12, 0x20000, { "Shift", "1" } },
        // A letter in its own case form: a German layout's ß is no "SS".
        { 0x1B, 0x80000, { "Alt", "ß" } },
        { 0x29, 0, { "Ö" } },
        // Named by position, as their key caps label them: function keys and the keypad.
        { 0x60, 0x100000, { "Super", "F5" } },
        { 0x69, 0x40000, { "Ctrl", "F13" } },
        { 0x5A, 0, { "F20" } },
        { 0x45, 0x40000, { "Ctrl", "Num +" } },
        { 0x53, 0, { "Num 1" } },
        { 0x4C, 0x80000, { "Alt", "Num Enter" } },
        // Keys that type nothing: their keysym's name, made readable.
        { 0x74, 0x40000, { "Ctrl", "Page Up" } },
        { 0x72, 0, { "Insert" } },
        { 0x48, 0, { "Volume Up" } },
        { 0x66, 0, { "Eisu toggle" } },
        { 0x0A, 0, { "key10" } }, // no keysym at all
        { 70000, 0, { "key70000" } }, // outside 16 bits
    };
    // The key code is streamed on failure so that a broken row can be told apart from the others.
    for (const auto& c : cases)
        EXPECT_EQ(KeyRecorderView::keycapParts(c.keyCode, c.modifiers), c.parts) << c.keyCode;
    // describe joins the same parts with '+': 0xA0000 is Alt 0x80000 plus Shift 0x20000, hence
    // Alt+Shift+Space.
    EXPECT_EQ(KeyRecorderView::describe(49, 0xA0000), QStringLiteral("Alt+Shift+Space"));
    EXPECT_EQ(KeyRecorderView::describe(9, 0x120000), QStringLiteral("Shift+Super+V"));
    EXPECT_EQ(KeyRecorderView::describe(49, 0x80000), QStringLiteral("Alt+Space"));
    EXPECT_EQ(KeyRecorderView::describe(53, 0), QStringLiteral("Esc"));
}

TEST(KeyRecorderView, FollowsTheLayoutAtEachRenderingAndFallsBackWithoutOne)
{
    // The layout is read at each call, so changing the fake's table between two calls changes the
    // name at once.
    FakeKeyboardLayout layout;
    layout.keys = { { 6, "z" } };
    EXPECT_EQ(KeyRecorderView::describe(6, 0), QStringLiteral("Z"));
    layout.keys = { { 6, "y" } }; // switched to a German layout
    EXPECT_EQ(KeyRecorderView::describe(6, 0), QStringLiteral("Y"));
    // Without a layout, a key that only the layout names falls back to "key" plus its code, while
    // the modifier names still show.
    layout.available = false;
    EXPECT_EQ(KeyRecorderView::describe(6, 0x100000), QStringLiteral("Super+key6"));
    EXPECT_EQ(KeyRecorderView::describe(49, 0), QStringLiteral("Space")); // fixed names need no layout
}

TEST(KeyRecorderView, DefaultsAreFreeOfTheWindowMenuKeyAndAStoredChoiceIsKept)
{
    ScopedSettings settings;
    FakeKeyboardLayout layout;
    layout.keys = { { 9, "v" } };
    using B = KeyRecorderView::Binding;
    // Reads a binding's stored code and modifiers from Settings and names them as the pane would.
    const auto shown = [](B b) { return KeyRecorderView::describe(KeyRecorderView::storedKeyCode(b), KeyRecorderView::storedModifiers(b)); };
    // With nothing stored, the defaults apply; history's V depends on the layout entry for key 9.
    EXPECT_EQ(shown(B::voice), QStringLiteral("Ctrl+Alt+Space"));
    EXPECT_EQ(shown(B::voicePaste), QStringLiteral("Ctrl+Alt+Shift+Space"));
    EXPECT_EQ(shown(B::history), QStringLiteral("Shift+Super+V"));
    // The stored values are read on each call, so the setters change what shown returns for those
    // two bindings right away.
    Settings::shared().setVoiceHotkeyKeyCode(49);
    Settings::shared().setVoiceHotkeyModifiers(0x80000);
    Settings::shared().setVoicePasteHotkeyKeyCode(49);
    Settings::shared().setVoicePasteHotkeyModifiers(0xA0000);
    EXPECT_EQ(shown(B::voice), QStringLiteral("Alt+Space"));
    EXPECT_EQ(shown(B::voicePaste), QStringLiteral("Alt+Shift+Space"));
}

// ---- The recorder and the Hotkey pane

namespace {
// X keycodes of the physical R, K and Control keys. The recorder is expected to store R and K as
// 15 and 40, the codes the pane's layout names.
constexpr quint32 kXKeycodeR = 27, kXKeycodeK = 45, kXKeycodeControl = 37;

// A Hotkey pane in a shown, active window, with counters for beeps and hotkey-change posts; a
// fresh one per case starts both at zero.
struct HotkeyPane {
    // Declared first, so the settings and the layout are built before the pane and torn down after
    // the window and its pane.
    ScopedSettings settings;
    FakeKeyboardLayout layout;
    QWidget window;
    // Parented to the window, which deletes it unless a test deletes it first.
    HotkeyPrefsView* pane = new HotkeyPrefsView(&window);
    int beeps = 0;
    int posts = 0;
    QObject observer;

    HotkeyPane()
    {
        // Codes 15 and 40 read as R and K, the codes the recorder stores for kXKeycodeR and
        // kXKeycodeK.
        layout.keys = { { 15, "r" }, { 40, "k" } };
        // Each box's beep is replaced by a counter, so refusals can be counted without sound.
        for (auto b : { Binding::voice, Binding::voicePaste, Binding::history })
            pane->recorder(b)->beep = [this] { ++beeps; };
        // Each tamblixHotkeyDidChange post adds one, so posts tells how many shortcuts were
        // stored.
        NotificationCenter::shared().addObserver(QString::fromLatin1(NotificationName::tamblixHotkeyDidChange),
            &observer, [this](const QVariantMap&) { ++posts; });
        // Tests begin only once the window is active, so that a box's click and keyboard grab act
        // on a window that has the focus.
        window.show();
        QApplication::setActiveWindow(&window);
        EXPECT_TRUE(QTest::qWaitForWindowActive(&window));
    }

    using Binding = KeyRecorderView::Binding;
    KeyRecorderView* box(Binding b) const { return pane->recorder(b); }
    void click(Binding b) const { QTest::mouseClick(box(b), Qt::LeftButton); }

    // A key event as the X server reports it: the keycode of the physical key and the held modifiers.
    static bool send(QWidget* to, QEvent::Type type, quint32 xKeycode, int key, Qt::KeyboardModifiers modifiers)
    {
        // The X keycode goes in as the native scan code, which the recorder reads the key's
        // position from; the native virtual key and modifiers stay zero.
        QKeyEvent event(type, key, modifiers, xKeycode, 0, 0);
        // A Qt event starts out accepted, so the flag is cleared first. The return then tells
        // whether the receiver took the key or left it for its parent.
        event.setAccepted(false);
        QApplication::sendEvent(to, &event);
        return event.isAccepted();
    }
    bool press(Binding b, quint32 xKeycode, int key, Qt::KeyboardModifiers modifiers) const
    {
        return send(box(b), QEvent::KeyPress, xKeycode, key, modifiers);
    }
    // The binding as Settings holds it now; comparing it before and after a press shows whether
    // anything was stored.
    static std::pair<int, quint64> stored(Binding b)
    {
        return { KeyRecorderView::storedKeyCode(b), KeyRecorderView::storedModifiers(b) };
    }
};
using Binding = KeyRecorderView::Binding;

// The Qt modifiers of stored modifier bits, as the keyboard reports them.
Qt::KeyboardModifiers qtModifiers(quint64 bits)
{
    // Builds the Qt modifiers for stored bits, so that a test can press a binding's stored
    // combination, such as the Stop & Paste default.
    Qt::KeyboardModifiers m;
    if (bits & 0x40000)
        m |= Qt::ControlModifier;
    if (bits & 0x80000)
        m |= Qt::AltModifier;
    if (bits & 0x20000)
        m |= Qt::ShiftModifier;
    if (bits & 0x100000)
        m |= Qt::MetaModifier;
    return m;
}
} // namespace

TEST(KeyRecorderView, RecordedKeysAreStoredByPositionOrBeep)
{
    // Each case records into the voice box of a fresh pane and either stores the expected code and
    // bits or leaves the stored binding as it was.
    struct Case {
        const char* name;
        quint32 xKeycode;
        int key;
        Qt::KeyboardModifiers modifiers;
        std::optional<std::pair<int, quint64>> stored; // none: beep, nothing stored
        QString shown;
    } cases[] = {
        { "Super+Shift+R", kXKeycodeR, Qt::Key_R, Qt::MetaModifier | Qt::ShiftModifier, { { 15, 0x120000 } }, "Shift+Super+R" },
        { "Ctrl+Alt+K", kXKeycodeK, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier, { { 40, 0xC0000 } }, "Ctrl+Alt+K" },
        // Keypad and group-switch flags (as with Caps Lock or Num Lock on) add no bit.
        { "Ctrl+K, locks on", kXKeycodeK, Qt::Key_K,
            Qt::ControlModifier | Qt::KeypadModifier | Qt::GroupSwitchModifier, { { 40, 0x40000 } }, "Ctrl+K" },
        { "K alone", kXKeycodeK, Qt::Key_K, Qt::NoModifier, std::nullopt },
        { "Shift+unmapped key", 250, Qt::Key_unknown, Qt::ShiftModifier, std::nullopt },
        { "Ctrl+Caps Lock", 66, Qt::Key_CapsLock, Qt::ControlModifier, std::nullopt },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HotkeyPane p;
        const auto before = p.stored(Binding::voice);
        p.click(Binding::voice);
        ASSERT_TRUE(p.box(Binding::voice)->isRecording());
        // While it is recording, the box accepts every key press, refused ones included.
        EXPECT_TRUE(p.press(Binding::voice, c.xKeycode, c.key, c.modifiers));
        // Stored: the box shows the new name, stops recording and posts one change.
        if (c.stored) {
            EXPECT_EQ(p.stored(Binding::voice), *c.stored);
            EXPECT_EQ(p.box(Binding::voice)->text(), c.shown);
            EXPECT_FALSE(p.box(Binding::voice)->isRecording());
            EXPECT_EQ(p.posts, 1);
            EXPECT_EQ(p.beeps, 0);
        } else {
            // Refused: nothing is stored, the prompt stays and recording goes on. K with no
            // modifier and an unmapped key beep right on the press.
            EXPECT_EQ(p.stored(Binding::voice), before);
            EXPECT_EQ(p.box(Binding::voice)->text(), KeyRecorderView::recordingPrompt);
            EXPECT_TRUE(p.box(Binding::voice)->isRecording());
            EXPECT_EQ(p.posts, 0);
            EXPECT_EQ(p.beeps, c.key == Qt::Key_CapsLock ? 0 : 1); // a lone modifier beeps on release
        }
    }
}

TEST(KeyRecorderView, ModifiersAloneBeepOnReleaseAndStoreNothing)
{
    // Modifiers held alone do not end recording; only a key pressed while they are held stores a
    // combination.
    HotkeyPane p;
    p.click(Binding::history);
    KeyRecorderView* box = p.box(Binding::history);
    HotkeyPane::send(box, QEvent::KeyPress, kXKeycodeControl, Qt::Key_Control, Qt::ControlModifier);
    EXPECT_EQ(p.beeps, 0); // composing a combination is quiet
    // Releasing Control with no key between its press and release is what beeps.
    HotkeyPane::send(box, QEvent::KeyRelease, kXKeycodeControl, Qt::Key_Control, Qt::NoModifier);
    EXPECT_EQ(p.beeps, 1);
    EXPECT_TRUE(box->isRecording());
    // Held modifiers followed by a key store the combination without a beep.
    HotkeyPane::send(box, QEvent::KeyPress, kXKeycodeControl, Qt::Key_Control, Qt::ControlModifier);
    EXPECT_TRUE(p.press(Binding::history, kXKeycodeK, Qt::Key_K, Qt::ControlModifier));
    // This release follows a stored combination, so the beep count stays at one.
    HotkeyPane::send(box, QEvent::KeyRelease, kXKeycodeControl, Qt::Key_Control, Qt::NoModifier);
    EXPECT_EQ(p.beeps, 1);
    // X keycode 45 is stored as 40 with Ctrl's bit 0x40000.
    EXPECT_EQ(p.stored(Binding::history), std::make_pair(40, quint64(0x40000)));
    EXPECT_EQ(p.posts, 1);
}

TEST(KeyRecorderView, AnotherBoxTakesOverAShortcutTakenByAnotherBoxIsRefusedAndNoGrabOutlivesRecording)
{
    HotkeyPane p;
    const auto voiceDefault = p.stored(Binding::voice);
    const auto pasteDefault = p.stored(Binding::voicePaste);
    const QString pasteKeys = KeyRecorderView::describe(pasteDefault.first, pasteDefault.second);
    ASSERT_EQ(pasteDefault.first, 49); // Space, X keycode 65
    // Not recording: the press goes on to the parent.
    EXPECT_FALSE(p.press(Binding::voice, kXKeycodeK, Qt::Key_K, Qt::ControlModifier));
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);

    // Starting to record takes the keyboard grab for that box.
    p.click(Binding::voice);
    EXPECT_EQ(QWidget::keyboardGrabber(), p.box(Binding::voice));
    // Starting another box ends the first one's recording without storing: it shows its binding
    // again, and the grab moves.
    p.click(Binding::history);
    EXPECT_FALSE(p.box(Binding::voice)->isRecording());
    EXPECT_EQ(p.box(Binding::voice)->text(), KeyRecorderView::describe(voiceDefault.first, voiceDefault.second));
    EXPECT_EQ(QWidget::keyboardGrabber(), p.box(Binding::history));
    // Storing ends recording and releases the grab.
    p.press(Binding::history, kXKeycodeK, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    // The history box holds Ctrl+Alt+K now: the voice box refuses it, says whose it is and records on.
    p.click(Binding::voice);
    QLabel* note = p.pane->statusNote(Binding::voice);
    // The press is taken but not stored, so the default stays and recording goes on.
    EXPECT_TRUE(p.press(Binding::voice, kXKeycodeK, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier));
    EXPECT_EQ(p.stored(Binding::voice), voiceDefault);
    EXPECT_TRUE(p.box(Binding::voice)->isRecording());
    EXPECT_EQ(p.beeps, 1);
    EXPECT_FALSE(note->isHidden());
    EXPECT_EQ(note->text(), QStringLiteral("Ctrl+Alt+K is already the Transcript History hotkey. Type another shortcut."));
    // Caps Lock on adds no bit, so it is the same shortcut.
    EXPECT_TRUE(p.press(Binding::voice, kXKeycodeK, Qt::Key_K,
        Qt::ControlModifier | Qt::AltModifier | Qt::GroupSwitchModifier));
    EXPECT_EQ(p.beeps, 2);
    // The stop-and-paste default is refused as well; a free combination is stored.
    p.press(Binding::voice, 65, Qt::Key_Space, qtModifiers(pasteDefault.second));
    EXPECT_NE(note->text().indexOf(pasteKeys + QStringLiteral(" is already the Stop & Paste hotkey")), -1);
    p.press(Binding::voice, kXKeycodeK, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
    // 0xE0000 is Ctrl, Alt and Shift together; storing it hides the refusal's note.
    EXPECT_EQ(p.stored(Binding::voice), std::make_pair(40, quint64(0xE0000)));
    EXPECT_TRUE(note->isHidden());
    EXPECT_EQ(p.stored(Binding::voicePaste), pasteDefault);
    // Two stores so far, history's Ctrl+Alt+K and this one; the refusals posted nothing.
    EXPECT_EQ(p.posts, 2);

    // A box may keep its own shortcut; a refusal's note goes when recording ends unstored.
    p.click(Binding::voice);
    // Recording the combination a box already holds is no conflict, and it posts again.
    p.press(Binding::voice, kXKeycodeK, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier | Qt::ShiftModifier);
    EXPECT_EQ(p.posts, 3);
    p.click(Binding::history);
    p.press(Binding::history, 65, Qt::Key_Space, qtModifiers(pasteDefault.second));
    EXPECT_FALSE(p.pane->statusNote(Binding::history)->isHidden());
    // Clicking another box ends history's recording without storing anything.
    p.click(Binding::voicePaste);
    EXPECT_TRUE(p.pane->statusNote(Binding::history)->isHidden());
    // History still shows its own stored Ctrl+Alt+K.
    EXPECT_EQ(p.box(Binding::history)->text(), QStringLiteral("Ctrl+Alt+K"));
    EXPECT_EQ(p.posts, 3);

    // Focus lost, window hidden, recorder destroyed: the stored shortcut shows and the grab is gone.
    p.click(Binding::voicePaste);
    // Moving the focus to another widget in the window ends recording and drops the grab.
    QLineEdit elsewhere(&p.window);
    elsewhere.show();
    elsewhere.setFocus();
    EXPECT_FALSE(p.box(Binding::voicePaste)->isRecording());
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    p.click(Binding::voicePaste);
    // Hiding the window while recording also ends the grab and puts the stored name back in the
    // box.
    p.window.hide();
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    EXPECT_EQ(p.box(Binding::voicePaste)->text(), pasteKeys);
    p.window.show();
    // Deleting the pane in the middle of recording leaves no grab behind and posts nothing.
    p.box(Binding::voicePaste)->startRecording();
    delete p.pane;
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    EXPECT_EQ(p.posts, 3);
}

TEST(KeyRecorderView, ABoxWithoutAGrabSaysWhy)
{
    // The texts a box's note shows when its shortcut could not be registered.
    const QString held = QStringLiteral("In use by another program — not active.");
    const QString unknown = QStringLiteral("This key cannot be grabbed on this keyboard — not active.");
    const QString noDisplay = QStringLiteral("No X11 display — global shortcuts are not active.");
    const QString afterVoice = QStringLiteral("Not active while the voice hotkey's key cannot be grabbed.");
    struct Case {
        const char* name;
        std::function<void(FakeHotkeyRegistrar&, HotkeyPane&)> setUp; // before the shortcuts register
        std::function<void(HotkeyPane&)> record; // after
        QString voice, voicePaste, history; // the notes, empty when hidden
    } cases[] = {
        { "all live", nullptr, nullptr, "", "", "" },
        { "recorded a combination another program holds",
            [](FakeHotkeyRegistrar& r, HotkeyPane&) { r.taken.insert({ 40, HotkeyModifiers { .option = true, .control = true } }); },
            [](HotkeyPane& p) {
                // History records after observeChanges, so its new combination is registered and
                // meets the taken entry.
                p.click(Binding::history);
                p.press(Binding::history, kXKeycodeK, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
            },
            "", "", held },
        { "a stored key this keyboard lacks",
            [](FakeHotkeyRegistrar&, HotkeyPane&) { Settings::shared().setHotkeyKeyCode(0xFF); }, nullptr, "", "", unknown },
        { "the voice key unknown: stop-and-paste is not registered",
            [](FakeHotkeyRegistrar&, HotkeyPane&) { Settings::shared().setVoiceHotkeyKeyCode(0xFF); }, nullptr,
            unknown, afterVoice, "" },
        { "no display", [](FakeHotkeyRegistrar& r, HotkeyPane&) { r.display = false; }, nullptr,
            noDisplay, noDisplay, noDisplay },
    };
    // Each case gets a fresh registrar, notifications and pane. Its setUp runs before registerAll,
    // so the stored key or taken combination it sets is what gets registered.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHotkeyRegistrar registrar;
        FakeNotifications notifications; // a held shortcut is also told in a notification
        HotkeyPane p;
        if (c.setUp)
            c.setUp(registrar, p);
        // observeChanges makes a later recording register again; setFailureQuery lets the pane ask
        // why a binding is not live.
        ShortcutRegistrations shortcuts(registrar);
        shortcuts.registerAll();
        shortcuts.observeChanges();
        p.pane->setFailureQuery([&](Binding b) { return shortcuts.failure(b); });
        if (c.record)
            c.record(p);
        // An empty expected text means the note must be hidden; otherwise the text must match.
        const std::pair<Binding, QString> expected[] = {
            { Binding::voice, c.voice }, { Binding::voicePaste, c.voicePaste }, { Binding::history, c.history } };
        for (const auto& [binding, text] : expected) {
            QLabel* note = p.pane->statusNote(binding);
            EXPECT_EQ(note->isHidden(), text.isEmpty()) << int(binding);
            if (!text.isEmpty())
                EXPECT_EQ(note->text(), text) << int(binding);
        }
    }

    // Recording a free combination in place of a held one clears the note.
    FakeHotkeyRegistrar registrar;
    FakeNotifications notifications;
    HotkeyPane p;
    // Key 40 with option and control is Ctrl+Alt+K to the registrar, so recording it for history
    // fails and the note shows.
    registrar.taken.insert({ 40, HotkeyModifiers { .option = true, .control = true } });
    ShortcutRegistrations shortcuts(registrar);
    shortcuts.registerAll();
    shortcuts.observeChanges();
    p.pane->setFailureQuery([&](Binding b) { return shortcuts.failure(b); });
    p.click(Binding::history);
    p.press(Binding::history, kXKeycodeK, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(p.pane->statusNote(Binding::history)->isHidden());
    p.click(Binding::history);
    // Ctrl+Super is free. Recording it replaces the held combination, hides the note, and the
    // registrar holds it live, with Super as command.
    p.press(Binding::history, kXKeycodeK, Qt::Key_K, Qt::ControlModifier | Qt::MetaModifier);
    EXPECT_TRUE(p.pane->statusNote(Binding::history)->isHidden());
    EXPECT_TRUE(registrar.isLive(40, HotkeyModifiers { .command = true, .control = true }));
}

// A live shortcut's box says how it is held; one held only for X11 windows says so in the colour
// of a shortcut that is not active; a refused one tells only why it is not active.
TEST(KeyRecorderView, ALiveBoxSaysHowItIsHeldAndWhereItWorks)
{
    const QString service = QStringLiteral("Held by a shortcut service: works in every window.");
    const QString x11Only = QStringLiteral("Works only while an X11 window is in front.");
    // scope and mechanism set how the fake registrar holds every shortcut; historyTaken makes
    // history's registration fail.
    struct Case {
        const char* name;
        HotkeyScope scope;
        QString mechanism;
        bool historyTaken;
        bool warned; // the line in the note's colour
    } cases[] = {
        { "held everywhere", HotkeyScope::everywhere, service, false, false },
        { "X11 windows only", HotkeyScope::x11WindowsOnly, x11Only, false, true },
        { "history held by another program", HotkeyScope::everywhere, service, true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeHotkeyRegistrar registrar;
        registrar.heldScope = c.scope;
        registrar.mechanism = c.mechanism;
        FakeNotifications notifications;
        HotkeyPane p;
        // History's stored shortcut, converted to registrar modifiers, is marked taken so that
        // only history fails.
        if (c.historyTaken)
            registrar.taken.insert({ quint32(Settings::shared().hotkeyKeyCode()),
                HotkeyManager::modifiers(Settings::shared().hotkeyModifiers()) });
        ShortcutRegistrations shortcuts(registrar);
        shortcuts.registerAll();
        p.pane->setFailureQuery([&](KeyRecorderView::Binding b) { return shortcuts.failure(b); });
        // The holding box shows the registrar's description of how shortcuts are held.
        EXPECT_EQ(p.pane->holdingBox()->descriptionLabel()->text(), c.mechanism);
        for (auto binding : { KeyRecorderView::Binding::voice, KeyRecorderView::Binding::voicePaste, KeyRecorderView::Binding::history }) {
            // A failing binding's note carries its failure, so only live boxes are checked here.
            const bool live = !(c.historyTaken && binding == KeyRecorderView::Binding::history);
            if (!live)
                continue;
            // A live box shows a note only when the scope is limited to X11 windows.
            EXPECT_EQ(p.pane->statusNote(binding)->text().isEmpty(), !c.warned) << int(binding);
        }
    }
}
