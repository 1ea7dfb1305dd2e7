/*
 * A relay task whose diarize completion the test triggers with succeed(), fail() or cancel().
 * m_finished lets only the first of these act and makes the rest no-ops, so the completion runs at
 * most once.
 */
#pragma once

#include "Foundation/MainThread.h"
#include "Services/Http/ServiceSession.h"
#include "Services/VoiceTranscription/VoiceTranscriptionService.h"

#include <optional>
#include <utility>

// A relay task the test finishes by hand; a cancel reports the cancellation on the main thread,
// as the relay does.
class ScriptedTask final : public ServiceTask {
public:
    using Completion = VoiceTranscriptionService::Relay::DiarizeCompletion;
    explicit ScriptedTask(Completion completion)
        : m_completion(std::move(completion))
    {
    }
    void cancel() override
    {
        // A cancel after the task has finished does nothing and leaves cancelled false.
        if (std::exchange(m_finished, true))
            return;
        cancelled = true;
        // The completion is copied into the posted call, so the failure arrives on the main thread
        // later, after isFinished() already reads true.
        MainThread::post([completion = m_completion] {
            completion(Result<DiarizedTranscription, QString>::failure(QStringLiteral("cancelled")));
        });
    }
    bool isFinished() const override { return m_finished; }
    void succeed(const QString& text, std::optional<QString> notes = std::nullopt)
    {
        DiarizedTranscription t;
        t.text = text;
        t.meetingNotes = std::move(notes);
        finish(Result<DiarizedTranscription, QString>::success(t));
    }
    void fail(const QString& message) { finish(Result<DiarizedTranscription, QString>::failure(message)); }
    bool cancelled = false;

private:
    void finish(const Result<DiarizedTranscription, QString>& result)
    {
        // Unlike cancel(), succeed() and fail() call the completion synchronously on the calling
        // thread.
        if (!std::exchange(m_finished, true))
            m_completion(result);
    }
    Completion m_completion;
    bool m_finished = false;
};
