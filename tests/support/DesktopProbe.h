#pragma once

#include <QImage>
#include <QPoint>
#include <QProcess>
#include <QRect>
#include <QSet>
#include <QString>
#include <QStringList>

#include "UI/Preferences/KeyRecorderView.h"

#include <functional>
#include <vector>

// Looks at the test desktop from outside, through the X tools, as a user would see it.
namespace DesktopProbe {

// Whether no key is down on the X display that variable names.
bool keysUpOn(const char* displayVariable);

// Runs a program to its end (at most 10 s) and answers its standard output.
QString run(const QString& program, const QStringList& args);
// Runs xdotool on the X display named by that environment variable (the outer display a nested
// compositor draws into, whose input it takes as its keyboard's); true when xdotool succeeded.
bool xdotoolOn(const char* displayVariable, const QStringList& args);

// Starts a helper X client that prints "WINDOW <id>" once its window is mapped; answers the id,
// 0 when it did not start or print it within 10 s.
quint32 startWindowHelper(QProcess& helper, const QString& program, const QStringList& args);

// Ids of the visible windows whose WM_CLASS matches.
QSet<QString> visibleWindows(const QString& windowClass);

// Starts trayer (an XEmbed tray host) and waits until its panel shows; false when it did not.
bool startTray(QProcess& tray);

// Asks the window manager to close the window, as its close button does.
void closeWindow(quint32 window);

// The visible Preferences window of the process (titled after its selected tab), 0 when there is none;
// its other windows do not count.
quint32 preferencesWindow(qint64 pid);

// Starts an unlocked Secret Service on the session bus; false when it did not register.
bool startKeyring(QProcess& keyring);

// Starts the program under test ($BRINVO_PROGRAM) with its output merged; false when it did not start.
bool startProgram(QProcess& program);

// The icons of the window class (by default the program's) docked inside the tray host's panel
// and shown there.
QStringList dockedIcons(const QString& windowClass = QStringLiteral("Brinvo"));

// What the window shows on the screen, as the X server has it (where another window covers it,
// that one); a null image while it is not viewable.
QImage windowImage(quint32 window);
// Whether the window is viewable and shows more than one colour: its client has drawn it.
bool showsDrawing(quint32 window);

// Whether a client holds the keyboard grabbed now. Ask only once the grab was asked for: while
// nobody holds it, the probe takes it for a moment and another grab made then is refused.
bool keyboardGrabbed();

// Notifications the notification server (dunst) shows on screen now.
int displayedNotifications();
// Notifications with this title in the server's history: closed ones. The test desktop's never
// time out, so one that no test dismissed was withdrawn by its client.
int closedNotifications(const QString& title);

// The data folder the program under test uses: the production one when it holds a database.
QString programDataFolder();

// The 32-bit values of a window property of the given type (CARDINAL, ATOM, WINDOW...); empty
// when it is missing.
std::vector<quint32> cardinals(quint32 window, const char* name, quint32 type);

// Position of the window in the window manager's stacking list, bottom first; -1 when not listed.
int stackIndex(quint32 window);

// The window where the X server has it: its origin in root coordinates and its size; a null
// rectangle when the server does not know it.
QRect frame(quint32 window);
// The same with the window manager's frame around it (_NET_FRAME_EXTENTS); a frameless window
// may have no extents at all, and then counts as framed by none. Null while not placed.
QRect framed(quint32 window, bool frameless = false);
// Whether the window is placed with its frame, as framed() reads it, inside area.
bool framedInside(quint32 window, const QRect& area, bool frameless = false);
// The root window's _NET_WORKAREA: the screen less the panels.
QRect workArea();

// The client window the X server shows at a point of the root window (the one whose top-level
// window, or window manager's frame, is topmost there); the top-level window itself when it holds
// no client; 0 over the bare root.
quint32 windowAt(const QPoint& point);

// The binding's stored shortcut (its default when nothing is stored) as xdotool names its keys,
// e.g. "ctrl+alt+space"; empty when the key has no keysym on the server's keyboard.
QString shortcutKeys(KeyRecorderView::Binding binding);
// The same for a stored key code and modifier bits.
QString shortcutKeys(int keyCode, quint64 modifiers);
// Presses the key at an X keycode with Ctrl held, through XTest: for keys whose keysym sits at
// more than one keycode, which xdotool cannot tell apart.
bool pressKeycodeWithCtrl(quint8 keycode);

// The line the program logs once the binding's stored shortcut holds its grab.
QByteArray shortcutRegisteredLine(KeyRecorderView::Binding binding);
// Presses and releases the binding's stored shortcut through XTest; false when it could not.
bool pressShortcut(KeyRecorderView::Binding binding);

// Turns the X server's auto-repeat on at its stock pace (660 ms before the first repeat, then 25 a
// second), as a user's desktop has it; false when the server does not say so afterwards.
bool stockAutoRepeat();
// Holds keys (as xdotool names them, "ctrl+alt+space") down through XTest until heldEnough()
// holds, at most timeoutMs, then lets them go; false when they could not be sent or it never held.
bool holdKeys(const QString& keys, const std::function<bool()>& heldEnough, int timeoutMs = 60000);

} // namespace DesktopProbe
