/*
 * Opens a spool read-only through a descriptor of its own and reads sample bytes back with
 * positioned reads. Positioned reads share no file position, so reads from several threads do not
 * disturb one another.
 */
#include "Services/VoiceTranscription/AudioFiles/SpoolAudioReader.h"

#include "Services/VoiceTranscription/AudioFiles/WavFileWriter.h"

#include <QFile>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSpoolReader, "VoiceTranscription")

std::shared_ptr<SpoolAudioReader> SpoolAudioReader::open(const QString& spoolPath)
{
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_CLOEXEC keeps the
    // descriptor out of programs this process starts.
    const int fd = ::open(QFile::encodeName(spoolPath).constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        qCWarning(lcSpoolReader).noquote() << "[VoiceTranscription] cannot read back the recording file" << spoolPath << ":"
                                           << QString::fromLocal8Bit(std::strerror(errno));
        return nullptr;
    }
    // The constructor is private, and std::make_shared cannot reach it.
    return std::shared_ptr<SpoolAudioReader>(new SpoolAudioReader(fd));
}

SpoolAudioReader::SpoolAudioReader(int fd)
    : m_fd(fd)
{
}

SpoolAudioReader::~SpoolAudioReader()
{
    ::close(m_fd);
}

std::optional<QByteArray> SpoolAudioReader::read(qint64 offset, qsizetype size) const
{
    if (offset < 0 || size < 0)
        return std::nullopt;
    QByteArray out(size, Qt::Uninitialized);
    qsizetype got = 0;
    while (got < size) {
        // Offsets count from the start of the audio data, so offset 0 reads the first byte after
        // the WAV header.
        const ssize_t n = ::pread(m_fd, out.data() + got, size_t(size - got), WavFileWriter::headerSize + offset + got);
        if (n < 0 && errno == EINTR)
            continue;
        // A return of zero means the file ends before size bytes, for example because that audio
        // is not written yet.
        if (n <= 0) {
            qCWarning(lcSpoolReader).noquote() << QStringLiteral("[VoiceTranscription] cannot read back %1 bytes of audio at %2 of the recording file: %3")
                                                      .arg(size)
                                                      .arg(offset)
                                                      .arg(n < 0 ? QString::fromLocal8Bit(std::strerror(errno)) : QStringLiteral("it ends before"));
            return std::nullopt;
        }
        got += n;
    }
    return out;
}
