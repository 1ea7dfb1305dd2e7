/*
 * Runs each queue as a QThread plus a plain QObject moved onto it. Work is posted to that object
 * as queued calls, so the thread's event loop runs the items one at a time, in the order they were
 * submitted.
 */
#include "Foundation/SerialQueue.h"

#include <QThread>
#include <QTimer>

SerialQueue::SerialQueue(const QString& name)
    : m_name(name)
{
    m_thread = new QThread;
    m_thread->setObjectName(name);
    m_context = new QObject;
    m_context->moveToThread(m_thread);
    QObject::connect(m_thread, &QThread::finished, m_context, &QObject::deleteLater);
    m_thread->start();
}

SerialQueue::~SerialQueue()
{
    if (isCurrent()) {
        // Destroyed from its own work item: let the thread finish on its own.
        m_thread->quit();
        // A thread cannot wait for itself, so it deletes itself once its loop has ended.
        QObject::connect(m_thread, &QThread::finished, m_thread, &QObject::deleteLater);
        return;
    }
    m_thread->quit();
    m_thread->wait();
    delete m_thread;
}

bool SerialQueue::isCurrent() const
{
    return QThread::currentThread() == m_thread;
}

void SerialQueue::async(std::function<void()> fn)
{
    QMetaObject::invokeMethod(m_context, std::move(fn), Qt::QueuedConnection);
}

void SerialQueue::sync(const std::function<void()>& fn)
{
    if (isCurrent()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(m_context, fn, Qt::BlockingQueuedConnection);
}

void SerialQueue::after(int ms, std::function<void()> fn)
{
    // A negative delay is clamped to 0, which runs fn on a later pass of the loop.
    QTimer::singleShot(ms < 0 ? 0 : ms, m_context, std::move(fn));
}
