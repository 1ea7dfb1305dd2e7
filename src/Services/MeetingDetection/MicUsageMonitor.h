#pragma once

#include "Services/MeetingDetection/MicUsageMonitoring.h"

#include <QSet>

#include <memory>

// Watches the audio server's source outputs (record streams) through libpulse on its own thread,
// "com.veskel.mic-usage-monitor": the connection becoming ready and every change the server
// announces trigger a fresh read, a poll every pollInterval is the safety net, and onChange
// receives the set whenever it differs from the one reported last. Our own process is never
// reported. Works under PulseAudio and PipeWire's pulse server; while the server cannot be reached
// the set reads as empty and reconnects are tried on every poll.
class MicUsageMonitor final : public MicUsageMonitoring {
public:
    // One record stream as the audio server lists it.
    struct SourceOutput {
        quint32 sourceIndex = 0;
        bool corked = false;
        bool hasClient = true;
        qint32 pid = -1;      // application.process.id, -1 when absent
        QString binary;       // application.process.binary
        QString flatpakID;    // the sandbox's application id, when known
    };

    explicit MicUsageMonitor(double pollInterval = 30.0);
    ~MicUsageMonitor() override; // stop()

    void setOnChange(ChangeHandler handler) override;
    void start() override; // no-op while running
    void stop() override;  // safe when not running; a later start() reports the current set again

    // The recording processes among outputs: not corked, with a client and a pid, not recording
    // from a monitor source, not ownPid. Identity: the Flatpak id, else the base name the program
    // was started under (argv[0], so "parecord" rather than the "pacat" it links to), else the
    // executable's base name.
    static QList<MicAudioProcess> activeInputProcesses(
        const QList<SourceOutput>& outputs, const QSet<quint32>& monitorSources, qint32 ownPid);

    // The Flatpak application id of a process, read from its cgroup ("app-flatpak-<id>-<n>.scope").
    static QString flatpakIDForPid(qint32 pid);

    // Base name of argv[0]; empty when unreadable or when the process rewrote its title.
    static QString invokedNameForPid(qint32 pid);

    // True when an audio server accepts a connection within timeoutMs.
    static bool serverAnswers(int timeoutMs = 1500);

    struct Loop;

private:
    double m_pollInterval;
    std::shared_ptr<ChangeHandler> m_onChange;
    std::unique_ptr<Loop> m_loop;
};
