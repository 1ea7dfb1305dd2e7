#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// The test's own gnome-keyring (DesktopProbe::startKeyring, scripts/test-keyring) as a user meets
// it: its login collection locked and unlocked, and the unlock prompts it shows on the test
// display through the desktop's prompter, answered with real key presses.
namespace TestKeyring {

// The login collection's password, given to the daemon when it made the collection.
inline constexpr const char* kPassword = "brinvo-test";

bool lock();
bool isLocked();
// Unlocks with the password, as the daemon's own unlock at login does: no prompt.
bool unlock();

// Starts the prompter that shows the keyring's prompts on the display (gcr-prompter, kept running
// while idle); false when it did not take its name on the session bus.
bool startPrompter(QProcess& prompter);
void stopPrompter(QProcess& prompter);
// The prompt windows the prompter shows now (X window ids).
QStringList shownPrompts();
// Answers a shown prompt through XTest: the password and Return, or Escape to cancel it.
bool answer(const QString& window, bool unlock);

} // namespace TestKeyring
