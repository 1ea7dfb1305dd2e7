#include <gtest/gtest.h>

#include "Platform/AudioCapture.h"
#include "Platform/Permissions.h"
#include "Services/VoiceTranscription/VoiceTranscriptionRecorder.h"
#include "Services/VoiceTranscription/AudioFiles/WavFileWriter.h"
#include "Utilities/AppPaths.h"

#include "ProcessSignal.h"
#include "SilentPlayer.h"
#include "StoppedAudioServer.h"
#include "TestWait.h"
#include "WavFixture.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcess>
#include <QtEndian>

#include <QTimer>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <memory>
#include <mutex>


namespace {

using Recorder = VoiceTranscriptionRecorder;

QString testDir()
{
    return qEnvironmentVariable("TEST_DESKTOP_DIR", QDir::tempPath());
}

QString run(const QString& program, const QStringList& args)
{
    QProcess p;
    p.start(program, args);
    p.waitForFinished(10000);
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

bool play(const QString& sink, const QString& wav)
{
    QProcess p;
    p.start(QStringLiteral("paplay"), { QStringLiteral("--device=") + sink, wav });
    return p.waitForFinished(20000) && p.exitCode() == 0;
}

qint16 peak(const QByteArray& pcm)
{
    int best = 0;
    for (qsizetype i = 0; i + 1 < pcm.size(); i += 2)
        best = std::max(best, std::abs(int(qFromLittleEndian<qint16>(pcm.constData() + i))));
    return qint16(best);
}

// Seconds from the first to the last sample louder than threshold.
double loudSpan(const std::vector<int16_t>& samples, int threshold = 1000)
{
    qsizetype first = -1, last = -1;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(int(samples[i])) > threshold) {
            if (first < 0)
                first = qsizetype(i);
            last = qsizetype(i);
        }
    }
    return first < 0 ? 0.0 : double(last - first) / 24000.0;
}

std::vector<int16_t> spoolSamples(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray data = f.readAll().mid(44);
    std::vector<int16_t> out(size_t(data.size() / 2));
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = qFromLittleEndian<qint16>(data.constData() + 2 * i);
    return out;
}

// Counts the turns of the calling thread's event loop.
struct LoopTurns {
    QTimer timer;
    int turns = 0;
    LoopTurns()
    {
        QObject::connect(&timer, &QTimer::timeout, [this] { ++turns; });
        timer.start(0);
    }
};

// A source fed by a null sink of its own (play into the sink, record from the source), unloaded
// from the audio server at the end of the test.
struct FedSource {
    QStringList ids;
    ~FedSource()
    {
        for (auto it = ids.crbegin(); it != ids.crend(); ++it)
            run(QStringLiteral("pactl"), { QStringLiteral("unload-module"), *it });
    }
    // A 24 kHz null sink with the channels and a source remapped from its monitor.
    bool load(const QString& sink, int channels, const QString& source)
    {
        for (const QStringList& args : { QStringList { QStringLiteral("module-null-sink"), QStringLiteral("sink_name=") + sink,
                                              QStringLiteral("rate=24000"), QStringLiteral("channels=%1").arg(channels) },
                 QStringList { QStringLiteral("module-remap-source"), QStringLiteral("master=%1.monitor").arg(sink),
                     QStringLiteral("source_name=") + source } }) {
            const QString id = run(QStringLiteral("pactl"), QStringList { QStringLiteral("load-module") } + args);
            if (id.isEmpty())
                return false;
            ids.append(id);
        }
        return true;
    }
};

// The sources this process's microphone streams record from, as the audio server lists them.
QStringList recordedSources()
{
    QMap<QString, QString> names; // by index
    for (const QString& line : run(QStringLiteral("pactl"), { QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("sources") })
             .split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        names.insert(line.section(QLatin1Char('\t'), 0, 0), line.section(QLatin1Char('\t'), 1, 1));
    QStringList sources;
    const QString ours = QStringLiteral("application.process.id = \"%1\"").arg(QCoreApplication::applicationPid());
    for (const QString& block : run(QStringLiteral("pactl"), { QStringLiteral("list"), QStringLiteral("source-outputs") })
             .split(QStringLiteral("Source Output #"), Qt::SkipEmptyParts)) {
        if (!block.contains(ours) || !block.contains(QStringLiteral("media.name = \"Microphone\"")))
            continue;
        for (const QString& line : block.split(QLatin1Char('\n')))
            if (line.trimmed().startsWith(QStringLiteral("Source: ")))
                sources.append(names.value(line.trimmed().mid(8), line.trimmed().mid(8)));
    }
    return sources;
}

// A recorder spooling the microphone to a WAV file and counting what arrives.
struct Session {
    Recorder recorder;
    std::unique_ptr<WavFileWriter> spool;
    std::mutex mutex;
    qint64 micBytes = 0;
    qint64 systemBytes = 0;
    int loudSystemChunks = 0;
    int micErrors = 0;
    int systemErrors = 0;
    QString startError;
    QList<Recorder::InputDevice> movedTo;
    QList<bool> previousRemained; // at each move

    Session()
    {
        spool = std::make_unique<WavFileWriter>(24000, 1, AppPaths::spoolFolder());
        recorder.audioChunkHandler = [this](const QByteArray& chunk, Recorder::Source source, double) {
            std::lock_guard lock(mutex);
            if (source == Recorder::Source::mic) {
                spool->append(chunk);
                micBytes += chunk.size();
            } else {
                systemBytes += chunk.size();
                if (peak(chunk) > 1000)
                    ++loudSystemChunks;
            }
        };
        recorder.micAudioErrorHandler = [this](const Recorder::Error&) { ++micErrors; };
        recorder.micStartErrorHandler = [this](const Recorder::Error& e) {
            ++micErrors;
            startError = e.localizedDescription();
        };
        recorder.micSourceChangedHandler = [this](const Recorder::InputDevice& d, bool previousRemains) {
            movedTo.append(d);
            previousRemained.append(previousRemains);
        };
        recorder.systemAudioErrorHandler = [this](const Recorder::Error&) { ++systemErrors; };
    }
    ~Session()
    {
        recorder.cancelRecording();
        spool->cancel();
    }
    // Starts recording from the device; true once its first audio has arrived.
    bool recordFrom(const QString& device)
    {
        recorder.setInputDevice(device);
        recorder.startRecording();
        return TestWait::until([this] { return mic() > 0; });
    }
    qint64 mic()
    {
        std::lock_guard lock(mutex);
        return micBytes;
    }
    qint64 system()
    {
        std::lock_guard lock(mutex);
        return systemBytes;
    }
    int loudSystem()
    {
        std::lock_guard lock(mutex);
        return loudSystemChunks;
    }
};

} // namespace

// The list is whole however slowly the server answers: asked while the server is held stopped,
// the call gives what is known at once, and the server's answer (or a change of its sources) is
// told once it comes.
TEST(AudioCaptureDesktop, ListsMicrophonesWithoutMonitorsHoweverSlowlyTheServerAnswers)
{
    int changes = 0;
    QObject receiver;
    Recorder::onInputDevicesChanged(&receiver, [&] { ++changes; });
    const auto uids = [] {
        QStringList names;
        for (const Recorder::InputDevice& d : Recorder::availableInputDevices())
            names.append(d.uid);
        return names;
    };
    const auto lists = [&](const QStringList& wanted) {
        const QStringList names = uids();
        return std::all_of(wanted.begin(), wanted.end(), [&](const QString& n) { return names.contains(n); });
    };
    {
        const pid_t server = StoppedAudioServer::serverPid();
        ASSERT_GT(server, 0) << "no audio server answers at $PULSE_SERVER";
        StoppedAudioServer stopped(server, 60000);
        ASSERT_TRUE(stopped.isStopped());
        const QStringList known = uids();
        EXPECT_TRUE(stopped.isStopped()) << "the list waited for the server";
        EXPECT_TRUE(known.isEmpty() || lists({ QStringLiteral("fakemic"), QStringLiteral("mic") })) << known.join(' ').toStdString();
        TestWait::spin(1000); // the server answers a second late
    }
    ASSERT_TRUE(TestWait::until([&] { return lists({ QStringLiteral("fakemic"), QStringLiteral("mic") }); }, 20000))
        << uids().join(' ').toStdString();
    for (const Recorder::InputDevice& d : Recorder::availableInputDevices()) {
        EXPECT_FALSE(d.name.isEmpty()) << d.uid.toStdString();
        EXPECT_FALSE(d.uid.endsWith(QStringLiteral(".monitor"))) << d.uid.toStdString();
    }
    EXPECT_EQ(Permissions::shared().microphoneAuthorization(), MicrophoneAuthorization::authorized);

    // A source the server gains, and loses again, is told each time.
    {
        FedSource modules;
        const int before = changes;
        ASSERT_TRUE(modules.load(QStringLiteral("plugfeed"), 1, QStringLiteral("plugmic")));
        EXPECT_TRUE(TestWait::until([&] { return lists({ QStringLiteral("plugmic") }) && changes > before; }, 20000))
            << uids().join(' ').toStdString();
    }
    const int before = changes;
    EXPECT_TRUE(TestWait::until([&] { return !uids().contains(QStringLiteral("plugmic")) && changes > before; }, 20000))
        << uids().join(' ').toStdString();
    EXPECT_TRUE(lists({ QStringLiteral("fakemic"), QStringLiteral("mic") })) << uids().join(' ').toStdString();
}

TEST(AudioCaptureDesktop, SpeechPlayedIntoTheMicrophoneLandsInTheSpool)
{
    SilentPlayer keepAlive(QStringLiteral("micfeed"));
    std::vector<int16_t> clip(size_t(0.3 * 24000), 0);
    const std::vector<int16_t> speech = WavFixture::speechLike(2.0, 24000);
    clip.insert(clip.end(), speech.begin(), speech.end());
    clip.insert(clip.end(), size_t(0.3 * 24000), 0);
    const QString wav = QDir(testDir()).filePath(QStringLiteral("speech.wav"));
    ASSERT_TRUE(WavFixture::write(wav, clip, 24000));

    Session s;
    ASSERT_TRUE(s.recordFrom(QStringLiteral("fakemic")));
    ASSERT_TRUE(play(QStringLiteral("micfeed"), wav));
    // The clip has left the player: once 0.4 s more has arrived, its end is in the capture.
    const qint64 played = s.mic();
    ASSERT_TRUE(TestWait::until([&] { return s.mic() >= played + qint64(0.4 * 24000) * 2; }, 15000));
    s.recorder.stopRecording();
    EXPECT_EQ(s.micErrors, 0);

    const QString path = s.spool->finish();
    const std::vector<int16_t> captured = spoolSamples(path);
    EXPECT_EQ(qint64(captured.size()) * 2, s.mic());
    const double expected = loudSpan(clip);
    const double got = loudSpan(captured);
    EXPECT_NEAR(got, expected, 0.1) << "captured " << captured.size() << " samples";
    QFile::remove(path);
}

// A clip that is loud to its last sample, played just before the stop: the stop reads what the
// server sent up to then and hands over the rest of a fragment, so the spool ends with the clip.
TEST(AudioCaptureDesktop, AStopKeepsTheAudioThatCameBeforeIt)
{
    SilentPlayer keepAlive(QStringLiteral("micfeed"));
    std::vector<int16_t> clip(size_t(0.3 * 24000), 0);
    const std::vector<int16_t> tone = WavFixture::sine(0.5, 24000, 440.0);
    clip.insert(clip.end(), tone.begin(), tone.end());
    const QString wav = QDir(testDir()).filePath(QStringLiteral("tone-to-the-end.wav"));
    ASSERT_TRUE(WavFixture::write(wav, clip, 24000));

    Session s;
    ASSERT_TRUE(s.recordFrom(QStringLiteral("fakemic")));
    // The player ends when the server has played its last sample.
    ASSERT_TRUE(play(QStringLiteral("micfeed"), wav));
    s.recorder.stopRecording();
    EXPECT_EQ(s.micErrors, 0);

    const QString path = s.spool->finish();
    const std::vector<int16_t> captured = spoolSamples(path);
    EXPECT_NEAR(loudSpan(captured), loudSpan(clip), 0.003) << "captured " << captured.size() << " samples";
    QFile::remove(path);
    QFile::remove(wav);
}

// A null sink that nothing played into renders in blocks of seconds: a recording from a source fed
// by it that starts within the first of those gets its first chunk only when the block ends, over
// a second later. What is played into it meanwhile waits in the sink as well and reaches the
// recording whole.
TEST(AudioCaptureDesktop, AStartThatTheServerHoldsBackKeepsTheAudioPlayedSinceTheStart)
{
    FedSource modules;
    ASSERT_TRUE(modules.load(QStringLiteral("coldfeed"), 1, QStringLiteral("coldmic")));
    std::vector<int16_t> clip(size_t(0.05 * 24000), 0);
    const std::vector<int16_t> speech = WavFixture::speechLike(2.0, 24000);
    clip.insert(clip.end(), speech.begin(), speech.end());
    clip.insert(clip.end(), size_t(0.3 * 24000), 0);
    const QString wav = QDir(testDir()).filePath(QStringLiteral("cold-speech.wav"));
    ASSERT_TRUE(WavFixture::write(wav, clip, 24000));

    SilentPlayer keepAlive(QStringLiteral("coldfeed"));
    Session s;
    s.recorder.setInputDevice(QStringLiteral("coldmic"));
    s.recorder.startRecording();
    ASSERT_TRUE(TestWait::until([&] { return s.recorder.isMicCaptureRunning(); }));
    // Played as soon as the stream runs, before any of it has arrived.
    const qint64 atPlay = s.mic();
    ASSERT_TRUE(play(QStringLiteral("coldfeed"), wav));
    const qint64 played = s.mic();
    ASSERT_TRUE(TestWait::until([&] { return s.mic() >= played + qint64(0.4 * 24000) * 2; }, 15000));
    s.recorder.stopRecording();
    EXPECT_EQ(s.micErrors, 0);
    RecordProperty("bytes_before_playing", int(atPlay)); // 0: the clip began before any audio came

    const QString path = s.spool->finish();
    const std::vector<int16_t> captured = spoolSamples(path);
    EXPECT_NEAR(loudSpan(captured), loudSpan(clip), 0.1) << "captured " << captured.size() << " samples";
    QFile::remove(path);
    QFile::remove(wav);
}

TEST(AudioCaptureDesktop, AMissingDeviceRecordsFromTheDefault)
{
    run(QStringLiteral("pactl"), { QStringLiteral("set-default-source"), QStringLiteral("fakemic") });
    SilentPlayer keepAlive(QStringLiteral("micfeed"));
    Session s;
    EXPECT_TRUE(s.recordFrom(QStringLiteral("unplugged-headset")));
    s.recorder.stopRecording();
    run(QStringLiteral("pactl"), { QStringLiteral("set-default-source"), QStringLiteral("mic") });
}

// The microphone is switched while the audio server is too busy to answer: the recording goes on
// from the source before until the chosen one delivers, and then records from the chosen one,
// however late the server answers.
TEST(AudioCaptureDesktop, ASwitchRecordsFromTheChosenSourceHoweverLateTheServerAnswers)
{
    SilentPlayer keepAlive(QStringLiteral("micfeed"));
    const pid_t server = StoppedAudioServer::serverPid();
    ASSERT_GT(server, 0) << "no audio server answers at $PULSE_SERVER";
    for (const int lateMs : { 50, 300, 2000 }) {
        SCOPED_TRACE(testing::Message() << "answers " << lateMs << " ms late");
        Session s;
        ASSERT_TRUE(s.recordFrom(QStringLiteral("mic")));
        ASSERT_TRUE(TestWait::until([&] { return recordedSources() == QStringList { QStringLiteral("mic") }; }))
            << recordedSources().join(' ').toStdString();
        {
            StoppedAudioServer stopped(server, 60000);
            ASSERT_TRUE(stopped.isStopped());
            s.recorder.setInputDevice(QStringLiteral("fakemic"));
            s.recorder.restartMicCapture();
            TestWait::spin(lateMs); // the server's answers wait that long
            EXPECT_TRUE(s.recorder.isMicCaptureRunning()) << "the source before still records";
        }
        EXPECT_TRUE(TestWait::until([&] { return recordedSources() == QStringList { QStringLiteral("fakemic") }; }, 20000))
            << recordedSources().join(' ').toStdString();
        EXPECT_EQ(s.recorder.micSourceName().toStdString(), "fakemic");
        const qint64 before = s.mic();
        EXPECT_TRUE(TestWait::until([&] { return s.mic() > before; }));
        EXPECT_EQ(s.micErrors, 0) << s.startError.toStdString();
        s.recorder.stopRecording();
    }
}

TEST(AudioCaptureDesktop, DesktopAudioArrivesAsSystemChunks)
{
    SilentPlayer keepMic(QStringLiteral("micfeed"));
    SilentPlayer keepSink(QStringLiteral("sysout"));
    const QString wav = QDir(testDir()).filePath(QStringLiteral("tone.wav"));
    ASSERT_TRUE(WavFixture::write(wav, WavFixture::sine(1.0, 24000), 24000));

    Session s;
    s.recorder.setInputDevice(QStringLiteral("fakemic"));
    s.recorder.setIncludeSystemAudio(true);
    s.recorder.startRecording();
    ASSERT_TRUE(TestWait::until([&] { return s.recorder.isSystemAudioCaptureRunning() && s.system() > 0; }));
    ASSERT_TRUE(play(QStringLiteral("sysout"), wav));
    EXPECT_TRUE(TestWait::until([&] { return s.loudSystem() > 0; }));
    s.recorder.stopRecording();
    EXPECT_EQ(s.systemErrors, 0);
}

TEST(AudioCaptureDesktop, AnUnloadedSinkEndsOnlySystemAudio)
{
    const QString module = run(QStringLiteral("pactl"),
        { QStringLiteral("load-module"), QStringLiteral("module-null-sink"), QStringLiteral("sink_name=gone") });
    ASSERT_FALSE(module.isEmpty());
    run(QStringLiteral("pactl"), { QStringLiteral("set-default-sink"), QStringLiteral("gone") });
    SilentPlayer keepMic(QStringLiteral("micfeed"));
    auto keepSink = std::make_unique<SilentPlayer>(QStringLiteral("gone"));

    Session s;
    s.recorder.setInputDevice(QStringLiteral("fakemic"));
    s.recorder.setIncludeSystemAudio(true);
    s.recorder.startRecording();
    ASSERT_TRUE(TestWait::until([&] { return s.recorder.isSystemAudioCaptureRunning() && s.system() > 0; }));

    run(QStringLiteral("pactl"), { QStringLiteral("unload-module"), module });
    ASSERT_TRUE(TestWait::until([&] { return s.systemErrors > 0; }));
    const qint64 micBefore = s.mic();
    EXPECT_TRUE(TestWait::until([&] { return s.mic() > micBefore + 48000; })) << "the microphone goes on";
    TestWait::spin(300);
    EXPECT_EQ(s.systemErrors, 1);
    EXPECT_EQ(s.micErrors, 0);
    EXPECT_TRUE(s.recorder.isRecording());
    s.recorder.stopRecording();
    keepSink.reset();
    run(QStringLiteral("pactl"), { QStringLiteral("set-default-sink"), QStringLiteral("sysout") });
}

// The audio server stops answering, then comes back.
TEST(AudioCaptureDesktop, AHungAudioServerNeverHoldsTheMainThread)
{
    SilentPlayer keepAlive(QStringLiteral("micfeed"));
    Session s;
    s.recorder.setInputDevice(QStringLiteral("fakemic"));
    const pid_t server = StoppedAudioServer::serverPid();
    ASSERT_GT(server, 0) << "no audio server answers at $PULSE_SERVER";
    StoppedAudioServer stopped(server, 5000);
    ASSERT_TRUE(stopped.isStopped());
    LoopTurns loop;

    // Asking for the microphone and starting return at once; the main thread goes on turning
    // while the start waits for the server.
    const MicrophoneAuthorization asked = Permissions::shared().microphoneAuthorization();
    EXPECT_NE(asked, MicrophoneAuthorization::denied);
    s.recorder.startRecording();
    const int turnsAtStart = loop.turns;
    ASSERT_TRUE(TestWait::until([&] { return loop.turns >= turnsAtStart + 50; }));
    EXPECT_FALSE(s.recorder.isMicCaptureRunning());
    EXPECT_EQ(s.micErrors, 0);

    // Once the server answers again the waiting start goes on, and the microphone records.
    stopped.resume();
    ASSERT_TRUE(TestWait::until([&] { return s.mic() > 0; }, 10000)) << s.startError.toStdString();
    EXPECT_TRUE(s.recorder.isMicCaptureRunning());
    s.recorder.stopRecording();
}

TEST(AudioCaptureDesktop, AnUnpluggedMicrophoneNamesTheSourceRecordingGoesOnFrom)
{
    SilentPlayer keepAlive(QStringLiteral("micfeed"));
    const auto moduleOf = [](const QString& needle) {
        for (const QString& line : run(QStringLiteral("pactl"), { QStringLiteral("list"), QStringLiteral("short"), QStringLiteral("modules") })
                 .split(QLatin1Char('\n')))
            if (line.contains(needle))
                return line.section(QLatin1Char('\t'), 0, 0);
        return QString();
    };
    const QString remap = moduleOf(QStringLiteral("source_name=fakemic"));
    ASSERT_FALSE(remap.isEmpty());
    Session s;
    s.recorder.setInputDevice(QStringLiteral("fakemic"));
    s.recorder.startRecording();
    ASSERT_TRUE(TestWait::until([&] { return s.mic() > 0 && s.recorder.isMicCaptureRunning(); }));

    run(QStringLiteral("pactl"), { QStringLiteral("unload-module"), remap });
    const bool moved = TestWait::until([&] { return !s.movedTo.isEmpty(); });
    run(QStringLiteral("pactl"), { QStringLiteral("load-module"), QStringLiteral("module-remap-source"),
        QStringLiteral("master=micfeed.monitor"), QStringLiteral("source_name=fakemic") });
    ASSERT_TRUE(moved);
    // The default source ("mic", a sine source) takes over and is named by its description.
    EXPECT_EQ(s.movedTo[0].uid, QStringLiteral("mic"));
    EXPECT_FALSE(s.movedTo[0].name.isEmpty());
    EXPECT_FALSE(s.previousRemained[0]) << "the source it recorded from is gone";
    const qint64 before = s.mic();
    EXPECT_TRUE(TestWait::until([&] { return s.mic() > before; }));
    EXPECT_EQ(s.micErrors, 0);
    s.recorder.stopRecording();
}

// Recording from the default source, the user makes another one the default: the server moves the
// stream there while the one before is still there.
TEST(AudioCaptureDesktop, ANewDefaultMicrophoneIsToldAsAMoveFromOneThatIsStillThere)
{
    SilentPlayer keepAlive(QStringLiteral("micfeed"));
    const QString before = run(QStringLiteral("pactl"), { QStringLiteral("get-default-source") }).trimmed();
    const QString other = before == QLatin1String("fakemic") ? QStringLiteral("mic") : QStringLiteral("fakemic");
    Session s;
    s.recorder.setInputDevice(QString());
    s.recorder.startRecording();
    ASSERT_TRUE(TestWait::until([&] { return s.mic() > 0 && s.recorder.isMicCaptureRunning(); }));
    run(QStringLiteral("pactl"), { QStringLiteral("set-default-source"), other });
    const bool moved = TestWait::until([&] { return !s.movedTo.isEmpty(); });
    run(QStringLiteral("pactl"), { QStringLiteral("set-default-source"), before });
    ASSERT_TRUE(moved) << "the server did not move the stream to the new default";
    EXPECT_EQ(s.movedTo[0].uid, other);
    EXPECT_TRUE(s.previousRemained[0]);
    s.recorder.stopRecording();
}

// Last: it ends the audio server.
TEST(AudioCaptureDesktop, LosingTheServerReportsEachSourceOnceAndKeepsTheAudio)
{
    SilentPlayer keepMic(QStringLiteral("micfeed"));
    SilentPlayer keepSink(QStringLiteral("sysout"));
    Session s;
    s.recorder.setInputDevice(QStringLiteral("fakemic"));
    s.recorder.setIncludeSystemAudio(true);
    s.recorder.startRecording();
    ASSERT_TRUE(TestWait::until([&] { return s.recorder.isSystemAudioCaptureRunning() && s.mic() > 0 && s.system() > 0; }));

    run(QStringLiteral("pactl"), { QStringLiteral("exit") });
    ASSERT_TRUE(TestWait::until([&] { return s.micErrors > 0 && s.systemErrors > 0; }));
    TestWait::spin(300);
    EXPECT_EQ(s.micErrors, 1);
    EXPECT_EQ(s.systemErrors, 1);
    s.recorder.stopRecording();
    const qint64 delivered = s.mic();
    const QString path = s.spool->finish();
    EXPECT_EQ(qint64(spoolSamples(path).size()) * 2, delivered);
    QFile::remove(path);

    // No server at the next start: a clear error and no stream.
    EXPECT_NE(Permissions::shared().microphoneAuthorization(), MicrophoneAuthorization::authorized);
    // Refused at once when a connection attempt has just failed, or by the start thread.
    Session next;
    try {
        next.recorder.startRecording();
        ASSERT_TRUE(TestWait::until([&] { return !next.startError.isEmpty(); }));
        EXPECT_TRUE(next.startError.contains(QStringLiteral("audio server"))) << next.startError.toStdString();
    } catch (const Recorder::Error& e) {
        EXPECT_EQ(e.recorderError(), Recorder::RecorderError::permissionDenied);
    }
    EXPECT_FALSE(next.recorder.isMicCaptureRunning());
}
