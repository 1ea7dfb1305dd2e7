#pragma once

#include "Foundation/Clock.h"
#include "Services/MeetingDetection/MicAudioProcess.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class BrowserWindowTitleReading;
class MicUsageMonitoring;

// Notices when the user seems to have joined an online meeting: a meeting application or a browser
// showing a meeting title records from the microphone. Such processes open a detection session;
// 2.5 s later the session is reported once (onMeetingDetected) when detection is on, the recording
// pipeline is idle and prompts are not snoozed. 10 s after the last such process is gone the session
// ends (onMeetingEnded). All state lives on the main thread; callbacks run there.
class MeetingDetector {
public:
    struct Detection {
        QString platformName;
        friend bool operator==(const Detection&, const Detection&) = default;
    };
    using MonitorFactory = std::function<std::unique_ptr<MicUsageMonitoring>()>;

    static constexpr double debounceSeconds = 2.5;
    static constexpr double sessionEndSeconds = 10.0;
    static constexpr double pollIntervalSeconds = 30.0; // the monitor's safety-net poll

    static MeetingDetector& shared();

    // titleReader nullptr: the X11 reader; monitorFactory empty: the audio-server monitor.
    explicit MeetingDetector(std::shared_ptr<BrowserWindowTitleReading> titleReader = nullptr,
        Clock& clock = Clock::shared(), MonitorFactory monitorFactory = {});
    ~MeetingDetector();

    MeetingDetector(const MeetingDetector&) = delete;
    MeetingDetector& operator=(const MeetingDetector&) = delete;

    // Whether an audio server is there to watch, without waiting for it (AudioServerSupport).
    static bool isSupported();

    void start();
    void stop();
    void snooze();
    void settingsDidChange();
    bool isWatching() const { return m_monitor != nullptr; }

    std::function<void(const Detection&)> onMeetingDetected;
    std::function<void()> onMeetingEnded;
    // Whether the recording pipeline is idle (no recording, transcription or error showing); the
    // owner wires it to the recording coordinator. Unset counts as idle.
    std::function<bool()> voicePipelineIdle;

private:
    void handleMicProcessesChanged(const QList<MicAudioProcess>& processes);
    void scheduleDebouncedEvaluation();
    void evaluateSession();
    std::optional<Detection> resolveDetection();
    void scheduleSessionEndIfNeeded();
    void cancel(Timer& timer);

    std::shared_ptr<BrowserWindowTitleReading> m_titleReader;
    Clock& m_clock;
    MonitorFactory m_monitorFactory;
    std::unique_ptr<MicUsageMonitoring> m_monitor;
    quint64 m_monitorGeneration = 0;
    QObject m_context; // main-thread context for timers and handed-over reports

    bool m_sessionActive = false;
    bool m_promptedThisSession = false;
    Timer m_debounce;
    Timer m_sessionEnd;
    QList<MicAudioProcess> m_lastInterestingProcesses;
};
