#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <QString>

// The class of the window KWin has active, Wayland or X11, told by a small KWin script this
// loads: a native Wayland window cannot be seen from X11. Only KWin's own calls are taken.
class KWinActiveWindow final : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.brinvo.ActiveWindow")
public:
    explicit KWinActiveWindow(QDBusConnection bus = QDBusConnection::sessionBus());
    ~KWinActiveWindow() override;

    // Loads and starts the script; false when KWin's scripting does not answer.
    bool start();
    // The active window's class (its app id on Wayland); empty before KWin told one.
    QString activeClass() const { return m_class; }

    // The script KWin runs, calling back activated() on that service and object path.
    static QString script(const QString& service, const QString& path);

public Q_SLOTS:
    // Called by the script at every activation.
    Q_SCRIPTABLE void activated(const QString& windowClass);

private:
    void unload();

    QDBusConnection m_bus;
    QString m_class;
    QString m_scriptPath;
    bool m_loaded = false;
};
