/*
 * Writes 16-bit PCM audio to a new WAV spool and keeps the header's sizes current as the file
 * grows, so a file cut off at any moment still plays. The constructor creates the file exclusively
 * and writes an empty header. append and appendSilence add data under one mutex and refresh the
 * sizes each second of audio. finish writes the final header and cancel deletes the file; after
 * either, further appends are dropped. mixMono uses the same writer to sum two mono spools into a
 * hidden file, then moves it to a free recording name.
 */
#include "Services/VoiceTranscription/AudioFiles/WavFileWriter.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QUuid>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcWavWriter, "WavFileWriter")

namespace {

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// RIFF fields are little-endian, whatever the machine's byte order.
void putU32(char* at, quint32 value)
{
    qToLittleEndian<quint32>(value, at);
}

// Writes all of data at offset, or at the current position when offset < 0.
bool writeFully(int fd, const char* data, qsizetype size, qint64 offset = -1)
{
    // write and pwrite may take only part of the block, so the loop carries on from where they
    // stopped. A return of 0 is reported as ENOSPC so that callers find a reason in errno.
    while (size > 0) {
        const ssize_t n = offset < 0 ? ::write(fd, data, size_t(size)) : ::pwrite(fd, data, size_t(size), offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0) {
            errno = ENOSPC;
            return false;
        }
        data += n;
        size -= n;
        if (offset >= 0)
            offset += n;
    }
    return true;
}

// Closes a read handle on every way out of a scope.
struct ReadHandle {
    int fd = -1;
    ~ReadHandle()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// Reads up to size bytes; false on a read error.
bool readUpTo(int fd, QByteArray& into, qsizetype size)
{
    // The result is shorter than size only at the end of the file, and it is empty once the end is
    // reached.
    into.resize(size);
    qsizetype got = 0;
    while (got < size) {
        const ssize_t n = ::read(fd, into.data() + got, size_t(size - got));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            break;
        got += n;
    }
    into.resize(got);
    return true;
}

} // namespace

QString WavFileWriter::newFileName()
{
    return QStringLiteral("veskel-recording-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
        + QStringLiteral(".wav");
}

QString WavFileWriter::systemFileName(const QString& microphoneFileName)
{
    // An empty name falls back to a fresh one. For example, "veskel-recording-X.wav" gives
    // "veskel-recording-X" followed by systemNameEnding.
    QString base = microphoneFileName.isEmpty() ? newFileName() : microphoneFileName;
    if (base.endsWith(QLatin1String(".wav")))
        base.chop(4);
    return base + QLatin1String(systemNameEnding);
}

WavFileWriter::WavFileWriter(int sampleRate, int channels, const QString& directory, Source source,
    const QString& microphoneSpool)
    : m_sampleRate(sampleRate)
    , m_channels(channels)
{
    if (directory.isEmpty())
        throw Error(QStringLiteral("No folder is available for the recording file."));
    const auto create = [&](const QString& name) {
        m_path = QDir(directory).filePath(name);
        // O_EXCL fails on any name that already exists, so an existing file is not overwritten.
        // Mode 0600 lets only the owner read and write it.
        m_fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    };
    if (source == Source::microphone) {
        create(newFileName());
    } else if (source == Source::mix) {
        // The mix file starts with a dot and has its own prefix, which keeps it apart from
        // recording names until mixMono renames it.
        create(QStringLiteral(".veskel-mix-") + QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper()
            + QStringLiteral(".wav"));
    } else {
        // The system spool takes the microphone spool's stem so that the two pair up. If that name
        // is taken, it is retried once with a fresh name, but only when a microphone name was
        // given.
        create(systemFileName(QFileInfo(microphoneSpool).fileName()));
        if (m_fd < 0 && errno == EEXIST && !microphoneSpool.isEmpty())
            create(systemFileName({})); // the session's name was used by an earlier system spool
    }
    const QByteArray native = QFile::encodeName(m_path);
    // errno still holds the failure of the last open.
    if (m_fd < 0)
        throw Error(QStringLiteral("Cannot create %1: %2").arg(m_path, errnoText(errno)));
    // Held while the spool is open, so the launch's leftover-spool recovery passes it by.
    ::flock(m_fd, LOCK_EX | LOCK_NB);
    // A header with zero sizes makes the file a valid, empty WAV from its first moment.
    const QByteArray h = header(0, sampleRate, channels, bitsPerSample);
    if (!writeFully(m_fd, h.constData(), h.size())) {
        // errno is saved because close and unlink can change it. The file is removed so that no
        // spool without a header is left behind.
        const int error = errno;
        ::close(m_fd);
        m_fd = -1;
        ::unlink(native.constData());
        throw Error(QStringLiteral("Cannot write %1: %2").arg(m_path, errnoText(error)));
    }
}

WavFileWriter::~WavFileWriter()
{
    // Reaching here with an open descriptor means the file was neither finished nor cancelled: the
    // sizes are brought up to date and the file is kept. finish and cancel set m_fd to -1, which
    // leaves nothing to do here.
    std::lock_guard lock(m_mutex);
    if (m_fd >= 0) {
        writeSizesLocked();
        ::close(m_fd);
    }
}

bool WavFileWriter::isFinished() const
{
    std::lock_guard lock(m_mutex);
    return m_isFinished;
}

void WavFileWriter::append(const QByteArray& data)
{
    append(data.constData(), data.size());
}

void WavFileWriter::append(const char* data, qsizetype size)
{
    std::lock_guard lock(m_mutex);
    appendLocked(data, size);
}

void WavFileWriter::appendLocked(const char* data, qsizetype size)
{
    // Data that arrives after finish, cancel or a failure is dropped silently. Callers learn of a
    // failure through writeFailure().
    if (m_isFinished || size <= 0 || m_writeFailure.load(std::memory_order_relaxed))
        return;
    const qint64 count = m_dataByteCount.load(std::memory_order_relaxed);
    // A block that would cross the limit is dropped whole, and it ends all further writing.
    if (count + size > maxDataByteCount) {
        failLocked(QStringLiteral("the file reached the largest size a WAV header can describe"));
        return;
    }
    if (!writeFully(m_fd, data, size)) {
        const int error = errno;
        // Cut off whatever part of the block made it, so the file matches what is counted.
        if (::ftruncate(m_fd, headerSize + count) != 0 || ::lseek(m_fd, headerSize + count, SEEK_SET) < 0)
            qCWarning(lcWavWriter) << "cannot truncate" << m_path << errnoText(errno);
        failLocked(errnoText(error));
        return;
    }
    m_dataByteCount.store(count + size, std::memory_order_relaxed);
    // Keep the header playable: refresh its sizes after every second of audio.
    const qint64 byteRate = qint64(m_sampleRate) * m_channels * bitsPerSample / 8;
    if (count + size - m_sizesWrittenAt >= std::max<qint64>(byteRate, 1))
        writeSizesLocked();
}

void WavFileWriter::failLocked(const QString& reason)
{
    // After a failure the header is set to the byte count kept so far, which matches the file once
    // the truncation above has run.
    m_writeFailure.store(true, std::memory_order_relaxed);
    qCWarning(lcWavWriter).noquote() << "WavFileWriter: append failed:" << reason << "- further audio is not kept in"
                                     << m_path;
    writeSizesLocked();
}

bool WavFileWriter::writeSizesLocked()
{
    const qint64 count = m_dataByteCount.load(std::memory_order_relaxed);
    char riff[4];
    char data[4];
    // The RIFF size counts everything after the file's first 8 bytes, that is the data plus 36
    // header bytes, and sits at offset 4. The data size sits at offset 40. For 32000 data bytes
    // the two fields are 32036 and 32000. Positioned writes leave the file position at the end,
    // ready for the next append.
    putU32(riff, quint32(count + 36));
    putU32(data, quint32(count));
    if (!writeFully(m_fd, riff, 4, 4) || !writeFully(m_fd, data, 4, 40))
        return false;
    // This moves only on success, so a failed rewrite is tried again at the next append.
    m_sizesWrittenAt = count;
    return true;
}

void WavFileWriter::appendSilence(qint64 sampleCount)
{
    if (sampleCount < 1)
        return;
    // Silence is written as zero samples of 2 bytes each. One block, at most silenceBlockSamples
    // long, is reused for every step. The whole run holds the lock, so no other append can land
    // inside it.
    const QByteArray block(int(2 * std::min(sampleCount, silenceBlockSamples)), '\0');
    std::lock_guard lock(m_mutex);
    for (qint64 remaining = sampleCount; remaining > 0;) {
        const qint64 n = std::min(remaining, silenceBlockSamples);
        appendLocked(block.constData(), 2 * n);
        remaining -= n;
    }
}

QString WavFileWriter::finish()
{
    std::lock_guard lock(m_mutex);
    if (m_isFinished)
        return m_path;
    // The writer is marked finished and m_fd is cleared before the header is written. So even when
    // this throws, later appends are dropped, the destructor closes nothing a second time, and the
    // file stays on disk.
    m_isFinished = true;
    const int fd = m_fd;
    m_fd = -1;
    const QByteArray h = header(m_dataByteCount.load(), m_sampleRate, m_channels, bitsPerSample);
    // The whole header is rewritten at offset 0 with the final byte count.
    if (!writeFully(fd, h.constData(), h.size(), 0)) {
        const int error = errno;
        ::close(fd);
        throw Error(QStringLiteral("Cannot write %1: %2").arg(m_path, errnoText(error)));
    }
    if (::close(fd) != 0)
        throw Error(QStringLiteral("Cannot close %1: %2").arg(m_path, errnoText(errno)));
    return m_path;
}

void WavFileWriter::cancel()
{
    std::lock_guard lock(m_mutex);
    // A later cancel never deletes a finished recording.
    if (m_isFinished)
        return;
    m_isFinished = true;
    ::close(m_fd);
    m_fd = -1;
    QFile::remove(m_path);
}

QByteArray WavFileWriter::header(qint64 dataByteCount, int sampleRate, int channels, int bits)
{
    // Builds the 44-byte canonical PCM header: fmt chunk size 16, format 1, then byte rate and
    // block align. For 16000 Hz mono 16-bit audio, the byte rate is 32000 and the block align is
    // 2.
    QByteArray h(headerSize, '\0');
    char* p = h.data();
    auto put16 = [](char* at, quint16 v) { qToLittleEndian<quint16>(v, at); };
    std::memcpy(p, "RIFF", 4);
    putU32(p + 4, quint32(dataByteCount + 36));
    std::memcpy(p + 8, "WAVE", 4);
    std::memcpy(p + 12, "fmt ", 4);
    putU32(p + 16, 16);
    put16(p + 20, 1);
    put16(p + 22, quint16(channels));
    putU32(p + 24, quint32(sampleRate));
    putU32(p + 28, quint32(qint64(sampleRate) * channels * bits / 8));
    put16(p + 32, quint16(channels * bits / 8));
    put16(p + 34, quint16(bits));
    std::memcpy(p + 36, "data", 4);
    putU32(p + 40, quint32(dataByteCount));
    return h;
}

// Accepts only a header this writer could have made for mono audio: PCM, one channel,
// bitsPerSample bits, and a byte rate that matches the sample rate (32000 for 16000 Hz). The size
// fields are not checked, so a spool whose sizes lag behind its data is still accepted.
std::optional<int> WavFileWriter::spoolSampleRate(const QByteArray& h)
{
    if (h.size() < headerSize)
        return std::nullopt;
    const char* p = h.constData();
    const auto u16 = [p](int at) { return qFromLittleEndian<quint16>(p + at); };
    const auto u32 = [p](int at) { return qFromLittleEndian<quint32>(p + at); };
    if (std::memcmp(p, "RIFF", 4) != 0 || std::memcmp(p + 8, "WAVEfmt ", 8) != 0 || std::memcmp(p + 36, "data", 4) != 0)
        return std::nullopt;
    if (u32(16) != 16 || u16(20) != 1 || u16(22) != 1 || u16(34) != bitsPerSample || u16(32) != bitsPerSample / 8)
        return std::nullopt;
    const quint32 rate = u32(24);
    if (rate < 1 || rate > quint32(maxSampleRate) || u32(28) != rate * (bitsPerSample / 8))
        return std::nullopt;
    return int(rate);
}

QByteArray WavFileWriter::mixChunks(const QByteArray& a, const QByteArray& b)
{
    // When one side is empty, the other is returned as it is.
    if (a.isEmpty())
        return b;
    if (b.isEmpty())
        return a;
    // Samples from the two chunks are summed and clamped to the 16-bit range, so 30000 and 10000
    // give 32767. Past the end of the shorter chunk, the longer chunk's samples pass through
    // unchanged, and an odd last byte of the longer chunk is copied as is.
    const QByteArray& longer = a.size() >= b.size() ? a : b;
    const QByteArray& shorter = a.size() >= b.size() ? b : a;
    QByteArray out(longer.size(), '\0');
    const qsizetype samples = longer.size() / 2;
    const qsizetype shortSamples = shorter.size() / 2;
    const char* l = longer.constData();
    const char* s = shorter.constData();
    char* o = out.data();
    for (qsizetype i = 0; i < samples; ++i) {
        int sum = qFromLittleEndian<qint16>(l + 2 * i);
        if (i < shortSamples)
            sum += qFromLittleEndian<qint16>(s + 2 * i);
        sum = std::clamp(sum, int(std::numeric_limits<qint16>::min()), int(std::numeric_limits<qint16>::max()));
        qToLittleEndian<qint16>(qint16(sum), o + 2 * i);
    }
    if (longer.size() % 2)
        out[longer.size() - 1] = longer[longer.size() - 1];
    return out;
}

QString WavFileWriter::mixMono(const QString& first, const QString& second, int sampleRate, const QString& directory)
{
    // The output is a hidden mix file in directory. The inputs' headers are read past without
    // being looked at, so both inputs are taken as mono 16-bit audio at sampleRate.
    WavFileWriter output(sampleRate, 1, directory, Source::mix);
    auto fail = [&](const QString& message) {
        // cancel deletes the partial mix, and the ReadHandles close both inputs as the exception
        // leaves the function.
        output.cancel();
        throw Error(message);
    };
    auto openInput = [&](const QString& path, ReadHandle& handle) {
        handle.fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        if (handle.fd < 0)
            fail(QStringLiteral("Cannot open %1: %2").arg(path, errnoText(errno)));
        // Read past rather than sought past: an input may be a stream.
        QByteArray header;
        if (!readUpTo(handle.fd, header, headerSize))
            fail(QStringLiteral("Cannot read %1: %2").arg(path, errnoText(errno)));
    };
    ReadHandle a;
    ReadHandle b;
    openInput(first, a);
    openInput(second, b);

    QByteArray chunkA;
    QByteArray chunkB;
    for (;;) {
        if (!readUpTo(a.fd, chunkA, mixChunkBytes))
            fail(QStringLiteral("Cannot read %1: %2").arg(first, errnoText(errno)));
        if (!readUpTo(b.fd, chunkB, mixChunkBytes))
            fail(QStringLiteral("Cannot read %1: %2").arg(second, errnoText(errno)));
        // The loop ends only when both inputs are at their end, so the tail of the longer input is
        // written on its own.
        if (chunkA.isEmpty() && chunkB.isEmpty())
            break;
        output.append(mixChunks(chunkA, chunkB));
        // append reports nothing, so the failure flag is checked after each chunk.
        if (output.writeFailure())
            fail(QStringLiteral("Cannot write the mixed recording %1.").arg(output.fileURL()));
    }
    try {
        output.finish();
    } catch (const Error&) {
        // finish leaves the file behind when it throws, so it is removed here.
        QFile::remove(output.fileURL());
        throw;
    }
    // Whole: it takes a spool name, never one that is taken.
    const QByteArray from = QFile::encodeName(output.fileURL());
    // Up to 100 fresh names are tried. A taken name gives EEXIST and moves on to the next attempt.
    // Any other error deletes the mix and throws.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const QString target = QDir(directory).filePath(newFileName());
        const QByteArray to = QFile::encodeName(target);
        int error = 0;
        if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0)
            return target;
        error = errno;
        if (error == EINVAL || error == ENOSYS) {
            // A file system without the no-replace rename: a hard link refuses a taken name too.
            if (::link(from.constData(), to.constData()) == 0) {
                ::unlink(from.constData());
                return target;
            }
            error = errno;
        }
        if (error != EEXIST) {
            ::unlink(from.constData());
            throw Error(QStringLiteral("Cannot name the mixed recording in %1: %2").arg(directory, errnoText(error)));
        }
    }
    ::unlink(from.constData());
    throw Error(QStringLiteral("No free name for the mixed recording in %1.").arg(directory));
}
