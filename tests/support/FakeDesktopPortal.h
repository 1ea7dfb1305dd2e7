#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>
#include <QVariantMap>

#include <memory>
#include <mutex>
#include <vector>

// A private session bus (its own dbus-daemon) on which a fake org.freedesktop.portal.Desktop
// answers, on a thread of its own, the RemoteDesktop and GlobalShortcuts calls the program makes,
// and the host registry's Register; it records them and answers each request with a Response as
// scripted. Keys for a remote session that was closed or ended are refused, as the portal refuses
// them. Tests talk through bus().
class FakeDesktopPortal {
public:
    FakeDesktopPortal();
    ~FakeDesktopPortal();
    FakeDesktopPortal(const FakeDesktopPortal&) = delete;
    FakeDesktopPortal& operator=(const FakeDesktopPortal&) = delete;

    // False when the bus daemon did not start.
    bool isRunning() const { return m_running; }
    // A connection for the code under test.
    QDBusConnection bus() const;

    struct Key {
        int code;
        uint state;
        bool operator==(const Key&) const = default;
    };
    struct Shortcut {
        QString id;
        QString description;
        QString preferredTrigger;
    };

    // Scripted answers, set before the calls.
    struct Script {
        uint remoteDesktopVersion = 2;
        uint startResponse = 0; // Start's Response code: 0 agreed, 1 cancelled
        QString restoreToken = QStringLiteral("restore-1");
        uint globalShortcutsVersion = 1;
        bool hasRegistry = true;
        bool registryRequired = false; // sessions refused to a connection that did not Register
        uint bindResponse = 0; // BindShortcuts' Response code: 0 bound, 2 failed
        bool bindAnswered = true; // false: no Response, as while the desktop's dialog is open
        int keyAnswerDelayMs = 0; // how long NotifyKeyboardKeycode waits to answer, as a busy desktop
    };
    void setScript(const Script& script);

    // What was asked so far.
    struct Record {
        std::vector<Key> keys; // NotifyKeyboardKeycode, in order, those taken
        std::vector<int> unansweredAtKey; // for each of keys: how many before it were not answered yet
        int remoteSessions = 0; // CreateSession on RemoteDesktop
        int refusedKeys = 0; // NotifyKeyboardKeycode for a session that is gone
        int starts = 0;
        std::vector<QVariantMap> selectOptions; // SelectDevices options
        QStringList registered; // app ids given to Register, in order
        QStringList calls; // interface.member of every call, in order
        std::vector<Shortcut> bound; // the last BindShortcuts list
        QString shortcutSession; // the GlobalShortcuts session handle
        QStringList held; // ids the desktop holds, from the last bind it took; what ListShortcuts lists
        QStringList closedSessions; // sessions closed by the program, in order
        QStringList closedRequests; // requests closed by the program, in order
        QStringList pendingRequests; // requests left unanswered (bindAnswered false)
    };
    Record record() const;

    // Ends the newest remote session as the desktop does, with its Closed signal when told; untold,
    // as when the portal restarted.
    void endRemoteSession(bool told);

    // Signals of the GlobalShortcuts portal for the bound session.
    void activate(const QString& shortcutId);
    void deactivate(const QString& shortcutId);

    class Object;

private:
    QProcess m_daemon;
    QString m_address;
    bool m_running = false;
    QThread m_thread;
    QObject m_context; // lives on m_thread
    Object* m_object = nullptr;
};
