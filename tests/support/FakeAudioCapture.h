#pragma once

#include "Platform/AudioCapture.h"

#include <QStringList>

class Clock;

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

// An audio server in memory. Installs itself as AudioCapture::shared() while it lives. The test
// plays the capture thread: push*() hands a buffer to the newest open stream of that kind on the
// calling thread (any thread), fail*() lets a stream die, loseServer() kills every stream and makes
// the server unreachable until restoreServer(). A pushed buffer was captured at capturedAt, by
// default just before the push (it ends now); capture times are on `clock`'s monotonic time when
// one is set.
class FakeAudioCapture final : public AudioCapture {
public:
    FakeAudioCapture();
    ~FakeAudioCapture() override;

    bool isServerReachable() override;
    QList<Device> sources(int timeoutMs = 0) override;
    StreamPtr openSource(const QString& name, Handlers handlers) override;
    void openDefaultMonitor(Handlers handlers, MonitorCompletion completion) override;
    double captureTimeNow() const override;

    // The server's sources and its default; a name not listed opens the default.
    QList<Device> devices { { QStringLiteral("mic"), QStringLiteral("Built-in Microphone") },
        { QStringLiteral("fakemic"), QStringLiteral("Test Microphone") } };
    // Replaces the sources as the server announces a change.
    void setDevices(QList<Device> list);
    QString defaultSource = QStringLiteral("mic");
    // openSource throws with this text while it is not empty.
    QString sourceOpenFailure;
    // Whether the default sink has a monitor; without one a monitor request completes noMonitor.
    bool hasMonitor = true;
    // Monitor requests wait for completeMonitor()/failMonitor() instead of completing at once.
    bool deferMonitor = false;

    // What every stream opened from now on hands over as it closes, as the server's last block.
    std::vector<float> closingTail;

    // The clock of capture times; the steady clock when null.
    Clock* clock = nullptr;

    bool pushMic(const std::vector<float>& samples, std::optional<double> capturedAt = std::nullopt);
    // To the newest open microphone stream recording from source (after fallback), as the newest
    // one may be another.
    bool pushMicFrom(const QString& source, const std::vector<float>& samples, std::optional<double> capturedAt = std::nullopt);
    bool pushSystem(const std::vector<float>& samples, std::optional<double> capturedAt = std::nullopt);
    bool failMic(const QString& message = QStringLiteral("device removed"));
    // The server moves the newest microphone stream to another listed source: as when its own is
    // unplugged (no longer listed), comes back, or the default changes; false when no microphone
    // stream is open or the name is not listed.
    bool moveMic(const QString& name);
    // The server pauses the newest microphone stream's source; resumeMic() lets it go on, nothing
    // having been captured from pausedFrom to pausedTo. False when no microphone stream is open.
    bool pauseMic();
    bool resumeMic(double pausedFrom, double pausedTo);
    // Lets it go on without telling a gap (the stream found nothing missing, or tells it later).
    bool resumeMic();
    // The newest microphone stream tells that nothing reached it from `from` to `to`.
    bool tellMicGap(double from, double to, bool paused);
    // While held, openSource waits (on its caller's thread) until holdOpens(false).
    void holdOpens(bool hold);
    int heldOpens() const; // openSource calls waiting now
    bool failSystem(const QString& message = QStringLiteral("stream killed"));
    void loseServer(const QString& message = QStringLiteral("Connection terminated"));
    void restoreServer();

    // Completes the oldest deferred monitor request; false when none waits.
    bool completeMonitor();
    bool failMonitor(MonitorError code = MonitorError::failed, const QString& message = QStringLiteral("failed"));

    int openMicStreams() const;
    int openMonitorStreams() const;
    int pendingMonitorRequests() const;
    QStringList openedSources() const; // source names of every openSource, after fallback
    int monitorRequests() const;

    class FakeStream;

private:
    struct PendingMonitor {
        Handlers handlers;
        MonitorCompletion completion;
    };
    std::optional<PendingMonitor> takePending();
    std::shared_ptr<FakeStream> newest(bool monitor, const QString& source = QString()) const;
    std::shared_ptr<FakeStream> makeStream(bool monitor, const QString& name, Handlers handlers);

    mutable std::mutex m_mutex;
    std::condition_variable m_released;
    bool m_holdOpens = false;
    int m_heldOpens = 0;
    bool m_serverUp = true;
    std::vector<std::weak_ptr<FakeStream>> m_streams;
    std::vector<PendingMonitor> m_pending;
    QStringList m_openedSources;
    int m_monitorRequests = 0;
};
