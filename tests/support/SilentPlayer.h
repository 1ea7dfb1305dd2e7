#pragma once

#include <QProcess>
#include <QString>

// Plays silence into an audio-server sink (pacat from /dev/zero) for as long as it lives, so that
// the sink keeps running and its monitor delivers at once; the short latency keeps a null sink
// rendering in small blocks rather than seconds-long ones (20 ms of latency: 5 ms blocks).
// Stopped by its own process id.
class SilentPlayer {
public:
    explicit SilentPlayer(const QString& sink, int latencyMs = 20);
    ~SilentPlayer();

    // Waits until the sink renders: a null sink nothing played into holds its first block (and a
    // recording from its monitor) back for up to two seconds.
    bool waitUntilRendering(int timeoutMs = 10000);

    SilentPlayer(const SilentPlayer&) = delete;
    SilentPlayer& operator=(const SilentPlayer&) = delete;

private:
    QProcess m_process;
    QString m_sink;
};
