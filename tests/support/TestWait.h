#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QObject;

namespace TestWait {

// Runs the calling thread's event loop until pred holds or timeoutMs pass; answers pred(). It
// blocks between events and looks at pred at least every few milliseconds.
bool until(const std::function<bool()>& pred, int timeoutMs = 5000);

// Runs the event loop for ms milliseconds, blocking between events.
void spin(int ms);

// Runs a program to its end (at most timeoutMs) and answers its standard output; empty when it
// did not finish.
QString output(const QString& program, const QStringList& args, int timeoutMs = 10000);

// Holds the thread of context busy from construction until release() (or destruction), so that
// work queued there meanwhile waits: the order of events across threads becomes fixed.
class ThreadStall {
public:
    explicit ThreadStall(QObject* context);
    ~ThreadStall();
    void release();

private:
    struct Gate;
    std::shared_ptr<Gate> m_gate;
};

} // namespace TestWait
