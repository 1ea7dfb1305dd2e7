/*
 * Tests the writer of 16-bit little-endian PCM WAV spool files and the cache folder that holds
 * them. The helpers decode fields from raw bytes so each test can check exact header values and
 * samples on disk. The tests cover the 44-byte header and its size fields, the file's name,
 * permissions and lifecycle through append, finish and cancel, and how a write failure truncates
 * and stops the spool. They also cover saturating mixing of two mono spools, failed mixes leaving
 * no output, and the spool folder rejecting a symbolic link.
 */
#include <gtest/gtest.h>

#include "FileSizeLimit.h"
#include "Services/VoiceTranscription/AudioFiles/WavFileWriter.h"
#include "Utilities/AppPaths.h"
#include "Utilities/BuildVariant.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtEndian>

#include <csignal>
#include <memory>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Reads a little-endian field at a byte offset; the caller must make sure four bytes exist there.
quint32 u32(const QByteArray& b, int at)
{
    return qFromLittleEndian<quint32>(b.constData() + at);
}

quint16 u16(const QByteArray& b, int at)
{
    return qFromLittleEndian<quint16>(b.constData() + at);
}

QByteArray samples(std::initializer_list<qint16> values)
{
    QByteArray out;
    for (qint16 v : values) {
        char le[2];
        qToLittleEndian<qint16>(v, le);
        out.append(le, 2);
    }
    return out;
}

QByteArray constantSamples(qint64 count, qint16 value)
{
    // Every byte is overwritten by the loop, so the buffer needs no zeroing; 480 samples give 960
    // bytes.
    QByteArray out(count * 2, Qt::Uninitialized);
    for (qint64 i = 0; i < count; ++i)
        qToLittleEndian<qint16>(value, out.data() + 2 * i);
    return out;
}

qint16 sampleAt(const QByteArray& file, qint64 index)
{
    // Skips the fixed 44-byte header, so index 0 is the first sample of the data chunk.
    return qFromLittleEndian<qint16>(file.constData() + 44 + 2 * index);
}

QStringList filesIn(const QString& dir)
{
    return QDir(dir).entryList(QDir::Files | QDir::NoDotAndDotDot);
}

} // namespace

TEST(WavFileWriter, HeaderFields)
{
    struct Case {
        qint64 dataBytes;
        quint32 riffSize;
    };
    // The RIFF size is the data size plus the 36 header bytes after the first eight, so 48000 data
    // bytes give 48036.
    for (const Case c : { Case { 0, 36 }, Case { 48000, 48036 } }) {
        SCOPED_TRACE(c.dataBytes);
        const QByteArray h = WavFileWriter::header(c.dataBytes, 24000, 1);
        ASSERT_EQ(h.size(), 44);
        EXPECT_EQ(h.mid(0, 4), "RIFF");
        EXPECT_EQ(u32(h, 4), c.riffSize);
        EXPECT_EQ(h.mid(8, 4), "WAVE");
        EXPECT_EQ(h.mid(12, 4), "fmt ");
        EXPECT_EQ(u32(h, 16), 16u);
        // Offset 20 is the format tag (1, PCM) and offset 22 the channel count (1, mono).
        EXPECT_EQ(u16(h, 20), 1);
        EXPECT_EQ(u16(h, 22), 1);
        EXPECT_EQ(u32(h, 24), 24000u);
        // The byte rate is 24000 samples per second times 1 channel times 2 bytes, which gives
        // 48000.
        EXPECT_EQ(u32(h, 28), 48000u); // byte rate
        EXPECT_EQ(u16(h, 32), 2);      // block align
        EXPECT_EQ(u16(h, 34), 16);
        EXPECT_EQ(h.mid(36, 4), "data");
        EXPECT_EQ(u32(h, 40), quint32(c.dataBytes));
    }
}

TEST(WavFileWriter, CreatesAPrivateUniquelyNamedSpoolAndFinishesIt)
{
    QTemporaryDir dir;
    WavFileWriter writer(24000, 1, dir.path());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^veskel-recording-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.wav$"))
                    .match(QFileInfo(writer.fileURL()).fileName())
                    .hasMatch())
        << writer.fileURL().toStdString();
    // The brace initializer zeroes the struct, so a failed stat leaves no garbage in st_mode.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(writer.fileURL()).constData(), &st), 0);
    // Only the owner may read or write the spool (mode 0600).
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(readAll(writer.fileURL()), WavFileWriter::header(0, 24000, 1));

    writer.append(QByteArray());
    writer.appendSilence(0);
    // A zero or negative silence length is ignored rather than shrinking the byte count.
    writer.appendSilence(-5);
    EXPECT_EQ(writer.dataByteCount(), 0);

    writer.append(samples({ 1, -2, 3 }));
    writer.appendSilence(100'000);
    // Three samples take 6 bytes; 100000 silent mono samples take 200000 zero bytes.
    EXPECT_EQ(writer.dataByteCount(), 6 + 200'000);

    const QString url = writer.finish();
    EXPECT_EQ(url, writer.fileURL());
    const QByteArray file = readAll(url);
    ASSERT_EQ(file.size(), 44 + 200'006);
    EXPECT_EQ(file.left(44), WavFileWriter::header(200'006, 24000, 1));
    EXPECT_EQ(file.mid(44, 6), samples({ 1, -2, 3 }));
    EXPECT_EQ(file.mid(50), QByteArray(200'000, '\0'));
}

TEST(WavFileWriter, FinishAndCancelEndTheSpoolOnce)
{
    QTemporaryDir dir;
    {
        // finish, then everything else is ignored and the file stays.
        WavFileWriter writer(24000, 1, dir.path());
        writer.append(samples({ 7 }));
        const QString url = writer.finish();
        const QByteArray finished = readAll(url);
        writer.append(samples({ 8 }));
        writer.appendSilence(10);
        // A second finish returns the same path without rewriting anything, and the appends before
        // it are dropped.
        EXPECT_EQ(writer.finish(), url);
        writer.cancel();
        EXPECT_EQ(readAll(url), finished);
        // The count still holds only the one sample written before the first finish.
        EXPECT_EQ(writer.dataByteCount(), 2);
    }
    {
        // cancel deletes; a later finish writes nothing and answers the deleted file's name.
        WavFileWriter writer(24000, 1, dir.path());
        const QString url = writer.fileURL();
        writer.append(samples({ 7 }));
        writer.cancel();
        EXPECT_FALSE(QFileInfo::exists(url));
        writer.append(samples({ 8 }));
        // After cancel, finish still returns the path, but no file is created again.
        EXPECT_EQ(writer.finish(), url);
        EXPECT_FALSE(QFileInfo::exists(url));
        EXPECT_EQ(writer.dataByteCount(), 2);
    }
    // The folder holds only the finished spool; the cancelled one is gone.
    EXPECT_EQ(filesIn(dir.path()).size(), 1);
}

// A spool of a killed process is still a valid WAV of (nearly) everything captured.
TEST(WavFileWriter, KeepsTheHeaderCurrentWhileRecording)
{
    QTemporaryDir dir;
    QString url;
    {
        auto writer = std::make_unique<WavFileWriter>(24000, 1, dir.path());
        url = writer->fileURL();
        for (int i = 0; i < 75; ++i) // 1.5 s in 20 ms chunks
            writer->append(constantSamples(480, 100));
        const QByteArray onDisk = readAll(url);
        // 75 chunks of 480 samples at 2 bytes each give 72000 data bytes.
        ASSERT_EQ(onDisk.size(), 44 + 72'000);
        const quint32 described = u32(onDisk, 40);
        // The header may trail the data while recording, but it must describe at least one second
        // (48000 bytes) and never more than is on disk.
        EXPECT_GE(described, 48'000u);
        EXPECT_LE(described, 72'000u);
        EXPECT_EQ(u32(onDisk, 4), described + 36);
    }
    // Dropped without finish() (the owner gone): the sizes cover every sample written.
    const QByteArray left = readAll(url);
    // Destroying the writer without finish still brings the header up to all 72000 bytes.
    EXPECT_EQ(u32(left, 40), 72'000u);
}

TEST(WavFileWriter, AFullDiskTruncatesRefusesAndReportsOnce)
{
    QTemporaryDir dir;
    {
        // The header itself cannot be written: the initializer throws and leaves no file.
        FileSizeLimit limit(10);
        EXPECT_THROW(WavFileWriter(24000, 1, dir.path()), WavFileWriter::Error);
    }
    EXPECT_TRUE(filesIn(dir.path()).isEmpty());
    // A folder that does not exist also makes construction throw.
    EXPECT_THROW(WavFileWriter(24000, 1, dir.filePath(QStringLiteral("missing"))), WavFileWriter::Error);

    WavFileWriter writer(24000, 1, dir.path());
    {
        // The limit leaves room for 10000 data bytes: two 4000-byte chunks fit, and the third
        // would reach 12000.
        FileSizeLimit limit(44 + 10'000);
        writer.append(constantSamples(2000, 5)); // 4000 bytes
        writer.append(constantSamples(2000, 5));
        EXPECT_FALSE(writer.writeFailure());
        writer.append(constantSamples(2000, 5)); // only half of it fits
        EXPECT_TRUE(writer.writeFailure());
    }
    // Space is back, but a spool with a hole would misalign what follows: it takes nothing more.
    writer.append(constantSamples(10, 5));
    writer.appendSilence(10);
    // The partly written third chunk is cut back, so the file ends at the last whole append.
    EXPECT_EQ(writer.dataByteCount(), 8000);
    const QByteArray file = readAll(writer.finish());
    EXPECT_EQ(file.size(), 44 + 8000);
    EXPECT_EQ(u32(file, 40), 8000u);
}

TEST(WavFileWriter, MixChunksSaturates)
{
    struct Case {
        QByteArray a, b, expected;
    };
    // Sums are clamped to the 16-bit range: 30000 + 10000 gives 32767 and -30000 - 10000 gives
    // -32768.
    const Case cases[] = {
        { samples({ 30000 }), samples({ 10000 }), samples({ 32767 }) },
        { samples({ -30000 }), samples({ -10000 }), samples({ -32768 }) },
        { samples({ 1000 }), samples({ -3000 }), samples({ -2000 }) },
        { samples({ 1234 }), samples({ 0 }), samples({ 1234 }) },
        { samples({ 1, 2 }), samples({ 10, 20, 30 }), samples({ 11, 22, 30 }) }, // the longer passes through
        { QByteArray(), samples({ 5 }), samples({ 5 }) },
        { samples({ 5 }), QByteArray(), samples({ 5 }) },
    };
    for (const Case& c : cases)
        EXPECT_EQ(WavFileWriter::mixChunks(c.a, c.b), c.expected);
}

TEST(WavFileWriter, MixesTwoSpoolsToTheLongerLength)
{
    QTemporaryDir dir;
    auto spool = [&](qint64 sampleCount, qint16 value) {
        WavFileWriter w(24000, 1, dir.path());
        w.append(constantSamples(sampleCount, value));
        return w.finish();
    };
    const QString three = spool(3 * 24000, 20000);
    const QString one = spool(24000, 20000);
    // The shorter input comes first, so the result's length follows the longer input whatever the
    // argument order.
    const QByteArray mixed = readAll(WavFileWriter::mixMono(one, three, 24000, dir.path()));
    // Three seconds of mono audio take 3 × 48000 bytes after the header.
    ASSERT_EQ(mixed.size(), 44 + 3 * 48000);
    EXPECT_EQ(u32(mixed, 40), quint32(3 * 48000));
    for (qint64 i : { qint64(0), qint64(23999) })
        EXPECT_EQ(sampleAt(mixed, i), 32767) << i; // saturated sum
    // Past the end of the one-second input, only the longer input's 20000 remains.
    for (qint64 i : { qint64(24000), qint64(3 * 24000 - 1) })
        EXPECT_EQ(sampleAt(mixed, i), 20000) << i;

    const QString empty1 = spool(0, 0);
    const QString empty2 = spool(0, 0);
    // Two empty inputs give a file with just a header for zero data bytes.
    EXPECT_EQ(readAll(WavFileWriter::mixMono(empty1, empty2, 24000, dir.path())), WavFileWriter::header(0, 24000, 1));
}

TEST(WavFileWriter, AFailedMixLeavesNoOutput)
{
    QTemporaryDir inputs;
    QTemporaryDir out;
    WavFileWriter w(24000, 1, inputs.path());
    w.append(constantSamples(100, 1));
    const QString good = w.finish();
    // An input that is gone, and one that cannot be read (a folder).
    for (const QString& bad : { inputs.filePath(QStringLiteral("gone.wav")), inputs.path() }) {
        SCOPED_TRACE(bad.toStdString());
        EXPECT_THROW(WavFileWriter::mixMono(good, bad, 24000, out.path()), WavFileWriter::Error);
        // Each failed mix must leave the output folder empty, not holding a partial file.
        EXPECT_TRUE(filesIn(out.path()).isEmpty());
    }
}

TEST(AppPaths, SpoolFolderIsPrivateAndNoLink)
{
    QTemporaryDir cache;
    // Records whether the variable was set at all, so the end of the test can unset it rather than
    // set it to an empty value.
    const bool wasSet = qEnvironmentVariableIsSet("XDG_CACHE_HOME");
    const QByteArray saved = qgetenv("XDG_CACHE_HOME");
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache.path()));
    const QString expected = cache.path() + QLatin1Char('/') + BuildVariant::dataFolderName() + QStringLiteral("/spool");

    EXPECT_EQ(AppPaths::spoolFolder(), expected);
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(expected).constData(), &st), 0);
    // The folder is created private to the owner (mode 0700); lstat checks the entry itself, not a
    // link target.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A symbolic link in its place (pointing anywhere) is refused.
    QTemporaryDir elsewhere;
    ASSERT_TRUE(QDir(expected).removeRecursively());
    ASSERT_TRUE(QFile::link(elsewhere.path(), expected));
    // An empty path signals that the folder was refused.
    EXPECT_EQ(AppPaths::spoolFolder(), QString());

    if (wasSet)
        qputenv("XDG_CACHE_HOME", saved);
    else
        qunsetenv("XDG_CACHE_HOME");
}
