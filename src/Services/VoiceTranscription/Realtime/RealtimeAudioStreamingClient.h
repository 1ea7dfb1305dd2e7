#pragma once

#include "Services/VoiceTranscription/Realtime/RealtimeAudioDelivery.h"
#include "Services/VoiceTranscription/Realtime/RealtimeTranscriptionError.h"
#include "Services/VoiceTranscription/Realtime/RealtimeTranscriptionSource.h"
#include "Services/VoiceTranscription/Realtime/RealtimeTranscriptionState.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <vector>

class SpoolAudioReader;

// What the recording coordinator sees of a realtime transcription stream for one audio source.
// Every operation only queues its work and returns at once. Callbacks may be set, replaced or
// cleared at any time from any thread.
class RealtimeAudioStreamingClient {
public:
    using State = RealtimeTranscriptionState;
    using Source = RealtimeTranscriptionSource;
    using Error = RealtimeTranscriptionError;
    using Piece = RealtimeAudioDelivery::Piece;

    virtual ~RealtimeAudioStreamingClient() = default;

    virtual Source source() const = 0;
    virtual void setOnPartial(std::function<void(const QString&)> callback) = 0;
    virtual void setOnCompleted(std::function<void(const QString&)> callback) = 0;
    virtual void setOnStateChange(std::function<void(const State&)> callback) = 0;
    virtual void setOnError(std::function<void(const Error&)> callback) = 0;

    virtual void start() = 0;
    // One chunk of signed 16-bit little-endian mono PCM at the client's sample rate.
    virtual void sendAudio(const QByteArray& chunk) = 0;
    // The chunks sent from now on lie one after the other in the recording's spool, from byte at
    // of its data on: what the client no longer holds in memory of them it reads back from spool.
    virtual void readBackFrom(std::shared_ptr<const SpoolAudioReader> /*spool*/, qint64 /*at*/) {}
    // A piece of what the client this one replaces held (takeHeldAudio), sent before any new chunk.
    virtual void sendHeldAudio(const Piece& piece) = 0;
    // Commit what was sent and wait for the last text (at most a few seconds); the client keeps
    // itself alive until it has finished, so the owner may release it right away.
    virtual void stop() = 0;
    virtual void cancel() = 0;
    // Cancels the client and hands over the audio the service has not answered (oldest first), for
    // a replacement client to send: what a socket took without answering, then what it held
    // unsent; what it no longer held in memory as its place in the spool.
    virtual std::vector<Piece> takeHeldAudio() = 0;
    // After takeHeldAudio: the text the service had answered that waited for an earlier answer
    // (text goes on in the order of the audio), oldest first, for the owner to keep.
    virtual QStringList takeHeldText() { return {}; }
    // What became of the audio this client was given; final once it has ended or handed over.
    virtual RealtimeAudioDelivery::Summary delivery() const { return {}; }
};
