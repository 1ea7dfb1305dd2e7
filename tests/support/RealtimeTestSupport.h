#pragma once

#include "TestWait.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTcpServer>

#include <functional>
#include <ostream>

#include "Services/VoiceTranscription/Realtime/RealtimeTranscriptionState.h"

inline void PrintTo(const QString& s, std::ostream* os)
{
    *os << '"' << s.toStdString() << '"';
}

inline void PrintTo(const RealtimeTranscriptionState& s, std::ostream* os)
{
    *os << s.description().toStdString();
}

// Spins the main event loop until pred holds or the time runs out.
inline bool waitUntil(const std::function<bool()>& pred, int timeoutMs = 5000)
{
    return TestWait::until(pred, timeoutMs);
}

// Lets queued work on every thread run for a moment (for asserting that something did not happen).
inline void settle(int ms = 150)
{
    TestWait::spin(ms);
}

// A loopback port nothing listens on.
inline quint16 closedPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost, 0);
    const quint16 port = server.serverPort();
    server.close();
    return port;
}
