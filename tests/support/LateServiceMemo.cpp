/*
 * Drives one realtime transcription client through a LateTcpRelay to a FakeRealtimeService, with a
 * ManualClock deciding when the relay hands the service's bytes over. The fake's frame and commit
 * handlers read the tags back out of the appended audio, so each delta and each transcript names
 * the seconds it covers. The client's callbacks collect states, partials and transcripts under one
 * mutex. After the memo and the stop, the transcripts are parsed into Figures: which seconds were
 * named, how often, in what order, and which reached only a partial.
 */
#include "LateServiceMemo.h"

#include "FakeBrinvoService.h"
#include "FakeRealtimeService.h"
#include "LateTcpRelay.h"
#include "ManualClock.h"
#include "TestWait.h"
#include "Services/VoiceTranscription/Realtime/RealtimeTranscriptionClient.h"
#include "Utilities/Settings.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtEndian>

#include <map>
#include <set>
#include <vector>
#include <mutex>

namespace LateServiceMemo {

namespace {

constexpr int secondBytes = 48000; // 24 kHz, 16 bits

// A second of audio whose first sample is tag and whose other samples swing between -8000 and 8000
// sample by sample, so it reads as loud; named() reads the tag back from the first sample.
QByteArray second(qint16 tag)
{
    QByteArray out(secondBytes, Qt::Uninitialized);
    for (int i = 0; i + 1 < secondBytes; i += 2)
        qToLittleEndian<qint16>(i == 0 ? tag : ((i / 2) % 2 ? qint16(8000) : qint16(-8000)), out.data() + i);
    return out;
}

// The tags of the whole seconds in audio, as "c3-c7"; empty for less than a second.
QString named(const QByteArray& audio)
{
    if (audio.size() < secondBytes)
        return {};
    // Reads the tag of the first sample and of the start of the last whole second: for 3.5 seconds
    // beginning at c3, 168000 / 48000 * 48000 - 48000 = 96000, the start of c5, giving "c3-c5". A
    // trailing part second is left out, and audio must begin on a second's boundary.
    const auto tag = [&](qsizetype at) { return qFromLittleEndian<qint16>(audio.constData() + at); };
    return QStringLiteral("c%1-c%2").arg(tag(0)).arg(tag(audio.size() / secondBytes * secondBytes - secondBytes));
}

QJsonObject itemEvent(const QString& type, const QString& item, const QString& text, const QString& key)
{
    return QJsonObject { { "type", type }, { "item_id", item }, { key, text } };
}

} // namespace

Figures run(int seconds, const std::function<double(int)>& lateness)
{
    using State = RealtimeTranscriptionClient::State;
    ManualClock clock;
    FakeBrinvoService service;
    FakeRealtimeService fake(service);
    service.setDefault("POST", "/v1/realtime/client_secrets", FakeAnswer::raw(200, R"({"mode":"proxy"})", "application/json"));
    LateTcpRelay relay(fake.port(), clock);
    Settings& settings = Settings::shared();
    // The settings point the client at the relay rather than at the fake itself, so every byte the
    // service sends passes the relay's delay.
    settings.setVeskelDeviceToken(QStringLiteral("device-token-1"));
    settings.setVeskelServerURLString(QStringLiteral("http://127.0.0.1:%1").arg(relay.port()));
    settings.setVeskelRealtimeMode(QStringLiteral("proxy"));

    // A word for each second as it arrives, and each commit answered with what it covers.
    std::map<int, qsizetype> shown, committed;
    int items = 0;
    // Per connection, shown holds how many appended bytes deltas have named; once a whole second
    // more has come, the delta names those whole seconds and the rest waits. The delta goes to the
    // item the next commit will close, item_(items + 1).
    QObject::connect(&fake, &FakeRealtimeService::frameReceived, &fake, [&](int connection, const QString& type) {
        if (type != QLatin1String("input_audio_buffer.append"))
            return;
        const QByteArray audio = fake.appendedAudio(connection);
        const qsizetype from = shown[connection];
        if (audio.size() - from < secondBytes)
            return;
        shown[connection] = from + (audio.size() - from) / secondBytes * secondBytes;
        fake.sendEvent(connection, itemEvent(QStringLiteral("conversation.item.input_audio_transcription.delta"),
                                       QStringLiteral("item_%1").arg(items + 1), named(audio.mid(from, shown[connection] - from)) + ' ',
                                       QStringLiteral("delta")));
    });
    fake.setCommitHandler([&](int connection, const QString& item) {
        ++items;
        const QByteArray audio = fake.appendedAudio(connection);
        // Each transcript covers the connection's audio since its last commit, a trailing part
        // second included in the bytes but not in the name.
        const qsizetype from = std::exchange(committed[connection], audio.size());
        fake.sendEvent(connection, itemEvent(QStringLiteral("conversation.item.input_audio_transcription.completed"), item,
                                       named(audio.mid(from)), QStringLiteral("transcript")));
    });

    std::mutex mutex;
    QStringList answers;
    auto client = RealtimeTranscriptionClient::create(RealtimeTranscriptionSource::mic, QStringLiteral("gpt-realtime-whisper"),
        std::nullopt, 24000, std::nullopt, std::make_shared<DirectRealtimeSessionAPI>(), clock, {});
    std::vector<State> states;
    client->setOnStateChange([&](const State& state) {
        std::lock_guard lock(mutex);
        states.push_back(state);
    });
    QStringList shownWords;
    client->setOnPartial([&](const QString& text) {
        std::lock_guard lock(mutex);
        shownWords << text;
    });
    client->setOnCompleted([&](const QString& text) {
        std::lock_guard lock(mutex);
        answers << text;
    });
    // The client has run what fell due and read what its socket was handed: the second call is
    // queued behind the socket's notice of the first.
    const auto barrier = [&] {
        client->delivery();
        client->delivery();
    };
    // Each step moves the clock, hands the client what fell due in the relay, then lets the client
    // and this thread's events catch up.
    const auto step = [&](double by) {
        clock.advance(by);
        relay.release();
        barrier();
        QCoreApplication::processEvents();
    };

    Figures figures;
    figures.secondsSpoken = seconds;
    client->start();
    TestWait::until([&] { return client->state() == State::ready(); }, 10000);
    // Each spoken second takes one clock second, in two half steps; its lateness applies to what
    // the service sends while it is spoken.
    for (int s = 0; s < seconds; ++s) {
        relay.setLateness(lateness(s));
        const qint64 taken = relay.takenBytes();
        client->sendAudio(second(qint16(s)));
        barrier(); // taken in: its batch waits on the clock
        step(0.5);
        // Through the relay, and the word the service streams for it taken in by the relay.
        // (A client that is not ready holds it.)
        TestWait::until([&] {
            return client->state() != State::ready()
                || (fake.appendedAudio().size() >= qsizetype(s + 1) * secondBytes && relay.takenBytes() > taken);
        }, 10000);
        step(0.5);
    }
    const double stoppedAt = clock.monotonicNow();
    client->stop();
    barrier();
    // At most 120 half steps, 60 clock seconds, for the client to stop; stopSeconds stays -1 if it
    // does not.
    for (int i = 0; i < 120 && client->state() != State::stopped(); ++i)
        step(0.5);
    if (client->state() == State::stopped())
        figures.stopSeconds = clock.monotonicNow() - stoppedAt;
    figures.sockets = fake.connectionCount();
    QCoreApplication::processEvents(); // the answers on their way to this thread

    {
        std::lock_guard lock(mutex);
        figures.answers = answers;
        // A reconnecting state with attempt 0 counts as a rotation, any other attempt as a dropped
        // connection.
        for (const State& state : states)
            if (state.kind == State::Kind::reconnecting)
                ++(state.attempt == 0 ? figures.rotations : figures.dropped);
    }
    std::map<int, int> times;
    int next = 0;
    static const QRegularExpression range(QStringLiteral("^c(\\d+)-c(\\d+)$"));
    // An answer that is not one "cN-cM" range, such as the empty transcript of a commit under a
    // second, marks the answers out of order; each matching one must begin at the second after the
    // last one's end, e.g. c0-c2 then c3-c5.
    for (const QString& answer : figures.answers) {
        const auto m = range.match(answer.trimmed());
        if (!m.hasMatch()) {
            figures.answersInOrder = false;
            continue;
        }
        const int first = m.captured(1).toInt(), last = m.captured(2).toInt();
        figures.answersInOrder = figures.answersInOrder && first == next;
        next = last + 1;
        for (int s = first; s <= last; ++s)
            ++times[s];
    }
    for (const auto& [s, n] : times) {
        figures.secondsAnswered += 1;
        figures.secondsAnsweredTwice += n > 1 ? 1 : 0;
    }
    // Seconds named in a partial word but in no transcript; the partials are split on the spaces
    // the deltas end with.
    std::set<int> shownOnly;
    for (const QString& words : shownWords)
        for (const QString& word : words.split(' ', Qt::SkipEmptyParts))
            if (const auto m = range.match(word); m.hasMatch())
                for (int s = m.captured(1).toInt(); s <= m.captured(2).toInt(); ++s)
                    if (!times.count(s))
                        shownOnly.insert(s);
    figures.secondsShownOnly = int(shownOnly.size());
    // The callbacks hold references to this function's locals, so they are cleared before the
    // client is released and those locals go.
    client->setOnCompleted({});
    client->setOnPartial({});
    client->setOnStateChange({});
    client.reset();
    return figures;
}

} // namespace LateServiceMemo
