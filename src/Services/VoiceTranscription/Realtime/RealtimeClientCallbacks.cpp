/*
 * Keeps the owner's four callbacks and the last state behind one mutex, and queues answers for the
 * main thread. Each call copies the callback it needs under the lock and invokes it after
 * unlocking. That way a callback can replace callbacks or queue more answers without deadlocking.
 * queueForMain appends from any thread, deliverOnMain drains the queue in order on main, and
 * takeTranscriptsOnTheWay empties it instead, keeping only the transcripts.
 */
#include "Services/VoiceTranscription/Realtime/RealtimeClientCallbacks.h"

void RealtimeClientCallbacks::setOnPartial(std::function<void(const QString&)> callback)
{
    std::lock_guard lock(m_callbackMutex);
    m_onPartial = std::move(callback);
}

void RealtimeClientCallbacks::setOnCompleted(std::function<void(const QString&)> callback)
{
    std::lock_guard lock(m_callbackMutex);
    m_onCompleted = std::move(callback);
}

void RealtimeClientCallbacks::setOnStateChange(std::function<void(const State&)> callback)
{
    std::lock_guard lock(m_callbackMutex);
    m_onStateChange = std::move(callback);
}

void RealtimeClientCallbacks::setOnError(std::function<void(const Error&)> callback)
{
    std::lock_guard lock(m_callbackMutex);
    m_onError = std::move(callback);
}

RealtimeClientCallbacks::State RealtimeClientCallbacks::state() const
{
    std::lock_guard lock(m_callbackMutex);
    return m_stateSnapshot;
}

void RealtimeClientCallbacks::stateChanged(const State& state)
{
    std::function<void(const State&)> callback;
    {
        std::lock_guard lock(m_callbackMutex);
        m_stateSnapshot = state;
        // The callback is copied so that it runs below without the lock held; a callback replaced
        // in the meantime still receives this one call.
        callback = m_onStateChange;
    }
    if (callback)
        callback(state);
}

void RealtimeClientCallbacks::emitError(int code, const QString& message, bool deviceTokenRejected)
{
    std::function<void(const Error&)> callback;
    {
        std::lock_guard lock(m_callbackMutex);
        callback = m_onError;
    }
    if (callback)
        callback(Error { code, message, deviceTokenRejected });
}

void RealtimeClientCallbacks::queueForMain(Answer answer, const QString& text)
{
    std::lock_guard lock(m_callbackMutex);
    m_onTheWayToMain.emplace_back(answer, text);
}

void RealtimeClientCallbacks::deliverOnMain()
{
    std::unique_lock lock(m_callbackMutex);
    while (!m_onTheWayToMain.empty()) {
        // Each answer is popped before unlocking, so answers queued while a callback runs are
        // delivered by this same loop, after this one.
        const auto [answer, text] = std::move(m_onTheWayToMain.front());
        m_onTheWayToMain.pop_front();
        // Failures go only to onError, deltas to onPartial and every other answer to onCompleted.
        // When the matching callback is unset, the answer is dropped.
        const auto callback = answer == Answer::failure ? std::function<void(const QString&)>()
                                                        : (answer == Answer::delta ? m_onPartial : m_onCompleted);
        const auto onError = answer == Answer::failure ? m_onError : std::function<void(const Error&)>();
        lock.unlock();
        if (onError)
            onError(Error { Error::itemFailedCode, text });
        else if (callback)
            callback(text);
        lock.lock();
    }
}

QStringList RealtimeClientCallbacks::takeTranscriptsOnTheWay()
{
    QStringList transcripts;
    std::lock_guard lock(m_callbackMutex);
    // Deltas and failures are discarded along with the rest of the queue, so a later deliverOnMain
    // finds nothing to give.
    for (const auto& [answer, text] : std::exchange(m_onTheWayToMain, {}))
        if (answer == Answer::transcript)
            transcripts.append(text);
    return transcripts;
}
