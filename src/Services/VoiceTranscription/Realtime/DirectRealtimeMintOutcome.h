#pragma once

#include "Services/VoiceTranscription/Realtime/DirectRealtimeSession.h"

#include <QString>

#include <optional>

// The outcome of one mint: a direct session, no direct session (with a log text), or the proxy.
struct DirectRealtimeMintOutcome {
    enum class Kind { direct, unavailable, proxy };

    Kind kind = Kind::unavailable;
    std::optional<DirectRealtimeSession> session; // set for direct
    QString message;                              // set for unavailable
    bool cancelled = false;                       // unavailable: a credential change cancelled the mint

    static DirectRealtimeMintOutcome direct(DirectRealtimeSession s) { return { Kind::direct, std::move(s), {} }; }
    static DirectRealtimeMintOutcome unavailable(QString m) { return { Kind::unavailable, std::nullopt, std::move(m) }; }
    static DirectRealtimeMintOutcome proxy() { return { Kind::proxy, std::nullopt, {} }; }
    static DirectRealtimeMintOutcome cancelledByCredentialChange()
    {
        return { Kind::unavailable, std::nullopt, QStringLiteral("cancelled by a credential change"), true };
    }

    bool operator==(const DirectRealtimeMintOutcome&) const = default;
};
