#include "SilentPlayer.h"

SilentPlayer::SilentPlayer(const QString& sink, int latencyMs)
{
    m_process.start(QStringLiteral("pacat"),
        { QStringLiteral("--playback"), QStringLiteral("--device=") + sink, QStringLiteral("--raw"),
            QStringLiteral("--format=s16le"), QStringLiteral("--rate=24000"), QStringLiteral("--channels=1"),
            QStringLiteral("--latency-msec=%1").arg(latencyMs), QStringLiteral("/dev/zero") });
    m_process.waitForStarted();
}

SilentPlayer::~SilentPlayer()
{
    m_process.terminate();
    if (!m_process.waitForFinished(3000))
        m_process.kill();
    m_process.waitForFinished(1000);
}
