#include "LogCapture.h"

#include <atomic>

namespace {
std::atomic<LogCapture*> g_capture { nullptr };
QtMessageHandler g_previous = nullptr;
} // namespace

LogCapture::LogCapture()
{
    g_capture = this;
    m_previous = qInstallMessageHandler(&LogCapture::handle);
    g_previous = m_previous;
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    g_capture = nullptr;
}

void LogCapture::handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (LogCapture* capture = g_capture.load()) {
        std::lock_guard lock(capture->m_mutex);
        capture->m_lines.append(message);
    }
    if (g_previous)
        g_previous(type, context, message);
}

QStringList LogCapture::lines() const
{
    std::lock_guard lock(m_mutex);
    return m_lines;
}

QStringList LogCapture::linesContaining(const QString& text) const
{
    return lines().filter(text);
}
