#pragma once

#include "Foundation/Clock.h"
#include "Services/VoiceTranscription/Landing/MemoLanding.h"
#include "Services/VoiceTranscription/Realtime/RealtimeAudioStreamingClient.h"

#include <QObject>
#include <QString>

#include <deque>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

// Voice memos that were stopped and left to finish while the next recording runs. Each waits for
// its realtime clients' last words (for at most a bound), then lands as every memo does: stored and,
// unless it was stopped without a paste, pasted; memos land in the order they were handed over, and
// a paste asked for after a memo was handed over waits until that memo has landed. Main thread only.
class FinishingMemos : public QObject {
public:
    using Memo = MemoLanding::Memo;
    using Client = std::shared_ptr<RealtimeAudioStreamingClient>;
    // Generation and client, each still closing.
    using Clients = std::vector<std::pair<quint64, Client>>;

    FinishingMemos(Clock& clock, MemoLanding& landing);
    ~FinishingMemos() override;

    // Takes the memo and its clients over (their callbacks are replaced); it lands within bound
    // seconds. The memo's delivery and untranscribed say what its ended clients left unanswered;
    // the closing ones add theirs.
    void add(Memo memo, Clients clients, bool paste, double bound);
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
    Entry* find(quint64 id);

    Clock& m_clock;
    MemoLanding& m_landing;
    std::deque<std::unique_ptr<Entry>> m_memos;
    std::vector<std::pair<quint64, std::function<void()>>> m_waiting; // run once that memo has landed
    quint64 m_nextId = 0;
    quint64 m_landed = 0; // id of the last memo that landed
};
