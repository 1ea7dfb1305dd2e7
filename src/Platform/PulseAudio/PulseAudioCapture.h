#pragma once

#include "Platform/AudioCapture.h"

#include <memory>
#include <set>

struct pa_context;
struct pa_server_info;
struct pa_sink_info;
class PulseLoopThread;
class PulseSourceList;

// AudioCapture through libpulse (PulseAudio, or PipeWire's pulse server): one mainloop thread,
// "com.veskel.audio-capture", and one context, kept from first use and replaced at the next use
// after the server went away. Once the sources were asked for, their list follows every ready
// context. Handlers run on the mainloop thread. While a stream delivers, the
// thread wakes at most once per fragment (20 ms), whatever block size the server sends.
class PulseAudioCapture final : public AudioCapture {
public:
    static PulseAudioCapture& instance();

    bool isServerReachable() override;
    bool isServerConnected() override;
    QList<Device> sources(int timeoutMs = 0) override;
    StreamPtr openSource(const QString& name, Handlers handlers) override;
    void openDefaultMonitor(Handlers handlers, MonitorCompletion completion) override;

    struct MonitorRequest;
    class RecordStream;

private:
    PulseAudioCapture();
    ~PulseAudioCapture() override;

    // With the mainloop locked: a ready context, connecting when there is none. Waits at most timeoutMs.
    bool ensureConnectedLocked(int timeoutMs);
    // With the mainloop locked: a context that is ready or connecting; a lost one is replaced.
    bool startConnectingLocked();
    // With the mainloop locked: waits for signals until done() holds or timeoutMs pass.
    template <typename Pred>
    bool waitLocked(Pred done, int timeoutMs);
    QString lastErrorLocked() const;
    void finishMonitorRequest(MonitorRequest* request, Result<StreamPtr, MonitorFailure> result);
    // Locked: hands over the fragments of a stream that has a whole one, and the nearly whole
    // fragments of the others.
    void deliverFragments(RecordStream* full);
    // Locked: paces the loop while a stream delivers and no monitor start waits for the server.
    void updatePaceLocked();

    static void onContextState(pa_context* context, void* userdata);
    static void onServerInfo(pa_context* context, const pa_server_info* info, void* userdata);
    static void onSinkInfo(pa_context* context, const pa_sink_info* info, int eol, void* userdata);

    PulseLoopThread* m_loop = nullptr; // lives for the whole process
    pa_context* m_context = nullptr;
    std::set<MonitorRequest*> m_monitorRequests;
    std::set<RecordStream*> m_streams; // connected streams, mainloop-locked
    std::unique_ptr<PulseSourceList> m_sources; // mainloop-locked
    bool m_sourcesWanted = false; // sources() was asked: the list follows every ready context
};
