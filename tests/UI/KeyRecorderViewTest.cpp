#include "PlatformFakes.h"
#include "ScopedSettings.h"

#include "Foundation/NotificationCenter.h"
#include "Services/ShortcutRegistrations.h"
#include "UI/Preferences/HotkeyPrefsView.h"
#include "UI/Preferences/KeyRecorderView.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>

TEST(KeyRecorderView, KeycapTable)
{
    FakeKeyboardLayout layout;
    layout.keys = { { 9, "v" }, { 6, "z" }, { 0x12, "1" } };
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
        { 96, 0x100000, { "Super", "key96" } },  // types nothing
        { 70000, 0, { "key70000" } },          // outside 16 bits
    };
    for (const auto& c : cases)
        EXPECT_EQ(KeyRecorderView::keycapParts(c.keyCode, c.modifiers), c.parts) << c.keyCode;
    EXPECT_EQ(KeyRecorderView::describe(49, 0xA0000), QStringLiteral("Alt+Shift+Space"));
    EXPECT_EQ(KeyRecorderView::describe(9, 0x120000), QStringLiteral("Shift+Super+V"));
    EXPECT_EQ(KeyRecorderView::describe(49, 0x80000), QStringLiteral("Alt+Space"));
    EXPECT_EQ(KeyRecorderView::describe(53, 0), QStringLiteral("Esc"));
}

TEST(KeyRecorderView, FollowsTheLayoutAtEachRenderingAndFallsBackWithoutOne)
{
    FakeKeyboardLayout layout;
    layout.keys = { { 6, "z" } };
    EXPECT_EQ(KeyRecorderView::describe(6, 0), QStringLiteral("Z"));
    layout.keys = { { 6, "y" } }; // switched to a German layout
    EXPECT_EQ(KeyRecorderView::describe(6, 0), QStringLiteral("Y"));
    layout.available = false;
    EXPECT_EQ(KeyRecorderView::describe(6, 0x100000), QStringLiteral("Super+key6"));
    EXPECT_EQ(KeyRecorderView::describe(49, 0), QStringLiteral("Space")); // fixed names need no layout
}

// ---- The recorder and the Hotkey pane

namespace {
constexpr quint32 kXKeycodeR = 27, kXKeycodeK = 45, kXKeycodeControl = 37;

struct HotkeyPane {
    ScopedSettings settings;
    FakeKeyboardLayout layout;
    QWidget window;
    HotkeyPrefsView* pane = new HotkeyPrefsView(&window);
    int beeps = 0;
    int posts = 0;
    QObject observer;

    HotkeyPane()
    {
        layout.keys = { { 15, "r" }, { 40, "k" } };
        for (auto b : { Binding::voice, Binding::voicePaste, Binding::history })
            pane->recorder(b)->beep = [this] { ++beeps; };
        NotificationCenter::shared().addObserver(QString::fromLatin1(NotificationName::tamblixHotkeyDidChange),
            &observer, [this](const QVariantMap&) { ++posts; });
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
        QKeyEvent event(type, key, modifiers, xKeycode, 0, 0);
        event.setAccepted(false);
        QApplication::sendEvent(to, &event);
        return event.isAccepted();
    }
    bool press(Binding b, quint32 xKeycode, int key, Qt::KeyboardModifiers modifiers) const
    {
        return send(box(b), QEvent::KeyPress, xKeycode, key, modifiers);
    }
    static std::pair<int, quint64> stored(Binding b)
    {
        return { KeyRecorderView::storedKeyCode(b), KeyRecorderView::storedModifiers(b) };
    }
};
using Binding = KeyRecorderView::Binding;
} // namespace

TEST(KeyRecorderView, RecordedKeysAreStoredByPositionOrBeep)
{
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
        EXPECT_TRUE(p.press(Binding::voice, c.xKeycode, c.key, c.modifiers));
        if (c.stored) {
            EXPECT_EQ(p.stored(Binding::voice), *c.stored);
            EXPECT_EQ(p.box(Binding::voice)->text(), c.shown);
            EXPECT_FALSE(p.box(Binding::voice)->isRecording());
            EXPECT_EQ(p.posts, 1);
            EXPECT_EQ(p.beeps, 0);
        } else {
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
    HotkeyPane p;
    p.click(Binding::history);
    KeyRecorderView* box = p.box(Binding::history);
    HotkeyPane::send(box, QEvent::KeyPress, kXKeycodeControl, Qt::Key_Control, Qt::ControlModifier);
    EXPECT_EQ(p.beeps, 0); // composing a combination is quiet
    HotkeyPane::send(box, QEvent::KeyRelease, kXKeycodeControl, Qt::Key_Control, Qt::NoModifier);
    EXPECT_EQ(p.beeps, 1);
    EXPECT_TRUE(box->isRecording());
    // Held modifiers followed by a key store the combination without a beep.
    HotkeyPane::send(box, QEvent::KeyPress, kXKeycodeControl, Qt::Key_Control, Qt::ControlModifier);
    EXPECT_TRUE(p.press(Binding::history, kXKeycodeK, Qt::Key_K, Qt::ControlModifier));
    HotkeyPane::send(box, QEvent::KeyRelease, kXKeycodeControl, Qt::Key_Control, Qt::NoModifier);
    EXPECT_EQ(p.beeps, 1);
    EXPECT_EQ(p.stored(Binding::history), std::make_pair(40, quint64(0x40000)));
    EXPECT_EQ(p.posts, 1);
}

TEST(KeyRecorderView, AnotherBoxTakesOverTwoBoxesMayShareAndNoGrabOutlivesRecording)
{
    HotkeyPane p;
    // Not recording: the press goes on to the parent.
    EXPECT_FALSE(p.press(Binding::voice, kXKeycodeK, Qt::Key_K, Qt::ControlModifier));
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);

    p.click(Binding::voice);
    EXPECT_EQ(QWidget::keyboardGrabber(), p.box(Binding::voice));
    p.click(Binding::history);
    EXPECT_FALSE(p.box(Binding::voice)->isRecording());
    EXPECT_EQ(p.box(Binding::voice)->text(), QStringLiteral("Alt+Space"));
    EXPECT_EQ(QWidget::keyboardGrabber(), p.box(Binding::history));
    p.press(Binding::history, kXKeycodeK, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    p.click(Binding::voice);
    p.press(Binding::voice, kXKeycodeK, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_EQ(p.stored(Binding::voice), p.stored(Binding::history)); // the same shortcut twice is fine
    EXPECT_EQ(p.stored(Binding::voicePaste), std::make_pair(49, quint64(0xA0000)));
    EXPECT_EQ(p.posts, 2);

    // Focus lost, window hidden, recorder destroyed: the stored shortcut shows and the grab is gone.
    p.click(Binding::voicePaste);
    QLineEdit elsewhere(&p.window);
    elsewhere.show();
    elsewhere.setFocus();
    EXPECT_FALSE(p.box(Binding::voicePaste)->isRecording());
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    p.click(Binding::voicePaste);
    p.window.hide();
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    EXPECT_EQ(p.box(Binding::voicePaste)->text(), QStringLiteral("Alt+Shift+Space"));
    p.window.show();
    p.box(Binding::voicePaste)->startRecording();
    delete p.pane;
    EXPECT_EQ(QWidget::keyboardGrabber(), nullptr);
    EXPECT_EQ(p.posts, 2);
}

TEST(KeyRecorderView, ABoxWhoseNewShortcutIsHeldElsewhereSaysItIsNotActive)
{
    ScopedSettings settings;
    FakeHotkeyRegistrar registrar;
    FakeNotifications notifications; // the held shortcut is also told in a notification
    ShortcutRegistrations shortcuts(registrar);
    shortcuts.registerAll();
    shortcuts.observeChanges();
    HotkeyPane p;
    p.pane->setLiveQuery([&](Binding b) { return shortcuts.isLive(b); });
    for (auto b : { Binding::voice, Binding::voicePaste, Binding::history })
        EXPECT_TRUE(p.pane->inUseNote(b)->isHidden());

    registrar.taken.insert({ 40, HotkeyModifiers { .option = true, .control = true } });
    p.click(Binding::history);
    p.press(Binding::history, kXKeycodeK, Qt::Key_K, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(p.pane->inUseNote(Binding::history)->isHidden());
    EXPECT_EQ(p.pane->inUseNote(Binding::history)->text(), QStringLiteral("In use by another program — not active."));
    EXPECT_TRUE(p.pane->inUseNote(Binding::voice)->isHidden());

    p.click(Binding::history);
    p.press(Binding::history, kXKeycodeK, Qt::Key_K, Qt::ControlModifier | Qt::MetaModifier);
    EXPECT_TRUE(p.pane->inUseNote(Binding::history)->isHidden());
    EXPECT_TRUE(registrar.isLive(40, HotkeyModifiers { .command = true, .control = true }));
}
