/*
 * Watches a PulseAudio server from its own threaded mainloop and reports the processes recording
 * from non-monitor sources. Loop owns the connection: it subscribes to source and source-output
 * events and turns each event, poll tick or reconnect into requestRead. requestRead fetches the
 * source list when stale and then the source outputs. finishRead passes the outputs to
 * activeInputProcesses, which filters and names the processes. report hands the result to the
 * change handler only when the set differs from the last one.
 */
#include "Services/MeetingDetection/MicUsageMonitor.h"

#include "Platform/FreeDesktop/DesktopPermissions.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QRegularExpression>

#include <pulse/pulseaudio.h>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcMicUsage, "MicUsageMonitor")

namespace {

constexpr const char* kThreadName = "com.veskel.mic-usage-monitor";

// Fractional seconds are truncated to microseconds: 0.5 gives 500000.
pa_usec_t secondsToUsec(double s)
{
    return pa_usec_t(s * 1'000'000.0);
}

// A null property list or a missing key gives an empty string.
QString propertyText(const pa_proplist* props, const char* key)
{
    const char* v = props ? pa_proplist_gets(props, key) : nullptr;
    return v ? QString::fromUtf8(v) : QString();
}

} // namespace

// Pulse state; every member is touched only on the mainloop thread or with the mainloop locked.
struct MicUsageMonitor::Loop {
    pa_threaded_mainloop* mainloop = nullptr;
    pa_context* context = nullptr;
    pa_time_event* pollTimer = nullptr;
    double pollInterval = 30.0;
    // The loop gets this from the monitor at start. stop resets it under the lock, so no report
    // reaches the handler afterwards.
    std::shared_ptr<ChangeHandler> onChange;

    // Empty until the first report, so the first report always reaches the handler, even when it
    // is empty.
    std::optional<QSet<MicAudioProcess>> lastReported;
    // readInFlight and readAgain coalesce requests: any number of events during one read cause a
    // single further read after it.
    bool readInFlight = false;
    bool readAgain = false;
    // The monitor sources change only with the source list, so a read asks for them only after
    // (re)connecting or a source event: a poll is then one request and one answer.
    bool sourcesStale = true;
    // Indices of sources that record a sink's output; streams from them are not microphone use.
    QSet<quint32> monitorSources;
    QList<SourceOutput> outputs;
    // Set by an error end from either list request; a failed read reports an empty list.
    bool readFailed = false;

    pa_mainloop_api* api() { return pa_threaded_mainloop_get_api(mainloop); }

    void connect()
    {
        pa_proplist* props = pa_proplist_new();
        pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Brinvo microphone-use monitor");
        context = pa_context_new_with_proplist(api(), "Brinvo microphone-use monitor", props);
        pa_proplist_free(props);
        if (!context)
            return;
        pa_context_set_state_callback(context, &Loop::onContextState, this);
        if (pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            qCDebug(lcMicUsage) << "connect failed:" << pa_strerror(pa_context_errno(context));
    }

    void disconnect()
    {
        if (!context)
            return;
        // The callbacks are cleared first, so the disconnect triggers no state or event callback
        // into this loop.
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_set_subscribe_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
        // The read flags are reset so the next context starts with no read in flight, and the
        // sources are fetched again.
        readInFlight = false;
        readAgain = false;
        sourcesStale = true;
    }

    static void onContextState(pa_context* c, void* userdata)
    {
        auto* self = static_cast<Loop*>(userdata);
        switch (pa_context_get_state(c)) {
        case PA_CONTEXT_READY:
            pa_context_set_subscribe_callback(c, &Loop::onSubscriptionEvent, self);
            // Only stream and source events are subscribed, and the subscribe result is not
            // awaited.
            if (pa_operation* op = pa_context_subscribe(c,
                    pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SOURCE_OUTPUT | PA_SUBSCRIPTION_MASK_SOURCE),
                    nullptr, nullptr))
                pa_operation_unref(op);
            // The first report comes from here, as soon as the server can be asked.
            self->requestRead();
            break;
        case PA_CONTEXT_FAILED:
        case PA_CONTEXT_TERMINATED:
            qCDebug(lcMicUsage) << "audio server connection ended:" << pa_strerror(pa_context_errno(c));
            self->report({}); // an unreachable server reads as empty; the next poll reconnects
            break;
        default:
            break;
        }
    }

    static void onSubscriptionEvent(pa_context*, pa_subscription_event_type_t type, uint32_t, void* userdata)
    {
        // New, changed (cork, move) and removed streams all lead to a fresh read; a new or removed
        // source also to a fresh source list (whether a source is a monitor never changes).
        auto* self = static_cast<Loop*>(userdata);
        // An added or removed source marks the list stale; a change event on a source does not.
        if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) == PA_SUBSCRIPTION_EVENT_SOURCE
            && (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) != PA_SUBSCRIPTION_EVENT_CHANGE)
            self->sourcesStale = true;
        self->requestRead();
    }

    static void onPollTimer(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* userdata)
    {
        auto* self = static_cast<Loop*>(userdata);
        // Re-armed before reading, so the timer keeps firing every pollInterval even when reads
        // fail.
        self->armPollTimer(self->pollInterval);
        self->requestRead();
    }

    void armPollTimer(double seconds)
    {
        struct timeval tv;
        // Sets an absolute time of now plus the interval. The single timer event is created once
        // and later restarted.
        pa_timeval_add(pa_gettimeofday(&tv), secondsToUsec(seconds));
        if (pollTimer)
            api()->time_restart(pollTimer, &tv);
        else
            pollTimer = api()->time_new(api(), &tv, &Loop::onPollTimer, this);
    }

    void requestRead()
    {
        // With no context, the loop connects and reports empty at once. The state callback reads
        // when the context becomes ready.
        if (!context) {
            connect();
            report({});
            return;
        }
        const pa_context_state_t state = pa_context_get_state(context);
        if (state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) {
            disconnect();
            connect();
            report({}); // an unreadable list counts as empty
            return;
        }
        if (state != PA_CONTEXT_READY)
            return;
        if (readInFlight) {
            readAgain = true;
            return;
        }
        readInFlight = true;
        readFailed = false;
        // Outputs are gathered afresh for every read. The source list is kept between reads unless
        // it is stale.
        outputs.clear();
        if (sourcesStale) {
            // Requests are answered in order: the source list is complete before the outputs finish.
            monitorSources.clear();
            sourcesStale = false;
            // If the source request cannot be issued, the list stays stale for the next read.
            if (pa_operation* sources = pa_context_get_source_info_list(context, &Loop::onSourceInfo, this))
                pa_operation_unref(sources);
            else
                sourcesStale = true;
        }
        pa_operation* outs = pa_context_get_source_output_info_list(context, &Loop::onSourceOutputInfo, this);
        // If the output request cannot be issued, empty is reported now, since no callback will
        // end this read.
        if (outs) {
            pa_operation_unref(outs);
        } else {
            readInFlight = false;
            report({});
        }
    }

    static void onSourceInfo(pa_context*, const pa_source_info* info, int eol, void* userdata)
    {
        auto* self = static_cast<Loop*>(userdata);
        if (eol < 0) {
            self->readFailed = true;
            self->sourcesStale = true;
        }
        if (eol || !info)
            return;
        if (info->monitor_of_sink != PA_INVALID_INDEX)
            self->monitorSources.insert(info->index);
    }

    static void onSourceOutputInfo(pa_context*, const pa_source_output_info* info, int eol, void* userdata)
    {
        auto* self = static_cast<Loop*>(userdata);
        if (eol < 0)
            self->readFailed = true;
        // The end of the output list, normal or failed, closes the read.
        if (eol) {
            self->finishRead();
            return;
        }
        if (!info)
            return;
        SourceOutput out;
        out.sourceIndex = info->source;
        out.corked = info->corked != 0;
        out.hasClient = info->client != PA_INVALID_INDEX;
        bool ok = false;
        // A missing or non-numeric process-id property gives pid -1, which activeInputProcesses
        // drops.
        const int pid = propertyText(info->proplist, PA_PROP_APPLICATION_PROCESS_ID).toInt(&ok);
        out.pid = ok ? pid : -1;
        out.binary = propertyText(info->proplist, PA_PROP_APPLICATION_PROCESS_BINARY);
        out.flatpakID = propertyText(info->proplist, "pipewire.access.portal.app_id");
        self->outputs.append(out);
    }

    void finishRead()
    {
        readInFlight = false;
        // A failed read counts as nobody recording. The process's own streams are excluded by its
        // pid.
        const QList<MicAudioProcess> current = readFailed
            ? QList<MicAudioProcess>()
            : MicUsageMonitor::activeInputProcesses(outputs, monitorSources, qint32(::getpid()));
        report(current);
        if (readAgain) {
            readAgain = false;
            requestRead();
        }
    }

    void report(const QList<MicAudioProcess>& current)
    {
        // Compared as sets, so order and duplicates do not count: [a, b] after [b, a] reports
        // nothing.
        const QSet<MicAudioProcess> set(current.begin(), current.end());
        if (lastReported && *lastReported == set)
            return;
        lastReported = set;
        if (onChange && *onChange)
            (*onChange)(set.values());
    }
};

MicUsageMonitor::MicUsageMonitor(double pollInterval)
    : m_pollInterval(pollInterval)
{
}

MicUsageMonitor::~MicUsageMonitor()
{
    stop();
}

void MicUsageMonitor::setOnChange(ChangeHandler handler)
{
    // A running loop keeps the handler it was given at start, so a handler set later reaches only
    // the next start.
    m_onChange = std::make_shared<ChangeHandler>(std::move(handler));
}

void MicUsageMonitor::start()
{
    if (m_loop)
        return;
    auto loop = std::make_unique<Loop>();
    loop->pollInterval = m_pollInterval;
    loop->onChange = m_onChange;
    loop->mainloop = pa_threaded_mainloop_new();
    if (!loop->mainloop) {
        qCWarning(lcMicUsage) << "cannot create the audio event loop";
        return;
    }
    pa_threaded_mainloop_set_name(loop->mainloop, kThreadName);
    pa_threaded_mainloop_lock(loop->mainloop);
    loop->connect();
    // When no context could be created, an empty report goes out right away. The poll timer is
    // armed either way, so each tick retries connecting.
    if (!loop->context)
        loop->report({});
    loop->armPollTimer(loop->pollInterval);
    pa_threaded_mainloop_unlock(loop->mainloop);
    // If the thread cannot start, the loop is torn down and m_loop stays null, so a later start
    // tries again.
    if (pa_threaded_mainloop_start(loop->mainloop) < 0) {
        qCWarning(lcMicUsage) << "cannot start the audio event loop";
        loop->disconnect();
        pa_threaded_mainloop_free(loop->mainloop);
        return;
    }
    m_loop = std::move(loop);
}

void MicUsageMonitor::stop()
{
    if (!m_loop)
        return;
    // Timer, connection and handler are dropped under the lock, so no callback runs on a half-torn
    // loop. Only then is the thread stopped and freed.
    pa_threaded_mainloop_lock(m_loop->mainloop);
    if (m_loop->pollTimer) {
        m_loop->api()->time_free(m_loop->pollTimer);
        m_loop->pollTimer = nullptr;
    }
    m_loop->disconnect();
    m_loop->onChange.reset();
    pa_threaded_mainloop_unlock(m_loop->mainloop);
    pa_threaded_mainloop_stop(m_loop->mainloop);
    pa_threaded_mainloop_free(m_loop->mainloop);
    m_loop.reset(); // the last reported set goes with it
}

QList<MicAudioProcess> MicUsageMonitor::activeInputProcesses(
    const QList<SourceOutput>& outputs, const QSet<quint32>& monitorSources, qint32 ownPid)
{
    QList<MicAudioProcess> result;
    for (const SourceOutput& out : outputs) {
        // Skips corked streams, streams without a client, unknown pids and this process itself.
        if (out.corked || !out.hasClient || out.pid < 0 || out.pid == ownPid)
            continue;
        // Streams on monitor sources capture playback, not a microphone.
        if (monitorSources.contains(out.sourceIndex))
            continue;
        // The identity is tried in order: the stream's sandbox app id, the app id from the
        // process's cgroup scope, then the base name of argv[0], of the binary property and of the
        // /proc/<pid>/exe target. The first non-empty one wins, and the identity may stay empty.
        QString identity = out.flatpakID;
        if (identity.isEmpty())
            identity = flatpakIDForPid(out.pid);
        if (identity.isEmpty())
            identity = invokedNameForPid(out.pid);
        if (identity.isEmpty())
            identity = QFileInfo(out.binary).fileName();
        if (identity.isEmpty())
            identity = QFileInfo(QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(out.pid))).fileName();
        MicAudioProcess p { out.pid, identity };
        // Two streams of one process with the same identity give a single entry.
        if (!result.contains(p))
            result.append(p);
    }
    return result;
}

namespace {

QByteArray readProcFile(qint32 pid, const char* name)
{
    // Non-positive pids read nothing. At most 8192 bytes are read, and the result is empty when
    // the file cannot be opened.
    if (pid <= 0)
        return {};
    QFile f(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(name)));
    return f.open(QIODevice::ReadOnly) ? f.read(8192) : QByteArray();
}

} // namespace

QString MicUsageMonitor::flatpakIDForPid(qint32 pid)
{
    // A cgroup line ending ".../app-flatpak-org.example.App-4321.scope" gives "org.example.App";
    // the lazy quantifier stops at the first "-digits.scope".
    static const QRegularExpression scope(QStringLiteral(R"(app-flatpak-([A-Za-z0-9_.\-]+?)-\d+\.scope)"));
    const QRegularExpressionMatch m = scope.match(QString::fromUtf8(readProcFile(pid, "cgroup")));
    return m.hasMatch() ? m.captured(1) : QString();
}

QString MicUsageMonitor::invokedNameForPid(qint32 pid)
{
    // cmdline is NUL-separated and its first field is argv[0]: "/usr/bin/app" gives "app".
    const QByteArray argv0 = readProcFile(pid, "cmdline").split('\0').value(0);
    // A rewritten process title ("chrome --type=utility ...") says nothing reliable.
    if (argv0.isEmpty() || argv0.contains(' '))
        return {};
    return QFileInfo(QFile::decodeName(argv0)).fileName();
}

bool MicUsageMonitor::serverAnswers(int timeoutMs)
{
    // Delegates the reachability check, with its timeout, to DesktopPermissions.
    return DesktopPermissions::audioServerReachable(timeoutMs);
}
