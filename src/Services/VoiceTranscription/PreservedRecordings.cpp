/*
 * Moves finished WAV recordings into a recordings folder under time-stamped names, never replacing
 * an existing file, and sweeps leftover spool files out of a spool folder. moveInto tries a
 * no-replace rename, then a hard link, then an exclusive copy, stepping the name number whenever a
 * name is taken. Failures are thrown as Error through fail. recoverLeftoverSpools turns them into
 * counts and messages instead of letting them escape. The sentence helpers build the user-facing
 * text that says where audio went.
 */
#include "Services/VoiceTranscription/PreservedRecordings.h"

#include "Utilities/AppPaths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PreservedRecordings {

namespace {

// Bounds the name numbers moveInto tries to 1 through 1000 before it gives up.
constexpr int maxNameAttempts = 1000;
// The size of a canonical WAV header; file size minus this estimates the sample data bytes.
constexpr int wavHeaderBytes = 44;

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

[[noreturn]] void fail(const QString& message)
{
    throw Error(message.toStdString());
}

// Closes a descriptor on every way out of a scope.
struct Fd {
    int fd = -1;
    explicit Fd(int f)
        : fd(f)
    {
    }
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    // Copying is deleted so that only one Fd ever closes a given descriptor.
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

enum class Copy { done, nameTaken };

// Copies source to a new file target (never an existing one) and syncs it; on failure the partial
// copy is removed and Error thrown.
Copy copyExclusive(const QByteArray& source, const QByteArray& target)
{
    // O_NOFOLLOW makes the open fail when the final path part is a symbolic link.
    Fd in(::open(source.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.fd < 0)
        fail(QStringLiteral("cannot read the recording: ") + errnoText(errno));
    // O_EXCL makes creation fail with EEXIST on a taken name, which the caller takes as a cue to
    // try the next number. The copy is readable only by its owner (0600).
    Fd out(::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.fd < 0) {
        if (errno == EEXIST)
            return Copy::nameTaken;
        fail(QStringLiteral("cannot create the copy: ") + errnoText(errno));
    }
    // Closes and removes the partial copy before throwing. It also clears out.fd so the Fd
    // destructor does not close the descriptor a second time.
    const auto abandon = [&](int error) {
        ::close(out.fd);
        out.fd = -1;
        ::unlink(target.constData());
        fail(QStringLiteral("cannot copy the recording: ") + errnoText(error));
    };
    static constexpr size_t bufferSize = 256 * 1024;
    std::unique_ptr<char[]> buffer(new char[bufferSize]);
    for (;;) {
        const ssize_t n = ::read(in.fd, buffer.get(), bufferSize);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            abandon(errno);
        }
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.fd, buffer.get() + done, size_t(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            // A write of zero bytes would loop forever, so it is treated as a full disk (ENOSPC).
            if (w <= 0)
                abandon(w < 0 ? errno : ENOSPC);
            done += w;
        }
    }
    // The copy is synced and its close checked before done is returned, because the caller unlinks
    // the source right after.
    if (::fsync(out.fd) != 0)
        abandon(errno);
    const int closed = ::close(out.fd);
    out.fd = -1;
    if (closed != 0)
        abandon(errno);
    return Copy::done;
}

} // namespace

QString defaultFolder()
{
    const QString data = AppPaths::dataFolder();
    return data.isEmpty() ? QString() : data + QStringLiteral("/Recordings");
}

void ensureFolder(const QString& folder)
{
    if (folder.isEmpty())
        fail(QStringLiteral("no data folder is available"));
    if (QFileInfo(folder).isDir())
        return;
    const QString parent = QFileInfo(folder).absolutePath();
    if (!QDir().mkpath(parent))
        fail(QStringLiteral("cannot create %1").arg(parent));
    // mkdir creates only the last part, with owner-only access. EEXIST is accepted when the path
    // is a directory by then, for instance one made by another process between the check and this
    // call.
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && !(errno == EEXIST && QFileInfo(folder).isDir()))
        fail(QStringLiteral("cannot create %1: %2").arg(folder, errnoText(errno)));
}

// With an empty suffix, n 1 gives "Recording <stamp>.wav" and n 3 gives "Recording <stamp>
// (3).wav".
QString fileName(const QDateTime& time, const QString& suffix, int n)
{
    QString name = QStringLiteral("Recording ") + time.toString(QStringLiteral("yyyy-MM-dd HH-mm-ss")) + suffix;
    if (n > 1)
        name += QStringLiteral(" (%1)").arg(n);
    return name + QStringLiteral(".wav");
}

QString moveInto(const QString& file, const QString& folder, const QDateTime& time, const QString& suffix)
{
    const QByteArray source = QFile::encodeName(file);
    struct stat st {};
    // lstat rejects a missing source and anything that is not a regular file, including a symbolic
    // link.
    if (::lstat(source.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        fail(QStringLiteral("the recording %1 is missing").arg(file));
    for (int n = 1; n <= maxNameAttempts; ++n) {
        const QString target = QDir(folder).filePath(fileName(time, suffix, n));
        const QByteArray dest = QFile::encodeName(target);
        // RENAME_NOREPLACE fails with EEXIST instead of overwriting, so a taken name moves on to
        // the next number.
        if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, dest.constData(), RENAME_NOREPLACE) == 0)
            return target;
        int error = errno;
        if (error == EEXIST)
            continue;
        if (error == EINVAL || error == ENOSYS) {
            // A file system without the no-replace rename: a hard link refuses a taken name too.
            if (::link(source.constData(), dest.constData()) == 0) {
                ::unlink(source.constData());
                return target;
            }
            error = errno;
            if (error == EEXIST)
                continue;
        }
        // Only a cross-device move (EXDEV) or a refused rename or link (EPERM, EINVAL, ENOSYS)
        // falls through to copying; any other error ends the move.
        if (error != EXDEV && error != EPERM && error != EINVAL && error != ENOSYS)
            fail(QStringLiteral("cannot move %1 to %2: %3").arg(file, folder, errnoText(error)));
        if (copyExclusive(source, dest) == Copy::nameTaken)
            continue;
        ::unlink(source.constData());
        return target;
    }
    fail(QStringLiteral("no free name for the recording in %1").arg(folder));
}

Recovery recoverLeftoverSpools(const QString& spoolFolder, const QString& recordingsFolder, const QDateTime& time)
{
    Recovery recovery;
    const QDir dir(spoolFolder);
    if (spoolFolder.isEmpty() || !dir.exists())
        return recovery;

    // Compressed copies (and the compressor's unfinished outputs) always have their WAV beside them.
    for (const QString& name : dir.entryList({ QStringLiteral("veskel-recording-*.m4a"), QStringLiteral(".veskel-recording-*.m4a") },
             QDir::Files | QDir::Hidden | QDir::System)) {
        if (QFile::remove(dir.filePath(name)))
            ++recovery.deleted;
    }

    // Files are handled in name order. They all share time, so after the first, each one kept
    // takes the next numbered name.
    for (const QString& name : dir.entryList({ QStringLiteral("veskel-recording-*.wav") }, QDir::Files | QDir::System, QDir::Name)) {
        const QString path = dir.filePath(name);
        const QByteArray native = QFile::encodeName(path);
        Fd fd(::open(native.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (fd.fd < 0)
            continue;
        // A non-blocking exclusive lock fails while another process holds one, so a file still
        // being written is left alone.
        if (::flock(fd.fd, LOCK_EX | LOCK_NB) != 0)
            continue; // a recorder of a running copy writes it
        struct stat st {};
        if (::fstat(fd.fd, &st) != 0 || !S_ISREG(st.st_mode))
            continue;
        // A spool whose data part is no larger than keepableDataBytes is deleted instead of kept.
        // A file shorter than the header gives a negative size and is deleted too.
        if (qint64(st.st_size) - wavHeaderBytes <= keepableDataBytes) {
            if (::unlink(native.constData()) == 0)
                ++recovery.deleted;
            continue;
        }
        // A failed move is counted with its message, and the sweep goes on with the next file.
        try {
            ensureFolder(recordingsFolder);
            moveInto(path, recordingsFolder, time);
            ++recovery.kept;
        } catch (const Error& e) {
            ++recovery.failed;
            recovery.errors << e.message();
        }
    }
    return recovery;
}

QString recoveryNotice(int count)
{
    if (count == 1)
        return QStringLiteral("Brinvo kept an unfinished recording in the Recordings folder.");
    return QStringLiteral("Brinvo kept %1 unfinished recordings in the Recordings folder.").arg(count);
}

QString savedSentence(const QString& path)
{
    return QStringLiteral("The audio was saved to %1.").arg(QDir::toNativeSeparators(path));
}

// Trims both texts and returns the other one when either is empty. It ends the first with a period
// unless it already ends in . ! ? or …, so "Recording stopped" and "The audio was saved to X."
// give "Recording stopped. The audio was saved to X."
QString joinSentences(const QString& first, const QString& second)
{
    QString text = first.trimmed();
    const QString rest = second.trimmed();
    if (text.isEmpty())
        return rest;
    if (rest.isEmpty())
        return text;
    static const QString ends = QStringLiteral(".!?…");
    if (!ends.contains(text.back()))
        text += QLatin1Char('.');
    return text + QLatin1Char(' ') + rest;
}

} // namespace PreservedRecordings
