#pragma once

#include "Platform/Notifications.h"
#include "Platform/FreeDesktop/RunNotices.h"

#include <QDBusMessage>
#include <QHash>
#include <QObject>
#include <QSet>

#include <memory>
#include <mutex>

class SerialQueue;

// org.freedesktop.Notifications on the session bus. Each notification carries a "default" action;
// ActionInvoked is accepted only from the current owner of the server's name and only for ids this
// process posted.
class DBusNotifications final : public QObject, public Notifications {
    Q_OBJECT
public:
    static constexpr const char* service = "org.freedesktop.Notifications";
    static constexpr const char* path = "/org/freedesktop/Notifications";

    DBusNotifications();
    ~DBusNotifications() override;

    void requestAuthorization(std::function<void(bool granted, const std::optional<QString>& error)> completion) override;
    void post(const QString& title, const QString& body, const QVariantMap& userInfo, ErrorHandler completion) override;
    void setClickHandler(ClickHandler handler) override;
    void withdraw(const QString& tag) override;

private Q_SLOTS:
    void onActionInvoked(const QDBusMessage& message);
    void onNotificationClosed(const QDBusMessage& message);

private:
    bool fromServer(const QDBusMessage& message) const;

    // Withdraws the notifications of this run only, runs what was asked so far, then joins the
    // queue's thread; later requests fail at once.
    void stopQueue();
    void close(quint32 id); // on the queue
    // The server's instance: the bus's id and the server's unique name there; empty without one.
    static QString serverInstance(); // on the queue
    // Withdraws what runs that were killed left on this server (RunNotices); on the queue.
    void withdrawStale();
    static void stopEveryQueue();
    bool enqueue(std::function<void()> work);

    std::unique_ptr<SerialQueue> m_queue; // gone once the application quits
    std::mutex m_mutex;
    bool m_stopping = false;
    quint64 m_queued = 0;
    QHash<quint32, QVariantMap> m_posted;
    QHash<QString, quint32> m_tagged; // the id shown for each tag; used on the queue only
    QSet<quint32> m_untilQuit; // ids shown that go at the quit; used on the queue only
    RunNotices m_runNotices { RunNotices::defaultPath() }; // used on the queue only
    ClickHandler m_clickHandler;
    bool m_connected = false;
};
