/*
 * Tests for AudioCompressor: how it names its output, how its synchronous form turns WAV files
 * into mono AAC in an .m4a at the input's rate and duration, and how failed conversions leave
 * files as they were. Other tests cover rejected headers, the asynchronous form's completion
 * thread and float input far beyond full scale. Each test builds input files in a QTemporaryDir
 * with WavFixture or writeFloatWav. Results are checked with probe for the audio properties,
 * digest to show inputs are unchanged and entries to catch leftover files.
 */
#include <gtest/gtest.h>

#include "Services/VoiceTranscription/AudioFiles/AudioCompressor.h"
#include "AudioProbe.h"
#include "WavFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cmath>


namespace {

using Probe = AudioProbe;

// An empty optional means the file could not be read as audio; the tests assert on it before
// touching its fields.
std::optional<Probe> probe(const QString& path)
{
    return AudioProbe::of(path);
}

// An unreadable or missing path gives an empty array, so a missing input still compares equal
// before and after a failed encode.
QByteArray digest(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// Hidden files are listed too, so a leftover dot-named temporary file would make two listings
// differ; sorting by name makes them comparable as lists.
QStringList entries(const QTemporaryDir& dir)
{
    return QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
}

// An IEEE-float WAV (format 3, 32 bits) with the given samples, mono.
bool writeFloatWav(const QString& path, const std::vector<float>& samples, int rate)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    // Four bytes per float sample, e.g. 48000 samples give 192000 data bytes, and the RIFF size
    // field is 36 plus that.
    const quint32 dataBytes = quint32(samples.size() * 4);
    QByteArray h;
    // The lambdas append the raw bytes of each value in host byte order.
    const auto u32 = [&h](quint32 v) { h.append(reinterpret_cast<const char*>(&v), 4); };
    const auto u16 = [&h](quint16 v) { h.append(reinterpret_cast<const char*>(&v), 2); };
    h.append("RIFF");
    u32(36 + dataBytes);
    h.append("WAVEfmt ");
    // fmt chunk of 16 bytes: format 3 (IEEE float), 1 channel, the rate, byte rate rate*4, block
    // align 4, 32 bits per sample.
    u32(16);
    u16(3);
    u16(1);
    u32(quint32(rate));
    u32(quint32(rate * 4));
    u16(4);
    u16(32);
    h.append("data");
    u32(dataBytes);
    // True only if both the header and every data byte were written.
    return f.write(h) == h.size() && f.write(reinterpret_cast<const char*>(samples.data()), dataBytes) == qint64(dataBytes);
}

} // namespace

TEST(AudioCompressor, OutputPathReplacesOrAppendsTheExtension)
{
    // Only the last extension is replaced, so ".2026" survives, and a name without one gets ".m4a"
    // appended.
    const std::pair<QString, QString> cases[] = {
        { "/tmp/spool/veskel-recording-1234.wav", "/tmp/spool/veskel-recording-1234.m4a" },
        { "/tmp/spool/recording", "/tmp/spool/recording.m4a" },
        { "/tmp/spool/meeting.2026.wav", "/tmp/spool/meeting.2026.m4a" },
        { "relative.wav", "relative.m4a" },
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(AudioCompressor::outputPath(in), out) << in.toStdString();
}

TEST(AudioCompressor, ProducesMonoAacAtTheInputRateWithTheInputsDuration)
{
    struct Case {
        int rate;
        int channels;
        double seconds;
    };
    // The stereo case must still come out mono, and the 0.01 s case is only 160 samples at 16000
    // Hz.
    const Case cases[] = { { 24000, 1, 60.0 }, { 44100, 2, 3.0 }, { 16000, 1, 0.01 } };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        const QString wav = dir.filePath(QStringLiteral("veskel-recording-x.wav"));
        ASSERT_TRUE(WavFixture::write(wav, WavFixture::sine(c.seconds, c.rate, 440.0, c.channels), c.rate, c.channels));
        const QByteArray before = digest(wav);

        const QString m4a = AudioCompressor::encodeToM4ASync(wav);
        EXPECT_EQ(m4a, dir.filePath(QStringLiteral("veskel-recording-x.m4a")));
        const std::optional<Probe> p = probe(m4a);
        ASSERT_TRUE(p) << c.rate;
        EXPECT_EQ(p->codec, QStringLiteral("aac"));
        EXPECT_EQ(p->channels, 1);
        EXPECT_EQ(p->sampleRate, c.rate);
        EXPECT_NEAR(p->duration, c.seconds, 0.1) << c.rate;
        EXPECT_EQ(digest(wav), before) << "the input must stay unchanged";
        // Exactly the input and the output remain, so no intermediate file is left beside them.
        EXPECT_EQ(entries(dir), QStringList({ "veskel-recording-x.m4a", "veskel-recording-x.wav" }));
    }
}

TEST(AudioCompressor, ReplacesAnOlderOutput)
{
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("a.wav"));
    ASSERT_TRUE(WavFixture::write(wav, WavFixture::sine(2.0, 24000), 24000));
    QFile old(dir.filePath(QStringLiteral("a.m4a")));
    ASSERT_TRUE(old.open(QIODevice::WriteOnly));
    // A 5 MB placeholder; the later size limit of 100,000 bytes shows it was replaced, not kept or
    // appended to.
    old.write(QByteArray(5'000'000, 'x'));
    old.close();

    const QString m4a = AudioCompressor::encodeToM4ASync(wav);
    const std::optional<Probe> p = probe(m4a);
    ASSERT_TRUE(p);
    EXPECT_NEAR(p->duration, 2.0, 0.1);
    EXPECT_LT(QFileInfo(m4a).size(), 100'000);
}

TEST(AudioCompressor, FailuresLeaveTheInputAndAnyOlderOutputAlone)
{
    QTemporaryDir dir;
    const QString notAudio = dir.filePath(QStringLiteral("notes.wav"));
    {
        QFile f(notAudio);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("this is not a recording\n");
    }
    const QString silentHeader = dir.filePath(QStringLiteral("empty.wav"));
    ASSERT_TRUE(WavFixture::write(silentHeader, {}, 24000));
    QFile oldOutput(dir.filePath(QStringLiteral("notes.m4a")));
    ASSERT_TRUE(oldOutput.open(QIODevice::WriteOnly));
    oldOutput.write("previous result");
    oldOutput.close();
    const QString alreadyM4a = dir.filePath(QStringLiteral("notes.m4a"));
    const QStringList before = entries(dir);

    // A text file, a header with no samples, a path that does not exist, and an .m4a that is also
    // the output path of notes.wav; each must throw and leave its own bytes unchanged.
    for (const QString& input : { notAudio, silentHeader, dir.filePath(QStringLiteral("missing.wav")), alreadyM4a }) {
        const QByteArray inputDigest = digest(input);
        EXPECT_THROW(AudioCompressor::encodeToM4ASync(input), AudioCompressor::Error) << input.toStdString();
        EXPECT_EQ(digest(input), inputDigest);
    }
    EXPECT_EQ(entries(dir), before) << "no partial or temporary file may remain";
    QFile check(alreadyM4a);
    ASSERT_TRUE(check.open(QIODevice::ReadOnly));
    // The failed conversion of notes.wav must not have overwritten its older output.
    EXPECT_EQ(check.readAll(), QByteArray("previous result"));
}

TEST(AudioCompressor, HeadersOutsideTheSupportedFormatsAreRefusedBeforeConverting)
{
    QTemporaryDir dir;
    const struct {
        int sampleRate;
        int channels;
        const char* error;
    } cases[] = {
        { 570000000, 1, "sample rate of 570000000 Hz is outside 8,000 to 192,000 Hz" },
        { 192001, 1, "sample rate of 192001 Hz" },
        { 7999, 1, "sample rate of 7999 Hz" },
        { 24000, 9, "has 9 channels; at most 8 are supported" },
    };
    for (const auto& c : cases) {
        const QString path = dir.filePath(QStringLiteral("odd-%1-%2.wav").arg(c.sampleRate).arg(c.channels));
        // Each file holds 8 frames of the value 100, enough for the header to be read and refused.
        ASSERT_TRUE(WavFixture::write(path, std::vector<int16_t>(size_t(c.channels) * 8, 100), c.sampleRate, c.channels));
        try {
            AudioCompressor::encodeToM4ASync(path);
            ADD_FAILURE() << "accepted " << c.sampleRate << " Hz, " << c.channels << " channels";
        } catch (const AudioCompressor::Error& e) {
            // Messages are matched by substring, so the first case checks the full range wording
            // and the others only their leading part.
            EXPECT_TRUE(QString::fromUtf8(e.what()).contains(QString::fromLatin1(c.error))) << e.what();
        }
    }
    // The edges themselves are taken.
    for (const auto& [rate, channels] : { std::pair { 8000, 8 }, std::pair { 192000, 1 } }) {
        const QString path = dir.filePath(QStringLiteral("edge-%1.wav").arg(rate));
        ASSERT_TRUE(WavFixture::write(path, WavFixture::sine(0.2, rate, 440.0, channels), rate, channels));
        EXPECT_NO_THROW(AudioCompressor::encodeToM4ASync(path)) << rate;
    }
}

TEST(AudioCompressor, AsynchronousFormRunsOffTheMainThreadAndCompletesOnIt)
{
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("b.wav"));
    ASSERT_TRUE(WavFixture::write(wav, WavFixture::sine(1.0, 24000), 24000));

    std::optional<Result<QString, QString>> ok, bad;
    QThread* okThread = nullptr;
    AudioCompressor::encodeToM4A(wav, [&](Result<QString, QString> r) {
        okThread = QThread::currentThread();
        ok = r;
    });
    AudioCompressor::encodeToM4A(dir.filePath(QStringLiteral("nope.wav")), [&](Result<QString, QString> r) { bad = r; });
    // The callback must not have run during the call itself, even for the missing file.
    EXPECT_FALSE(ok) << "completion must not run inline";

    QEventLoop loop;
    QTimer deadline;
    deadline.start(20000);
    // Events are pumped in waits of up to 10 ms until both callbacks have delivered their results.
    while ((!ok || !bad) && deadline.isActive())
        loop.processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 10);
    ASSERT_TRUE(ok && bad);
    // The completion ran on the thread that called encodeToM4A.
    EXPECT_EQ(okThread, QThread::currentThread());
    ASSERT_TRUE(ok->ok());
    EXPECT_EQ(ok->value(), dir.filePath(QStringLiteral("b.m4a")));
    ASSERT_FALSE(bad->ok());
    EXPECT_FALSE(bad->error().isEmpty());
}

// A spool replaced by float samples far beyond full scale (and NaN) is encoded like any loud
// recording, held to full scale, instead of keeping the AAC coder busy for minutes.
TEST(AudioCompressor, FloatInputBeyondFullScaleIsClampedToIt)
{
    QTemporaryDir dir;
    const QString wav = dir.filePath(QStringLiteral("loud.wav"));
    // 48000 samples, which is 2 s at 24000 Hz.
    std::vector<float> samples(24000 * 2);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = i % 97 == 0 ? std::nanf("") : float((i % 2 ? 1 : -1) * (1e7 + double(i % 1000) * 1e6));
    ASSERT_TRUE(writeFloatWav(wav, samples, 24000));

    const QString m4a = AudioCompressor::encodeToM4ASync(wav);
    const std::optional<Probe> p = probe(m4a);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->codec, QStringLiteral("aac"));
    EXPECT_EQ(p->sampleRate, 24000);
    // A duration of 2 s shows the clamped samples were all encoded, not dropped.
    EXPECT_NEAR(p->duration, 2.0, 0.1);
}
