#pragma once

#include "Platform/AudioCapture.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

class Clock;
class SerialQueue;

// Captures the microphone and, when asked, the desktop's audio for one recording at a time, and
// hands every chunk (signed 16-bit little-endian PCM, mono, 24 kHz; n frames = 2n bytes) to
// audioChunkHandler on the serial writer queue "com.veskel.voice-transcription-writer", in capture
// order. Levels and failures reach their callbacks on the main thread. The public operations are
// called on the main thread.
class VoiceTranscriptionRecorder {
public:
    enum class Source { mic, system };

    enum class RecorderError { permissionDenied, notRecording, screenRecordingPermissionDenied, noDisplayAvailable };
    static QString errorDescription(RecorderError error);

    // What start operations throw and the failure handlers receive: one of the recorder's own
    // errors, or a capture failure with the audio server's message.
    class Error : public std::runtime_error {
    public:
        explicit Error(RecorderError error);
        explicit Error(const QString& captureFailure);
        std::optional<RecorderError> recorderError() const { return m_error; }
        QString localizedDescription() const { return QString::fromStdString(what()); }
        bool operator==(const Error& other) const
        {
            return m_error == other.m_error && localizedDescription() == other.localizedDescription();
        }

    private:
        std::optional<RecorderError> m_error;
    };

    struct InputDevice {
        QString uid;  // the source name
        QString name; // its description
        bool operator==(const InputDevice&) const = default;
    };

    static constexpr double outputSampleRate = 24000.0;
    // Live AI microphone gate tuning.
    static constexpr float micGateRMSThreshold = 0.015f;
    static constexpr double micGateHoldSeconds = 0.25;
    static constexpr float micGateDominanceRatio = 1.5f;
    static constexpr float micGateDominanceMinimumRMS = 0.02f;

    // Without arguments: the shared capture backend and the shared clock.
    VoiceTranscriptionRecorder();
    VoiceTranscriptionRecorder(AudioCapture& capture, Clock& clock);
    ~VoiceTranscriptionRecorder(); // cancels a running recording

    VoiceTranscriptionRecorder(const VoiceTranscriptionRecorder&) = delete;
    VoiceTranscriptionRecorder& operator=(const VoiceTranscriptionRecorder&) = delete;

    // Callbacks, installed once before the first start. The level callbacks get every buffer's
    // level on the main thread, in order; levels that come close together arrive together, at
    // most levelBatchMs after their buffer.
    std::function<void(float rms)> audioLevelCallback;       // every microphone buffer
    std::function<void(float rms)> systemAudioLevelCallback; // every system buffer
    // Main thread. Levels reach the level callbacks only while wanted (the default): a recording
    // whose levels nothing shows costs the main thread no wake-ups.
    void setLevelsWanted(bool wanted);
    bool levelsWanted() const;
    // Writer queue. capturedAt: when the chunk's first sample was captured, in seconds on
    // captureTimeNow()'s clock (the same for both sources).
    std::function<void(const QByteArray& chunk, Source source, double capturedAt)> audioChunkHandler;
    std::function<void(const Error& error)> systemAudioErrorHandler; // main thread
    // A microphone stream that dies while recording (device gone, audio server lost): reported once
    // per stream, on the main thread. Capture does not restart by itself.
    std::function<void(const Error& error)> micAudioErrorHandler;
    // A microphone start (of startRecording or restartMicCapture) that failed after the call
    // returned: the audio server did not answer or refused the stream. Main thread; the recorder
    // then records without a microphone.
    std::function<void(const Error& error)> micStartErrorHandler;
    // The microphone now records from another source: the audio server moved its stream there,
    // or the chosen microphone came back and the recording switched to it. The source now
    // recorded from, and whether the one recorded from before is still there (else it went away,
    // unplugged). Main thread.
    std::function<void(const InputDevice& device, bool previousRemains)> micSourceChangedHandler;
    // A microphone start found the chosen source not connected and records from the default
    // source instead (recordingFrom). The choice stays: the recording switches to it once the
    // server lists it again. Main thread.
    std::function<void(const InputDevice& chosen, const InputDevice& recordingFrom)> micSourceMissingHandler;
    // The audio server paused the microphone's source (suspended it), or let it run again. Main thread.
    std::function<void(bool paused)> micPausedHandler;
    // Nothing was captured from the microphone from `from` to `to` (capture times, as the chunks'):
    // the server paused it (paused), or its audio was lost while the capture read too late. Told
    // once capture went on, or at the stop (before stopRecording returns) for what was missing
    // then. Main thread.
    std::function<void(double from, double to, bool paused)> micGapHandler;

    bool isRecording() const { return m_isRecording.load(std::memory_order_relaxed); }
    bool includeSystemAudio() const { return m_includeSystemAudio.load(std::memory_order_relaxed); }
    void setIncludeSystemAudio(bool include) { m_includeSystemAudio.store(include, std::memory_order_relaxed); }
    bool micGateEnabled() const { return m_micGateEnabled.load(std::memory_order_relaxed); }
    void setMicGateEnabled(bool enabled) { m_micGateEnabled.store(enabled, std::memory_order_relaxed); }
    bool isSystemAudioCaptureStarting() const { return m_systemAudioCaptureStarting; }
    bool isSystemAudioCaptureRunning() const { return m_systemStream != nullptr; }


    // False when the user or the system refused the microphone (an unanswered question is no refusal).
    static bool micPermissionGranted();
    // No-op while recording. Throws Error when a permission is missing, leaving nothing running.
    // The streams start on a thread of their own, so a slow or hung audio server never holds the
    // caller; a microphone that cannot start is reported to micStartErrorHandler.
    void startRecording();
    // Ends the recording; every chunk queued before has been handed over when these return, and
    // none follows. stopRecording answers the length in seconds (0 when not recording).
    double stopRecording();
    void cancelRecording();
    // While recording: records from the selected device from now on. The new stream starts in the
    // background as startRecording()'s does, however long the server takes; the running one keeps
    // recording until the new one delivers, whose audio then follows on from where the old one's
    // ends, so nothing is lost at the switch.
    void restartMicCapture();
    // A microphone stream runs (its start has completed).
    bool isMicCaptureRunning() const { return m_micStream != nullptr; }
    // The source the running microphone stream records from; empty when none runs.
    QString micSourceName() const { return m_micSourceName; }

    // The batch for a consumer that only writes files.
    static constexpr int fileBatchMilliseconds = 200;
    // How much audio of one source (in milliseconds) may gather before the writer queue takes what
    // waits of both: 0, the default, hands every chunk over at once, as a streaming client needs; a
    // consumer that only writes files lets the queue wake once per batch. Either way the first
    // microphone chunk of a recording goes at once, and a stop, a stream's failure or
    // flushChunks() hands over everything gathered.
    void setChunkBatchMilliseconds(int ms) { m_chunkBatchMs.store(std::max(ms, 0), std::memory_order_relaxed); }
    int chunkBatchMilliseconds() const { return m_chunkBatchMs.load(std::memory_order_relaxed); }
    // Queues the gathered chunks on the writer queue now, ahead of anything queued after this call.
    void flushChunks();

    // Empty = the default source. Takes effect at the next microphone start. A recording that
    // records from the default source because the chosen one was not there switches to the chosen
    // one as soon as the server lists it again.
    void setInputDevice(const QString& uid) { m_selectedDeviceUID = uid; }
    QString selectedDeviceUID() const { return m_selectedDeviceUID; }

    double recordingDuration() const;

    // The microphones of the audio server, without monitors: the whole list as the server last gave
    // it, at once (empty until its first answer; the recorder asks for it when it is made).
    static QList<InputDevice> availableInputDevices();
    // Runs fn on context's thread, while context lives, each time that list changes.
    static QMetaObject::Connection onInputDevicesChanged(QObject* context, std::function<void()> fn);

    // Throws notRecording / screenRecordingPermissionDenied. Starts the monitor stream
    // asynchronously; its failures reach systemAudioErrorHandler.
    void startSystemAudioCaptureIfNeeded();
    // Stops system audio and forgets the gate state; queued system chunks are dropped.
    void stopSystemAudioCaptureIfNeeded();

    // Now on the clock of the chunks' capture times.
    double captureTimeNow() const { return m_capture.captureTimeNow(); }

    // The writer queue chunks are delivered on.
    SerialQueue& writingQueue() const { return *m_writingQueue; }

    bool isMicGateActive(float micRMS) const;
    static bool shouldSuppressMicAudio(bool includeSystemAudio, double lastSystemAudioLoudAt, double now, float micRMS,
        float lastSystemAudioRMS, float loudThreshold = micGateRMSThreshold, double holdSeconds = micGateHoldSeconds,
        float micDominanceRatio = micGateDominanceRatio, float minimumDominantMicRMS = micGateDominanceMinimumRMS);
    // RMS of the samples (0 for none), in single precision.
    static float calculateRMS(const float* samples, qsizetype frameCount);
    // Clamped to -1...1, times 32767, truncated toward zero; empty for no frames.
    static QByteArray pcm16Data(const float* samples, qsizetype frameCount);

private:
    struct Shared;
    struct PendingChunk;
    static constexpr int levelBatchMs = 50;

    // Opens a microphone stream on the selected device; with a stream running, as a switch to it.
    void startMicCapture();
    // Capture thread: one buffer of the microphone stream of generation.
    void handleMicBuffer(const float* samples, qsizetype frames, double capturedAt, quint64 generation);
    void handleMicStreamResult(quint64 generation, AudioCapture::StreamPtr stream, const QString& failure,
        const QString& requested);
    // The stream a switch waits for has delivered, or has started: once both, it takes over.
    void handleMicSwitchDelivered(quint64 generation);
    void completeMicSwitch();
    // Closes the stream of a switch that has not taken over, and forgets what it captured.
    void dropNextMicStream();
    // The generation whose stream's events count: the running stream's, else the newest start's.
    quint64 leadingMicGeneration() const { return m_micStream ? m_micStreamGeneration : m_micGeneration; }
    // The server's list changed: a recording away from the chosen source switches back to it.
    void followSources();
    // The description of a source the server lists or listed before; its name when never listed.
    QString describeSource(const QString& uid);
    // Main thread: tells the gaps the streams found, of the stream whose events count.
    void tellGaps();
    void stopMicCapture();
    void queueLevel(Source source, float rms);
    static void deliverLevels(const std::weak_ptr<Shared>& weak);
    void queueChunk(PendingChunk chunk);
    // With the pending lock: adds the chunk; true when a writer task is to be posted for it.
    bool addChunkLocked(PendingChunk chunk);
    void postChunkTask();
    // Opens the monitor stream of generation on the start thread; its result comes back on main.
    void startSystemAudioCapture(quint64 generation);
    void handleSystemAudioStartFailure(const Error& error, quint64 generation);
    void stopSystemAudioCapture();
    void handleMicFailure(quint64 generation, const QString& message);
    void handleSystemStreamResult(quint64 generation, Result<AudioCapture::StreamPtr, AudioCapture::MonitorFailure> result);
    void handleSystemStreamDeath(quint64 generation, const QString& message);
    void notifySystemAudioFailure(const Error& error);

    AudioCapture& m_capture;
    Clock& m_clock;
    std::unique_ptr<SerialQueue> m_writingQueue;
    // Where streams are opened: the audio server's answers are waited for here.
    std::unique_ptr<SerialQueue> m_startQueue;
    std::shared_ptr<Shared> m_shared; // what the capture thread and the queues reach, held weakly

    std::atomic<bool> m_isRecording { false };
    std::atomic<bool> m_includeSystemAudio { false };
    std::atomic<bool> m_micGateEnabled { false };
    std::atomic<int> m_chunkBatchMs { 0 };
    std::optional<double> m_startTime;
    QString m_selectedDeviceUID;

    AudioCapture::StreamPtr m_micStream; // the stream whose audio counts
    quint64 m_micStreamGeneration = 0;
    QString m_micSourceName;
    quint64 m_micGeneration = 0; // of the newest start
    // A switch's stream, opened and waiting to deliver, and whether it has already delivered.
    AudioCapture::StreamPtr m_nextMicStream;
    bool m_nextMicDelivered = false;
    quint64 m_returnGeneration = 0; // the start that takes the recording back to the chosen source
    QHash<QString, QString> m_sourceDescriptions; // every source listed since the recorder's start
    std::unique_ptr<QObject> m_sourceWatch;       // receives the server's source changes
    std::optional<double> m_micPausedAt; // the server paused the microphone then, and it has not gone on
    AudioCapture::StreamPtr m_systemStream;
    bool m_systemAudioCaptureStarting = false;
};
