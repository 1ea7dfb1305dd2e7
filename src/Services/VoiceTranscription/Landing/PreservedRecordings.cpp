#include "Services/VoiceTranscription/Landing/PreservedRecordings.h"

#include "Services/VoiceTranscription/Landing/TranscriptJournal.h"
#include "Services/VoiceTranscription/AudioFiles/WavFileWriter.h"
#include "Storage/DatabaseManager.h"

#include <QDir>
#include <QtEndian>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace PreservedRecordings {

namespace {

constexpr int maxNameAttempts = 1000;
constexpr int wavHeaderBytes = WavFileWriter::headerSize;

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
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

enum class Copy { done, nameTaken };

// Copies source to a new file target (never an existing one) and syncs it; on failure the partial
// copy is removed and Error thrown.
Copy copyExclusive(const QByteArray& source, const QByteArray& target)
{
    Fd in(::open(source.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.fd < 0)
        fail(QStringLiteral("cannot read the recording: ") + errnoText(errno));
    Fd out(::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.fd < 0) {
        if (errno == EEXIST)
            return Copy::nameTaken;
        fail(QStringLiteral("cannot create the copy: ") + errnoText(errno));
    }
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
            if (w <= 0)
                abandon(w < 0 ? errno : ENOSPC);
            done += w;
        }
    }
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
    const QString data = DatabaseManager::dataDirectoryURL();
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
    if (::mkdir(QFile::encodeName(folder).constData(), 0700) != 0 && !(errno == EEXIST && QFileInfo(folder).isDir()))
        fail(QStringLiteral("cannot create %1: %2").arg(folder, errnoText(errno)));
}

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
    if (::lstat(source.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        fail(QStringLiteral("the recording %1 is missing").arg(file));
    for (int n = 1; n <= maxNameAttempts; ++n) {
        const QString target = QDir(folder).filePath(fileName(time, suffix, n));
        const QByteArray dest = QFile::encodeName(target);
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
        if (error != EXDEV && error != EPERM && error != EINVAL && error != ENOSYS)
            fail(QStringLiteral("cannot move %1 to %2: %3").arg(file, folder, errnoText(error)));
        if (copyExclusive(source, dest) == Copy::nameTaken)
            continue;
        ::unlink(source.constData());
        return target;
    }
    fail(QStringLiteral("no free name for the recording in %1").arg(folder));
}

namespace {

// A leftover spool, opened (never blocking) and locked for the recovery.
struct Leftover {
    QString path;
    std::shared_ptr<Fd> fd;
    qint64 dataBytes = 0;
    int sampleRate = 0; // of a 16-bit mono PCM header as the program writes, else 0
    bool foreign = false; // a whole header that is not one the program writes: left as it is
};

// Opens a regular spool that no running recorder holds; nothing for anything else. A FIFO or a
// device in the folder is never opened, so nothing here can wait on another process.
std::optional<Leftover> openLeftover(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    constexpr int flags = O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
    auto fd = std::make_shared<Fd>(::open(native.constData(), O_RDWR | flags));
    if (fd->fd < 0 && (errno == EACCES || errno == EROFS))
        fd = std::make_shared<Fd>(::open(native.constData(), O_RDONLY | flags)); // kept as it stands
    if (fd->fd < 0 || ::fstat(fd->fd, &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    if (::flock(fd->fd, LOCK_EX | LOCK_NB) != 0)
        return std::nullopt; // a recorder of a running copy writes it
    Leftover leftover { path, fd, std::max<qint64>(0, qint64(st.st_size) - wavHeaderBytes), 0 };
    QByteArray found(wavHeaderBytes, '\0');
    if (::pread(fd->fd, found.data(), found.size(), 0) != ssize_t(found.size()))
        return leftover; // shorter than a header: no audio in it
    // The header the program writes (16-bit mono PCM) at the rate it names; only its sizes may
    // differ. Anything else is not touched.
    const std::optional<int> rate = WavFileWriter::spoolSampleRate(found);
    if (!rate) {
        leftover.foreign = true;
        return leftover;
    }
    leftover.sampleRate = *rate;
    // The header was refreshed once a second: make it describe every whole sample the file holds
    // (a half sample at the end goes).
    const qint64 data = leftover.dataBytes & ~qint64(1);
    if (data != leftover.dataBytes && ::ftruncate(fd->fd, wavHeaderBytes + data) != 0)
        return leftover;
    leftover.dataBytes = std::min(data, WavFileWriter::maxDataByteCount);
    const QByteArray header = WavFileWriter::header(leftover.dataBytes, *rate, 1);
    if (::pwrite(fd->fd, header.constData(), header.size(), 0) != ssize_t(header.size()))
        leftover.sampleRate = 0; // not trusted for a mix
    return leftover;
}

bool keepable(const Leftover& l)
{
    return l.dataBytes > keepableDataBytes;
}

} // namespace

Recovery recoverLeftoverSpools(const QString& spoolFolder, const QString& recordingsFolder, const QDateTime& time,
    const std::function<bool()>& stopRequested)
{
    Recovery recovery;
    const QDir dir(spoolFolder);
    if (spoolFolder.isEmpty() || !dir.exists())
        return recovery;
    const auto stopping = [&] { return stopRequested && stopRequested(); };

    // Compressed copies (and the compressor's unfinished outputs) always have their WAV beside them.
    for (const QString& name : dir.entryList({ QStringLiteral("veskel-recording-*.m4a"), QStringLiteral(".veskel-recording-*.m4a") },
             QDir::Files | QDir::Hidden | QDir::System)) {
        if (QFile::remove(dir.filePath(name)))
            ++recovery.deleted;
    }

    const auto unlinked = [](const Leftover& l) { return ::unlink(QFile::encodeName(l.path).constData()) == 0; };
    const auto remove = [&](const Leftover& l) {
        if (unlinked(l))
            ++recovery.deleted;
    };
    // A mix that a quit or a crash cut short; one being written now is locked by its writer.
    for (const QString& name : dir.entryList({ QString::fromLatin1(WavFileWriter::partialMixPattern) },
             QDir::Files | QDir::Hidden | QDir::System)) {
        if (const std::optional<Leftover> partial = openLeftover(dir.filePath(name)))
            remove(*partial);
    }
    // Read as the program's own spool, else named for the log and left where it is.
    const auto openOwn = [&](const QString& path) -> std::optional<Leftover> {
        std::optional<Leftover> l = openLeftover(path);
        if (l && l->foreign) {
            recovery.foreign << path;
            return std::nullopt;
        }
        return l;
    };
    // The kept file's path; the file stays where it is when the move fails.
    const auto keep = [&](const QString& path, const QString& suffix) -> std::optional<QString> {
        try {
            ensureFolder(recordingsFolder);
            const QString kept = moveInto(path, recordingsFolder, time, suffix);
            ++recovery.kept;
            recovery.keptPaths << kept;
            return kept;
        } catch (const Error& e) {
            ++recovery.failed;
            recovery.errors << e.message();
            return std::nullopt;
        }
    };
    // Where the audio of each microphone spool is now: kept, or still in place after a failed move.
    std::map<QString, QString> audioOf;
    const auto keepAudio = [&](const Leftover& mic, const QString& path, const QString& suffix) {
        const std::optional<QString> kept = keep(path, suffix);
        audioOf[mic.path] = kept ? *kept : mic.path;
        return kept.has_value();
    };
    // One voice alone; a system spool without its microphone spool says what it holds.
    const auto keepAlone = [&](const Leftover& l, bool isSystem) {
        if (!keepable(l))
            remove(l);
        else if (isSystem)
            keep(l.path, QStringLiteral(" system"));
        else
            keepAudio(l, l.path, QString());
    };

    const QLatin1String systemEnding(WavFileWriter::systemNameEnding);
    QStringList microphoneNames;
    QStringList systemNames;
    for (const QString& name : dir.entryList({ QStringLiteral("veskel-recording-*.wav") }, QDir::Files | QDir::System, QDir::Name))
        (name.endsWith(systemEnding) ? systemNames : microphoneNames) << name;

    for (const QString& name : std::as_const(microphoneNames)) {
        if (stopping())
            return recovery;
        const std::optional<Leftover> mic = openOwn(dir.filePath(name));
        if (!mic)
            continue;
        const QString systemName = WavFileWriter::systemFileName(name);
        if (!systemNames.contains(systemName)) {
            keepAlone(*mic, false);
            continue;
        }
        systemNames.removeOne(systemName);
        const std::optional<Leftover> system = openOwn(dir.filePath(systemName));
        if (!system) {
            keepAlone(*mic, false);
            continue;
        }
        // A meeting's two spools: one recording, mixed as a finished meeting's are.
        if (!keepable(*mic) || !keepable(*system)) {
            keepAlone(*mic, false);
            keepAlone(*system, true);
            continue;
        }
        std::optional<QString> mixed;
        if (mic->sampleRate > 0 && mic->sampleRate == system->sampleRate) {
            try {
                mixed = WavFileWriter::mixMono(mic->path, system->path, mic->sampleRate, spoolFolder);
            } catch (const WavFileWriter::Error& e) {
                recovery.errors << e.message();
            }
        }
        if (mixed) {
            if (keepAudio(*mic, *mixed, QString())) {
                unlinked(*mic);
                unlinked(*system);
            } else {
                QFile::remove(*mixed); // the spools stay for the next launch
                audioOf[mic->path] = mic->path;
            }
            continue;
        }
        // Not to be mixed: both are kept, named for what they hold.
        keepAudio(*mic, mic->path, QStringLiteral(" microphone"));
        keep(system->path, QStringLiteral(" system"));
    }
    for (const QString& name : std::as_const(systemNames)) {
        if (stopping())
            return recovery;
        if (const std::optional<Leftover> system = openOwn(dir.filePath(name)))
            keepAlone(*system, true);
    }

    // The words of sessions that ended before they were stored, with the audio they belong to.
    const qsizetype endingLength = qsizetype(std::strlen(TranscriptJournal::nameEnding));
    for (const QString& name : dir.entryList({ QString::fromLatin1(TranscriptJournal::namePattern) }, QDir::Files | QDir::System)) {
        const QString path = dir.filePath(name);
        const TranscriptJournal::Reading reading = TranscriptJournal::read(path);
        switch (reading.kind) {
        case TranscriptJournal::Reading::Kind::held:
            break;
        case TranscriptJournal::Reading::Kind::noWords:
            if (QFile::remove(path))
                ++recovery.deleted;
            break;
        case TranscriptJournal::Reading::Kind::foreign:
            recovery.foreign << path;
            break;
        case TranscriptJournal::Reading::Kind::words: {
            const auto audio = audioOf.find(path.chopped(endingLength) + QStringLiteral(".wav"));
            recovery.words.append({ path, reading.text, reading.startedAt, audio == audioOf.end() ? QString() : audio->second });
            break;
        }
        }
    }
    return recovery;
}

QList<Notice> recoveryNotices(const Recovery& recovery, const QStringList& storedJournals, const QString& spoolFolder)
{
    QList<Notice> notices;
    const auto stored = [&](const Recovery::Words& words) { return storedJournals.contains(words.journal); };
    // Each kept recording, with what became of its own words.
    for (const QString& path : recovery.keptPaths) {
        const auto words = std::find_if(recovery.words.begin(), recovery.words.end(),
            [&](const Recovery::Words& w) { return w.audio == path; });
        const QString kept = QStringLiteral("Brinvo kept an unfinished recording as %1.").arg(QDir::toNativeSeparators(path));
        const QString fate = words == recovery.words.end() ? QStringLiteral("It was not transcribed.")
            : stored(*words) ? QStringLiteral("Its words were saved to the history.")
                             : QStringLiteral("Its words could not be saved to the history; Brinvo tries again at the next launch.");
        notices.append({ QStringLiteral("Unfinished recording kept"), kept + QLatin1Char(' ') + fate });
    }
    // The words of sessions whose audio was not kept here.
    int wordsStored = 0;
    int unstored = 0;
    for (const Recovery::Words& words : recovery.words) {
        if (!recovery.keptPaths.contains(words.audio))
            ++(stored(words) ? wordsStored : unstored);
    }
    QStringList said;
    if (wordsStored == 1)
        said << QStringLiteral("Brinvo saved the words of an unfinished recording to the history.");
    else if (wordsStored > 1)
        said << QStringLiteral("Brinvo saved the words of %1 unfinished recordings to the history.").arg(wordsStored);
    if (unstored > 0)
        said << QStringLiteral("The words of %1 could not be saved to the history; Brinvo tries again at the next launch.")
                    .arg(unstored == 1 ? QStringLiteral("an unfinished recording")
                                       : QStringLiteral("%1 unfinished recordings").arg(unstored));
    if (!said.isEmpty())
        notices.append({ wordsStored > 0 ? QStringLiteral("Unfinished dictation saved") : QStringLiteral("Dictation not saved"),
            said.join(QLatin1Char(' ')) });
    if (recovery.failed > 0) {
        const QString where = QDir::toNativeSeparators(spoolFolder);
        const QString reason = recovery.errors.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(recovery.errors.front());
        notices.append(recovery.failed == 1
                ? Notice { QStringLiteral("Recording not saved"),
                      QStringLiteral("Brinvo could not move an unfinished recording to the Recordings folder%1. It is still in %2.")
                          .arg(reason, where) }
                : Notice { QStringLiteral("Recordings not saved"),
                      QStringLiteral("Brinvo could not move %1 unfinished recordings to the Recordings folder%2. They are still in %3.")
                          .arg(QString::number(recovery.failed), reason, where) });
    }
    return notices;
}

QString savedSentence(const QString& path)
{
    return savedSentence(QStringList { path });
}

QString savedSentence(const QStringList& paths)
{
    QStringList shown;
    for (const QString& path : paths)
        shown << QDir::toNativeSeparators(path);
    return QStringLiteral("The audio was saved to %1.").arg(shown.join(QStringLiteral(" and ")));
}

QString strandedSentence(const QString& file, const QString& what)
{
    return QStringLiteral("%1 could not be saved to the Recordings folder; it is still in %2, and Brinvo tries again at "
                          "the next launch.")
        .arg(what, QDir::toNativeSeparators(QFileInfo(file).absolutePath()));
}

QString withSavedSentence(const QString& message, const std::optional<QString>& path)
{
    return path ? joinSentences(message, savedSentence(*path)) : message;
}

QString withKeptSentence(const QString& message, const std::optional<QString>& kept, const QString& file)
{
    return joinSentences(message, kept ? savedSentence(*kept) : strandedSentence(file));
}

QString joinSentences(const QString& first, const QString& second)
{
    const QString text = first.trimmed();
    const QString rest = second.trimmed();
    if (text.isEmpty())
        return rest;
    if (rest.isEmpty())
        return text;
    return wholeSentence(text) + QLatin1Char(' ') + rest;
}

QString wholeSentence(const QString& text)
{
    QString sentence = text.trimmed();
    static const QString ends = QStringLiteral(".!?…");
    if (!sentence.isEmpty() && !ends.contains(sentence.back()))
        sentence += QLatin1Char('.');
    return sentence;
}

} // namespace PreservedRecordings
