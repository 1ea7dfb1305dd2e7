#include "SilentPlayer.h"

#include <QDeadlineTimer>

#include <algorithm>

SilentPlayer::SilentPlayer(const QString& sink, int latencyMs)
    : m_sink(sink)
{
    m_process.start(QStringLiteral("pacat"),
        { QStringLiteral("--playback"), QStringLiteral("--device=") + sink, QStringLiteral("--raw"),
            QStringLiteral("--format=s16le"), QStringLiteral("--rate=24000"), QStringLiteral("--channels=1"),
            QStringLiteral("--latency-msec=%1").arg(latencyMs), QStringLiteral("/dev/zero") });
    m_process.waitForStarted();
}

bool SilentPlayer::waitUntilRendering(int timeoutMs)
{
    QProcess monitor;
    monitor.start(QStringLiteral("parec"), { QStringLiteral("--device=") + m_sink + QStringLiteral(".monitor"),
                                               QStringLiteral("--latency-msec=20"), QStringLiteral("--raw") });
    QDeadlineTimer deadline(timeoutMs);
    bool rendering = false;
    while (!rendering && monitor.waitForReadyRead(int(std::max<qint64>(deadline.remainingTime(), 0))))
        rendering = !monitor.readAllStandardOutput().isEmpty();
    monitor.kill();
    monitor.waitForFinished(1000);
    return rendering;
}

SilentPlayer::~SilentPlayer()
{
    m_process.terminate();
    if (!m_process.waitForFinished(3000))
        m_process.kill();
    m_process.waitForFinished(1000);
}
