/*
 * Mixes the meeting spools into one WAV, then compresses it to M4A, falling back at each step so
 * that some audio is always sent.
 */
#include "Services/VoiceTranscription/Meeting/MeetingUpload.h"

#include "Services/VoiceTranscription/AudioFiles/AudioCompressor.h"
#include "Services/VoiceTranscription/AudioFiles/WavFileWriter.h"

#include <QFile>

MeetingUpload MeetingUpload::prepare(const QString& micWav, const std::optional<QString>& systemWav, int sampleRate,
    const QString& directory, const Log& log)
{
    MeetingUpload upload;
    upload.uploadWav = micWav;
    if (systemWav) {
        try {
            upload.uploadWav = WavFileWriter::mixMono(micWav, *systemWav, sampleRate, directory);
            // Both spools are deleted only after the mix succeeds.
            QFile::remove(micWav);
            QFile::remove(*systemWav);
        } catch (const WavFileWriter::Error& e) {
            log(QStringLiteral("mixing failed — uploading mic audio only: ") + e.message());
            // A failed mix leaves `uploadWav` as the microphone spool and keeps the system spool
            // alongside it.
            upload.keptSystemWav = systemWav;
        }
    }
    try {
        upload.sentFile = AudioCompressor::encodeToM4ASync(upload.uploadWav);
        upload.contentType = QStringLiteral("audio/mp4");
    } catch (const std::exception& e) {
        log(QStringLiteral("AAC encode failed, uploading WAV instead: ") + QString::fromUtf8(e.what()));
        // Sending the WAV itself makes `sendsCopy` false, so `removeCompressedCopy` will not
        // delete the audio.
        upload.sentFile = upload.uploadWav;
        upload.contentType = QStringLiteral("audio/wav");
    }
    return upload;
}

void MeetingUpload::removeCompressedCopy() const
{
    if (sendsCopy())
        QFile::remove(sentFile);
}

void MeetingUpload::removeAudio() const
{
    QFile::remove(uploadWav);
    if (keptSystemWav)
        QFile::remove(*keptSystemWav);
}
