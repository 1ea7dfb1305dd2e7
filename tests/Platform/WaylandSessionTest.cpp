#include "Platform/SessionPlatform.h"
#include "Platform/Wayland/KGlobalAccelHotkeyRegistrar.h"
#include "Platform/Wayland/KWinFakeInputInjector.h"
#include "Platform/Wayland/WaylandWorkspace.h"
#include "PlatformFakes.h"

#include <gtest/gtest.h>

#include <QtGlobal>

// The Qt key codes KDE's shortcut service is given for a key (by its keysym) and modifiers.
TEST(WaylandSession, ShortcutKeysAreGivenToTheServiceAsQtKeyCodes)
{
    struct Case {
        quint32 keysym;
        HotkeyModifiers modifiers;
        int qtKey;
    } cases[] = {
        { 0x20, { .option = true, .control = true }, 0x0C000020 }, // Ctrl+Alt+Space
        { 0x20, { .option = true, .control = true, .shift = true }, 0x0E000020 },
        { 0x76, { .command = true, .shift = true }, 0x12000056 }, // Shift+Super+V
        { 0xe9, { .control = true }, 0x040000C9 }, // é, as its capital
        { 0xffbe + 11, { .control = true }, 0x0400003B + 0x01000000 }, // F12
        { 0xff0d, {}, 0x01000004 }, // Return
        { 0xff55, { .shift = true }, 0x03000016 }, // Page Up
        { 0x1008ff11, {}, 0 }, // a media key has no name here
    };
    for (const Case& c : cases)
        EXPECT_EQ(KGlobalAccelHotkeyRegistrar::qtKeyCode(c.keysym, c.modifiers), c.qtKey) << std::hex << c.keysym;
}

// In front of a native Wayland window the keystroke goes by the class KWin tells.
TEST(WaylandSession, TerminalsGetCtrlShiftVAndOtherWindowsCtrlV)
{
    using K = KeyInjector::Keystroke;
    const std::pair<const char*, K> cases[] = {
        { "org.freedesktop.weston.wayland-terminal", K::ctrlShiftV }, { "org.kde.konsole", K::ctrlShiftV },
        { "org.gnome.Terminal", K::ctrlShiftV }, { "foot", K::ctrlShiftV }, { "kitty", K::ctrlShiftV },
        { "org.gnome.gedit", K::ctrlV }, { "firefox", K::ctrlV }, { "wayland-paste-target.py", K::ctrlV }, { "", K::ctrlV },
    };
    for (const auto& [windowClass, keystroke] : cases)
        EXPECT_EQ(KWinFakeInputInjector::waylandKeystroke(QString::fromLatin1(windowClass)), keystroke) << windowClass;
}

TEST(WaylandSession, AWaylandSessionIsToldByTheSessionTypeOrAWaylandDisplay)
{
    const QByteArray type = qgetenv("XDG_SESSION_TYPE"), display = qgetenv("WAYLAND_DISPLAY");
    struct Case {
        const char* type;
        const char* display;
        bool wayland;
    } cases[] = { { "wayland", "", true }, { "x11", "wayland-0", true }, { "x11", "", false }, { "", "", false } };
    for (const Case& c : cases) {
        qputenv("XDG_SESSION_TYPE", c.type);
        qputenv("WAYLAND_DISPLAY", c.display);
        EXPECT_EQ(SessionPlatform::isWaylandSession(), c.wayland) << c.type << " " << c.display;
    }
    qputenv("XDG_SESSION_TYPE", type);
    qputenv("WAYLAND_DISPLAY", display);
}

// The window in front as the paste sees it: an X11 application's window while one is active, else
// the native Wayland window that has the keyboard, also while X11's active window is a nameless,
// classless one of the compositor's own (mutter 48 with a native window focused).
TEST(WaylandSession, TheCompositorsOwnActiveX11WindowStandsForTheNativeWindow)
{
    FakeWorkspace x11;
    const RunningApplication editor = FakeWorkspace::app(QStringLiteral("gedit"), 41, QStringLiteral("Gedit"), 0x400001);
    x11.running = { editor };
    WaylandWorkspace wayland(x11);
    wayland.setNativeWindowClass([] { return QStringLiteral("org.kde.konsole"); });
    struct Case {
        const char* name;
        std::optional<RunningApplication> x11Front;
        quint32 window;
    } cases[] = {
        { "an X11 application's window", editor, editor.window },
        { "no X11 window", std::nullopt, WaylandWorkspace::nativeWindow },
        { "the compositor's own window", RunningApplication { 0, std::nullopt, QString(), 0x600003 }, WaylandWorkspace::nativeWindow },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        x11.front = c.x11Front;
        const auto front = wayland.frontmostApplication();
        ASSERT_TRUE(front);
        EXPECT_EQ(front->window, c.window);
        // The paste looks its target up again by its window before it activates it.
        const auto target = wayland.applicationOfWindow(front->window);
        ASSERT_TRUE(target);
        EXPECT_EQ(target->wmClass, c.window == editor.window ? QStringLiteral("Gedit") : QStringLiteral("org.kde.konsole"));
    }
}
