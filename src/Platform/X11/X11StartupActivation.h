#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <optional>

// A launch handed on to the window that answers it: the launcher's startup id (X11 startup
// notification) or activation token, which the window manager lets a window take the focus by
// (mutter's and KWin's focus-stealing prevention let a window a user just launched come to the
// front, not one raised later on its own).
namespace X11StartupActivation {

// Whether text can be a startup id or activation token: 1 to 200 printable ASCII characters
// without spaces, quotes or backslashes (what launchers make, and what the startup-notification
// message carries unquoted).
bool isToken(QByteArrayView text);
// The launch's time, from a startup id's "_TIME<n>" suffix; none when it tells none.
std::optional<quint32> launchTime(const QByteArray& token);
// The token the launcher gave this process: DESKTOP_STARTUP_ID, else XDG_ACTIVATION_TOKEN; empty
// when neither is set or is a token. Read it before the application object is made, which takes
// DESKTOP_STARTUP_ID out of the environment.
QByteArray launcherToken();

// The token for the next window presented (replacing one still waiting).
void expect(const QByteArray& token);
// For a top-level window about to be shown or shown: names the launch it answers
// (_NET_STARTUP_ID, which the window manager reads at the map, and on a mapped window takes as
// a request to activate it), asks for the activation with the launch's time, and ends the
// launch's startup notification. Nothing when no token waits; each token serves one window.
void present(quint32 window);

} // namespace X11StartupActivation
