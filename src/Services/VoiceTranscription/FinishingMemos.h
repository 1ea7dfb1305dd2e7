#pragma once

#include "Foundation/Clock.h"
#include "Services/VoiceTranscription/LiveTranscript.h"
#include "Services/VoiceTranscription/RealtimeAudioDelivery.h"
#include "Services/VoiceTranscription/RealtimeAudioStreamingClient.h"

#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

class ClipStore;
class PasteService;
class WavFileWriter;

// Voice memos that were stopped and left to finish while the next recording runs. Each waits for
// its realtime clients' last words (for at most a bound), then lands: stored and, unless it was
// stopped without a paste, pasted; memos land in the order they were handed over, and a paste asked
// for after a memo was handed over waits until that memo has landed. Main thread only.
class FinishingMemos : public QObject {
public:
    using Client = std::shared_ptr<RealtimeAudioStreamingClient>;

    struct Memo {
        std::vector<std::pair<quint64, Client>> clients; // generation and client, each still closing
        bool untranscribed = false; // a client that ended before the hand-over left audio unanswered
        // What the memo's ended and replaced clients left unanswered; the closing ones add theirs.
        RealtimeAudioDelivery::Summary delivery;
        LiveTranscript transcript;
        LiveTranscript::DeltaTracking tracking;
        double startedMonotonic = 0; // the recording's start, for the times of new lines
        // The memo's audio, deleted unless part went untranscribed; none when another recording holds it.
        std::shared_ptr<WavFileWriter> spool;
        bool paste = true;
    };

    // What the owner does with a memo that finished.
    struct Sink {
        // Keeps the spool in the Recordings folder; its path there, or none when it was not kept.
        std::function<std::optional<QString>(std::shared_ptr<WavFileWriter>)> keepAudio;
        std::function<ClipStore*()> history; // none: no history to store in
        std::function<PasteService*()> clipboard; // where the text goes when the history refuses it
        std::function<void(const QString&)> paste;
    };

    FinishingMemos(Clock& clock, Sink sink);
    ~FinishingMemos() override;

    // Takes the memo's clients over (their callbacks are replaced); it lands within bound seconds.
    void add(Memo memo, double bound);
    bool isEmpty() const { return m_memos.empty(); }
    // Runs fn once every memo handed over so far has landed; at once when none is finishing.
    void afterEarlierMemos(std::function<void()> fn);
    // A client state change that was on its way to the old owner when the client was handed over.
    void clientStateChanged(quint64 generation, const RealtimeTranscriptionState& state);
    // Before a quit: the memos are stored without a paste, within bound seconds (with what arrived
    // by then). Answers done wrapped so that it runs once it has been called and the memos have landed.
    std::function<void()> joinForQuit(double bound, std::function<void()> done);

private:
    struct Entry;
    void rewire(Entry& entry);
    void finish(quint64 id, bool timedOut);
    void landReady();
    bool store(const QString& text);
    Entry* find(quint64 id);

    Clock& m_clock;
    Sink m_sink;
    std::deque<std::unique_ptr<Entry>> m_memos;
    std::vector<std::pair<quint64, std::function<void()>>> m_waiting; // run once that memo has landed
    quint64 m_nextId = 0;
    quint64 m_landed = 0; // id of the last memo that landed
};
