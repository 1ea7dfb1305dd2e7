#pragma once

#include <QString>

#include <functional>
#include <optional>

// The file work between a finished meeting recording and its upload: the microphone and system
// spools mixed into one mono WAV, and that WAV compressed to M4A beside it. Runs on a worker thread;
// the spools must be finished and closed.
struct MeetingUpload {
    QString uploadWav; // the mix; the microphone spool without system audio or when the mix failed
    QString sentFile; // what goes to the relay: the M4A copy, or uploadWav when compression failed
    QString contentType; // "audio/mp4" or "audio/wav"
    // The system spool when it could not be mixed: it goes (or is kept) with uploadWav.
    std::optional<QString> keptSystemWav;

    using Log = std::function<void(const QString& line)>;

    // A successful mix deletes both spools; a failed one leaves the system spool as keptSystemWav.
    static MeetingUpload prepare(const QString& micWav, const std::optional<QString>& systemWav, int sampleRate,
        const QString& directory, const Log& log);

    bool sendsCopy() const { return sentFile != uploadWav; }
    // Deletes the M4A copy, when there is one.
    void removeCompressedCopy() const;
    // Deletes uploadWav and keptSystemWav.
    void removeAudio() const;
};
