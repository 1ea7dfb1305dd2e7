#include "Platform/PulseAudio/PulseAudioCapture.h"

#include "Platform/PulseAudio/PulseLoopThread.h"
#include "Platform/PulseAudio/PulseSourceList.h"
#include "Platform/PulseAudio/RecordTimeline.h"

#include <QLoggingCategory>

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

Q_LOGGING_CATEGORY(lcAudioCapture, "AudioCapture")

namespace {

constexpr const char* kThreadName = "com.veskel.audio-capture";
constexpr int kConnectTimeoutMs = 2000;
// A microphone start waits this long at most for the server's answers (the source's lookup and the
// stream's start together): however slowly a busy server answers, it does within this; only one
// that never answers runs into it.
constexpr int kServerAnswerTimeoutMs = 30000;
constexpr size_t kFragmentFrames = AudioCapture::sampleRate / 50; // 20 ms
// While a stream delivers, the loop sleeps at most once this often: a fragment's worth of the
// server's blocks is read in one wake-up.
constexpr int kPaceMs = 20;
// A partial fragment is handed over when no block completed it for this long.
constexpr double kStallSeconds = 0.04;
// A stream's first data waits this long for the rest of a backlog, which fixes its capture times.
constexpr double kSettleSeconds = 0.01;
// A close waits at most this long for the loop to read what the server sent before it.
constexpr int kCloseSettleMs = 200;
// A close waits at most this long for a reader that is behind to read up to the close.
constexpr int kCloseDrainMs = 3000;
// The server holds this much of a stream's audio for a reader that is late.
constexpr double kBufferSeconds = 8.0;

AudioCapture* s_override = nullptr;

QString contextError(pa_context* context)
{
    return QString::fromUtf8(pa_strerror(context ? pa_context_errno(context) : PA_ERR_UNKNOWN));
}

} // namespace

AudioSourceEvents& AudioCapture::sourceEvents()
{
    static auto* events = new AudioSourceEvents();
    return *events;
}

AudioCapture& AudioCapture::shared()
{
    if (s_override)
        return *s_override;
    return PulseAudioCapture::instance();
}

void AudioCapture::setShared(AudioCapture* capture)
{
    s_override = capture;
}

double AudioCapture::monotonicNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One record stream. Its pulse callbacks run on the mainloop thread with the loop locked; close()
// clears them under the same lock, so nothing runs once it returns.
class PulseAudioCapture::RecordStream final : public AudioCapture::Stream {
public:
    RecordStream(PulseAudioCapture* owner, Handlers handlers)
        : m_owner(owner)
        , m_loop(owner->m_loop)
        , m_handlers(std::move(handlers))
    {
    }
    ~RecordStream() override { close(); }

    void close() override
    {
        if (m_loop->inThread()) {
            releaseLocked();
            return;
        }
        m_loop->lock();
        drainLocked();
        releaseLocked();
        m_loop->unlock();
    }

    // Any thread: the loop thread changes the name as the server moves the stream.
    QString sourceName() const override
    {
        if (m_loop->inThread())
            return m_sourceName;
        m_loop->lock();
        const QString name = m_sourceName;
        m_loop->unlock();
        return name;
    }

    // Locked. Creates the stream and asks for recording; the outcome arrives through onSetup.
    // sourceChannels > 0: the stream takes the source's own channel layout (about that many
    // channels; the server says how many once it runs) and the channels are averaged here, as
    // servers mix a source down to mono in different ways (PipeWire sums at 0.707 each, which
    // makes a stereo source 3 dB louder and clips). 0: the server hands over mono.
    bool connectLocked(pa_context* context, const char* device, pa_stream_flags_t flags, const char* name,
        int sourceChannels = 0)
    {
        const pa_sample_spec format { PA_SAMPLE_FLOAT32LE, uint32_t(AudioCapture::sampleRate), 1 };
        pa_channel_map map;
        pa_channel_map_init_mono(&map);
        if (sourceChannels > 0)
            flags = pa_stream_flags_t(flags | PA_STREAM_FIX_CHANNELS);
        m_stream = pa_stream_new(context, name, &format, &map);
        if (!m_stream)
            return false;
        m_owner->m_streams.insert(this);
        pa_stream_set_state_callback(m_stream, &RecordStream::onState, this);
        pa_stream_set_read_callback(m_stream, &RecordStream::onRead, this);
        pa_stream_set_moved_callback(m_stream, &RecordStream::onMoved, this);
        pa_stream_set_suspended_callback(m_stream, &RecordStream::onSuspended, this);
        pa_stream_set_overflow_callback(m_stream, &RecordStream::onOverflow, this);
        const size_t frameBytes = sizeof(float) * size_t(std::max(1, sourceChannels));
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(size_t(kBufferSeconds * AudioCapture::sampleRate) * frameBytes);
        attr.tlength = uint32_t(-1);
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        attr.fragsize = uint32_t(kFragmentFrames * frameBytes);
        return pa_stream_connect_record(m_stream, device, &attr, pa_stream_flags_t(flags | PA_STREAM_ADJUST_LATENCY)) >= 0;
    }

    // Locked.
    void releaseLocked()
    {
        m_closed = true;
        if (m_owner->m_streams.erase(this))
            m_owner->updatePaceLocked();
        if (m_timer) {
            m_loop->api()->time_free(m_timer);
            m_timer = nullptr;
        }
        if (!m_stream)
            return;
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        pa_stream_set_moved_callback(m_stream, nullptr, nullptr);
        pa_stream_set_suspended_callback(m_stream, nullptr, nullptr);
        pa_stream_set_overflow_callback(m_stream, nullptr, nullptr);
        pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
    }

    bool isReady() const { return m_ready; }
    bool isDelivering() const { return m_delivering; }
    bool setupEnded() const { return m_ready || m_setupFailed; }
    QString setupError() const { return m_setupError; }
    size_t pendingFrames() const { return m_pending.size() - m_pendingOffset; }

    // Locked. Hands over whole fragments, or everything pending with `all`; nothing before the
    // stream's first kSettleSeconds, while a backlog the server held back may still be coming, nor
    // what arrived while the stream is late, whose capture times are not known yet, unless it is
    // the last delivery.
    void deliver(bool all, bool last = false)
    {
        if (m_closed || pendingFrames() == 0)
            return;
        const double now = AudioCapture::monotonicNow();
        if (!last && now < m_firstDataAt + kSettleSeconds) {
            armTimer(m_firstDataAt + kSettleSeconds);
            return;
        }
        const auto deliverable = [this, last] {
            if (last)
                return pendingFrames();
            const uint64_t settled = m_timeline.settledFrames();
            return settled > m_pendingStart ? std::min<size_t>(pendingFrames(), size_t(settled - m_pendingStart)) : 0;
        };
        while (!m_closed && deliverable() > 0 && (all || deliverable() >= kFragmentFrames)) {
            size_t frames = std::min(deliverable(), kFragmentFrames);
            // A fragment does not reach across a stretch that was lost.
            const uint64_t cut = m_timeline.originFrom();
            if (m_pendingStart < cut && m_pendingStart + frames > cut)
                frames = size_t(cut - m_pendingStart);
            const double capturedAt = m_timeline.captureTime(m_pendingStart);
            if (m_handlers.onData)
                m_handlers.onData(m_pending.data() + m_pendingOffset, qsizetype(frames), capturedAt);
            m_pendingOffset += frames;
            m_pendingStart += frames;
        }
        if (!m_closed && m_pendingOffset > 0 && !std::exchange(m_delivering, true))
            m_owner->updatePaceLocked(); // the first fragment went out unpaced
        m_pending.erase(m_pending.begin(), m_pending.begin() + qsizetype(m_pendingOffset));
        m_pendingOffset = 0;
        if (m_pending.empty() || m_timeline.isLate()) {
            disarmTimer(); // the late stretch's next read decides
        } else {
            m_pendingSince = now;
            armTimer(now + kStallSeconds);
        }
    }

    // Locked, off the loop thread: reads what the server holds up to now, however far behind the
    // reader is, then hands everything over and names what did not arrive.
    void drainLocked()
    {
        if (!m_ready || m_ended || m_closed)
            return;
        const double stopAt = AudioCapture::monotonicNow();
        m_draining = true;
        m_loop->settle([] {}, kCloseSettleMs);
        if (!m_timeline.isPaused())
            m_owner->waitLocked([&] { return m_ended || m_closed || (m_timeline.isKnown() && !m_timeline.isLate()
                                                                       && m_timeline.endTime() >= stopAt); },
                kCloseDrainMs);
        m_draining = false;
        m_loop->settle([this, stopAt] {
            const std::optional<RecordTimeline::Gap> open = m_timeline.settleOpen(stopAt);
            deliver(true, true);
            if (open)
                tellGap(*open);
            if (const std::optional<RecordTimeline::Gap> rest = m_timeline.closingGap(stopAt))
                tellGap(*rest);
        }, kCloseSettleMs);
    }

    // Called once, when the stream runs or fails before it runs.
    std::function<void(bool ready)> onSetup;

private:
    static void onState(pa_stream* s, void* userdata)
    {
        auto* self = static_cast<RecordStream*>(userdata);
        PulseLoopThread* loop = self->m_loop; // the setup step may hand the last reference away
        switch (pa_stream_get_state(s)) {
        case PA_STREAM_READY:
            if (!self->m_ready) {
                self->m_ready = true;
                if (const char* device = pa_stream_get_device_name(s))
                    self->m_sourceName = QString::fromUtf8(device);
                if (const pa_sample_spec* spec = pa_stream_get_sample_spec(s))
                    self->m_channels = std::max<size_t>(1, spec->channels);
                if (const pa_buffer_attr* granted = pa_stream_get_buffer_attr(s))
                    qCInfo(lcAudioCapture).noquote() << "record stream buffer" << granted->maxlength << "bytes, fragments of"
                                                     << granted->fragsize << "bytes," << self->m_channels << "channels";
                if (self->m_channels > 1)
                    qCInfo(lcAudioCapture).noquote() << "recording" << self->m_channels << "channels from"
                                                     << self->m_sourceName << "averaged to mono";
                self->setupDone(true);
            }
            break;
        case PA_STREAM_FAILED:
        case PA_STREAM_TERMINATED: {
            const QString message = contextError(pa_stream_get_context(s));
            if (!self->m_ready) {
                self->m_setupFailed = true;
                self->m_setupError = message;
                self->setupDone(false);
            } else if (!self->m_closed && !self->m_ended) {
                self->m_ended = true;
                if (self->m_handlers.onFailure)
                    self->m_handlers.onFailure(message);
            }
            break;
        }
        default:
            break;
        }
        loop->signal();
    }

    // The server moves a stream whose source went away to another one: its description is looked
    // up and reported. A lookup that answers after close() finds the stream gone.
    static void onMoved(pa_stream* s, void* userdata)
    {
        auto* self = static_cast<RecordStream*>(userdata);
        const char* device = pa_stream_get_device_name(s);
        if (self->m_closed || !device)
            return;
        const QByteArray previous = self->m_sourceName.toUtf8();
        self->m_sourceName = QString::fromUtf8(device);
        qCInfo(lcAudioCapture).noquote() << "record stream moved to" << self->m_sourceName;
        const quint64 move = ++self->m_moves;
        // The server answers in order: whether the source recorded from before is still there
        // (a source that went away is gone by then), then the new source's description.
        struct Lookup {
            PulseAudioCapture* owner;
            RecordStream* stream;
            quint64 move;
            bool previousRemains = false;
        };
        auto lookup = std::make_shared<Lookup>(Lookup { self->m_owner, self, move });
        pa_context* context = pa_stream_get_context(s);
        auto* first = new std::shared_ptr<Lookup>(lookup);
        pa_operation* before = pa_context_get_source_info_by_name(
            context, previous.constData(),
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* l = static_cast<std::shared_ptr<Lookup>*>(userdata);
                if (eol != 0) {
                    delete l;
                    return;
                }
                (*l)->previousRemains = info != nullptr;
            },
            first);
        if (before)
            pa_operation_unref(before);
        else
            delete first;
        auto* second = new std::shared_ptr<Lookup>(lookup);
        pa_operation* op = pa_context_get_source_info_by_name(
            context, device,
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* holder = static_cast<std::shared_ptr<Lookup>*>(userdata);
                if (eol != 0) {
                    delete holder;
                    return;
                }
                Lookup* l = holder->get();
                // The stream may have been closed, or moved again, meanwhile.
                if (!l->owner->m_streams.count(l->stream) || l->stream->m_moves != l->move || !info)
                    return;
                const QString name = QString::fromUtf8(info->name);
                const QString description = QString::fromUtf8(info->description ? info->description : info->name);
                if (l->stream->m_handlers.onMoved)
                    l->stream->m_handlers.onMoved(name, description, l->previousRemains);
            },
            second);
        if (op)
            pa_operation_unref(op);
        else
            delete second;
    }

    static void onSuspended(pa_stream* s, void* userdata)
    {
        auto* self = static_cast<RecordStream*>(userdata);
        if (self->m_closed)
            return;
        const bool paused = pa_stream_is_suspended(s) == 1;
        self->m_timeline.setPaused(paused);
        qCInfo(lcAudioCapture) << (paused ? "the server paused the record stream's source" : "the server resumed the record stream's source");
        if (self->m_handlers.onPaused)
            self->m_handlers.onPaused(paused);
    }

    static void onOverflow(pa_stream*, void* userdata)
    {
        auto* self = static_cast<RecordStream*>(userdata);
        if (self->m_closed)
            return;
        // What was lost shows as frames behind the clock once the reader has caught up.
        qCInfo(lcAudioCapture) << "the record stream's buffer overflowed";
    }

    void tellGap(const RecordTimeline::Gap& gap)
    {
        qCInfo(lcAudioCapture).noquote() << QStringLiteral("nothing reached the record stream for %1 s (%2)")
                                                .arg(gap.to - gap.from, 0, 'f', 2)
                                                .arg(gap.paused ? QStringLiteral("the source was paused")
                                                                : QStringLiteral("read too late"));
        if (m_handlers.onGap && !m_closed)
            m_handlers.onGap(gap.from, gap.to, gap.paused);
    }

    void setupDone(bool ready)
    {
        if (auto fn = std::exchange(onSetup, nullptr))
            fn(ready);
    }

    // The server sends what its source produced since the last time, often 5 ms or less: blocks
    // are joined into 20 ms fragments, since every hand-over wakes two threads whatever its length.
    //
    // Capture times: m_timeline places the frames on the capture clock from when they arrive (a
    // hole counts as its length), and finds the stretches that never arrived.
    static void onRead(pa_stream* s, size_t, void* userdata)
    {
        auto* self = static_cast<RecordStream*>(userdata);
        bool read = false;
        const uint64_t framesBefore = self->m_framesRead;
        while (!self->m_closed && pa_stream_readable_size(s) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0 || bytes == 0)
                break;
            const size_t channels = self->m_channels;
            const size_t frames = bytes / (sizeof(float) * channels);
            if (self->pendingFrames() == 0) {
                self->m_pendingStart = self->m_framesRead;
                self->m_pendingSince = AudioCapture::monotonicNow();
                if (self->m_framesRead == 0)
                    self->m_firstDataAt = self->m_pendingSince;
            }
            std::vector<float>& pending = self->m_pending;
            if (data && channels == 1) {
                const auto* samples = static_cast<const float*>(data);
                pending.insert(pending.end(), samples, samples + frames);
            } else if (data) {
                // The mean of the channels: a signal on every channel keeps its level, and nothing
                // within full scale leaves it.
                const auto* samples = static_cast<const float*>(data);
                const float scale = 1.0f / float(channels);
                for (size_t f = 0; f < frames; ++f) {
                    float sum = 0;
                    for (size_t c = 0; c < channels; ++c)
                        sum += samples[f * channels + c];
                    pending.push_back(sum * scale);
                }
            } else {
                pending.insert(pending.end(), frames, 0.0f); // a hole in the server's buffer: that much silence
            }
            self->m_framesRead += frames;
            pa_stream_drop(s);
            read = true;
        }
        if (!read)
            return;
        const std::optional<RecordTimeline::Gap> gap
            = self->m_timeline.arrived(self->m_framesRead - framesBefore, AudioCapture::monotonicNow());
        if (self->m_draining)
            self->m_loop->signal();
        if (gap) {
            // Delivered first: the audio before the stretch, then the stretch.
            self->deliver(true);
            self->tellGap(*gap);
        }
        if (self->pendingFrames() >= kFragmentFrames)
            self->m_owner->deliverFragments(self);
        else
            self->armTimer(self->m_pendingSince + kStallSeconds);
    }

    void armTimer(double at)
    {
        if (m_timerArmed && m_timerAt == at)
            return;
        m_timerArmed = true;
        m_timerAt = at;
        pa_mainloop_api* api = m_loop->api();
        struct timeval tv;
        pa_timeval_add(pa_gettimeofday(&tv), pa_usec_t(std::max(0.0, at - AudioCapture::monotonicNow()) * 1e6));
        if (m_timer) {
            api->time_restart(m_timer, &tv);
            return;
        }
        m_timer = api->time_new(
            api, &tv,
            [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
                // No block followed for a while: what is there goes now.
                auto* self = static_cast<RecordStream*>(userdata);
                self->disarmTimer();
                self->deliver(true);
            },
            this);
    }

    void disarmTimer()
    {
        if (!std::exchange(m_timerArmed, false))
            return;
        if (m_timer)
            m_loop->api()->time_restart(m_timer, nullptr);
    }

    PulseAudioCapture* m_owner;
    PulseLoopThread* m_loop;
    Handlers m_handlers;
    pa_stream* m_stream = nullptr;
    size_t m_channels = 1; // interleaved in what the server sends
    QString m_sourceName;
    bool m_ready = false;
    bool m_setupFailed = false;
    bool m_ended = false;
    bool m_delivering = false; // a fragment has been handed over
    quint64 m_moves = 0;
    std::atomic<bool> m_closed { false };
    QString m_setupError;
    std::vector<float> m_pending;
    size_t m_pendingOffset = 0; // frames of m_pending already handed over
    uint64_t m_framesRead = 0;   // frames taken from the stream since it was connected
    uint64_t m_pendingStart = 0; // stream frame index of the first pending frame
    double m_pendingSince = 0;   // when the first pending frame arrived
    double m_firstDataAt = 0;    // when the stream's first frame arrived
    RecordTimeline m_timeline { double(AudioCapture::sampleRate) };
    bool m_draining = false; // a close waits for the audio up to its moment
    pa_time_event* m_timer = nullptr;
    bool m_timerArmed = false;
    double m_timerAt = 0;
};

void PulseAudioCapture::deliverFragments(RecordStream* full)
{
    full->deliver(false);
    // Streams whose fragment is mostly there go along, so that both sources of a recording reach
    // the writer and the main thread together instead of in turns.
    const auto streams = m_streams;
    for (RecordStream* other : streams)
        if (other != full && m_streams.count(other) && other->pendingFrames() >= kFragmentFrames / 2)
            other->deliver(true);
}

void PulseAudioCapture::updatePaceLocked()
{
    const bool delivering = std::any_of(m_streams.begin(), m_streams.end(), [](RecordStream* s) { return s->isDelivering(); });
    m_loop->setPace(delivering && m_monitorRequests.empty() ? std::chrono::milliseconds(kPaceMs) : std::chrono::milliseconds(0));
}

// An asynchronous monitor start, from the server's default sink to a running stream.
struct PulseAudioCapture::MonitorRequest {
    PulseAudioCapture* owner = nullptr;
    Handlers handlers;
    MonitorCompletion completion;
    std::shared_ptr<RecordStream> stream;
};

PulseAudioCapture& PulseAudioCapture::instance()
{
    static auto* capture = new PulseAudioCapture();
    return *capture;
}

PulseAudioCapture::PulseAudioCapture()
    : m_sources(std::make_unique<PulseSourceList>([this] {
        m_loop->signal();
        Q_EMIT sourceEvents().sourcesChanged();
    }))
{
    auto* loop = new PulseLoopThread(kThreadName);
    if (loop->isRunning())
        m_loop = loop;
    else
        delete loop;
}

PulseAudioCapture::~PulseAudioCapture() = default; // lives for the whole process

template <typename Pred>
bool PulseAudioCapture::waitLocked(Pred done, int timeoutMs)
{
    if (done())
        return true;
    pa_mainloop_api* api = m_loop->api();
    struct timeval tv;
    pa_timeval_add(pa_gettimeofday(&tv), pa_usec_t(timeoutMs) * 1000);
    bool expired = false;
    struct Wake {
        PulseLoopThread* loop;
        bool* expired;
    } wake { m_loop, &expired };
    pa_time_event* timer = api->time_new(
        api, &tv,
        [](pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
            auto* w = static_cast<Wake*>(userdata);
            *w->expired = true;
            w->loop->signal();
        },
        &wake);
    while (!done() && !expired)
        m_loop->wait();
    api->time_free(timer);
    return done();
}

bool PulseAudioCapture::ensureConnectedLocked(int timeoutMs)
{
    if (!startConnectingLocked())
        return false;
    waitLocked([this] { return !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context))
                            || pa_context_get_state(m_context) == PA_CONTEXT_READY; },
        timeoutMs);
    return pa_context_get_state(m_context) == PA_CONTEXT_READY;
}

bool PulseAudioCapture::startConnectingLocked()
{
    if (!m_loop)
        return false;
    if (m_context) {
        const pa_context_state_t state = pa_context_get_state(m_context);
        if (state == PA_CONTEXT_READY)
            return true;
        if (!PA_CONTEXT_IS_GOOD(state)) {
            m_sources->forget();
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
            pa_context_unref(m_context);
            m_context = nullptr;
        }
    }
    if (!m_context) {
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Brinvo");
        pa_proplist_sets(props, PA_PROP_APPLICATION_ID, BRINVO_APP_ID);
        m_context = pa_context_new_with_proplist(m_loop->api(), "Brinvo", props);
        pa_proplist_free(props);
        if (!m_context)
            return false;
        pa_context_set_state_callback(m_context, &PulseAudioCapture::onContextState, this);
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
            qCDebug(lcAudioCapture) << "connect failed:" << contextError(m_context);
            return false;
        }
    }
    return true;
}

void PulseAudioCapture::onContextState(pa_context* context, void* userdata)
{
    auto* self = static_cast<PulseAudioCapture*>(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY && self->m_sourcesWanted)
        self->m_sources->follow(context);
    if (!PA_CONTEXT_IS_GOOD(state)) {
        qCInfo(lcAudioCapture) << "audio server connection ended:" << contextError(context);
        self->m_sources->forget();
        // Requests whose server replies will never come end here.
        const auto requests = self->m_monitorRequests;
        for (MonitorRequest* request : requests)
            if (!request->stream)
                self->finishMonitorRequest(
                    request, Result<StreamPtr, MonitorFailure>::failure({ MonitorError::failed, contextError(context) }));
    }
    self->m_loop->signal();
}

QString PulseAudioCapture::lastErrorLocked() const
{
    return contextError(m_context);
}

bool PulseAudioCapture::isServerReachable()
{
    if (!m_loop)
        return false;
    m_loop->lock();
    const bool reachable = ensureConnectedLocked(kConnectTimeoutMs);
    m_loop->unlock();
    return reachable;
}

bool PulseAudioCapture::isServerConnected()
{
    if (!m_loop)
        return false;
    m_loop->lock();
    const bool connected = m_context && pa_context_get_state(m_context) == PA_CONTEXT_READY;
    m_loop->unlock();
    return connected;
}

QList<AudioCapture::Device> PulseAudioCapture::sources(int timeoutMs)
{
    if (!m_loop)
        return {};
    m_loop->lock();
    m_sourcesWanted = true;
    if (startConnectingLocked() && pa_context_get_state(m_context) == PA_CONTEXT_READY)
        m_sources->follow(m_context);
    if (timeoutMs > 0)
        waitLocked([this] { return m_sources->isListed() || !m_context || !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)); },
            timeoutMs);
    QList<Device> devices = m_sources->devices();
    m_loop->unlock();
    return devices;
}

AudioCapture::StreamPtr PulseAudioCapture::openSource(const QString& name, Handlers handlers)
{
    if (!m_loop)
        throw Error(QStringLiteral("The audio server cannot be reached."));
    m_loop->lock();
    struct Unlock {
        PulseLoopThread* loop;
        ~Unlock() { loop->unlock(); }
    } unlock { m_loop };

    if (!ensureConnectedLocked(kConnectTimeoutMs))
        throw Error(QStringLiteral("The audio server cannot be reached: %1").arg(lastErrorLocked()));

    // Every answer is waited for as long as the server takes, within one bound for the whole start.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kServerAnswerTimeoutMs);
    const auto remainingMs = [&deadline] {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return int(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
    };
    const auto unanswered = [this] {
        if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)))
            return Error(QStringLiteral("The audio server connection ended: %1").arg(lastErrorLocked()));
        return Error(QStringLiteral("Cannot record from the microphone: the audio server did not answer within %1 seconds.")
                         .arg(kServerAnswerTimeoutMs / 1000));
    };

    // How many channels the source has, to size the fragments; 0 when the server lists no source of
    // that name, nothing when it did not answer.
    const auto channelsOf = [&](const QByteArray& source) -> std::optional<int> {
        struct Lookup {
            PulseLoopThread* loop;
            bool done = false;
            int channels = 0;
        } lookup { m_loop };
        pa_operation* op = pa_context_get_source_info_by_name(
            m_context, source.constData(),
            [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                auto* l = static_cast<Lookup*>(userdata);
                if (info && eol == 0)
                    l->channels = std::max<int>(1, info->sample_spec.channels);
                if (eol != 0) {
                    l->done = true;
                    l->loop->signal();
                }
            },
            &lookup);
        if (!op)
            return std::nullopt;
        waitLocked([&] { return lookup.done || !PA_CONTEXT_IS_GOOD(pa_context_get_state(m_context)); }, remainingMs());
        if (!lookup.done)
            pa_operation_cancel(op); // its callback never runs
        pa_operation_unref(op);
        return lookup.done ? std::optional(lookup.channels) : std::nullopt;
    };

    QByteArray device = name.toUtf8();
    std::optional<int> channels = 0;
    if (!device.isEmpty()) {
        channels = channelsOf(device);
        if (!channels)
            throw unanswered();
        if (*channels == 0) {
            qCInfo(lcAudioCapture).noquote() << "source" << name << "is not listed; recording from the default source";
            device.clear();
        }
    }

    for (;;) {
        if (device.isEmpty()) {
            channels = channelsOf(QByteArrayLiteral("@DEFAULT_SOURCE@"));
            if (!channels)
                throw unanswered();
        }
        auto stream = std::make_shared<RecordStream>(this, handlers);
        if (!stream->connectLocked(m_context, device.isEmpty() ? nullptr : device.constData(), PA_STREAM_NOFLAGS,
                "Microphone", std::max(1, *channels)))
            throw Error(QStringLiteral("Cannot record from the microphone: %1").arg(lastErrorLocked()));
        waitLocked([&] { return stream->setupEnded(); }, remainingMs());
        if (stream->isReady())
            return stream;
        const bool answered = stream->setupEnded();
        const QString why = stream->setupError();
        const bool gone = answered && pa_context_errno(m_context) == PA_ERR_NOENTITY;
        stream->releaseLocked();
        if (!answered)
            throw unanswered();
        // The source went away between the lookup and the connect.
        if (gone && !device.isEmpty()) {
            qCInfo(lcAudioCapture).noquote() << "source" << name << "is gone; recording from the default source";
            device.clear();
            continue;
        }
        throw Error(QStringLiteral("Cannot record from the microphone: %1").arg(why));
    }
}

void PulseAudioCapture::finishMonitorRequest(MonitorRequest* request, Result<StreamPtr, MonitorFailure> result)
{
    m_monitorRequests.erase(request);
    updatePaceLocked();
    MonitorCompletion completion = std::move(request->completion);
    std::shared_ptr<RecordStream> stream = std::move(request->stream);
    delete request;
    if (!result.ok() && stream)
        stream->releaseLocked();
    if (completion)
        completion(std::move(result));
}

void PulseAudioCapture::onServerInfo(pa_context* c, const pa_server_info* info, void* userdata)
{
    auto* r = static_cast<MonitorRequest*>(userdata);
    if (!instance().m_monitorRequests.count(r))
        return; // ended already
    if (!info || !info->default_sink_name || !*info->default_sink_name) {
        r->owner->finishMonitorRequest(r, Result<StreamPtr, MonitorFailure>::failure(
            { MonitorError::noMonitor, QStringLiteral("there is no default sink") }));
        return;
    }
    pa_operation* op = pa_context_get_sink_info_by_name(c, info->default_sink_name, &PulseAudioCapture::onSinkInfo, r);
    if (!op)
        r->owner->finishMonitorRequest(r, Result<StreamPtr, MonitorFailure>::failure({ MonitorError::failed, contextError(c) }));
    else
        pa_operation_unref(op);
}

void PulseAudioCapture::onSinkInfo(pa_context* c, const pa_sink_info* info, int eol, void* userdata)
{
    auto* r = static_cast<MonitorRequest*>(userdata);
    if (eol > 0 || !instance().m_monitorRequests.count(r) || r->stream)
        return; // the end marker after the entry, or a request already ended
    if (eol < 0 || !info || !info->monitor_source_name || !*info->monitor_source_name) {
        r->owner->finishMonitorRequest(r, Result<StreamPtr, MonitorFailure>::failure(
            { MonitorError::noMonitor, QStringLiteral("the default sink has no monitor") }));
        return;
    }
    r->stream = std::make_shared<RecordStream>(r->owner, std::move(r->handlers));
    r->stream->onSetup = [r](bool ready) {
        PulseAudioCapture* owner = r->owner;
        std::shared_ptr<RecordStream> stream = r->stream;
        if (ready)
            owner->finishMonitorRequest(r, Result<StreamPtr, MonitorFailure>::success(stream));
        else
            owner->finishMonitorRequest(
                r, Result<StreamPtr, MonitorFailure>::failure({ MonitorError::failed, stream->setupError() }));
    };
    // In the sink's own layout and averaged here, as a microphone is: a server that mixes the
    // monitor down itself may sum its channels (+3 dB for stereo under PipeWire).
    if (!r->stream->connectLocked(c, info->monitor_source_name, PA_STREAM_DONT_MOVE, "System audio",
            std::max<int>(1, info->sample_spec.channels)))
        r->owner->finishMonitorRequest(r, Result<StreamPtr, MonitorFailure>::failure({ MonitorError::failed, contextError(c) }));
}

void PulseAudioCapture::openDefaultMonitor(Handlers handlers, MonitorCompletion completion)
{
    if (!m_loop) {
        completion(Result<StreamPtr, MonitorFailure>::failure(
            { MonitorError::failed, QStringLiteral("The audio server cannot be reached.") }));
        return;
    }
    m_loop->lock();
    if (!ensureConnectedLocked(kConnectTimeoutMs)) {
        const QString why = lastErrorLocked();
        m_loop->unlock();
        completion(Result<StreamPtr, MonitorFailure>::failure(
            { MonitorError::failed, QStringLiteral("The audio server cannot be reached: %1").arg(why) }));
        return;
    }
    auto* request = new MonitorRequest { this, std::move(handlers), std::move(completion), nullptr };
    m_monitorRequests.insert(request);
    updatePaceLocked();

    pa_operation* op = pa_context_get_server_info(m_context, &PulseAudioCapture::onServerInfo, request);
    if (!op)
        finishMonitorRequest(request, Result<StreamPtr, MonitorFailure>::failure({ MonitorError::failed, lastErrorLocked() }));
    else
        pa_operation_unref(op);
    m_loop->unlock();
}
