#pragma once

#include "Services/VoiceTranscription/Realtime/RealtimeAudioDelivery.h"
#include "Services/VoiceTranscription/Realtime/RealtimeTranscriptionError.h"
#include "Services/VoiceTranscription/Realtime/RealtimeTranscriptionState.h"

#include <QStringList>

#include <deque>
#include <functional>
#include <mutex>
#include <utility>

// What the owner of a realtime client hears and reads, safe from any thread: its callbacks, the
// state last set, and the answers posted to the main thread and not given on yet, in order.
class RealtimeClientCallbacks {
public:
    using State = RealtimeTranscriptionState;
    using Error = RealtimeTranscriptionError;
    using Answer = RealtimeAudioDelivery::Answer;

    void setOnPartial(std::function<void(const QString&)> callback);
    void setOnCompleted(std::function<void(const QString&)> callback);
    void setOnStateChange(std::function<void(const State&)> callback);
    void setOnError(std::function<void(const Error&)> callback);

    State state() const;
    // Keeps the new state and calls onStateChange on the caller's thread.
    void stateChanged(const State& state);
    void emitError(int code, const QString& message, bool deviceTokenRejected);
    // An answer goes on its way to main; deliverOnMain gives it on there. A failure is reported as
    // Error::itemFailedCode.
    void queueForMain(Answer answer, const QString& text);
    // On main: gives the owner what the service answered, in order.
    void deliverOnMain();
    // The transcripts on their way to main, taken off it (a hand-over takes them along).
    QStringList takeTranscriptsOnTheWay();

private:
    mutable std::mutex m_callbackMutex;
    std::function<void(const QString&)> m_onPartial;
    std::function<void(const QString&)> m_onCompleted;
    std::function<void(const State&)> m_onStateChange;
    std::function<void(const Error&)> m_onError;
    State m_stateSnapshot; // guarded by m_callbackMutex
    // Answers posted to main and not given on yet (guarded by m_callbackMutex).
    std::deque<std::pair<Answer, QString>> m_onTheWayToMain;
};
