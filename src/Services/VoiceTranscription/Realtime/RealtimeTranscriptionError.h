#pragma once

#include <QString>

// An error a realtime client reports: domain "RealtimeTranscriptionClient", code 401 (not signed in
// or credential refused), -1 (connection lost for good), -2 (a transcription failed on the server,
// the client runs on) or -3 (another fatal server error); the message is user-facing.
struct RealtimeTranscriptionError {
    // The code of one utterance the service could not transcribe; the session goes on.
    static constexpr int itemFailedCode = -2;

    int code = 0;
    QString message;
    bool deviceTokenRejected = false; // 401: the service refused the device token itself

    static QString domain() { return QStringLiteral("RealtimeTranscriptionClient"); }
    bool operator==(const RealtimeTranscriptionError&) const = default;
};
