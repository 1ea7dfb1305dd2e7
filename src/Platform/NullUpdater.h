#pragma once

// The self-updater. The package manager updates the program on Linux, so this one never checks
// and offers no update command.
class NullUpdater {
public:
    bool offersUpdateCheck() const { return false; }
    void checkForUpdatesInBackground() {}
    void checkForUpdates() {}
};
