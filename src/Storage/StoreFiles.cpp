#include "Storage/StoreFiles.h"

#include "Storage/Database.h"
#include "Storage/DatabaseError.h"
#include "Storage/WriteAheadLog.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTemporaryDir>
#include <QtEndian>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include <sqlite3.h>

#include <fcntl.h>

Q_LOGGING_CATEGORY(lcStoreFiles, "StoreFiles")

namespace {

// A log no longer than its header holds no frame.
constexpr qint64 logHeaderSize = 32;

qint64 sizeOf(const QString& path)
{
    const QFileInfo info(path);
    return info.exists() ? info.size() : -1;
}

bool hasLogFrames(const QString& path)
{
    return sizeOf(path + QStringLiteral("-wal")) > logHeaderSize;
}

bool hasJournal(const QString& path)
{
    return sizeOf(path + QStringLiteral("-journal")) > 0;
}

// Whether the rollback journal could give back pages of the file. One that does not begin with a
// journal header, that a file of no pages began, or that ends with its header holds none: SQLite
// ignores it (and deletes it beside an empty file).
bool journalHoldsPages(const QString& path)
{
    static constexpr char magic[] = { '\xd9', '\xd5', '\x05', '\xf9', '\x20', '\xa1', '\x63', '\xd7' };
    QFile journal(path + QStringLiteral("-journal"));
    if (!journal.open(QIODevice::ReadOnly))
        return false;
    const QByteArray header = journal.read(28);
    if (header.size() < 28 || !header.startsWith(QByteArray(magic, sizeof magic)))
        return false;
    const quint32 initialPages = qFromBigEndian<quint32>(header.constData() + 16);
    const quint32 sector = qFromBigEndian<quint32>(header.constData() + 20);
    const qint64 headerSize = (sector >= 512 && sector <= 65536 && !(sector & (sector - 1))) ? sector : 512;
    return initialPages > 0 && journal.size() > headerSize;
}

// Why the file's own header shows it is not a whole SQLite database; nothing when it looks whole
// or cannot be judged from it alone (with a log or journal beside it that may hold the rest).
std::optional<QString> damageInHeader(const QString& path)
{
    // SQLite takes a log or journal beside a missing or empty file for a stale one, and deletes it:
    // damage when it held what the file lost.
    const qint64 size = sizeOf(path);
    if (size <= 0)
        return (hasLogFrames(path) || journalHoldsPages(path))
            ? std::optional(QStringLiteral("the file is %1, but a log of it is beside it")
                                .arg(size < 0 ? QStringLiteral("missing") : QStringLiteral("empty")))
            : std::nullopt;
    const bool sideContent = hasLogFrames(path) || hasJournal(path);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray header = file.read(100);
    if (header.size() < 100 || !header.startsWith(QByteArray("SQLite format 3\0", 16)))
        return QStringLiteral("the file is not a database");
    if (sideContent)
        return std::nullopt;
    const auto u16 = [&](int at) { return qFromBigEndian<quint16>(header.constData() + at); };
    const auto u32 = [&](int at) { return qFromBigEndian<quint32>(header.constData() + at); };
    const qint64 pageSize = u16(16) == 1 ? 65536 : u16(16);
    const quint32 pages = u32(28);
    // The page count is meant only when the header's change counter says it is current.
    if (pageSize < 512 || (pageSize & (pageSize - 1)) || pages == 0 || u32(24) != u32(92))
        return std::nullopt;
    if (size < pageSize * pages)
        return QStringLiteral("the file is cut short");
    return std::nullopt;
}

// A file in rollback mode, by its header; nothing of it is known when it has none.
bool inRollbackMode(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray header = file.read(20);
    return header.size() == 20 && (header[18] == 1 || header[19] == 1);
}

// SQLite's own check of the database db reads: why it is damaged, or nothing.
std::optional<QString> sqliteCheck(Database& db, const char* pragma)
{
    const std::vector<Row> rows = db.fetchAll(QStringLiteral("PRAGMA %1").arg(QLatin1String(pragma)));
    const QString first = rows.empty() ? QString() : rows.front().value<QString>(0);
    if (rows.size() == 1 && first == QLatin1String("ok"))
        return std::nullopt;
    return QStringLiteral("SQLite's check found it damaged: %1").arg(first.simplified());
}

// What look finds in the database that name (a path or a file: URI) opens with flags; throws
// DatabaseError when it cannot be read at all. The connection never folds a log back on closing.
std::optional<QString> lookAt(const QByteArray& name, int flags, const StoreFiles::Judge& look)
{
    sqlite3* handle = nullptr;
    const int rc = sqlite3_open_v2(name.constData(), &handle, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    const std::unique_ptr<sqlite3, int (*)(sqlite3*)> closing(handle, sqlite3_close_v2);
    if (rc != SQLITE_OK)
        throw DatabaseError(rc, handle ? QString::fromUtf8(sqlite3_errmsg(handle)) : QString::fromUtf8(sqlite3_errstr(rc)));
    sqlite3_extended_result_codes(handle, 1);
    sqlite3_db_config(handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    Database db(handle);
    return look(db);
}

QByteArray readOnlyURI(const QString& path, const char* parameters)
{
    return "file:" + QFile::encodeName(path).toPercentEncoding("/") + '?' + parameters;
}

// What look finds in a copy of the file with its log and journal, which SQLite may fold into it
// and roll back as it would on opening the store. The copy goes beside the store (its disk has
// room for the store) into a private folder, removed afterwards.
std::optional<QString> lookAtACopy(const QString& path, const StoreFiles::Judge& look)
{
    const QFileInfo info(path);
    const QString pattern = info.fileName() + QStringLiteral(".check-");
    // What a check that did not end left behind.
    for (const QString& left : info.dir().entryList({ pattern + QLatin1Char('*') }, QDir::Dirs | QDir::NoDotAndDotDot))
        QDir(info.dir().filePath(left)).removeRecursively();
    QTemporaryDir scratch(info.dir().filePath(pattern + QStringLiteral("XXXXXX")));
    if (!scratch.isValid())
        throw std::runtime_error(QStringLiteral("no folder for a copy to check: %1").arg(scratch.errorString()).toStdString());
    const QString copy = scratch.filePath(info.fileName());
    for (const char* suffix : { "", "-wal", "-journal" }) {
        QFile side(path + QLatin1String(suffix));
        if (side.exists() && !side.copy(copy + QLatin1String(suffix)))
            throw std::runtime_error(QStringLiteral("the copy to check could not be made: %1").arg(side.errorString()).toStdString());
    }
    return lookAt(QFile::encodeName(copy), SQLITE_OPEN_READWRITE, look);
}

} // namespace

std::optional<QString> StoreFiles::integrityCheck(Database& db)
{
    return sqliteCheck(db, "integrity_check");
}

std::optional<QString> StoreFiles::findDamage(const QString& path, const Judge& judge)
{
    if (const std::optional<QString> damage = damageInHeader(path))
        return damage;
    if (sizeOf(path) <= 0)
        return std::nullopt;
    const bool log = hasLogFrames(path);
    // SQLite drops a log it cannot read, and what it cannot read of one, in silence; the next
    // write overwrites it. A read-only connection waits seconds on a log whose header is damaged.
    // A log another process is writing can be read while a frame is half written: what is unread
    // has to be so twice.
    if (log) {
        const QString logPath = path + QStringLiteral("-wal");
        if (WriteAheadLog::findUnreadCommits(logPath))
            if (const std::optional<QString> unread = WriteAheadLog::findUnreadCommits(logPath))
                return unread;
    }
    const bool journal = hasJournal(path);
    // Opening a file in rollback mode writes its header (for the write-ahead log); folding a log
    // or rolling a journal back writes the file. Each is read whole first. Without any of them
    // the header tells what a launch needs; damage inside the file is met, and handled, by the
    // read or write that reaches it. This keeps a launch from reading the whole store.
    const bool wholeCheck = log || journal || inRollbackMode(path);
    const Judge look = [&](Database& db) -> std::optional<QString> {
        if (wholeCheck)
            if (std::optional<QString> damage = sqliteCheck(db, "quick_check"))
                return damage;
        return judge ? judge(db) : std::nullopt;
    };
    try {
        // A hot journal has to be rolled back, a log without its index be indexed anew: a
        // read-only connection can do neither.
        if (journal || (log && !QFileInfo::exists(path + QStringLiteral("-shm"))))
            return lookAtACopy(path, look);
        // With the index read-only too, SQLite reads the log into memory of its own when no other
        // connection keeps the index up to date.
        if (log)
            return lookAt(readOnlyURI(path, "mode=ro&readonly_shm=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, look);
        // Any other connection would make a log and an index beside the file, or overwrite a
        // stray index, even a read-only one.
        return lookAt(readOnlyURI(path, "immutable=1"), SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, look);
    } catch (const DatabaseError& e) {
        if (e.isDamage())
            return e.message();
        qCWarning(lcStoreFiles).noquote() << "the database file could not be checked:" << e.message();
    } catch (const std::exception& e) {
        qCWarning(lcStoreFiles).noquote() << "the database file could not be checked:" << e.what();
    }
    return std::nullopt;
}

QString StoreFiles::moveAside(const QString& path, const QString& why)
{
    const auto rename = [](const QString& from, const QString& to) {
        return ::renameat2(AT_FDCWD, QFile::encodeName(from).constData(), AT_FDCWD, QFile::encodeName(to).constData(),
                   RENAME_NOREPLACE)
            == 0;
    };
    QStringList suffixes { QString() };
    for (const char* suffix : sideSuffixes)
        suffixes << QLatin1String(suffix);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HHmmss"));
    for (int n = 1; n < 1000; ++n) {
        const QString target = path + QStringLiteral(".damaged-") + stamp + (n > 1 ? QStringLiteral("-%1").arg(n) : QString());
        if (std::any_of(suffixes.begin(), suffixes.end(), [&](const QString& s) { return QFileInfo::exists(target + s); }))
            continue;
        QStringList moved;
        int failure = 0;
        for (const QString& suffix : std::as_const(suffixes)) {
            if (rename(path + suffix, target + suffix))
                moved << suffix;
            else if (errno != ENOENT) {
                failure = errno;
                break;
            }
        }
        if (failure == 0)
            return target;
        // All or none: a side file left at the store's name would be read with the new store.
        for (const QString& suffix : std::as_const(moved))
            rename(target + suffix, path + suffix);
        if (failure == EEXIST)
            continue;
        throw std::runtime_error(QStringLiteral("The database file %1 is damaged (%2) and could not be moved aside: %3")
                                     .arg(path, why, QString::fromLocal8Bit(std::strerror(failure)))
                                     .toStdString());
    }
    throw std::runtime_error(
        QStringLiteral("The database file %1 is damaged (%2); no free name to move it aside").arg(path, why).toStdString());
}
