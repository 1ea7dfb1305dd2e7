#pragma once

#include "Foundation/Result.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

// Tells when the list of capture sources changed; emitted on any thread, so receivers get it
// queued on their own.
class AudioSourceEvents : public QObject {
    Q_OBJECT
Q_SIGNALS:
    void sourcesChanged();
};

// Record streams from the audio server: a source (microphone) or the default sink's monitor (what
// the desktop plays). Every stream delivers 32-bit float, 24,000 Hz, mono samples in fragments of
// about 20 ms; the server resamples. A source's channels, and the monitor's, are averaged to mono
// here, the same on every server.
class AudioCapture {
public:
    static constexpr int sampleRate = 24000;

    // A capture source the server lists (monitors of sinks are not included).
    struct Device {
        QString name;        // the server's source name, stable across runs
        QString description; // the human-readable label
        bool operator==(const Device&) const = default;
    };

    class Error : public std::runtime_error {
    public:
        explicit Error(const QString& message)
            : std::runtime_error(message.toStdString())
        {
        }
        QString message() const { return QString::fromStdString(what()); }
    };

    // Called on the capture thread. onData gets one fragment (a hole in the server's buffer arrives
    // as silence of its length) and when its first sample was captured, in seconds on
    // monotonicNow()'s clock; onFailure is called at most once, when the stream dies by itself
    // (device gone, server lost), never after close().
    struct Handlers {
        std::function<void(const float* samples, qsizetype frameCount, double capturedAt)> onData;
        std::function<void(const QString& message)> onFailure;
        // The server moved the stream to another source: that source's name and description, and
        // whether the source it recorded from before is still there (else it was removed).
        std::function<void(const QString& name, const QString& description, bool previousRemains)> onMoved;
        // The server paused the source (suspended it: nothing is captured meanwhile), or let it
        // run again.
        std::function<void(bool paused)> onPaused;
        // Nothing reached the stream from `from` to `to` (capture times, as onData's): the server
        // paused the source (paused), or its buffer overran while the reader was late. Told once
        // the audio after it has been read, or at close() for what was missing then; the audio
        // before it has been handed over by then.
        std::function<void(double from, double to, bool paused)> onGap;
    };

    // A running record stream. close() stops it: called off the capture thread, it first reads what
    // the server holds up to then, however far behind the reader is (waiting a few seconds at
    // most), and hands it over (a last, shorter fragment); once it returns no handler of the stream
    // runs any more. Dropping the last reference closes it.
    class Stream {
    public:
        virtual ~Stream() = default;
        virtual void close() = 0;
        // The source the stream records from (after any fallback to the default source, or a
        // move by the server). Any thread.
        virtual QString sourceName() const = 0;
    };
    using StreamPtr = std::shared_ptr<Stream>;

    enum class MonitorError { noMonitor, failed };
    struct MonitorFailure {
        MonitorError code = MonitorError::failed;
        QString message;
    };
    using MonitorCompletion = std::function<void(Result<StreamPtr, MonitorFailure>)>;

    virtual ~AudioCapture() = default;

    // True while a connection to the audio server stands; connects first when there is none
    // (reconnecting after a loss), waiting at most a short while.
    virtual bool isServerReachable() = 0;
    // Without waiting: whether a connection to the audio server stands now.
    virtual bool isServerConnected() { return isServerReachable(); }

    // The capture sources, without monitors, in the server's order: the whole list as the server
    // last gave it, followed from the first call on, however slowly the server answers (changes
    // reach sourceEvents()). Empty until its first answer, which the call waits for at most
    // timeoutMs.
    virtual QList<Device> sources(int timeoutMs = 0) = 0;
    // The one emitter of source changes, whichever backend is shared.
    static AudioSourceEvents& sourceEvents();

    // Records from the named source, or the default source when name is empty or the server no
    // longer has it (logged; the stream's sourceName() tells). Returns once the stream runs,
    // however slowly the server answers; throws Error when it cannot, or when the server has not
    // answered for half a minute (told as such).
    virtual StreamPtr openSource(const QString& name, Handlers handlers) = 0;

    // Records from the default sink's monitor without ever being moved to another source, so a
    // vanished sink fails the stream. Returns at once; completion runs once, on any thread, with the
    // running stream or why there is none (noMonitor: no default sink or it has no monitor).
    virtual void openDefaultMonitor(Handlers handlers, MonitorCompletion completion) = 0;

    // The clock of capture times, the same for every stream: seconds of the steady (monotonic)
    // clock, monotonicNow(), unless a test backend keeps another.
    virtual double captureTimeNow() const { return monotonicNow(); }
    static double monotonicNow();

    // The backend every component uses: the audio server through libpulse unless a test installs
    // another (nullptr restores it).
    static AudioCapture& shared();
    static void setShared(AudioCapture* capture);
};
