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
    // The stream a switch waits for (0: none): what it delivers waits in heldMicChunks until it
    // takes over from the running one, which goes on counting meanwhile.
    std::atomic<quint64> incomingMicGeneration { 0 };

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
    std::vector<PendingChunk> heldMicChunks;
    // Stretches the microphone streams did not get, until the main thread takes them.
    struct Gap {
        quint64 generation;
        double from;
        double to;
        bool paused;
    };
    std::vector<Gap> gaps;
    bool incomingDelivered = false; // the switch's stream has delivered: its levels show
    double micCapturedEnd = 0;       // capture time where the counting stream's audio ends
    // After a switch, what the new stream captured before the old one's audio ended is left out.
    quint64 trimGeneration = 0;
    double trimBefore = 0;

    // With the pending lock: c without what was captured before trimBefore, while c's stream is
    // the one a switch handed over to; false when nothing is left of it.
    bool trim(PendingChunk& c)
    {
        if (c.generation != trimGeneration)
            return true;
        const qint64 frames = c.chunk.size() / 2;
        const qint64 before = std::clamp<qint64>(std::llround((trimBefore - c.capturedAt) * outputSampleRate), 0, frames);
        if (before < frames)
            trimGeneration = 0; // the stream has got past the old one's end
        if (before == 0)
            return true;
        c.chunk.remove(0, before * 2);
        c.capturedAt += double(before) / outputSampleRate;
        return before < frames;
    }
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
    // The list of input devices is there by the time the panel shows.
    for (const AudioCapture::Device& d : m_capture.sources())
        m_sourceDescriptions.insert(d.name, d.description);
    m_sourceWatch = std::make_unique<QObject>();
    QObject::connect(&AudioCapture::sourceEvents(), &AudioSourceEvents::sourcesChanged, m_sourceWatch.get(),
        [this] { followSources(); }, Qt::QueuedConnection);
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
        m_shared->micCapturedEnd = 0;
        m_shared->trimGeneration = 0;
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
    if (m_micStream) {
        // A switch: the running stream counts until this one delivers.
        std::lock_guard lock(m_shared->pendingMutex);
        m_shared->heldMicChunks.clear();
        m_shared->incomingDelivered = false;
        m_shared->incomingMicGeneration = generation;
    } else {
        m_shared->micGeneration = generation;
    }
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
            if (!self || generation != self->leadingMicGeneration() || !self->isRecording())
                return;
            self->m_micSourceName = device.uid;
            if (self->micSourceChangedHandler)
                self->micSourceChangedHandler(device, previousRemains);
        });
    };
    handlers.onPaused = [weak, generation](bool paused) {
        MainThread::post([weak, generation, paused] {
            VoiceTranscriptionRecorder* self = Shared::ownerOf(weak.lock());
            if (!self || generation != self->leadingMicGeneration() || !self->isRecording())
                return;
            // Once the source goes on, the stream tells the stretch it missed.
            if (!paused)
                self->m_micPausedAt.reset();
            else if (!self->m_micPausedAt)
                self->m_micPausedAt = self->captureTimeNow();
            if (self->micPausedHandler)
                self->micPausedHandler(paused);
        });
    };
    // Kept at once, so that a stop finds the gaps its own close found.
    handlers.onGap = [weak, generation](double from, double to, bool paused) {
        const auto shared = weak.lock();
        if (!Shared::ownerOf(shared))
            return;
        {
            std::lock_guard lock(shared->pendingMutex);
            shared->gaps.push_back({ generation, from, to, paused });
        }
        MainThread::post([weak] {
            if (VoiceTranscriptionRecorder* self = Shared::ownerOf(weak.lock()))
                self->tellGaps();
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
        MainThread::post([weak, generation, stream = std::move(stream), failure, device]() mutable {
            if (VoiceTranscriptionRecorder* self = Shared::ownerOf(weak.lock()))
                self->handleMicStreamResult(generation, std::move(stream), failure, device);
            else if (stream)
                stream->close();
        });
    });
}

void VoiceTranscriptionRecorder::handleMicBuffer(const float* samples, qsizetype frames, double capturedAt, quint64 generation)
{
    if (!isRecording())
        return;
    const float rms = calculateRMS(samples, frames);
    QByteArray chunk = pcm16Data(samples, frames);
    const bool kept = !chunk.isEmpty() && !isMicGateActive(rms);
    bool level = false, post = false, delivered = false;
    {
        // Which stream counts is decided under the lock a switch changes it under.
        std::lock_guard lock(m_shared->pendingMutex);
        if (generation == m_shared->micGeneration) {
            m_shared->micCapturedEnd = std::max(m_shared->micCapturedEnd, capturedAt + double(frames) / outputSampleRate);
            level = !m_shared->incomingDelivered;
            PendingChunk c { std::move(chunk), Source::mic, generation, capturedAt };
            if (kept && m_shared->trim(c))
                post = addChunkLocked(std::move(c));
        } else if (generation != 0 && generation == m_shared->incomingMicGeneration) {
            level = true;
            delivered = !std::exchange(m_shared->incomingDelivered, true);
            if (kept)
                m_shared->heldMicChunks.push_back({ std::move(chunk), Source::mic, generation, capturedAt });
        } else {
            return; // a stream whose start was overtaken by a stop or restart delivers until it is closed
        }
    }
    if (level)
        queueLevel(Source::mic, rms);
    if (post)
        postChunkTask();
    if (delivered)
        MainThread::post([weak = std::weak_ptr<Shared>(m_shared), generation] {
            if (VoiceTranscriptionRecorder* self = Shared::ownerOf(weak.lock()))
                self->handleMicSwitchDelivered(generation);
        });
}

void VoiceTranscriptionRecorder::handleMicStreamResult(
    quint64 generation, AudioCapture::StreamPtr stream, const QString& failure, const QString& requested)
{
    if (generation != m_micGeneration || !isRecording()) {
        // A start that was stopped or replaced meanwhile.
        if (stream)
            stream->close();
        return;
    }
    const bool switching = m_micStream != nullptr;
    const bool returning = std::exchange(m_returnGeneration, 0) == generation;
    if (!stream) {
        if (switching)
            dropNextMicStream();
        if (returning) {
            // Recording goes on from where it is; the next change of the sources tries again.
            qCWarning(lcRecorder).noquote() << "switching back to the chosen microphone failed:" << failure;
            return;
        }
        qCWarning(lcRecorder).noquote() << "microphone capture failed:" << failure;
        if (micStartErrorHandler)
            micStartErrorHandler(Error(failure));
        return;
    }
    const QString source = stream->sourceName();
    if (!requested.isEmpty() && source != requested) {
        qCWarning(lcRecorder).noquote() << "the chosen microphone" << requested << "is not connected; recording from" << source;
        if (micSourceMissingHandler)
            micSourceMissingHandler({ requested, describeSource(requested) }, { source, describeSource(source) });
    }
    if (switching) {
        m_nextMicStream = std::move(stream);
        if (returning)
            m_returnGeneration = generation; // told once it has taken over
        if (m_nextMicDelivered)
            completeMicSwitch();
        return;
    }
    m_micStream = std::move(stream);
    m_micStreamGeneration = generation;
    m_micSourceName = source;
}

void VoiceTranscriptionRecorder::handleMicSwitchDelivered(quint64 generation)
{
    if (generation != m_micGeneration || !isRecording() || !m_micStream)
        return;
    m_nextMicDelivered = true;
    if (m_nextMicStream)
        completeMicSwitch();
}

void VoiceTranscriptionRecorder::completeMicSwitch()
{
    // The old stream hands over what it captured as it closes; the new one's audio follows from
    // where that ends, what it captured before then left out.
    const AudioCapture::StreamPtr old = std::exchange(m_micStream, std::move(m_nextMicStream));
    const quint64 generation = m_micGeneration;
    m_micStreamGeneration = generation;
    m_nextMicDelivered = false;
    if (old)
        old->close();
    bool post = false;
    {
        std::lock_guard lock(m_shared->pendingMutex);
        const quint64 from = m_shared->micGeneration;
        for (PendingChunk& c : m_shared->chunks)
            if (c.source == Source::mic && c.generation == from)
                c.generation = generation; // the old stream's audio still waiting counts as the new one's
        m_shared->trimGeneration = generation;
        m_shared->trimBefore = m_shared->micCapturedEnd;
        for (PendingChunk& c : std::exchange(m_shared->heldMicChunks, {})) {
            m_shared->micCapturedEnd = std::max(m_shared->micCapturedEnd, c.capturedAt + double(c.chunk.size() / 2) / outputSampleRate);
            if (m_shared->trim(c))
                post = addChunkLocked(std::move(c)) || post;
        }
        m_shared->micGeneration = generation;
        m_shared->incomingMicGeneration = 0;
        m_shared->incomingDelivered = false;
    }
    if (post)
        postChunkTask();
    const QString before = std::exchange(m_micSourceName, m_micStream->sourceName());
    qCInfo(lcRecorder).noquote() << "microphone switched from" << before << "to" << m_micSourceName;
    if (std::exchange(m_returnGeneration, 0) == generation && m_micSourceName != before && micSourceChangedHandler)
        micSourceChangedHandler({ m_micSourceName, describeSource(m_micSourceName) }, true);
}

void VoiceTranscriptionRecorder::dropNextMicStream()
{
    if (auto next = std::exchange(m_nextMicStream, nullptr))
        next->close();
    m_nextMicDelivered = false;
    std::lock_guard lock(m_shared->pendingMutex);
    m_shared->heldMicChunks.clear();
    m_shared->incomingMicGeneration = 0;
    m_shared->incomingDelivered = false;
}

void VoiceTranscriptionRecorder::stopMicCapture()
{
    // The stream hands over the rest of what it captured as it closes; all of it goes before a
    // newer stream's chunks can make it stale.
    dropNextMicStream();
    const bool hadStream = m_micStream != nullptr;
    if (auto stream = std::exchange(m_micStream, nullptr))
        stream->close();
    m_micSourceName.clear();
    flushChunks();
    if (hadStream)
        m_shared->closedMicGeneration = m_micStreamGeneration;
    m_shared->micGeneration = ++m_micGeneration;
}

void VoiceTranscriptionRecorder::followSources()
{
    const QList<AudioCapture::Device> listed = m_capture.sources();
    for (const AudioCapture::Device& d : listed)
        m_sourceDescriptions.insert(d.name, d.description);
    // Only a recording whose stream runs on another source than the chosen one, with no switch on
    // its way.
    const QString chosen = m_selectedDeviceUID;
    if (!isRecording() || chosen.isEmpty() || !m_micStream || m_micGeneration != m_micStreamGeneration
        || m_micSourceName == chosen)
        return;
    if (std::none_of(listed.begin(), listed.end(), [&](const AudioCapture::Device& d) { return d.name == chosen; }))
        return;
    qCInfo(lcRecorder).noquote() << "the chosen microphone" << chosen << "is there again; recording switches to it";
    startMicCapture();
    m_returnGeneration = m_micGeneration;
}

void VoiceTranscriptionRecorder::tellGaps()
{
    std::vector<Shared::Gap> gaps;
    {
        std::lock_guard lock(m_shared->pendingMutex);
        gaps.swap(m_shared->gaps);
    }
    for (const Shared::Gap& gap : gaps) {
        if (gap.generation != leadingMicGeneration() || !isRecording())
            continue;
        if (gap.paused)
            m_micPausedAt.reset();
        if (micGapHandler)
            micGapHandler(gap.from, gap.to, gap.paused);
    }
}

QString VoiceTranscriptionRecorder::describeSource(const QString& uid)
{
    for (const AudioCapture::Device& d : m_capture.sources())
        m_sourceDescriptions.insert(d.name, d.description);
    return m_sourceDescriptions.value(uid, uid);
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
    bool post = false;
    {
        std::lock_guard lock(m_shared->pendingMutex);
        post = addChunkLocked(std::move(chunk));
    }
    if (post)
        postChunkTask();
}

bool VoiceTranscriptionRecorder::addChunkLocked(PendingChunk chunk)
{
    const bool mic = chunk.source == Source::mic;
    qint64& pendingBytes = m_shared->pendingChunkBytes[mic ? 0 : 1];
    pendingBytes += chunk.chunk.size();
    m_shared->chunks.push_back(std::move(chunk));
    if (m_shared->chunkTaskQueued)
        return false;
    // 16-bit mono: two bytes per frame.
    const qint64 batchBytes = qint64(m_chunkBatchMs.load(std::memory_order_relaxed)) * 2 * qint64(outputSampleRate) / 1000;
    const bool firstMic = mic && !m_shared->micChunkHandedOver;
    if (!firstMic && pendingBytes < batchBytes)
        return false;
    if (mic)
        m_shared->micChunkHandedOver = true;
    m_shared->chunkTaskQueued = true;
    return true;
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
            // A microphone chunk of a stopped or replaced stream is dropped, judged as it is taken:
            // a switch re-marks the old stream's waiting chunks under this lock.
            std::erase_if(chunks, [&](const PendingChunk& c) {
                return c.source == Source::mic && c.generation != shared->micGeneration
                    && c.generation != shared->closedMicGeneration;
            });
        }
        for (const PendingChunk& c : chunks) {
            // A chunk of a stopped or replaced stream is dropped here.
            if (c.source == Source::system
                && (!self->isRecording() || !self->includeSystemAudio() || shared->systemGeneration != c.generation))
                continue;
            if (self->audioChunkHandler)
                self->audioChunkHandler(c.chunk, c.source, c.capturedAt);
        }
    });
}

void VoiceTranscriptionRecorder::handleMicFailure(quint64 generation, const QString& message)
{
    if (m_nextMicStream && generation == m_micGeneration) {
        // The stream of a switch died before it took over: the running one goes on.
        qCWarning(lcRecorder).noquote() << "the new microphone stream stopped:" << message;
        dropNextMicStream();
        if (std::exchange(m_returnGeneration, 0) != generation && isRecording() && micStartErrorHandler)
            micStartErrorHandler(Error(message));
        return;
    }
    if (!m_micStream || generation != m_micStreamGeneration)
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
    // The streams close first, handing over what they captured up to the stop and telling what
    // never arrived, and the gathered chunks are handed over while their streams still count as
    // the recording's.
    for (const AudioCapture::StreamPtr& stream : { m_micStream, m_systemStream })
        if (stream)
            stream->close();
    flushChunks();
    m_writingQueue->sync([] {});
    tellGaps();
    // A pause that lasts to the stop: nothing was captured since it began.
    if (const std::optional<double> pausedAt = std::exchange(m_micPausedAt, std::nullopt); pausedAt && micGapHandler)
        micGapHandler(*pausedAt, captureTimeNow(), true);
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
    m_returnGeneration = 0;
    if (m_micStream) {
        dropNextMicStream(); // a switch on its way gives way to this one
        startMicCapture();
        return;
    }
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
