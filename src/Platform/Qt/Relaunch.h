#pragma once

#include <QString>
#include <QStringList>

#include <functional>

class QWidget;

// Reopens the program after it has quit. A detached /bin/sh waits until the old process has
// ended (so the new copy finds the global shortcuts and the single-instance lock free), then
// execs the program. The process id and the program path reach the script as positional
// arguments, never as part of its text.
namespace Relaunch {

inline constexpr double probeInterval = 0.2; // seconds between two probes of the old process
inline constexpr int maxProbes = 150;        // 30 s: past that the script gives up and starts nothing

// The shell text: "$1" is the process id to wait for, "$2" the program to exec.
QString script();
// The arguments of /bin/sh for one relaunch.
QStringList shellArguments(qint64 pid, const QString& program);

// Starts a detached program; false when it could not be started.
using Starter = std::function<bool(const QString& program, const QStringList& arguments)>;
// Tests replace how the shell is started; an empty starter restores QProcess::startDetached.
void setStarter(Starter starter);

// Starts the waiting shell for pid and program; false when the shell could not start.
bool startAfterExit(qint64 pid, const QString& program);

// Reopens this program: starts the shell for this process and its own executable, then quits
// through the application object (so the normal termination runs). When the shell cannot start,
// a window-modal warning "Could Not Reopen Brinvo" opens over parent and the program keeps running.
// Returns whether the program is quitting.
bool restartApplication(QWidget* parent);

} // namespace Relaunch
