#include "VoiceSessionTestSupport.h"

#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "RealtimeTestSupport.h"
#include "Services/VoiceTranscription/Realtime/DirectRealtimeSessionAPI.h"
#include "Services/VoiceTranscription/Landing/LiveTranscript.h"
#include "Services/VoiceTranscription/Landing/MemoLanding.h"
#include "Services/VoiceTranscription/Realtime/RealtimeTranscriptionClient.h"

#include <QJsonObject>

#include <cmath>
#include <set>

// The end of a memo through the coordinator and real clients over the fake realtime service, for
// every order in which the service may send the events of its items and the user may stop: the
// text pasted and stored holds every answered word once, in the order spoken, and what went
// unanswered is kept and named with its time.
namespace {

using ClientState = RealtimeTranscriptionState;

// An utterance: three chunks of 0.48 s at one level, one every two seconds; the service's word for it.
constexpr int chunkFrames = 11520;
constexpr qint64 utteranceBytes = 3 * chunkFrames * 2;
constexpr qint64 utteranceMs = utteranceBytes / 48;
const float kLevels[] = { 0.3f, 0.4f, 0.5f };
const char* const kWords[] = { "alpha", "bravo", "charlie" };

// Waits for a state with a bound far above what a loaded machine needs.
bool eventually(const std::function<bool()>& pred)
{
    return TestWait::until(pred, 30000);
}

qint16 sampleOf(float level)
{
    return qint16(level * 32767.0f);
}

// The words of the utterances in a stretch of audio, in order.
QString wordsIn(const QByteArray& pcm)
{
    QStringList words;
    int last = -1;
    const auto* samples = reinterpret_cast<const qint16*>(pcm.constData());
    for (qsizetype i = 0; i < pcm.size() / 2; ++i) {
        for (int u = 0; u < 3; ++u) {
            if (samples[i] == sampleOf(kLevels[u]) && u != last) {
                words << QString::fromLatin1(kWords[u]);
                last = u;
            }
        }
    }
    return words.join(QLatin1Char(' '));
}

// The service ends the first utterances at their pauses (speech_stopped, committed, its answer);
// the last is committed by the stop's commit, or also ended by the service, the stop's commit then
// finding nothing left.
struct Shape {
    int utterances = 1;
    bool lastByStop = true;
};
// streamed: the word of an item whose answer never comes, streamed as a delta instead.
enum class Step { stop, speechStopped, committed, answered, stopCommitted, stopAnswered, stopFoundEmpty, streamed };
struct Event {
    Step step = Step::stop;
    int item = 0;
};

// Every order of the shape's events in which each event follows what causes it: an item's commit
// after its speech stopped (the service commits an utterance as its speech stops, before the next
// one stops), its answer after its commit; the stop's commit answered after the stop and after
// every earlier commit. Answers come in any order. The unanswered item (-1: none) streams its word
// in place of its answer once the item before it is committed, also before the service announced
// it.
std::vector<std::vector<Event>> ordersOf(const Shape& shape, int unanswered = -1)
{
    const int byService = shape.lastByStop ? shape.utterances - 1 : shape.utterances;
    const auto answerOf = [unanswered](int item, Step answer) { return item == unanswered ? Step::streamed : answer; };
    std::vector<Event> events { { Step::stop, 0 } };
    for (int i = 0; i < byService; ++i)
        for (Step step : { Step::speechStopped, Step::committed, answerOf(i, Step::answered) })
            events.push_back({ step, i });
    if (shape.lastByStop) {
        events.push_back({ Step::stopCommitted, byService });
        events.push_back({ answerOf(byService, Step::stopAnswered), byService });
    } else {
        events.push_back({ Step::stopFoundEmpty, 0 });
    }
    const auto at = [&events](Step step, int item) {
        for (size_t i = 0; i < events.size(); ++i)
            if (events[i].step == step && events[i].item == item)
                return i;
        return size_t(-1);
    };
    std::vector<std::vector<size_t>> after(events.size());
    const auto must = [&after](size_t first, size_t then) { after[then].push_back(first); };
    for (int i = 0; i < byService; ++i) {
        must(at(Step::speechStopped, i), at(Step::committed, i));
        if (i != unanswered)
            must(at(Step::committed, i), at(Step::answered, i));
        if (i > 0)
            must(at(Step::committed, i - 1), at(Step::speechStopped, i));
    }
    const size_t stopsCommit = shape.lastByStop ? at(Step::stopCommitted, byService) : at(Step::stopFoundEmpty, 0);
    must(0, stopsCommit);
    if (byService > 0)
        must(at(Step::committed, byService - 1), stopsCommit);
    if (shape.lastByStop && unanswered != byService)
        must(stopsCommit, at(Step::stopAnswered, byService));
    if (unanswered > 0)
        must(at(Step::committed, unanswered - 1), at(Step::streamed, unanswered));

    std::vector<std::vector<Event>> orders;
    std::vector<size_t> order;
    std::vector<bool> placed(events.size(), false);
    const std::function<void()> extend = [&] {
        if (order.size() == events.size()) {
            std::vector<Event> o;
            for (size_t i : order)
                o.push_back(events[i]);
            orders.push_back(std::move(o));
            return;
        }
        for (size_t i = 0; i < events.size(); ++i) {
            if (placed[i] || !std::all_of(after[i].begin(), after[i].end(), [&](size_t p) { return placed[p]; }))
                continue;
            placed[i] = true;
            order.push_back(i);
            extend();
            order.pop_back();
            placed[i] = false;
        }
    };
    extend();
    return orders;
}

const char* stepName(Step step)
{
    switch (step) {
    case Step::stop: return "stop";
    case Step::speechStopped: return "speech_stopped";
    case Step::committed: return "committed";
    case Step::answered: return "answered";
    case Step::stopCommitted: return "stop's committed";
    case Step::stopAnswered: return "stop's answered";
    case Step::stopFoundEmpty: return "stop's commit empty";
    case Step::streamed: return "streamed only";
    }
    return "";
}

// How the first socket is lost: dropped; closed with 1011 and the next two handshakes refused;
// or handed over to a new client (a network restart), and that one's at once to another (a
// microphone switch).
enum class Loss { drop, closeThenRefused, handOver, twoHandOvers };

// A disturbance of one run: an item the service fails, one it never answers (it misses the
// stop's bound), and where the socket is lost (before that event), -1 for none.
struct Variant {
    int failing = -1;
    int dropBefore = -1;
    int unanswered = -1;
    Loss loss = Loss::drop;
};

const char* lossName(Loss loss)
{
    switch (loss) {
    case Loss::drop: return "[socket drops] ";
    case Loss::closeThenRefused: return "[closed with 1011, two handshakes refused] ";
    case Loss::handOver: return "[handed over] ";
    case Loss::twoHandOvers: return "[handed over twice] ";
    }
    return "";
}

std::string describe(const std::vector<Event>& order, const Variant& v)
{
    std::string out;
    for (size_t i = 0; i < order.size(); ++i) {
        if (int(i) == v.dropBefore)
            out += lossName(v.loss);
        out += stepName(order[i].step);
        if (order[i].step != Step::stop && order[i].step != Step::stopFoundEmpty)
            out += " " + std::to_string(order[i].item + 1);
        if (order[i].step == Step::answered || order[i].step == Step::stopAnswered)
            out += order[i].item == v.failing ? " (failed)" : "";
        out += i + 1 < order.size() ? ", " : "";
    }
    return out;
}

// What the memo must come to: an item the socket answered keeps its answer; one it had not
// answered when it was lost goes to the next socket if the stop came later (and is answered
// there, its streamed word replaced by that answer), and is unanswered if the stop came first. An
// unanswered item's streamed word lands, in its place.
struct Outcome {
    QString text;
    std::vector<int> unanswered;
    std::vector<int> wordless; // of them, those whose word was not shown either
};

Outcome outcomeOf(const Shape& shape, const std::vector<Event>& order, const Variant& v)
{
    enum { waiting, answered, failed };
    std::vector<int> item(size_t(shape.utterances), waiting);
    std::vector<bool> shown(size_t(shape.utterances), false);
    bool stopped = false, dropped = false, resent = false;
    for (size_t i = 0; i < order.size(); ++i) {
        if (int(i) == v.dropBefore) {
            dropped = true;
            resent = !stopped;
        }
        const Event& e = order[i];
        if (e.step == Step::stop)
            stopped = true;
        else if (!dropped && (e.step == Step::answered || e.step == Step::stopAnswered))
            item[size_t(e.item)] = e.item == v.failing ? failed : answered;
        else if (!dropped && e.step == Step::streamed)
            shown[size_t(e.item)] = true;
    }
    Outcome out;
    QStringList words;
    for (int i = 0; i < shape.utterances; ++i) {
        const bool resentThere = item[size_t(i)] == waiting && resent;
        if (item[size_t(i)] == answered || resentThere || (item[size_t(i)] == waiting && shown[size_t(i)]))
            words << QString::fromLatin1(kWords[i]);
        if (item[size_t(i)] != answered && !resentThere) {
            out.unanswered.push_back(i);
            if (!shown[size_t(i)])
                out.wordless.push_back(i);
        }
    }
    out.text = words.join(QLatin1Char(' '));
    return out;
}

class VoiceSessionEventOrder : public VoiceSessionFixture {
protected:
    void SetUp() override
    {
        VoiceSessionFixture::SetUp();
        Settings& settings = Settings::shared();
        settings.setVeskelServerURLString(fake.rootURL().toString());
        settings.setVeskelRealtimeMode(QStringLiteral("proxy"));
        realtime = std::make_unique<FakeRealtimeService>(fake);
        // The first socket of a memo answers as each case scripts it; a later one answers each
        // commit with the words of the audio it took since the last, as the service would.
        realtime->setCommitHandler([this](int connection, const QString& item) {
            if (connection == firstSocket || connection == silentSocket)
                return;
            const QByteArray heard = realtime->appendedAudio(connection);
            const QString words = wordsIn(heard.mid(committedUpTo[connection]));
            committedUpTo[connection] = heard.size();
            if (words.isEmpty()) {
                realtime->sendEvent(connection, QJsonObject { { "type", "error" },
                                                    { "error", QJsonObject { { "code", "input_audio_buffer_commit_empty" }, { "message", "buffer too small" } } } });
                return;
            }
            realtime->sendEvent(connection, QJsonObject { { "type", "input_audio_buffer.committed" }, { "item_id", item } });
            realtime->sendEvent(connection, QJsonObject { { "type", "conversation.item.input_audio_transcription.completed" },
                                                { "item_id", item }, { "transcript", words } });
        });
        makeService(std::nullopt, [this](Source source, const QString&, const QString& groupId) {
            RealtimeTranscriptionTimings timings;
            timings.pingInterval = timings.watchdogInterval = 1e9; // the clock moves in seconds here
            // The default model answers at a commit: the client commits each utterance as it goes.
            if (clientCommits)
                timings.answerAfter = timings.answerBy = double(utteranceMs) / 1000.0;
            return std::shared_ptr<RealtimeAudioStreamingClient>(RealtimeTranscriptionClient::create(source,
                clientCommits ? QStringLiteral("gpt-realtime-whisper") : QStringLiteral("gpt-4o-transcribe"), std::nullopt,
                24000, groupId, std::make_shared<DirectRealtimeSessionAPI>(), clock, timings));
        });
        service->onClientStateChange = [this](Source, const ClientState& s) { clientState = s; };
    }
    void TearDown() override
    {
        VoiceSessionFixture::TearDown();
        realtime.reset();
        Settings::shared().setVeskelRealtimeMode(std::nullopt);
    }

    QString savedSentence(const QStringList& kept) const
    {
        return kept.isEmpty() ? QString() : QStringLiteral("The audio was saved to %1/%2.").arg(recordingsFolder(), kept[0]);
    }
    // The notice's sentence for these utterances unanswered without words (their audio; each began
    // 2 s after the last); none for none.
    static QString unansweredNotice(const std::vector<int>& utterances)
    {
        if (utterances.empty())
            return {};
        const qint64 seconds = std::llround(double(utterances.size()) * utteranceMs / 1000.0);
        return QStringLiteral("About %1 second%2 of speech from %3 on could not be transcribed. ")
            .arg(seconds)
            .arg(seconds == 1 ? "" : "s")
            .arg(LiveTranscript::formatTimestamp(2 * utterances.front()));
    }

    bool settled() const
    {
        const auto k = service->state().kind;
        return k == State::Kind::completed || k == State::Kind::error;
    }

    // Waits until the client has read everything sent on the socket so far.
    void sync(int socket)
    {
        const int pongs = realtime->pongs(socket);
        realtime->ping(socket);
        ASSERT_TRUE(eventually([&] { return realtime->pongs(socket) > pongs; }));
    }

    QJsonObject eventJson(const Event& e, const Shape& shape, const Variant& v) const
    {
        const bool stopsItem = e.step == Step::stopCommitted || e.step == Step::stopAnswered
            || (e.step == Step::streamed && shape.lastByStop && e.item == shape.utterances - 1);
        const QString id = stopsItem ? QStringLiteral("stop") : QStringLiteral("u%1").arg(e.item);
        switch (e.step) {
        case Step::speechStopped:
            return QJsonObject { { "type", "input_audio_buffer.speech_stopped" }, { "item_id", id },
                { "audio_end_ms", double((e.item + 1) * utteranceMs) } };
        case Step::committed:
        case Step::stopCommitted:
            return QJsonObject { { "type", "input_audio_buffer.committed" }, { "item_id", id } };
        case Step::answered:
        case Step::stopAnswered:
            if (e.item == v.failing)
                return QJsonObject { { "type", "conversation.item.input_audio_transcription.failed" }, { "item_id", id },
                    { "error", QJsonObject { { "message", "bad audio" } } } };
            return QJsonObject { { "type", "conversation.item.input_audio_transcription.completed" }, { "item_id", id },
                { "transcript", kWords[e.item] } };
        case Step::stopFoundEmpty:
            return QJsonObject { { "type", "error" },
                { "error", QJsonObject { { "code", "input_audio_buffer_commit_empty" }, { "message", "buffer too small" } } } };
        case Step::streamed:
            return QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" }, { "item_id", id },
                { "delta", QStringLiteral(" %1").arg(kWords[e.item]) } };
        case Step::stop:
            break;
        }
        return {};
    }

    // Starts a memo and speaks the utterances into it, each sent whole.
    void speak(int utterances)
    {
        notifications.posted.clear();
        clientState.reset();
        firstSocket = realtime->connectionCount();
        start(Mode::voiceMemo);
        ASSERT_TRUE(eventually([&] { return clientState == ClientState::ready(); }));
        for (int u = 0; u < utterances; ++u) {
            for (int c = 0; c < 3; ++c)
                mic(kLevels[u], chunkFrames);
            ASSERT_TRUE(eventually([&] { return realtime->appendedAudio(firstSocket).size() == (u + 1) * utteranceBytes; }));
            clock.advance(2);
        }
    }

    // Two utterances, each ended by the service, only the second answered: its answer waits
    // behind the first's.
    void speakTwoAnsweringOnlyTheSecond()
    {
        const Shape shape { 2, false };
        ASSERT_NO_FATAL_FAILURE(speak(2));
        for (const Event& e : { Event { Step::speechStopped, 0 }, Event { Step::committed, 0 }, Event { Step::speechStopped, 1 },
                 Event { Step::committed, 1 }, Event { Step::answered, 1 } })
            realtime->sendEvent(firstSocket, eventJson(e, shape, {}));
        sync(firstSocket);
    }

    void check(const Shape& shape, const std::vector<Event>& order, const Variant& v)
    {
        SCOPED_TRACE(describe(order, v));
        speak(shape.utterances);
        if (HasFatalFailure())
            return;

        bool dropped = false, stopped = false;
        for (size_t i = 0; i < order.size(); ++i) {
            if (int(i) == v.dropBefore) {
                sync(firstSocket);
                lose(v.loss, stopped);
                if (HasFatalFailure())
                    return;
                dropped = true;
            }
            stopped = stopped || order[i].step == Step::stop;
            if (order[i].step != Step::stop) {
                if (!dropped)
                    realtime->sendEvent(firstSocket, eventJson(order[i], shape, v));
                continue;
            }
            if (dropped) {
                service->stopAndTranscribe(Service::FinalizeIntent::paste);
                continue;
            }
            sync(firstSocket);
            service->stopAndTranscribe(Service::FinalizeIntent::paste);
            ASSERT_TRUE(eventually([&] { return !realtime->frames("input_audio_buffer.commit", firstSocket).isEmpty(); }));
        }
        if (v.unanswered >= 0 && v.dropBefore < 0) {
            // The client arms the stop's bound once it has seen its commit leave, which a socket
            // may tell only at its next write (the first pong): a second round trip waits for it.
            sync(firstSocket);
            sync(firstSocket);
            clock.advance(4); // the stop's bound passes without the item's answer
        }
        if (!eventually([&] { return settled(); })) {
            ADD_FAILURE() << "the memo did not end with its answers";
            clock.advance(12); // the bounds of the stop
            ASSERT_TRUE(eventually([&] { return settled(); }));
        }

        const Outcome want = outcomeOf(shape, order, v);
        const QStringList kept = recordings();
        const QString saved = savedSentence(kept);
        if (want.text.isEmpty()) {
            EXPECT_EQ(service->state(), State::error(QStringLiteral("The recording could not be transcribed. ") + saved));
        } else {
            EXPECT_EQ(service->state(), State::completed(want.text));
            EXPECT_EQ(pasted(), want.text);
            const auto stored = records();
            ASSERT_EQ(stored.size(), 1u);
            EXPECT_EQ(stored[0].textContent, want.text);
        }
        if (want.unanswered.empty()) {
            EXPECT_TRUE(kept.isEmpty());
            EXPECT_TRUE(notifications.posted.empty());
        } else {
            EXPECT_EQ(kept.size(), 1);
            ASSERT_EQ(notifications.posted.size(), 1u);
            if (!want.text.isEmpty())
                EXPECT_EQ(notifications.posted[0].body, unansweredNotice(want.wordless) + saved);
        }
    }

    // Loses the first socket as loss says; a reconnect before the stop gets through the refusals.
    void lose(Loss loss, bool stopped)
    {
        const auto reconnecting = [&](int attempt) {
            return eventually([&] {
                return clientState && ((clientState->kind == ClientState::Kind::reconnecting && clientState->attempt == attempt)
                    || clientState->isFinal());
            });
        };
        switch (loss) {
        case Loss::drop:
            realtime->dropConnection(firstSocket);
            ASSERT_TRUE(reconnecting(1));
            return;
        case Loss::closeThenRefused:
            realtime->refuseHandshakes(2);
            realtime->closeConnection(firstSocket, 1011, QStringLiteral("internal error"));
            ASSERT_TRUE(reconnecting(1));
            if (stopped)
                return;
            for (int attempt = 1; attempt <= 2; ++attempt) {
                clock.advance(std::pow(2.0, attempt - 1)); // the backoff
                ASSERT_TRUE(reconnecting(attempt + 1));
            }
            clientState.reset();
            clock.advance(4);
            ASSERT_TRUE(eventually([&] { return clientState == ClientState::ready(); }));
            return;
        case Loss::handOver:
        case Loss::twoHandOvers:
            ASSERT_FALSE(stopped);
            clientState.reset();
            service->restartLiveClients();
            if (loss == Loss::twoHandOvers)
                service->restartMicCapture();
            ASSERT_TRUE(eventually([&] { return clientState == ClientState::ready(); }));
            return;
        }
    }

    FakeBrinvoService fake;
    std::unique_ptr<FakeRealtimeService> realtime;
    std::optional<ClientState> clientState;
    int firstSocket = 0;
    int silentSocket = -1; // a later socket that answers nothing either
    QMap<int, qint64> committedUpTo;
    // Under the default model the items are the client's own commits, one after each utterance:
    // the service announces and answers them, and sends no speech_stopped.
    bool clientCommits = false;
};

} // namespace

// What a word streamed for an item without an answer does depends on the events the client has
// seen before it, not on their order: one order for each set of them.
std::vector<std::vector<Event>> byWhatPrecedesTheStreamedWord(const std::vector<std::vector<Event>>& orders)
{
    std::set<std::vector<std::pair<Step, int>>> seen;
    std::vector<std::vector<Event>> out;
    for (const auto& order : orders) {
        std::vector<std::pair<Step, int>> before;
        for (const Event& e : order) {
            if (e.step == Step::streamed)
                break;
            before.emplace_back(e.step, e.item);
        }
        std::sort(before.begin(), before.end());
        if (seen.insert(before).second)
            out.push_back(order);
    }
    return out;
}

// One case of the table: an order of the events, the item that fails and where the socket drops.
struct EventOrderCase {
    Shape shape;
    std::vector<Event> order;
    Variant variant;
    std::string name;
    bool clientCommits = false;
};

void PrintTo(const EventOrderCase& c, std::ostream* os)
{
    *os << describe(c.order, c.variant);
}

// Every order, the items failing by turns (none, or one of them), with every answer or one of them
// missing the stop's bound; then the socket drops after every set of events that can come first,
// before the stop or after it.
// The orders without the speech_stopped events, each once: the items of a client's own commits.
std::vector<std::vector<Event>> withoutSpeechStopped(const std::vector<std::vector<Event>>& orders)
{
    std::set<std::vector<std::pair<Step, int>>> seen;
    std::vector<std::vector<Event>> out;
    for (const auto& order : orders) {
        std::vector<Event> kept;
        std::vector<std::pair<Step, int>> key;
        for (const Event& e : order) {
            if (e.step == Step::speechStopped)
                continue;
            kept.push_back(e);
            key.emplace_back(e.step, e.item);
        }
        if (seen.insert(key).second)
            out.push_back(std::move(kept));
    }
    return out;
}

std::vector<EventOrderCase> everyEventOrder(bool clientCommits = false)
{
    // A client that commits each utterance itself leaves nothing to the stop's commit.
    const std::vector<Shape> shapes = clientCommits ? std::vector<Shape> { { 1, false }, { 2, false } }
                                                    : std::vector<Shape> { { 1, true }, { 1, false }, { 2, true }, { 2, false }, { 3, true } };
    std::vector<EventOrderCase> cases;
    int runs = 0, runsUnanswered = 0;
    const auto add = [&](const Shape& shape, const std::vector<Event>& order, int dropBefore, int index, int unanswered,
                         Loss loss = Loss::drop) {
        int& counter = unanswered < 0 ? runs : runsUnanswered;
        int failing = counter++ % (shape.utterances + 1) - 1;
        failing = failing == unanswered ? -1 : failing;
        std::string name = std::string(clientCommits ? "ClientCommits" : "") + "Utterances" + std::to_string(shape.utterances) + (shape.lastByStop ? "LastByStop" : "AllByService")
            + "_Order" + std::to_string(index);
        if (unanswered >= 0)
            name += "_Unanswered" + std::to_string(unanswered + 1);
        if (failing >= 0)
            name += "_Fails" + std::to_string(failing + 1);
        static const char* const lossNames[] = { "_DropsBefore", "_ClosedAndRefusedBefore", "_HandedOverBefore", "_HandedOverTwiceBefore" };
        if (dropBefore >= 0)
            name += lossNames[int(loss)] + std::to_string(dropBefore + 1);
        cases.push_back({ shape, order, Variant { failing, dropBefore, unanswered, loss }, name, clientCommits });
    };
    for (const Shape& shape : shapes) {
        for (int unanswered = -1; unanswered < shape.utterances; ++unanswered) {
            auto orders = unanswered < 0 ? ordersOf(shape) : byWhatPrecedesTheStreamedWord(ordersOf(shape, unanswered));
            if (clientCommits)
                orders = withoutSpeechStopped(orders);
            for (int j = 0; j < std::max<int>(int(orders.size()), shape.utterances + 1); ++j)
                add(shape, orders[size_t(j) % orders.size()], -1, j, unanswered);
            // What a drop does depends on the events the client has seen, not on their order; with
            // an item without an answer, on whether its word and the stop came before, and on the
            // answers.
            std::set<std::vector<std::pair<Step, int>>> seen;
            for (size_t o = 0; o < orders.size(); ++o) {
                const auto& order = orders[o];
                for (size_t p = 0; p < order.size(); ++p) {
                    std::vector<std::pair<Step, int>> before;
                    for (size_t i = 0; i < p; ++i) {
                        const Step step = order[i].step;
                        if (unanswered < 0 || step == Step::stop || step == Step::streamed || step == Step::answered
                            || step == Step::stopAnswered)
                            before.emplace_back(step, order[i].item);
                    }
                    std::sort(before.begin(), before.end());
                    if (!seen.insert(before).second)
                        continue;
                    add(shape, order, int(p), int(o), unanswered);
                    // The other losses where the words shown for an item may meet its answer twice:
                    // after its word streamed, or with an answer held behind it.
                    const bool afterStop = std::any_of(order.begin(), order.begin() + qsizetype(p), [](const Event& e) { return e.step == Step::stop; });
                    const bool streamedBefore = std::any_of(order.begin(), order.begin() + qsizetype(p), [](const Event& e) { return e.step == Step::streamed; });
                    if (!streamedBefore && (unanswered >= 0 || shape.utterances < 2))
                        continue;
                    add(shape, order, int(p), int(o), unanswered, Loss::closeThenRefused);
                    if (!afterStop) {
                        add(shape, order, int(p), int(o), unanswered, Loss::handOver);
                        add(shape, order, int(p), int(o), unanswered, Loss::twoHandOvers);
                    }
                }
            }
        }
    }
    return cases;
}

class VoiceSessionEveryEventOrder : public VoiceSessionEventOrder, public ::testing::WithParamInterface<EventOrderCase> { };

TEST_P(VoiceSessionEveryEventOrder, PastesAndStoresEveryAnsweredWordOnceInOrder)
{
    clientCommits = GetParam().clientCommits;
    check(GetParam().shape, GetParam().order, GetParam().variant);
}

INSTANTIATE_TEST_SUITE_P(EveryOrder, VoiceSessionEveryEventOrder, ::testing::ValuesIn(everyEventOrder()),
    [](const ::testing::TestParamInfo<EventOrderCase>& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(EveryOrderOfTheClientsCommits, VoiceSessionEveryEventOrder, ::testing::ValuesIn(everyEventOrder(true)),
    [](const ::testing::TestParamInfo<EventOrderCase>& info) { return info.param.name; });

// An error event while the stop waits for its answer answers nothing, whatever its code, whether
// the service committed the stop's audio before it and whether words streamed for that audio were
// shown: that audio is kept and told once the stop's bound has passed (named as without words when
// none were shown), and what was answered or shown before lands.
struct StopErrorCase {
    const char* code;
    bool afterCommitted;
    bool wordsShown = false;
};

void PrintTo(const StopErrorCase& c, std::ostream* os)
{
    *os << (*c.code ? c.code : "(no code)") << (c.afterCommitted ? " after the commit's committed" : " before it")
        << (c.wordsShown ? ", words shown for its audio" : "");
}

class VoiceSessionStopError : public VoiceSessionEventOrder, public ::testing::WithParamInterface<StopErrorCase> { };

TEST_P(VoiceSessionStopError, LeavesTheStopsAudioUnansweredKeptAndNamed)
{
    const Shape shape { 2, true };
    speak(2);
    for (const Step step : { Step::speechStopped, Step::committed, Step::answered })
        realtime->sendEvent(firstSocket, eventJson({ step, 0 }, shape, {}));
    sync(firstSocket);
    service->stopAndTranscribe(Service::FinalizeIntent::paste);
    ASSERT_TRUE(eventually([&] { return !realtime->frames("input_audio_buffer.commit", firstSocket).isEmpty(); }));
    if (GetParam().afterCommitted)
        realtime->sendEvent(firstSocket, eventJson({ Step::stopCommitted, 1 }, shape, {}));
    if (GetParam().wordsShown)
        realtime->sendEvent(firstSocket, eventJson({ Step::streamed, 1 }, shape, {}));
    QJsonObject error { { "message", "The server had an error while processing your request." } };
    if (*GetParam().code)
        error.insert("code", GetParam().code);
    realtime->sendEvent(firstSocket, QJsonObject { { "type", "error" }, { "error", error } });
    sync(firstSocket);
    clock.advance(4); // the stop's bound
    const auto ended = [this] {
        return std::find_if(states.begin(), states.end(), [](const State& s) { return s.kind == State::Kind::completed || s.kind == State::Kind::error; });
    };
    ASSERT_TRUE(eventually([&] { return ended() != states.end(); }));

    const QString text = GetParam().wordsShown ? "alpha bravo" : "alpha";
    EXPECT_EQ(*ended(), State::completed(text));
    EXPECT_EQ(pasted(), text);
    const QStringList kept = recordings();
    ASSERT_EQ(kept.size(), 1);
    ASSERT_EQ(notifications.posted.size(), 1u);
    // Its words shown were pasted: then the audio is only kept, none of it untranscribed.
    EXPECT_EQ(notifications.posted[0].title,
        GetParam().wordsShown ? QString::fromLatin1(MemoLanding::keptTitle) : QStringLiteral("Part of the recording was not transcribed"));
    EXPECT_EQ(notifications.posted[0].body, (GetParam().wordsShown ? QString() : unansweredNotice({ 1 })) + savedSentence(kept));
}

INSTANTIATE_TEST_SUITE_P(EveryCode, VoiceSessionStopError,
    ::testing::Values(StopErrorCase { "server_error", false }, StopErrorCase { "server_error", true },
        StopErrorCase { "session_expired", false }, StopErrorCase { "session_expired", true },
        StopErrorCase { "rate_limit_exceeded", true }, StopErrorCase { "invalid_request_error", true },
        StopErrorCase { "", false }, StopErrorCase { "", true }, StopErrorCase { "server_error", false, true },
        StopErrorCase { "server_error", true, true }, StopErrorCase { "session_expired", true, true }),
    [](const ::testing::TestParamInfo<StopErrorCase>& info) {
        std::string name = *info.param.code ? info.param.code : "NoCode";
        std::erase(name, '_');
        return name + (info.param.afterCommitted ? "_AfterCommitted" : "_BeforeCommitted") + (info.param.wordsShown ? "_WordsShown" : "");
    });

// A service error or a dropped socket mid-memo sends the unanswered audio again to a new socket,
// whose answer streams in pieces: the words shown never go back, and the memo holds each once.
enum class Disturbance { serviceError, droppedSocket };

void PrintTo(Disturbance d, std::ostream* os)
{
    *os << (d == Disturbance::serviceError ? "a service error" : "a dropped socket");
}

class VoiceSessionResend : public VoiceSessionEventOrder, public ::testing::WithParamInterface<Disturbance> { };

TEST_P(VoiceSessionResend, TheWordsShownNeverGoBack)
{
    QList<qsizetype> shownWords;
    service->onTranscriptUpdate = [&shownWords](const LiveTranscript& t) {
        QString shown;
        for (const auto& e : t.entries)
            shown += QLatin1Char(' ') + e.text;
        shownWords << shown.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts).size();
    };
    const Shape shape { 3, true };
    const auto delta = [](const char* item, const char* text) {
        return QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" }, { "item_id", item }, { "delta", text } };
    };
    speak(3);
    for (const QJsonObject& e : { eventJson({ Step::speechStopped, 0 }, shape, {}), eventJson({ Step::committed, 0 }, shape, {}),
             eventJson({ Step::answered, 0 }, shape, {}), delta("u1", " bravo"), delta("u1", " charlie") })
        realtime->sendEvent(firstSocket, e);
    sync(firstSocket);
    ASSERT_TRUE(runPosted());
    ASSERT_EQ(shownWords.last(), 3);

    if (GetParam() == Disturbance::serviceError)
        realtime->sendEvent(firstSocket, QJsonObject { { "type", "error" },
                                             { "error", QJsonObject { { "code", "server_error" }, { "message", "The server had an error." } } } });
    else
        realtime->dropConnection(firstSocket);
    ASSERT_TRUE(eventually([&] { return clientState && clientState->kind == ClientState::Kind::reconnecting; }));
    clock.advance(1); // the reconnect's delay
    const int next = firstSocket + 1;
    ASSERT_TRUE(eventually([&] { return realtime->appendedAudio(next).size() == 2 * utteranceBytes; }))
        << "what the first socket did not answer goes to the next";
    for (const char* piece : { "bra", "vo", " char", "lie" })
        realtime->sendEvent(next, delta("v1", piece));
    sync(next);
    ASSERT_TRUE(runPosted());
    service->stopAndTranscribe(Service::FinalizeIntent::paste);
    ASSERT_TRUE(eventually([&] { return settled(); }));

    EXPECT_EQ(service->state(), State::completed("alpha bravo charlie"));
    EXPECT_EQ(pasted(), "alpha bravo charlie");
    for (qsizetype i = 1; i < shownWords.size(); ++i)
        EXPECT_GE(shownWords[i], shownWords[i - 1]) << "update " << i;
    EXPECT_TRUE(recordings().isEmpty());
    EXPECT_TRUE(notifications.posted.empty());
}

INSTANTIATE_TEST_SUITE_P(EveryDisturbance, VoiceSessionResend, ::testing::Values(Disturbance::serviceError, Disturbance::droppedSocket),
    [](const ::testing::TestParamInfo<Disturbance>& info) {
        return std::string(info.param == Disturbance::serviceError ? "ServiceError" : "DroppedSocket");
    });

// What the service streams for an utterance shows once every earlier one has its answer, so that
// no word shows twice or out of turn, whether the earlier one is transcribed or fails after its
// words showed (they stay).
TEST_F(VoiceSessionEventOrder, TextStreamedForALaterUtteranceShowsAfterTheEarlierOnesAnswer)
{
    const Shape shape { 2, false };
    QStringList shown;
    service->onTranscriptUpdate = [&shown](const LiveTranscript& t) {
        QStringList lines;
        for (const auto& e : t.entries)
            lines << e.text.trimmed();
        shown << lines.join(QLatin1Char(' '));
    };
    const auto delta = [](int item, const char* text) {
        return QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" }, { "item_id", QStringLiteral("u%1").arg(item) },
            { "delta", text } };
    };
    for (const int failing : { -1, 0 }) {
        SCOPED_TRACE(failing < 0 ? "the first is transcribed" : "the first fails");
        shown.clear();
        speak(2);
        const Variant v { failing, -1 };
        for (const QJsonObject& e : { eventJson({ Step::speechStopped, 0 }, shape, v), eventJson({ Step::committed, 0 }, shape, v),
                 delta(0, "alpha"), eventJson({ Step::speechStopped, 1 }, shape, v), eventJson({ Step::committed, 1 }, shape, v),
                 delta(1, "bravo"), eventJson({ Step::answered, 1 }, shape, v) })
            realtime->sendEvent(firstSocket, e);
        sync(firstSocket);
        ASSERT_TRUE(runPosted());
        EXPECT_EQ(shown.last(), "alpha") << "the second waits for the first";
        realtime->sendEvent(firstSocket, eventJson({ Step::answered, 0 }, shape, v));
        sync(firstSocket);
        ASSERT_TRUE(runPosted());
        EXPECT_EQ(shown.last(), "alpha bravo");
        service->stopAndTranscribe(Service::FinalizeIntent::paste);
        ASSERT_TRUE(eventually([&] { return !realtime->frames("input_audio_buffer.commit", firstSocket).isEmpty(); }));
        realtime->sendEvent(firstSocket, eventJson({ Step::stopFoundEmpty, 0 }, shape, v));
        ASSERT_TRUE(eventually([&] { return settled(); }));

        EXPECT_EQ(service->state(), State::completed("alpha bravo"));
        EXPECT_EQ(pasted(), "alpha bravo");
        for (const QString& s : shown)
            EXPECT_TRUE(s.count("alpha") <= 1 && s.count("bravo") <= 1) << qPrintable(s);
        const QStringList kept = recordings();
        ASSERT_EQ(notifications.posted.size(), failing < 0 ? 0u : 1u);
        if (failing == 0)
            EXPECT_EQ(notifications.posted[0].body, savedSentence(kept)) << "its words were shown: no stretch went without words";
        service->cancel();
        QDir(recordingsFolder()).removeRecursively();
    }
}

// A microphone switch hands the audio the service has not answered to the new client; text the
// old one answered after it, held for the order, lands too, once.
TEST_F(VoiceSessionEventOrder, AMicrophoneSwitchKeepsTextAnsweredAheadOfAnUnansweredUtterance)
{
    ASSERT_NO_FATAL_FAILURE(speakTwoAnsweringOnlyTheSecond());
    service->restartMicCapture();
    ASSERT_TRUE(eventually([&] { return realtime->connectionCount() == firstSocket + 2 && clientState == ClientState::ready(); }));
    clock.advance(1);
    service->stopAndTranscribe(Service::FinalizeIntent::paste);
    ASSERT_TRUE(eventually([&] { return settled(); }));

    const QString text = service->state().text;
    EXPECT_EQ(text.count("alpha"), 1) << qPrintable(text);
    EXPECT_EQ(text.count("bravo"), 1) << qPrintable(text);
    EXPECT_EQ(pasted(), text);
    EXPECT_TRUE(recordings().isEmpty());
    EXPECT_TRUE(notifications.posted.empty());
}

// An utterance the service could not transcribe, between two it did: the words streamed for it
// stay in the text, and the real client counts its audio, and only its audio, as not transcribed:
// the recording is kept and told, and as its words were shown no stretch is named as without words.
TEST_F(VoiceSessionEventOrder, AnUtteranceTheServiceCouldNotTranscribeKeepsItsWordsAndItsAudio)
{
    const Shape shape { 3, true };
    const Variant v { 1, -1 };
    speak(3);
    for (const QJsonObject& e : { eventJson({ Step::speechStopped, 0 }, shape, v), eventJson({ Step::committed, 0 }, shape, v),
             eventJson({ Step::answered, 0 }, shape, v), eventJson({ Step::speechStopped, 1 }, shape, v),
             eventJson({ Step::committed, 1 }, shape, v),
             QJsonObject { { "type", "conversation.item.input_audio_transcription.delta" }, { "item_id", "u1" },
                 { "delta", "shown live" } },
             eventJson({ Step::answered, 1 }, shape, v) })
        realtime->sendEvent(firstSocket, e);
    sync(firstSocket);
    service->stopAndTranscribe(Service::FinalizeIntent::paste);
    ASSERT_TRUE(eventually([&] { return !realtime->frames("input_audio_buffer.commit", firstSocket).isEmpty(); }));
    for (const Step step : { Step::stopCommitted, Step::stopAnswered })
        realtime->sendEvent(firstSocket, eventJson({ step, 2 }, shape, v));
    ASSERT_TRUE(eventually([&] { return settled(); }));

    EXPECT_EQ(service->state(), State::completed("alpha shown live charlie"));
    EXPECT_EQ(pasted(), "alpha shown live charlie");
    const QStringList kept = recordings();
    ASSERT_EQ(kept.size(), 1);
    ASSERT_EQ(notifications.posted.size(), 1u);
    EXPECT_EQ(notifications.posted[0].title, "Part of the recording was not transcribed");
    EXPECT_EQ(notifications.posted[0].body, savedSentence(kept));
}

// A microphone switch hands the unanswered first utterance to the new client, with the answers the
// old one held behind it; the new socket is lost before it answers that audio: the next socket's
// answer to it still comes before the held answers, and before what was said after the switch.
TEST_F(VoiceSessionEventOrder, AnswersHeldBehindHandedOverAudioStayBehindItWhenTheNewSocketIsLost)
{
    struct Case {
        const char* name;
        bool committedBeforeLoss; // the new socket announced the handed-over audio's item
        bool speaksAfterSwitch;   // the new client also took an utterance of its own
    };
    for (const Case c : { Case { "lost before the commit is announced", false, false },
             Case { "lost after the commit is announced", true, false },
             Case { "lost with later audio sent after it", false, true } }) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(speakTwoAnsweringOnlyTheSecond());
        const int handed = firstSocket + 1;
        silentSocket = handed;
        clientState.reset();
        service->restartMicCapture();
        ASSERT_TRUE(eventually([&] { return realtime->connectionCount() == handed + 1 && clientState == ClientState::ready(); }));
        ASSERT_TRUE(eventually([&] { return !realtime->frames("input_audio_buffer.commit", handed).isEmpty(); }))
            << "the handed-over audio goes as an item of its own";
        if (c.speaksAfterSwitch) {
            for (int chunk = 0; chunk < 3; ++chunk)
                mic(kLevels[2], chunkFrames);
            ASSERT_TRUE(eventually([&] { return realtime->appendedAudio(handed).size() == 2 * utteranceBytes; }));
        }
        if (c.committedBeforeLoss)
            realtime->sendEvent(handed, QJsonObject { { "type", "input_audio_buffer.committed" }, { "item_id", "h0" } });
        sync(handed);
        realtime->dropConnection(handed);
        ASSERT_TRUE(eventually([&] { return clientState && clientState->kind == ClientState::Kind::reconnecting; }));
        clock.advance(1); // the reconnect's delay
        ASSERT_TRUE(eventually([&] { return clientState == ClientState::ready(); }));
        service->stopAndTranscribe(Service::FinalizeIntent::paste);
        ASSERT_TRUE(eventually([&] { return settled(); }));

        const QString text = c.speaksAfterSwitch ? "alpha bravo charlie" : "alpha bravo";
        EXPECT_EQ(service->state(), State::completed(text));
        EXPECT_EQ(pasted(), text);
        const auto stored = records();
        ASSERT_FALSE(stored.empty());
        EXPECT_EQ(stored[0].textContent, text);
        EXPECT_TRUE(recordings().isEmpty());
        EXPECT_TRUE(notifications.posted.empty());
        silentSocket = -1;
        service->cancel();
    }
}
