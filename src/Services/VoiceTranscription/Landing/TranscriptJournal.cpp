/*
 * Journals one recording session's transcript to a JSON-lines file beside its spool, and reads
 * such a file back for recovery. `begin` sets the path but creates nothing; the first `write`
 * opens the file exclusively, locks it and puts the `startedAt` header ahead of the first line.
 * `append` writes completed utterances and advances a per-source item counter. `setLive` and
 * `growLive` queue live text that `scheduleLive` and `writeLive` throttle through the clock and
 * that `liveLine` renders as a whole text or as a tail past `from`. `read` replays the lines into
 * a `LiveTranscript`, and a shared lock that cannot be taken marks a file still held by its
 * writer.
 */
#include "Services/VoiceTranscription/Landing/TranscriptJournal.h"

#include "Storage/ClipboardEntry.h"
#include "Storage/ClipRecord.h"
#include "Utilities/Hashing.h"

#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcJournal, "TranscriptJournal")

namespace {

// Writes all of data; false on an error (errno set).
bool writeAll(int fd, const QByteArray& data)
{
    // Loops because `::write` may take fewer bytes than asked; each pass advances past what went
    // out.
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0 && errno == EINTR)
            continue;
        // A zero-byte write would loop forever, so it is reported as a full disk with `ENOSPC` and
        // the caller sees `errno` set either way.
        if (n <= 0) {
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        p += n;
        left -= n;
    }
    return true;
}

QByteArray line(const QJsonObject& object)
{
    // Compact JSON keeps each object on one line, which is what lets `read` split the file on
    // newlines.
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// The file's lines, read only when it is a regular file that nobody holds locked.
std::optional<QList<QByteArray>> readLines(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // `lstat` with `S_ISREG`, together with `O_NOFOLLOW` below, refuses symlinks and anything that
    // is not a plain file.
    if (::lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    QFile file;
    // A writer holds `LOCK_EX` while the file is open, so this non-blocking shared lock fails and
    // the caller gets `nullopt`, which `read` reports as `held`. Once `file.open` succeeds the
    // `QFile` owns and closes the descriptor.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(fd);
        return std::nullopt;
    }
    // `split` always yields at least one element, so `front()` is valid in `read`. A trailing
    // newline yields a final empty element that later fails to parse and is skipped.
    return file.readAll().split('\n');
}

std::optional<double> startOf(const QByteArray& first)
{
    const QJsonObject header = QJsonDocument::fromJson(first).object();
    if (!header.value(QLatin1String("startedAt")).isDouble())
        return std::nullopt;
    return header.value(QLatin1String("startedAt")).toDouble();
}

} // namespace

QString TranscriptJournal::pathFor(const QString& spoolPath)
{
    QString base = spoolPath;
    // For example, "a/veskel-recording-X.wav" becomes "a/veskel-recording-X.transcript"; a name
    // without ".wav" just gets the ending appended.
    if (base.endsWith(QLatin1String(".wav")))
        base.chop(4);
    return base + QLatin1String(nameEnding);
}

TranscriptJournal::TranscriptJournal(Clock& clock)
    : m_clock(clock)
{
}

TranscriptJournal::~TranscriptJournal()
{
    close();
}

void TranscriptJournal::close()
{
    // The latest live words are written before the file is let go.
    for (auto& [source, live] : m_live) {
        if (live.flush)
            live.flush->cancel();
        if (live.unwritten)
            write(liveLine(source, live));
    }
    m_live.clear();
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void TranscriptJournal::begin(const QString& spoolPath, double startedAt)
{
    // The previous session's pending live text is written and its file closed, but the file is
    // left in place.
    close();
    // An empty spool path leaves `m_path` empty, which turns every later write into a no-op.
    m_path = spoolPath.isEmpty() ? QString() : pathFor(spoolPath);
    m_startedAt = startedAt;
    m_failed = false;
}

bool TranscriptJournal::write(const QByteArray& bytes)
{
    // After one failure nothing more is attempted, so the warning is logged only once.
    if (m_path.isEmpty() || m_failed)
        return false;
    QByteArray all;
    if (m_fd < 0) {
        // `O_EXCL` makes creation fail if a file of that name already exists, and that failure
        // ends the journal.
        m_fd = ::open(QFile::encodeName(m_path).constData(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (m_fd < 0) {
            m_failed = true;
            qCWarning(lcJournal).noquote() << "cannot create" << m_path << QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        ::flock(m_fd, LOCK_EX | LOCK_NB);
        // The header goes in the same write as the first line, so the file never exists without
        // `startedAt` first.
        all = line(QJsonObject { { QStringLiteral("startedAt"), m_startedAt } });
    }
    all += bytes;
    if (!writeAll(m_fd, all)) {
        m_failed = true;
        qCWarning(lcJournal).noquote() << "cannot write" << m_path << QString::fromLocal8Bit(std::strerror(errno))
                                       << "- later words are kept in memory only";
        ::close(m_fd);
        m_fd = -1;
        return false;
    }
    return true;
}

void TranscriptJournal::append(LiveTranscript::Source source, double timestamp, const QString& text)
{
    if (m_path.isEmpty() || m_failed || text.trimmed().isEmpty())
        return;
    // A completed line supersedes the item's live text, so any timer is cancelled and the pending
    // and written live text is dropped unwritten.
    Live& live = m_live[source];
    if (live.flush)
        live.flush->cancel();
    live.unwritten = false;
    live.pending.clear();
    live.written.clear();
    write(line(QJsonObject { { QStringLiteral("source"), LiveTranscript::rawValue(source) },
        { QStringLiteral("at"), timestamp }, { QStringLiteral("item"), live.item }, { QStringLiteral("text"), text.trimmed() } }));
    // Incremented after writing: the next live lines belong to the next item.
    ++live.item;
}

void TranscriptJournal::setLive(LiveTranscript::Source source, double timestamp, const QString& text)
{
    if (m_path.isEmpty() || m_failed)
        return;
    Live& live = m_live[source];
    const QString trimmed = text.trimmed();
    // A repeat of what the file already has, at the same timestamp, writes nothing.
    if (!live.unwritten && trimmed == live.written && timestamp == live.timestamp)
        return;
    // Nothing on file to withdraw yet: no line.
    if (trimmed.isEmpty() && m_fd < 0)
        return;
    live.timestamp = timestamp;
    // When the new text extends the written text, only the tail is queued. For example, written
    // "hello" and new "hello world" give `from` 5 and pending " world". Any other change queues
    // the whole text with `from` -1.
    if (!live.written.isEmpty() && trimmed.startsWith(live.written)) {
        live.from = live.written.size();
        live.pending = trimmed.mid(live.from);
    } else {
        live.from = -1;
        // Built from raw characters so `pending` does not share a buffer with the caller's string.
        live.pending = QString(trimmed.constData(), trimmed.size());
    }
    live.unwritten = true;
    scheduleLive(source);
}

void TranscriptJournal::growLive(LiveTranscript::Source source, const QString& added)
{
    if (m_path.isEmpty() || m_failed || added.isEmpty())
        return;
    Live& live = m_live[source];
    if (!live.unwritten) {
        // When nothing is queued, the growth starts after the written text, or is a whole text if
        // nothing was written yet.
        live.from = live.written.isEmpty() ? -1 : live.written.size();
        live.pending.clear();
    }
    live.pending += added;
    live.unwritten = true;
    scheduleLive(source);
}

void TranscriptJournal::scheduleLive(LiveTranscript::Source source)
{
    Live& live = m_live[source];
    // A running timer will already write the latest pending text when it fires.
    if (live.flush && live.flush->isActive())
        return;
    // For example, written at 10.0 with now at 10.1 gives a due time of 0.15 s. The initial
    // `writtenAt` of -1e9 makes the first live line of a source go out at once.
    const double due = live.writtenAt + liveInterval - m_clock.monotonicNow();
    if (due <= 0) {
        writeLive(source);
        return;
    }
    live.flush = m_clock.schedule(due, &m_context, [this, source] { writeLive(source); });
}

void TranscriptJournal::writeLive(LiveTranscript::Source source)
{
    Live& live = m_live[source];
    if (!live.unwritten)
        return;
    live.unwritten = false;
    live.writtenAt = m_clock.monotonicNow();
    write(liveLine(source, live));
}

QByteArray TranscriptJournal::liveLine(LiveTranscript::Source source, Live& live)
{
    QJsonObject o { { QStringLiteral("source"), LiveTranscript::rawValue(source) }, { QStringLiteral("at"), live.timestamp },
        { QStringLiteral("item"), live.item }, { QStringLiteral("live"), live.pending } };
    // Words that only grew go as their new end, so that a long item costs the file its length once.
    if (live.from >= 0) {
        o.insert(QStringLiteral("from"), live.from);
        live.written += live.pending;
    } else {
        live.written = live.pending;
    }
    live.pending.clear();
    return line(o);
}

void TranscriptJournal::discard()
{
    // Cleared first so `close` does not write the pending live text into a file about to be
    // removed.
    for (auto& [source, live] : m_live)
        live.unwritten = false;
    close();
    if (!m_path.isEmpty())
        QFile::remove(m_path);
    // With the path cleared, later calls write nothing until the next `begin`.
    m_path.clear();
}

TranscriptJournal::Reading TranscriptJournal::read(const QString& path)
{
    using Kind = Reading::Kind;
    const std::optional<QList<QByteArray>> lines = readLines(path);
    // Returns the default `Reading`, whose kind is `held`.
    if (!lines)
        return {};
    const std::optional<double> start = startOf(lines->front());
    if (!start) {
        Reading reading;
        // An empty file splits into one empty element and counts as `noWords`; any other first
        // line without a numeric `startedAt` counts as `foreign`.
        reading.kind = lines->size() == 1 && lines->front().isEmpty() ? Kind::noWords : Kind::foreign;
        return reading;
    }
    // The utterances as final lines of a transcript; a line cut short by a full disk is left out.
    // Each item not completed counts with its last live text.
    LiveTranscript transcript;
    std::map<std::pair<LiveTranscript::Source, int>, LiveTranscript::Entry> unfinished;
    for (qsizetype i = 1; i < lines->size(); ++i) {
        const QJsonObject o = QJsonDocument::fromJson(lines->at(i)).object();
        const auto source = LiveTranscript::source(o.value(QLatin1String("source")).toString());
        if (!source)
            continue;
        const double at = o.value(QLatin1String("at")).toDouble();
        // The key is the pair of source and item; a missing item becomes -1.
        const std::pair key { *source, o.value(QLatin1String("item")).toInt(-1) };
        if (const QJsonValue live = o.value(QLatin1String("live")); live.isString()) {
            const QJsonValue from = o.value(QLatin1String("from"));
            const auto earlier = unfinished.find(key);
            // A tail line is spliced onto the item's earlier live text cut at `from`. Without an
            // earlier entry, its text stands alone.
            if (from.isDouble() && earlier != unfinished.end())
                earlier->second.text = earlier->second.text.left(from.toInt()) + live.toString();
            else
                unfinished[key] = { *source, at, live.toString(), true };
            continue;
        }
        const QString text = o.value(QLatin1String("text")).toString().trimmed();
        if (text.isEmpty())
            continue;
        // A completed line replaces any live text recorded for its item.
        unfinished.erase(key);
        transcript.entries.append({ *source, at, text, true });
    }
    // Live items never completed are appended after all completed lines, in the map's order of
    // source, then item.
    for (const auto& [key, entry] : unfinished)
        transcript.entries.append(entry);
    Reading reading { Kind::words, *start, transcript.combined().trimmed() };
    if (reading.text.isEmpty())
        reading.kind = Kind::noWords;
    return reading;
}

ClipboardEntry TranscriptJournal::clipEntry(const QString& text, double createdAt)
{
    const QByteArray utf8 = text.toUtf8();
    ClipboardEntry entry;
    entry.contentType = ClipboardContentType::text;
    entry.textContent = text;
    entry.dataHash = Hashing::sha256(utf8);
    entry.sourceApp = QString::fromLatin1(kVoiceSourceApp);
    entry.byteSize = utf8.size();
    entry.createdAt = createdAt;
    entry.isIndexed = true;
    return entry;
}
