#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QThread;

// A named thread with its own event loop that runs submitted work one item at a time, in order.
// The name is the thread's name (visible in debuggers and `top -H`).
class SerialQueue {
public:
    explicit SerialQueue(const QString& name);
    ~SerialQueue(); // drains nothing further: stops the loop and joins the thread

    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const QString& name() const { return m_name; }
    bool isCurrent() const;

    // Queues fn; it runs after everything queued before it.
    void async(std::function<void()> fn);
    // Runs fn on the queue and waits for it; inline when called from the queue itself.
    void sync(const std::function<void()>& fn);
    // Queues fn to run after ms milliseconds.
    void after(int ms, std::function<void()> fn);

    // An object living on the queue's thread: a context for timers, sockets and connections.
    QObject* context() const { return m_context; }
    QThread* thread() const { return m_thread; }

private:
    QString m_name;
    QThread* m_thread = nullptr;
    QObject* m_context = nullptr;
};
