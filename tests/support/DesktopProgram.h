#pragma once

#include "Storage/ClipStore.h"
#include "Storage/DatabaseManager.h"
#include "Storage/MediaFileManager.h"

#include <QByteArray>
#include <QProcess>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

class FakeBrinvoService;
class FakeRealtimeService;
class Settings;

// The program under test as a user has it: signed in to the fake service, and driven through its
// own voice shortcut.
namespace DesktopProgram {

// Starts the test process's one keyring (an unlocked Secret Service on the session bus) unless it
// runs; it ends with the tests. A keyring started anew for each case would meet the session the
// test process keeps with the one before.
bool startKeyring();

// The voice shortcut as the program has it: the keys for xdotool and the key caps it logs.
struct VoiceShortcut {
    QString keys;
    QString caps;
};
VoiceShortcut voiceShortcut(const Settings& settings);

// Signs the program in to fake (a keyring entry and its own settings suite), past onboarding, in
// voice memo mode with the clean-up off; configure changes the settings further (the service root,
// to reach fake through a relay). Answers its voice shortcut; empty keys when it failed.
VoiceShortcut signIn(const FakeBrinvoService& fake, const std::function<void(Settings&)>& configure = {});

// Serves direct realtime sessions from realtime, which answers each utterance (half a second of
// quiet ends one) with the timecode it heard, and signs the program in for them.
VoiceShortcut signInForTimecodeAnswers(FakeBrinvoService& fake, FakeRealtimeService& realtime);

// The number of account requests so far; a launch has read its token once one more arrives, as
// awaitSignIn waits for. The voice shortcut starts a recording only from then on.
int accountRequests(const FakeBrinvoService& fake);
bool awaitSignIn(const FakeBrinvoService& fake, int accountRequestsBefore);

// Starts the program ($BRINVO_PROGRAM, output merged into app and gathered in log) and waits until
// its voice shortcut is registered and it has read its token: from then on the shortcut records.
bool launch(QProcess& app, QByteArray& log, const FakeBrinvoService& fake, const VoiceShortcut& shortcut);
// Presses the voice shortcut.
void pressVoiceShortcut(const VoiceShortcut& shortcut);

// The program's own store in its data folder, opened from outside; the program may be running.
struct ProgramStore {
    explicit ProgramStore(const QString& folder);
    ProgramStore();

    DatabaseManager database;
    MediaFileManager media;
    ClipStore store;

private:
    DatabaseQueue& readyQueue();
};

// Ends the program as a logout does (SIGTERM) and reads the memos it stored, newest first;
// nothing when it did not end within 15 s.
std::optional<std::vector<ClipRecord>> quitAndReadMemos(QProcess& app);

// Signs the program in on the wizard's sign-in screen from the keyboard, as its one control takes
// the focus on Tab and Space presses it; the service approves token at the first poll. True once
// the program asked for its account with that token. whileWaiting runs at each look meanwhile.
bool signInFromTheWizard(FakeBrinvoService& fake, const QString& token, const std::function<void()>& whileWaiting = {});

// The notifications shown so far, as the notification server's history (JSON).
QString notificationHistory();
// How many of them carry that title.
int notificationsTitled(const QString& title);

} // namespace DesktopProgram
