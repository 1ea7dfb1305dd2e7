/*
 * Sends work to the thread of the QCoreApplication instance through queued invocations and
 * single-shot timers. Without an application object, every call drops fn and returns.
 */
#include "Foundation/MainThread.h"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

namespace MainThread {

bool isCurrent()
{
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

void post(std::function<void()> fn)
{
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    QMetaObject::invokeMethod(app, std::move(fn), Qt::QueuedConnection);
}

void after(int ms, std::function<void()> fn)
{
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    // A negative delay is treated as 0.
    QTimer::singleShot(ms < 0 ? 0 : ms, app, std::move(fn));
}

void sync(const std::function<void()>& fn)
{
    auto* app = QCoreApplication::instance();
    if (!app)
        return;
    // A blocking queued call from the main thread would wait on itself forever.
    if (isCurrent()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(app, fn, Qt::BlockingQueuedConnection);
}

} // namespace MainThread
