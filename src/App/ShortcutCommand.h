#pragma once

#include <string>

// "brinvo --shortcut NAME", as a desktop runs it on a key: tells the running copy over its local
// socket with plain system calls, so that no toolkit starts on the way (the desktop runs this on
// every press). The running copy answers whether one of its shortcuts took the press.
namespace ShortcutCommand {

enum class Result {
    delivered, // a live shortcut of that name acted
    notHeld, // the running copy holds no live shortcut of that name
    notRunning, // no running copy answered
};

// Sends "shortcut NAME" to the socket file in folder and waits at most timeoutMs for the answer.
// Only a running copy of this user is told.
Result send(const std::string& folder, const std::string& name, int timeoutMs = 3000);

// The whole command: the exit code, with a line on stderr for a press that did nothing.
int run(const char* name);

} // namespace ShortcutCommand
