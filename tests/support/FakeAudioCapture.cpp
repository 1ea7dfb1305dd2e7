/*
 * An in-memory audio server that is AudioCapture's shared instance while it lives. openSource and
 * openDefaultMonitor create FakeStreams, and the fake keeps only weak pointers to them, so a
 * stream the caller drops leaves the list. Test-side calls (push, fail, move, pause, gap) pick the
 * newest live open stream of a kind and run its handlers synchronously on the calling thread. The
 * fake's mutex guards the server state, stream list, counters and deferred monitor requests, while
 * each stream's own mutex is held while its handlers run. Locks are always taken fake first, then
 * stream. The public configuration fields are read without the lock.
 */
#include "FakeAudioCapture.h"

#include "Foundation/Clock.h"

#include <algorithm>

// A stream stays usable until close or fail. After either one, every operation returns false
// without calling a handler. Handlers run under this stream's non-recursive mutex, so they must
// not call back into the same stream.
class FakeAudioCapture::FakeStream final : public AudioCapture::Stream {
public:
    FakeStream(bool monitor, QString name, Handlers handlers)
        : monitor(monitor)
        , m_name(std::move(name))
        , m_handlers(std::move(handlers))
    {
    }
    // Destruction goes through close, so the tail is also delivered when the last owner drops an
    // open stream.
    ~FakeStream() override { close(); }

    // The tail is delivered once, with capture time 0.0, and only while the stream is still open
    // and the tail is non-empty. A second close, or a close after fail, delivers nothing.
    void close() override
    {
        std::lock_guard lock(m_mutex);
        if (m_open && !tailOnClose.empty() && m_handlers.onData)
            m_handlers.onData(tailOnClose.data(), qsizetype(tailOnClose.size()), 0.0);
        m_open = false;
    }
    // Copied from closingTail in makeStream before the stream is shared; close reads it under the
    // lock.
    std::vector<float> tailOnClose; // set before the stream is handed out
    QString sourceName() const override
    {
        std::lock_guard lock(m_mutex);
        return m_name;
    }

    bool isOpen() const
    {
        std::lock_guard lock(m_mutex);
        return m_open;
    }
    bool push(const std::vector<float>& samples, double capturedAt)
    {
        std::lock_guard lock(m_mutex);
        if (!m_open)
            return false;
        if (m_handlers.onData)
            m_handlers.onData(samples.data(), qsizetype(samples.size()), capturedAt);
        return true;
    }
    // The stream is marked closed before onFailure runs, so from then on push returns false and
    // close skips the tail.
    bool fail(const QString& message)
    {
        std::lock_guard lock(m_mutex);
        if (!m_open)
            return false;
        m_open = false;
        if (m_handlers.onFailure)
            m_handlers.onFailure(message);
        return true;
    }

    // Renaming changes what newest() matches against a source, so pushMicFrom follows the stream
    // to its new source.
    bool move(const QString& name, const QString& description, bool previousRemains)
    {
        std::lock_guard lock(m_mutex);
        if (!m_open)
            return false;
        m_name = name;
        if (m_handlers.onMoved)
            m_handlers.onMoved(name, description, previousRemains);
        return true;
    }


    // The server pauses the source, or lets it go on; a gap is told as capture goes on.
    bool pause(bool paused, std::optional<std::pair<double, double>> gap)
    {
        std::lock_guard lock(m_mutex);
        if (!m_open)
            return false;
        // onPaused comes first; a gap given with it is then told with paused set to true.
        if (m_handlers.onPaused)
            m_handlers.onPaused(paused);
        if (gap && m_handlers.onGap)
            m_handlers.onGap(gap->first, gap->second, true);
        return true;
    }

    bool gap(double from, double to, bool paused)
    {
        std::lock_guard lock(m_mutex);
        if (!m_open)
            return false;
        if (m_handlers.onGap)
            m_handlers.onGap(from, to, paused);
        return true;
    }

    // Fixed at creation: false for microphone streams, true for monitor streams. newest() and the
    // counts select on it.
    const bool monitor;

private:
    mutable std::mutex m_mutex;
    bool m_open = true;
    QString m_name;
    Handlers m_handlers;
};

FakeAudioCapture::FakeAudioCapture()
{
    // The destructor sets the shared instance back to null, so this object's lifetime bounds it.
    AudioCapture::setShared(this);
}

FakeAudioCapture::~FakeAudioCapture()
{
    AudioCapture::setShared(nullptr);
}

bool FakeAudioCapture::isServerReachable()
{
    std::lock_guard lock(m_mutex);
    return m_serverUp;
}

QList<AudioCapture::Device> FakeAudioCapture::sources(int)
{
    // The timeout is ignored. While the server is lost the list is empty.
    return isServerReachable() ? devices : QList<Device>();
}

// The fake holds only a weak pointer, so the caller's StreamPtr alone keeps the stream alive. The
// tail is copied before the stream is registered or handed out.
std::shared_ptr<FakeAudioCapture::FakeStream> FakeAudioCapture::makeStream(bool monitor, const QString& name, Handlers handlers)
{
    auto stream = std::make_shared<FakeStream>(monitor, name, std::move(handlers));
    stream->tailOnClose = closingTail;
    std::lock_guard lock(m_mutex);
    m_streams.push_back(stream);
    return stream;
}

AudioCapture::StreamPtr FakeAudioCapture::openSource(const QString& name, Handlers handlers)
{
    {
        std::unique_lock lock(m_mutex);
        ++m_heldOpens;
        m_released.wait(lock, [&] { return !m_holdOpens; });
        --m_heldOpens;
    }
    // Checks run in this order: hold, reachability, forced failure, fallback. An open that throws
    // is not recorded in openedSources.
    if (!isServerReachable())
        throw Error(QStringLiteral("Connection refused"));
    if (!sourceOpenFailure.isEmpty())
        throw Error(sourceOpenFailure);
    const bool listed = std::any_of(devices.begin(), devices.end(), [&](const Device& d) { return d.name == name; });
    // With the stock devices, opening "usb" yields a stream named "mic", while "fakemic" opens as
    // itself. pushMicFrom("usb") then matches nothing.
    const QString actual = listed ? name : defaultSource;
    {
        std::lock_guard lock(m_mutex);
        m_openedSources.append(actual);
    }
    return makeStream(false, actual, std::move(handlers));
}

void FakeAudioCapture::openDefaultMonitor(Handlers handlers, MonitorCompletion completion)
{
    {
        // Every request is counted, deferred ones included. A deferred request is queued in
        // arrival order and returns without calling completion.
        std::lock_guard lock(m_mutex);
        ++m_monitorRequests;
        if (deferMonitor) {
            m_pending.push_back({ std::move(handlers), std::move(completion) });
            return;
        }
    }
    // Reachability is checked before hasMonitor, so a lost server reports failed even when there
    // is no monitor.
    if (!isServerReachable())
        completion(Result<StreamPtr, MonitorFailure>::failure({ MonitorError::failed, QStringLiteral("Connection refused") }));
    else if (!hasMonitor)
        completion(Result<StreamPtr, MonitorFailure>::failure({ MonitorError::noMonitor, QStringLiteral("no default sink") }));
    else
        completion(Result<StreamPtr, MonitorFailure>::success(makeStream(true, QStringLiteral("sysout.monitor"), std::move(handlers))));
}

// FIFO: the oldest deferred request is taken and removed under the lock.
std::optional<FakeAudioCapture::PendingMonitor> FakeAudioCapture::takePending()
{
    std::lock_guard lock(m_mutex);
    if (m_pending.empty())
        return std::nullopt;
    PendingMonitor pending = std::move(m_pending.front());
    m_pending.erase(m_pending.begin());
    return pending;
}

bool FakeAudioCapture::completeMonitor()
{
    auto pending = takePending();
    if (!pending)
        return false;
    // The completion runs outside the fake's lock. Reachability and hasMonitor are not consulted
    // here.
    pending->completion(Result<StreamPtr, MonitorFailure>::success(
        makeStream(true, QStringLiteral("sysout.monitor"), std::move(pending->handlers))));
    return true;
}

bool FakeAudioCapture::failMonitor(MonitorError code, const QString& message)
{
    auto pending = takePending();
    if (!pending)
        return false;
    pending->completion(Result<StreamPtr, MonitorFailure>::failure({ code, message }));
    return true;
}

// The scan runs from the most recently made stream and skips expired, closed and wrong-kind ones.
// An empty source matches any name.
std::shared_ptr<FakeAudioCapture::FakeStream> FakeAudioCapture::newest(bool monitor, const QString& source) const
{
    std::lock_guard lock(m_mutex);
    for (auto it = m_streams.rbegin(); it != m_streams.rend(); ++it)
        if (auto s = it->lock(); s && s->monitor == monitor && s->isOpen() && (source.isEmpty() || s->sourceName() == source))
            return s;
    return nullptr;
}

void FakeAudioCapture::setDevices(QList<Device> list)
{
    // The change is signalled after the list is replaced, so listeners read the new devices.
    // moveMic emits nothing.
    devices = std::move(list);
    Q_EMIT sourceEvents().sourcesChanged();
}

double FakeAudioCapture::captureTimeNow() const
{
    // With no clock set, this falls back to AudioCapture's own monotonic time.
    return clock ? clock->monotonicNow() : AudioCapture::monotonicNow();
}

bool FakeAudioCapture::pushMic(const std::vector<float>& samples, std::optional<double> capturedAt)
{
    auto s = newest(false);
    // By default the buffer ends now: if sampleRate were 48000, 4800 samples would be stamped 0.1
    // s before captureTimeNow().
    return s && s->push(samples, capturedAt.value_or(captureTimeNow() - double(samples.size()) / sampleRate));
}

bool FakeAudioCapture::pushMicFrom(const QString& source, const std::vector<float>& samples, std::optional<double> capturedAt)
{
    auto s = newest(false, source);
    return s && s->push(samples, capturedAt.value_or(captureTimeNow() - double(samples.size()) / sampleRate));
}

bool FakeAudioCapture::pushSystem(const std::vector<float>& samples, std::optional<double> capturedAt)
{
    auto s = newest(true);
    return s && s->push(samples, capturedAt.value_or(captureTimeNow() - double(samples.size()) / sampleRate));
}

bool FakeAudioCapture::failMic(const QString& message)
{
    auto s = newest(false);
    return s && s->fail(message);
}

bool FakeAudioCapture::failSystem(const QString& message)
{
    auto s = newest(true);
    return s && s->fail(message);
}

// The server is marked unreachable, and the live streams are snapshotted under the lock. Each is
// then failed outside it, so onFailure handlers run without the fake's mutex. Streams already
// closed get no failure.
void FakeAudioCapture::loseServer(const QString& message)
{
    std::vector<std::shared_ptr<FakeStream>> open;
    {
        std::lock_guard lock(m_mutex);
        m_serverUp = false;
        for (auto& w : m_streams)
            if (auto s = w.lock())
                open.push_back(s);
    }
    for (auto& s : open)
        s->fail(message);
}

// Streams failed by loseServer stay closed; only new opens and requests succeed again.
void FakeAudioCapture::restoreServer()
{
    std::lock_guard lock(m_mutex);
    m_serverUp = true;
}

// Expired and closed streams are not counted.
int FakeAudioCapture::openMicStreams() const
{
    std::lock_guard lock(m_mutex);
    return int(std::count_if(m_streams.begin(), m_streams.end(), [](const auto& w) {
        auto s = w.lock();
        return s && !s->monitor && s->isOpen();
    }));
}

int FakeAudioCapture::openMonitorStreams() const
{
    std::lock_guard lock(m_mutex);
    return int(std::count_if(m_streams.begin(), m_streams.end(), [](const auto& w) {
        auto s = w.lock();
        return s && s->monitor && s->isOpen();
    }));
}

int FakeAudioCapture::pendingMonitorRequests() const
{
    std::lock_guard lock(m_mutex);
    return int(m_pending.size());
}

QStringList FakeAudioCapture::openedSources() const
{
    std::lock_guard lock(m_mutex);
    return m_openedSources;
}

int FakeAudioCapture::monitorRequests() const
{
    std::lock_guard lock(m_mutex);
    return m_monitorRequests;
}

// The target must be listed. previousRemains tells whether the stream's current source is still
// listed: after setDevices drops "mic", moveMic("fakemic") reports it false.
bool FakeAudioCapture::moveMic(const QString& name)
{
    const auto it = std::find_if(devices.begin(), devices.end(), [&](const Device& d) { return d.name == name; });
    const auto stream = newest(false);
    if (it == devices.end() || !stream)
        return false;
    const QString previous = stream->sourceName();
    const bool previousRemains = std::any_of(devices.begin(), devices.end(), [&](const Device& d) { return d.name == previous; });
    return stream->move(it->name, it->description, previousRemains);
}

bool FakeAudioCapture::pauseMic()
{
    const auto stream = newest(false);
    // Pausing tells onPaused(true) only, with no gap.
    return stream && stream->pause(true, std::nullopt);
}

bool FakeAudioCapture::resumeMic(double pausedFrom, double pausedTo)
{
    const auto stream = newest(false);
    // Resuming tells onPaused(false), then onGap(pausedFrom, pausedTo, true).
    return stream && stream->pause(false, std::pair(pausedFrom, pausedTo));
}

bool FakeAudioCapture::resumeMic()
{
    const auto stream = newest(false);
    return stream && stream->pause(false, std::nullopt);
}

bool FakeAudioCapture::tellMicGap(double from, double to, bool paused)
{
    const auto stream = newest(false);
    return stream && stream->gap(from, to, paused);
}

// The flag is set under the lock and the notify comes after unlocking. Releasing wakes every
// blocked open, each of which then goes on to the server checks.
void FakeAudioCapture::holdOpens(bool hold)
{
    {
        std::lock_guard lock(m_mutex);
        m_holdOpens = hold;
    }
    m_released.notify_all();
}

int FakeAudioCapture::heldOpens() const
{
    std::lock_guard lock(m_mutex);
    return m_heldOpens;
}
