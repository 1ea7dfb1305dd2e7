#pragma once

#include <QDBusConnection>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QThread>

#include <map>
#include <memory>

// A private session bus on which a fake KDE shortcut service (org.kde.kglobalaccel) answers, on a
// thread of its own, the calls the KDE registrar makes: actions registered per component, keys
// given to them, and the component's press and release signals sent when the test says. Tests
// talk through bus().
class FakeShortcutService {
public:
    FakeShortcutService();
    ~FakeShortcutService();
    FakeShortcutService(const FakeShortcutService&) = delete;
    FakeShortcutService& operator=(const FakeShortcutService&) = delete;

    bool isRunning() const { return m_running; }
    QDBusConnection bus() const;

    // The component's press and release of an action, as the desktop sends them (a held key's
    // repeats are more presses).
    void press(const QString& component, const QString& action);
    void release(const QString& component, const QString& action);

    // Actions of the component that hold keys and are active.
    QStringList activeActions(const QString& component) const;

    class Object;

private:
    QProcess m_daemon;
    QString m_address;
    bool m_running = false;
    QThread m_thread;
    QObject m_context; // lives on m_thread
    Object* m_object = nullptr;
};
