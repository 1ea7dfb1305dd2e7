#pragma once

#include <QLockFile>
#include <QString>

#include <functional>
#include <optional>
#include <memory>

class QLocalServer;

// Keeps a second copy of the program from starting: a lock file in the data folder, held for the
// life of the process. A lock left by a process that no longer runs is taken over. The copy that
// holds it listens on a local socket in the same folder, so that a second start can ask it to show
// itself before leaving, or tell it that the desktop ran one of its shortcuts. Only a peer of the
// same user is heard.
class SingleInstance {
public:
    enum class Result { acquired, alreadyRunning, unavailable };

    static constexpr const char* lockFileName = "brinvo.lock";
    static constexpr const char* socketFileName = "brinvo.socket";
    // The running copy's answers to a shortcut: a live one acted, or none of that name is live.
    static constexpr const char* shortcutDelivered = "ok\n";
    static constexpr const char* shortcutNotHeld = "unheld\n";

    // folder is created (0700) when missing.
    explicit SingleInstance(const QString& folder);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // unavailable: the lock could not be written at all (the folder is unusable).
    Result acquire();

    // Holding the lock: onActivation runs on the calling thread each time a later start asks, with
    // the launcher's token that start passed on (empty when none); onShortcut with the shortcut's
    // name (one of HotkeyName's) each time a start tells a shortcut, and when that start began, in
    // seconds on the boot clock (the desktop starts one at each repeat of a held shortcut, however
    // late each tells it; none where that is not known), answering whether a live shortcut took
    // it. False when the socket could not be opened (logged); the program runs on without it.
    using ShortcutHandler = std::function<bool(const QString& name, std::optional<double> startedAt)>;
    bool listen(std::function<void(const QByteArray& launchToken)> onActivation, ShortcutHandler onShortcut = {});
    // In a start that found the lock held: asks the running copy to show itself, handing on the
    // launcher's startup id or activation token (X11StartupActivation::isToken; another is not
    // sent), and waits for it to confirm, at most timeoutMs. False when no running copy answered.
    bool activateRunning(const QByteArray& launchToken = {}, int timeoutMs = 3000);
    // Tells the running copy that the named shortcut was pressed (ShortcutCommand's plain socket
    // path); false when no live shortcut of a running copy took it (or the name is not a shortcut's).
    bool sendShortcut(const QString& name, int timeoutMs = 3000);

private:
    bool request(const QByteArray& line, int timeoutMs);

    QString m_folder;
    QLockFile m_lock;
    std::unique_ptr<QLocalServer> m_server;
};
