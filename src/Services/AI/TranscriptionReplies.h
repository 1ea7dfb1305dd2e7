#pragma once

#include <QByteArray>
#include <QString>

#include <optional>
#include <vector>

// A speaker-labelled transcript as the relay returns it.
struct DiarizedTranscription {
    struct Segment {
        QString speaker;
        QString text;
        double start = 0;
        double end = 0;
    };
    QString text;
    std::vector<Segment> segments;
    std::optional<double> durationSeconds;
    std::optional<QString> meetingNotes;

    // Nothing when a required key is missing or mistyped; unknown keys are ignored.
    static std::optional<DiarizedTranscription> decode(const QByteArray& body);
};

// The status of a background transcription job.
struct DiarizeJobEnvelope {
    QString jobId;
    QString status; // "done" and "failed" end the job
    std::optional<QString> error;

    static std::optional<DiarizeJobEnvelope> decode(const QByteArray& body);
};

// Meeting notes the service finished in the background, waiting to be stored and acknowledged.
struct PendingNote {
    QString id;
    std::optional<QString> jobId;
    std::optional<double> durationSeconds;
    std::optional<QString> createdAt;
    QString notes;

    // The list reply {"notes": [...]}; nothing when it or any one note does not decode.
    static std::optional<std::vector<PendingNote>> decodeList(const QByteArray& body);
};
