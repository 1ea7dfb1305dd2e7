/*
 * Installs one static handler that appends each message to the current capture under g_mutex and
 * then passes it to the handler installed before.
 */
#include "LogCapture.h"

#include <mutex>

namespace {
// Guards the current capture and its lines: another thread may be logging while it goes.
std::mutex g_mutex;
LogCapture* g_capture = nullptr;
QtMessageHandler g_previous = nullptr;
} // namespace

LogCapture::LogCapture()
{
    {
        std::lock_guard lock(g_mutex);
        g_capture = this;
    }
    // g_previous gives the static handler the earlier handler to forward to.
    m_previous = qInstallMessageHandler(&LogCapture::handle);
    g_previous = m_previous;
}

LogCapture::~LogCapture()
{
    // The earlier handler goes back before the capture is cleared.
    qInstallMessageHandler(m_previous);
    std::lock_guard lock(g_mutex);
    g_capture = nullptr;
}

void LogCapture::handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    {
        std::lock_guard lock(g_mutex);
        if (g_capture)
            g_capture->m_lines.append(message);
    }
    if (g_previous)
        g_previous(type, context, message);
}

QStringList LogCapture::lines() const
{
    std::lock_guard lock(g_mutex);
    return m_lines;
}

QStringList LogCapture::linesContaining(const QString& text) const
{
    return lines().filter(text);
}
