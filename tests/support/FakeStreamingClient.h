#pragma once

#include "Services/VoiceTranscription/Realtime/RealtimeAudioStreamingClient.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

// A realtime client that records what it is asked and reports what the test tells it to. Audio
// arrives on the recorder's writer queue, so the received chunks are kept under a lock.
class FakeStreamingClient final : public RealtimeAudioStreamingClient {
public:
    FakeStreamingClient(Source source, QString model, QString groupId)
        : model(std::move(model))
        , groupId(std::move(groupId))
        , m_source(source)
    {
    }

    Source source() const override { return m_source; }
    void setOnPartial(std::function<void(const QString&)> cb) override { onPartial = std::move(cb); }
    void setOnCompleted(std::function<void(const QString&)> cb) override { onCompleted = std::move(cb); }
    void setOnStateChange(std::function<void(const State&)> cb) override { onStateChange = std::move(cb); }
    void setOnError(std::function<void(const Error&)> cb) override { onError = std::move(cb); }

    void start() override { ++starts; }
    void sendAudio(const QByteArray& chunk) override
    {
        std::function<void()> first;
        {
            std::lock_guard lock(m_mutex);
            m_audio.append(chunk);
            ++m_chunks;
            if (m_chunks == 1)
                first = onFirstAudio;
        }
        if (first)
            first();
    }
    void sendHeldAudio(const Piece& piece) override { sendAudio(piece.chunk); }
    void stop() override
    {
        ++stops;
        if (stopReportsStopped)
            report(State::stopped());
    }
    void cancel() override { ++cancels; }
    std::vector<Piece> takeHeldAudio() override
    {
        ++cancels;
        std::vector<Piece> pieces;
        for (QByteArray& chunk : std::exchange(heldAudio, {}))
            pieces.push_back(Piece { chunk, chunk.size() });
        return pieces;
    }
    RealtimeAudioDelivery::Summary delivery() const override { return deliverySummary; }

    QByteArray audio() const
    {
        std::lock_guard lock(m_mutex);
        return m_audio;
    }
    int chunks() const
    {
        std::lock_guard lock(m_mutex);
        return m_chunks;
    }

    // Calls the installed callbacks as the real client would (on the calling thread).
    void partial(const QString& text) { if (onPartial) onPartial(text); }
    void completed(const QString& text) { if (onCompleted) onCompleted(text); }
    void report(const State& state) { if (onStateChange) onStateChange(state); }
    void fail(int code, const QString& message) { if (onError) onError(Error { code, message }); }
    bool hasCallbacks() const { return onPartial || onCompleted || onStateChange || onError; }

    const QString model;
    const QString groupId;
    int starts = 0;
    int stops = 0;
    int cancels = 0;
    bool stopReportsStopped = true; // false: the test reports the end of the stop itself
    std::vector<QByteArray> heldAudio; // what takeHeldAudio() hands over
    RealtimeAudioDelivery::Summary deliverySummary; // what delivery() reports
    std::function<void()> onFirstAudio; // runs on the sending thread

    std::function<void(const QString&)> onPartial;
    std::function<void(const QString&)> onCompleted;
    std::function<void(const State&)> onStateChange;
    std::function<void(const Error&)> onError;

private:
    const Source m_source;
    mutable std::mutex m_mutex;
    QByteArray m_audio;
    int m_chunks = 0;
};

// A client factory that keeps every client it made, in order.
struct FakeClientFactory {
    std::vector<std::shared_ptr<FakeStreamingClient>> made;
    std::function<void(FakeStreamingClient&)> configure; // runs on each new client

    auto factory()
    {
        return [this](RealtimeAudioStreamingClient::Source source, const QString& model, const QString& groupId)
                   -> std::shared_ptr<RealtimeAudioStreamingClient> {
            auto client = std::make_shared<FakeStreamingClient>(source, model, groupId);
            if (configure)
                configure(*client);
            made.push_back(client);
            return client;
        };
    }
    std::vector<std::shared_ptr<FakeStreamingClient>> of(RealtimeAudioStreamingClient::Source source) const
    {
        std::vector<std::shared_ptr<FakeStreamingClient>> out;
        for (const auto& c : made)
            if (c->source() == source)
                out.push_back(c);
        return out;
    }
    std::shared_ptr<FakeStreamingClient> last(RealtimeAudioStreamingClient::Source source) const
    {
        auto all = of(source);
        return all.empty() ? nullptr : all.back();
    }
};
