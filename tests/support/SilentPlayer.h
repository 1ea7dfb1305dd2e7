#pragma once

#include <QProcess>
#include <QString>

// Plays silence into a sink of the test desktop's audio server for as long as it lives, so that the
// sink's monitor (and a source remapped from it) keeps delivering; the short latency keeps the null
// sink rendering in small blocks instead of seconds-long ones.
class SilentPlayer {
public:
    explicit SilentPlayer(const QString& sink)
    {
        m_process.setStandardInputFile(QStringLiteral("/dev/zero"));
        m_process.start(QStringLiteral("pacat"),
            { QStringLiteral("--playback"), QStringLiteral("--device=") + sink, QStringLiteral("--raw"),
                QStringLiteral("--format=s16le"), QStringLiteral("--rate=24000"), QStringLiteral("--channels=1"),
                QStringLiteral("--latency-msec=20") });
        m_process.waitForStarted();
    }
    ~SilentPlayer()
    {
        m_process.terminate();
        if (!m_process.waitForFinished(3000))
            m_process.kill();
        m_process.waitForFinished(1000);
    }
    SilentPlayer(const SilentPlayer&) = delete;
    SilentPlayer& operator=(const SilentPlayer&) = delete;

private:
    QProcess m_process;
};
