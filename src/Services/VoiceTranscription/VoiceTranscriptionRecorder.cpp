#include "Services/VoiceTranscription/VoiceTranscriptionRecorder.h"

#include "Foundation/Clock.h"
#include "Foundation/MainThread.h"
#include "Foundation/SerialQueue.h"
#include "Services/AccessibilityChecker.h"

#include <QLoggingCategory>
#include <QtEndian>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <vector>

Q_LOGGING_CATEGORY(lcRecorder, "VoiceTranscriptionRecorder")

struct VoiceTranscriptionRecorder::PendingChunk {
    QByteArray chunk;
    Source source;
    quint64 generation; // of the stream that captured it
    double capturedAt;
};

// What capture callbacks and queued work reach; they hold it weakly, and `alive` turns them into
// no-ops once the recorder is being destroyed.
struct VoiceTranscriptionRecorder::Shared {
    VoiceTranscriptionRecorder* owner = nullptr;
    std::atomic<bool> alive { true };
    std::atomic<double> lastSystemAudioLoudAt { 0 };
    std::atomic<float> lastSystemAudioRMS { 0 };
    std::atomic<quint64> systemGeneration { 0 };
    std::atomic<quint64> micGeneration { 0 };
    // The last microphone stream that ran and was closed: what it captured before still counts.
    std::atomic<quint64> closedMicGeneration { 0 };

    // Chunks and levels wait here for their thread. A task is queued only when none is on its way,
    // and it takes everything pending of both sources, so buffers that come close together wake
    // the writer queue and the main thread once. With batching, chunks also wait until a batch of
    // audio is there.
    std::mutex pendingMutex;
    std::vector<PendingChunk> chunks;
    qint64 pendingChunkBytes[2] {}; // per source
    bool chunkTaskQueued = false;
    bool micChunkHandedOver = false; // since the recording started
    std::vector<std::pair<Source, float>> levels;
    bool levelTaskQueued = false;
    std::atomic<bool> levelsWanted { true };

    static VoiceTranscriptionRecorder* ownerOf(const std::shared_ptr<Shared>& shared)
    {
        return shared && shared->alive.load() ? shared->owner : nullptr;
    }
};

QString VoiceTranscriptionRecorder::errorDescription(RecorderError error)
{
    switch (error) {
    case RecorderError::permissionDenied:
        return QStringLiteral("Microphone access denied.");
    case RecorderError::notRecording:
        return QStringLiteral("System audio can only be toggled while a recording is active.");
    case RecorderError::screenRecordingPermissionDenied:
        return QStringLiteral("Screen Recording permission is required for Sys audio. Enable Brinvo in System Settings, "
                              "then quit and reopen the app.");
    case RecorderError::noDisplayAvailable:
        return QStringLiteral("No system audio source is available.");
    }
    return {};
}

VoiceTranscriptionRecorder::Error::Error(RecorderError error)
    : std::runtime_error(errorDescription(error).toStdString())
    , m_error(error)
{
}

VoiceTranscriptionRecorder::Error::Error(const QString& captureFailure)
    : std::runtime_error(captureFailure.toStdString())
{
}

VoiceTranscriptionRecorder::VoiceTranscriptionRecorder()
    : VoiceTranscriptionRecorder(AudioCapture::shared(), Clock::shared())
{
}

VoiceTranscriptionRecorder::VoiceTranscriptionRecorder(AudioCapture& capture, Clock& clock)
    : m_capture(capture)
    , m_clock(clock)
    , m_writingQueue(std::make_unique<SerialQueue>(QStringLiteral("com.veskel.voice-transcription-writer")))
    , m_startQueue(std::make_unique<SerialQueue>(QStringLiteral("com.veskel.audio-start")))
    , m_shared(std::make_shared<Shared>())
{
    m_shared->owner = this;
    m_capture.sources(); // the list of input devices is there by the time the panel shows
}

VoiceTranscriptionRecorder::~VoiceTranscriptionRecorder()
{
    cancelRecording();
    stopMicCapture();
    stopSystemAudioCaptureIfNeeded();
    m_shared->alive = false;
    m_startQueue.reset();
    m_writingQueue.reset();
}

bool VoiceTranscriptionRecorder::micPermissionGranted()
{
    // Whether the server answers is for the start thread to find out; only a settled refusal
    // counts as not granted.
    const MicrophoneAuthorization microphone = AccessibilityChecker::microphoneAuthorizationStatus();
    return microphone != MicrophoneAuthorization::denied && microphone != MicrophoneAuthorization::restricted;
}

void VoiceTranscriptionRecorder::startRecording()
{
    if (isRecording())
        return;
    if (!micPermissionGranted())
        throw Error(RecorderError::permissionDenied);
    if (includeSystemAudio() && !AccessibilityChecker::isScreenRecordingGranted())
        throw Error(RecorderError::screenRecordingPermissionDenied);

    m_startTime = m_clock.monotonicNow();
    m_micPausedAt.reset();
    {
        std::lock_guard lock(m_shared->pendingMutex);
        m_shared->micChunkHandedOver = false;
    }
    m_isRecording = true;
    m_shared->lastSystemAudioLoudAt = 0;
    m_shared->lastSystemAudioRMS = 0;
    if (includeSystemAudio())
        startSystemAudioCaptureIfNeeded();
    startMicCapture();
}

void VoiceTranscriptionRecorder::startMicCapture()
{
    const quint64 generation = ++m_micGeneration;
    m_shared->micGeneration = generation;
    std::weak_ptr<Shared> weak = m_shared;
    AudioCapture::Handlers handlers;
    handlers.onData = [weak, generation](const float* samples, qsizetype frames, double capturedAt) {
        const auto shared = weak.lock();
        if (VoiceTranscriptionRecorder* self = Shared::ownerOf(shared))
            self->handleMicBuffer(samples, frames, capturedAt, generation);
    };
    handlers.onFailure = [weak, generation](const QString& message) {
        MainThread::post([weak, generation, message] {
            if (VoiceTranscriptionRecorder* self = Shared::ownerOf(weak.lock()))
                self->handleMicFailure(generation, message);
        });
    };
    handlers.onMoved = [weak, generation](const QString& name, const QString& description, bool previousRemains) {
        MainThread::post([weak, generation, device = InputDevice { name, description }, previousRemains] {
            VoiceTranscriptionRecorder* self = Shared::ownerOf(weak.lock());
            if (self && generation == self->m_micGeneration && self->isRecording() && self->micSourceChangedHandler)
                self->micSourceChangedHandler(device, previousRemains);
        });
    };
    handlers.onPaused = [weak, generation](bool paused) {
        MainThread::post([weak, generation, paused] {
            VoiceTranscriptionRecorder* self = Shared::ownerOf(weak.lock());
            if (!self || generation != self->m_micGeneration || !self->isRecording())
                return;
            if (paused && !self->m_micPausedAt)
                self->m_micPausedAt = self->captureTimeNow();
            if (self->micPausedHandler)
                self->micPausedHandler(paused);
        });
    };
    handlers.onGap = [weak, generation](double from, double to) {
        MainThread::post([weak, generation, from, to] {
            VoiceTranscriptionRecorder* self = Shared::ownerOf(weak.lock());
            if (!self || generation != self->m_micGeneration || !self->isRecording())
                return;
            self->m_micPausedAt.reset();
            if (self->micGapHandler)
                self->micGapHandler(from, to);
        });
    };
    m_startQueue->async([weak, generation, &capture = m_capture, device = m_selectedDeviceUID,
                            handlers = std::move(handlers)]() mutable {
        AudioCapture::StreamPtr stream;
        QString failure;
        try {
            if (!capture.isServerReachable())
                failure = QStringLiteral("The audio server is not running, so nothing can be recorded.");
            else
                stream = capture.openSource(device, std::move(handlers));
        } catch (const AudioCapture::Error& e) {
            failure = e.message();
        }
        MainThread::post([weak, generation, stream = std::move(stream), failure]() mutable {
            if (VoiceTranscriptionRecorder* self = Shared::ownerOf(weak.lock()))
                self->handleMicStreamResult(generation, std::move(stream), failure);
            else if (stream)
                stream->close();
        });
    });
}

void VoiceTranscriptionRecorder::handleMicBuffer(const float* samples, qsizetype frames, double capturedAt, quint64 generation)
{
    // A stream whose start was overtaken by a stop or restart delivers until it is closed.
    if (!isRecording() || m_shared->micGeneration != generation)
        return;
    const float rms = calculateRMS(samples, frames);
    queueLevel(Source::mic, rms);
    QByteArray chunk = pcm16Data(samples, frames);
    if (chunk.isEmpty())
        return;
    if (isMicGateActive(rms))
        return;
    queueChunk({ std::move(chunk), Source::mic, generation, capturedAt });
}

void VoiceTranscriptionRecorder::handleMicStreamResult(
    quint64 generation, AudioCapture::StreamPtr stream, const QString& failure)
{
    if (generation != m_micGeneration || !isRecording()) {
        // A start that was stopped or replaced meanwhile.
        if (stream)
            stream->close();
        return;
    }
    if (!stream) {
        qCWarning(lcRecorder).noquote() << "microphone capture failed:" << failure;
        if (micStartErrorHandler)
            micStartErrorHandler(Error(failure));
        return;
    }
    m_micStream = std::move(stream);
}

void VoiceTranscriptionRecorder::stopMicCapture()
{
    // The stream hands over the rest of what it captured as it closes; all of it goes before a
    // newer stream's chunks can make it stale.
    const bool hadStream = m_micStream != nullptr;
    if (auto stream = std::exchange(m_micStream, nullptr))
        stream->close();
    flushChunks();
    if (hadStream)
        m_shared->closedMicGeneration = m_micGeneration;
    m_shared->micGeneration = ++m_micGeneration;
}

// Capture thread. The first level after a quiet spell goes to the main thread at once; while
// levels keep coming, the main thread takes what is pending every levelBatchMs (the panel redraws
// less often than that), not once per buffer.
void VoiceTranscriptionRecorder::queueLevel(Source source, float rms)
{
    if (!m_shared->levelsWanted.load(std::memory_order_relaxed))
        return;
    {
        std::lock_guard lock(m_shared->pendingMutex);
        m_shared->levels.emplace_back(source, rms);
        if (std::exchange(m_shared->levelTaskQueued, true))
            return;
    }
    MainThread::post([weak = std::weak_ptr<Shared>(m_shared)] { deliverLevels(weak); });
}

void VoiceTranscriptionRecorder::setLevelsWanted(bool wanted)
{
    m_shared->levelsWanted = wanted;
    if (wanted)
        return;
    std::lock_guard lock(m_shared->pendingMutex);
    m_shared->levels.clear(); // a delivery on its way finds nothing and ends
}

bool VoiceTranscriptionRecorder::levelsWanted() const
{
    return m_shared->levelsWanted;
}

// Main thread.
void VoiceTranscriptionRecorder::deliverLevels(const std::weak_ptr<Shared>& weak)
{
    const auto shared = weak.lock();
    VoiceTranscriptionRecorder* self = Shared::ownerOf(shared);
    if (!self)
        return;
    std::vector<std::pair<Source, float>> levels;
    {
        std::lock_guard lock(shared->pendingMutex);
        levels.swap(shared->levels);
        if (levels.empty()) {
            shared->levelTaskQueued = false;
            return;
        }
    }
    for (const auto& [source, rms] : levels) {
        const auto& callback = source == Source::mic ? self->audioLevelCallback : self->systemAudioLevelCallback;
        if (callback)
            callback(rms);
    }
    MainThread::after(levelBatchMs, [weak] { deliverLevels(weak); });
}

// Capture thread.
void VoiceTranscriptionRecorder::queueChunk(PendingChunk chunk)
{
    {
        std::lock_guard lock(m_shared->pendingMutex);
        const bool mic = chunk.source == Source::mic;
        qint64& pendingBytes = m_shared->pendingChunkBytes[mic ? 0 : 1];
        pendingBytes += chunk.chunk.size();
        m_shared->chunks.push_back(std::move(chunk));
        if (m_shared->chunkTaskQueued)
            return;
        // 16-bit mono: two bytes per frame.
        const qint64 batchBytes = qint64(m_chunkBatchMs.load(std::memory_order_relaxed)) * 2 * qint64(outputSampleRate) / 1000;
        const bool firstMic = mic && !m_shared->micChunkHandedOver;
        if (!firstMic && pendingBytes < batchBytes)
            return;
        if (mic)
            m_shared->micChunkHandedOver = true;
        m_shared->chunkTaskQueued = true;
    }
    postChunkTask();
}

void VoiceTranscriptionRecorder::flushChunks()
{
    {
        std::lock_guard lock(m_shared->pendingMutex);
        if (m_shared->chunks.empty() || m_shared->chunkTaskQueued)
            return;
        m_shared->chunkTaskQueued = true;
    }
    postChunkTask();
}

void VoiceTranscriptionRecorder::postChunkTask()
{
    std::weak_ptr<Shared> weak = m_shared;
    m_writingQueue->async([weak] {
        const auto shared = weak.lock();
        VoiceTranscriptionRecorder* self = Shared::ownerOf(shared);
        if (!self)
            return;
        std::vector<PendingChunk> chunks;
        {
            std::lock_guard lock(shared->pendingMutex);
            chunks.swap(shared->chunks);
            shared->pendingChunkBytes[0] = shared->pendingChunkBytes[1] = 0;
            shared->chunkTaskQueued = false;
        }
        for (const PendingChunk& c : chunks) {
            // A chunk of a stopped or replaced stream is dropped here.
            if (c.source == Source::system
                && (!self->isRecording() || !self->includeSystemAudio() || shared->systemGeneration != c.generation))
                continue;
            if (c.source == Source::mic && c.generation != shared->micGeneration
                && c.generation != shared->closedMicGeneration)
                continue;
            if (self->audioChunkHandler)
                self->audioChunkHandler(c.chunk, c.source, c.capturedAt);
        }
    });
}

void VoiceTranscriptionRecorder::handleMicFailure(quint64 generation, const QString& message)
{
    if (generation != m_micGeneration || !m_micStream)
        return;
    qCWarning(lcRecorder).noquote() << "microphone stream stopped:" << message;
    stopMicCapture(); // hands over what it captured
    if (isRecording() && micAudioErrorHandler)
        micAudioErrorHandler(Error(message));
}

double VoiceTranscriptionRecorder::stopRecording()
{
    if (!isRecording())
        return 0;
    // A pause that lasts to the stop: nothing was captured since it began.
    if (const std::optional<double> pausedAt = std::exchange(m_micPausedAt, std::nullopt); pausedAt && micGapHandler)
        micGapHandler(*pausedAt, captureTimeNow());
    // The streams close first, handing over what they captured up to the stop, and the gathered
    // chunks are handed over while their streams still count as the recording's.
    for (const AudioCapture::StreamPtr& stream : { m_micStream, m_systemStream })
        if (stream)
            stream->close();
    flushChunks();
    m_writingQueue->sync([] {});
    m_isRecording = false;
    stopMicCapture();
    stopSystemAudioCaptureIfNeeded();
    flushChunks();
    m_writingQueue->sync([] {});
    const double duration = m_startTime ? m_clock.monotonicNow() - *m_startTime : 0.0;
    m_startTime.reset();
    return duration;
}

void VoiceTranscriptionRecorder::cancelRecording()
{
    stopRecording();
}

void VoiceTranscriptionRecorder::restartMicCapture()
{
    if (!isRecording())
        return;
    stopMicCapture();
    startMicCapture();
}

double VoiceTranscriptionRecorder::recordingDuration() const
{
    return m_startTime ? m_clock.monotonicNow() - *m_startTime : 0.0;
}

QList<VoiceTranscriptionRecorder::InputDevice> VoiceTranscriptionRecorder::availableInputDevices()
{
    QList<InputDevice> devices;
    for (const AudioCapture::Device& d : AudioCapture::shared().sources())
        devices.append({ d.name, d.description });
    return devices;
}

QMetaObject::Connection VoiceTranscriptionRecorder::onInputDevicesChanged(QObject* context, std::function<void()> fn)
{
    return QObject::connect(&AudioCapture::sourceEvents(), &AudioSourceEvents::sourcesChanged, context, std::move(fn),
        Qt::QueuedConnection);
}

void VoiceTranscriptionRecorder::startSystemAudioCaptureIfNeeded()
{
    if (!isRecording())
        throw Error(RecorderError::notRecording);
    if (!AccessibilityChecker::isScreenRecordingGranted())
        throw Error(RecorderError::screenRecordingPermissionDenied);
    setIncludeSystemAudio(true);
    if (m_systemStream || m_systemAudioCaptureStarting)
        return;
    m_systemAudioCaptureStarting = true;
    startSystemAudioCapture(++m_shared->systemGeneration);
}

void VoiceTranscriptionRecorder::startSystemAudioCapture(quint64 generation)
{
    std::weak_ptr<Shared> weak = m_shared;
    AudioCapture::Handlers handlers;
    handlers.onData = [weak, generation](const float* samples, qsizetype frames, double capturedAt) {
        const auto shared = weak.lock();
        VoiceTranscriptionRecorder* self = Shared::ownerOf(shared);
        if (!self || !self->isRecording() || !self->includeSystemAudio() || shared->systemGeneration != generation)
            return;
        const float rms = calculateRMS(samples, frames);
        if (frames < 1)
            return;
        shared->lastSystemAudioRMS = rms;
        if (rms > micGateRMSThreshold)
            shared->lastSystemAudioLoudAt = self->m_clock.monotonicNow();
        self->queueLevel(Source::system, rms);
        self->queueChunk({ pcm16Data(samples, frames), Source::system, generation, capturedAt });
    };
    handlers.onFailure = [weak, generation](const QString& message) {
        MainThread::post([weak, generation, message] {
            if (VoiceTranscriptionRecorder* self = Shared::ownerOf(weak.lock()))
                self->handleSystemStreamDeath(generation, message);
        });
    };
    // Opening may wait for the server's connection: that happens on the start thread too.
    m_startQueue->async([weak, generation, &capture = m_capture, handlers = std::move(handlers)]() mutable {
        capture.openDefaultMonitor(std::move(handlers),
            [weak, generation](Result<AudioCapture::StreamPtr, AudioCapture::MonitorFailure> result) {
                MainThread::post([weak, generation, result = std::move(result)]() mutable {
                    if (VoiceTranscriptionRecorder* self = Shared::ownerOf(weak.lock()))
                        self->handleSystemStreamResult(generation, std::move(result));
                    else if (result.ok())
                        result.value()->close();
                });
            });
    });
}

void VoiceTranscriptionRecorder::handleSystemStreamResult(
    quint64 generation, Result<AudioCapture::StreamPtr, AudioCapture::MonitorFailure> result)
{
    const bool current = generation == m_shared->systemGeneration;
    if (!result.ok()) {
        const AudioCapture::MonitorFailure& failure = result.error();
        if (failure.code == AudioCapture::MonitorError::noMonitor) {
            handleSystemAudioStartFailure(Error(RecorderError::noDisplayAvailable), generation);
            return;
        }
        if (current)
            qCWarning(lcRecorder).noquote() << "System audio capture failed:" << failure.message;
        handleSystemAudioStartFailure(Error(failure.message), generation);
        return;
    }
    AudioCapture::StreamPtr stream = std::move(result).value();
    if (current && isRecording() && includeSystemAudio()) {
        m_systemAudioCaptureStarting = false;
        m_systemStream = std::move(stream);
        return;
    }
    // A late stream of an abandoned start: closed without a word. A newer start keeps its flag.
    if (current)
        m_systemAudioCaptureStarting = false;
    stream->close();
}

void VoiceTranscriptionRecorder::handleSystemAudioStartFailure(const Error& error, quint64 generation)
{
    if (generation != m_shared->systemGeneration)
        return;
    m_systemAudioCaptureStarting = false;
    setIncludeSystemAudio(false);
    if (isRecording())
        notifySystemAudioFailure(error);
}

void VoiceTranscriptionRecorder::handleSystemStreamDeath(quint64 generation, const QString& message)
{
    if (generation != m_shared->systemGeneration || !m_systemStream)
        return;
    qCWarning(lcRecorder).noquote() << "system audio stream stopped:" << message;
    std::exchange(m_systemStream, nullptr)->close();
    flushChunks();
    if (isRecording())
        notifySystemAudioFailure(Error(message));
}

void VoiceTranscriptionRecorder::notifySystemAudioFailure(const Error& error)
{
    std::weak_ptr<Shared> weak = m_shared;
    MainThread::post([weak, error] {
        VoiceTranscriptionRecorder* self = Shared::ownerOf(weak.lock());
        if (self && self->systemAudioErrorHandler)
            self->systemAudioErrorHandler(error);
    });
}

void VoiceTranscriptionRecorder::stopSystemAudioCaptureIfNeeded()
{
    setIncludeSystemAudio(false);
    m_systemAudioCaptureStarting = false;
    ++m_shared->systemGeneration;
    m_shared->lastSystemAudioLoudAt = 0;
    m_shared->lastSystemAudioRMS = 0;
    stopSystemAudioCapture();
}

void VoiceTranscriptionRecorder::stopSystemAudioCapture()
{
    if (auto stream = std::exchange(m_systemStream, nullptr))
        stream->close();
}

bool VoiceTranscriptionRecorder::isMicGateActive(float micRMS) const
{
    if (!micGateEnabled())
        return false;
    return shouldSuppressMicAudio(includeSystemAudio(), m_shared->lastSystemAudioLoudAt, m_clock.monotonicNow(), micRMS,
        m_shared->lastSystemAudioRMS);
}

bool VoiceTranscriptionRecorder::shouldSuppressMicAudio(bool includeSystemAudio, double lastSystemAudioLoudAt,
    double now, float micRMS, float lastSystemAudioRMS, float loudThreshold, double holdSeconds,
    float micDominanceRatio, float minimumDominantMicRMS)
{
    if (!includeSystemAudio)
        return false;
    if (!(lastSystemAudioLoudAt > 0))
        return false;
    if (!(now - lastSystemAudioLoudAt < holdSeconds))
        return false;
    const float threshold = std::max(micDominanceRatio * lastSystemAudioRMS, loudThreshold);
    return !(micRMS >= minimumDominantMicRMS && micRMS >= threshold);
}

float VoiceTranscriptionRecorder::calculateRMS(const float* samples, qsizetype frameCount)
{
    if (!samples || frameCount <= 0)
        return 0;
    float sum = 0;
    for (qsizetype i = 0; i < frameCount; ++i)
        sum += samples[i] * samples[i];
    return std::sqrt(sum / float(frameCount));
}

QByteArray VoiceTranscriptionRecorder::pcm16Data(const float* samples, qsizetype frameCount)
{
    if (!samples || frameCount <= 0)
        return {};
    QByteArray out(frameCount * 2, Qt::Uninitialized);
    char* p = out.data();
    for (qsizetype i = 0; i < frameCount; ++i) {
        const float clamped = std::isnan(samples[i]) ? 0.0f : std::clamp(samples[i], -1.0f, 1.0f);
        qToLittleEndian<qint16>(qint16(clamped * 32767.0f), p + 2 * i);
    }
    return out;
}
