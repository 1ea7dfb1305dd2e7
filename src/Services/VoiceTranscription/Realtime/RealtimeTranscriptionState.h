#pragma once

#include <QString>

// The state of a realtime transcription client. Equality: same kind and, for reconnecting and
// failed, the same attempt number or message.
struct RealtimeTranscriptionState {
    enum class Kind { idle, connecting, ready, stopping, stopped, reconnecting, failed };

    Kind kind = Kind::idle;
    int attempt = 0;  // reconnecting: the attempt number, 0 for a rotation
    QString message;  // failed: what went wrong
    // reconnecting: the audio the last socket took and did not answer goes out again on the next
    // one, so the text that socket streamed for it is replaced by the new answer.
    bool resendsUnanswered = false;
    // reconnecting: the socket before was refused because the server's certificate was not trusted.
    bool certificateRefused = false;

    static RealtimeTranscriptionState idle() { return { Kind::idle, 0, {} }; }
    static RealtimeTranscriptionState connecting() { return { Kind::connecting, 0, {} }; }
    static RealtimeTranscriptionState ready() { return { Kind::ready, 0, {} }; }
    static RealtimeTranscriptionState stopping() { return { Kind::stopping, 0, {} }; }
    static RealtimeTranscriptionState stopped() { return { Kind::stopped, 0, {} }; }
    static RealtimeTranscriptionState reconnecting(int attempt, bool resendsUnanswered = false, bool certificateRefused = false)
    {
        return { Kind::reconnecting, attempt, {}, resendsUnanswered, certificateRefused };
    }
    static RealtimeTranscriptionState failed(QString message) { return { Kind::failed, 0, std::move(message) }; }

    bool isFinal() const { return kind == Kind::stopped || kind == Kind::failed; }

    bool operator==(const RealtimeTranscriptionState& o) const
    {
        if (kind != o.kind)
            return false;
        if (kind == Kind::reconnecting)
            return attempt == o.attempt;
        if (kind == Kind::failed)
            return message == o.message;
        return true;
    }

    QString description() const
    {
        switch (kind) {
        case Kind::idle: return QStringLiteral("idle");
        case Kind::connecting: return QStringLiteral("connecting");
        case Kind::ready: return QStringLiteral("ready");
        case Kind::stopping: return QStringLiteral("stopping");
        case Kind::stopped: return QStringLiteral("stopped");
        case Kind::reconnecting: return QStringLiteral("reconnecting(%1)").arg(attempt);
        case Kind::failed: return QStringLiteral("failed(%1)").arg(message);
        }
        return {};
    }
};
