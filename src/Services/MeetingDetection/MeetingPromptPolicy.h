#pragma once

#include <optional>

// Whether a detected meeting may be offered for recording. Times are seconds since 1970.
class MeetingPromptPolicy {
public:
    MeetingPromptPolicy() = delete;

    static bool isSnoozed(double now, std::optional<double> snoozeUntil)
    {
        return snoozeUntil && now < *snoozeUntil;
    }

    static bool shouldPrompt(bool detectionEnabled, bool voicePipelineIdle, bool alreadyPromptedThisSession,
        double now, std::optional<double> snoozeUntil)
    {
        return detectionEnabled && voicePipelineIdle && !alreadyPromptedThisSession && !isSnoozed(now, snoozeUntil);
    }
};
