#pragma once

#include "Foundation/Clock.h"
#include "Services/VoiceTranscription/Realtime/RealtimeAudioDelivery.h"
#include "Services/VoiceTranscription/Realtime/RealtimeAudioStreamingClient.h"

#include <QObject>
#include <QString>

#include <functional>
#include <memory>
#include <utility>
#include <vector>

class SessionAudioRouter;
class VoiceTranscriptionRecorder;

// The realtime clients of a recording session: the live one of each source, which the router
// streams the chunks to, known by its generation so that what a replaced client still reports is
// dropped; and at the stop the closing ones, each told to stop and kept, with its callbacks, until
// it reports its end or the close bound passes. Main thread only.
class SessionTranscriptionClients : public QObject {
public:
    using Client = std::shared_ptr<RealtimeAudioStreamingClient>;
    using Source = RealtimeTranscriptionSource;
    using State = RealtimeTranscriptionState;
    // Makes an unstarted client for a source, with the session's model and group id.
    using Factory = std::function<Client(Source source)>;
    // Generation and client, each still closing.
    using Handed = std::vector<std::pair<quint64, Client>>;

    // What the session's clients reported, each on main. Words and errors come only from a client
    // that is still the session's; a state change comes from any client made here.
    struct Owner {
        std::function<void(Source, const QString& delta)> partial;
        std::function<void(Source, const QString& text)> completed;
        std::function<void(Source, quint64 generation, const State&)> stateChanged;
        std::function<void(Source, const RealtimeTranscriptionError&)> error;
    };

    // What the ended clients of a session left: their deliveries (the replaced clients' too), and
    // whether one ended before everything it was sent went out and was committed.
    struct Ended {
        RealtimeAudioDelivery::Summary delivery;
        bool untranscribed = false;
    };

    SessionTranscriptionClients(Factory factory, Clock& clock, SessionAudioRouter& router,
        VoiceTranscriptionRecorder& recorder, Owner owner);
    ~SessionTranscriptionClients() override;

    void startClient(Source source);
    // Starts a new client for source that first sends what the old one still held; handOver gets
    // the old one, before the new one starts.
    void replaceClient(Source source, const std::function<void(const Client& old)>& handOver);
    Client takeClient(Source source);
    void cancelClient(Source source);
    bool hasClient(Source source) const;
    // The live client's generation; 0 when there is none.
    quint64 generation(Source source) const;
    bool isLiveClient(Source source, quint64 generation) const;
    // Without a streaming client the recorder's chunks only reach the spools: they may come in batches.
    void updateChunkBatching();
    void tearDownClients();

    // The stop's clients: each is told to stop and kept until it reports its end; timedOut runs
    // when one has not after bound seconds.
    void beginClosingClients(double bound, std::function<void()> timedOut);
    bool isClosing() const { return !m_closing.empty(); }
    // A final state of the client of generation: true when it was closing and none still closes.
    bool clientEnded(quint64 generation, const State& state);
    // Ends the wait: the clients still closing are cancelled (their audio arrives too late), and
    // what all of them left is answered. releaseClientsForGracefulClose drops them.
    Ended endClosing();
    // Hands the clients still closing over, with what the ended ones left.
    std::pair<Handed, Ended> handOverClosing();
    // Drops the stopped clients without cancelling them: their callbacks go, so nothing they
    // report afterwards reaches the session.
    void releaseClientsForGracefulClose();
    // The replaced clients of a new session are not the last session's.
    void forgetReplacedDelivery() { m_replacedDelivery = {}; }
    void addReplacedDelivery(const RealtimeAudioDelivery::Summary& delivery) { m_replacedDelivery += delivery; }

private:
    // A client told to stop, kept (with its callbacks) until it reports its end.
    struct ClosingClient {
        Source source;
        quint64 generation = 0;
        Client client;
        bool finished = false;
        bool delivered = false; // it ended stopped: everything it was sent went out and was committed
    };

    Client makeClient(Source source, quint64 generation);
    quint64& generationOf(Source source) { return source == Source::mic ? m_micGeneration : m_systemGeneration; }

    Factory m_factory;
    Clock& m_clock;
    SessionAudioRouter& m_router;
    VoiceTranscriptionRecorder& m_recorder;
    Owner m_owner;
    quint64 m_nextGeneration = 0;
    quint64 m_micGeneration = 0;
    quint64 m_systemGeneration = 0;
    std::vector<ClosingClient> m_closing;
    RealtimeAudioDelivery::Summary m_replacedDelivery; // of the session's replaced clients
    Timer m_closeBound;
};
