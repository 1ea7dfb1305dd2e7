#include "StoreDamage.h"

#include "Storage/Database.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QtEndian>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <optional>
#include <stdexcept>

namespace StoreDamage {

namespace {

// A plain connection, closed as a killed program leaves it: no log folded back, none deleted.
class Connection {
public:
    // Read-only, it reads the file alone, as it lies, and touches no file beside it.
    explicit Connection(const QString& path, bool readOnly = false)
    {
        const QByteArray name = readOnly ? "file:" + QFile::encodeName(path).toPercentEncoding("/") + "?immutable=1"
                                         : QFile::encodeName(path);
        const int flags = readOnly ? SQLITE_OPEN_READONLY | SQLITE_OPEN_URI : SQLITE_OPEN_READWRITE;
        if (sqlite3_open_v2(name.constData(), &m_handle, flags, nullptr) != SQLITE_OK)
            throw std::runtime_error("cannot open " + path.toStdString());
        sqlite3_db_config(m_handle, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        m_db.emplace(m_handle);
    }
    ~Connection()
    {
        m_db.reset();
        sqlite3_close_v2(m_handle);
    }
    Database& operator*() { return *m_db; }
    Database* operator->() { return &*m_db; }

private:
    sqlite3* m_handle = nullptr;
    std::optional<Database> m_db;
};

QByteArray readAll(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read " + path.toStdString());
    return f.readAll();
}

void writeAll(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
}

} // namespace

void leaveCommittedLog(const QString& path, int rows, bool everyPage)
{
    Connection db(path);
    db->execute(QStringLiteral("PRAGMA journal_mode=WAL"));
    db->execute(QStringLiteral("PRAGMA wal_autocheckpoint=0"));
    for (int i = 0; i < rows; ++i)
        db->execute(QStringLiteral("INSERT INTO clips (content_type, text_content, data_hash, source_app, created_at) "
                                   "VALUES ('text', ?, 'h', 'Veskel Voice', ?)"),
            { QStringLiteral("committed note %1 ").arg(i).repeated(12), 2000.0 + i });
    if (everyPage)
        db->execute(QStringLiteral("VACUUM"));
}

void leaveHotJournal(const QString& path)
{
    QTemporaryDir tmp;
    const QString copy = tmp.filePath(QStringLiteral("copy.db"));
    if (!QFile::copy(path, copy))
        throw std::runtime_error("cannot copy " + path.toStdString());
    Connection db(copy);
    db->execute(QStringLiteral("PRAGMA journal_mode=DELETE"));
    // A small cache spills the transaction's pages into the file before it commits.
    db->execute(QStringLiteral("PRAGMA cache_size=1"));
    db->execute(QStringLiteral("BEGIN IMMEDIATE"));
    db->execute(QStringLiteral("DELETE FROM clips WHERE id <= 3"));
    const QByteArray journal = readAll(copy + QStringLiteral("-journal"));
    db->execute(QStringLiteral("ROLLBACK"));
    if (journal.isEmpty())
        throw std::runtime_error("the transaction left no journal");
    writeAll(path + QStringLiteral("-journal"), journal);
}

void leaveFirstWriteJournal(const QString& path)
{
    QTemporaryDir tmp;
    const QString copy = tmp.filePath(QStringLiteral("copy.db"));
    writeAll(copy, {});
    Connection db(copy);
    db->execute(QStringLiteral("PRAGMA journal_mode=DELETE"));
    db->execute(QStringLiteral("BEGIN IMMEDIATE"));
    db->execute(QStringLiteral("CREATE TABLE first (x)"));
    const QByteArray journal = readAll(copy + QStringLiteral("-journal"));
    db->execute(QStringLiteral("ROLLBACK"));
    if (journal.isEmpty())
        throw std::runtime_error("the transaction left no journal");
    writeAll(path, {});
    writeAll(path + QStringLiteral("-journal"), journal);
}

void leaveUnfinishedTransaction(const QString& path)
{
    Connection db(path);
    db->execute(QStringLiteral("PRAGMA journal_mode=WAL"));
    db->execute(QStringLiteral("PRAGMA wal_autocheckpoint=0"));
    // A small cache spills the transaction's pages into the log before it commits.
    db->execute(QStringLiteral("PRAGMA cache_size=1"));
    db->execute(QStringLiteral("BEGIN IMMEDIATE"));
    for (int i = 0; i < 50; ++i)
        db->execute(QStringLiteral("INSERT INTO clips (content_type, text_content, data_hash, created_at) VALUES ('text', ?, 'h', 1)"),
            { QStringLiteral("never committed %1 ").arg(i).repeated(40) });
    const qint64 spilled = QFileInfo(path + QStringLiteral("-wal")).size();
    // Rolling back leaves the frames in the log, past its last commit.
    db->execute(QStringLiteral("ROLLBACK"));
    if (spilled <= 32)
        throw std::runtime_error("the transaction left nothing in the log");
}

void leaveRestartedLog(const QString& path, int rows, int more)
{
    leaveCommittedLog(path, rows);
    Connection db(path);
    db->execute(QStringLiteral("PRAGMA wal_autocheckpoint=0"));
    db->execute(QStringLiteral("PRAGMA wal_checkpoint(PASSIVE)"));
    for (int i = 0; i < more; ++i)
        db->execute(QStringLiteral("INSERT INTO clips (content_type, text_content, data_hash, created_at) VALUES ('text', 'after', 'h', 1)"));
}

void useRollbackJournal(const QString& path)
{
    Connection(path)->execute(QStringLiteral("PRAGMA journal_mode=DELETE"));
}

void editRootPage(const QString& path, const QString& name, const std::function<void(QByteArray& page)>& edit)
{
    qint64 root = 0;
    {
        Connection db(path, true);
        root = db->fetchOne(QStringLiteral("SELECT rootpage FROM sqlite_master WHERE name = ?"), { name })->value<qint64>(0);
    }
    QFile f(path);
    if (root < 2 || !f.open(QIODevice::ReadWrite))
        throw std::runtime_error("no root page of " + name.toStdString());
    const QByteArray header = f.read(100);
    const int pageSize = qFromBigEndian<quint16>(header.constData() + 16);
    QByteArray page;
    if (f.seek((root - 1) * pageSize))
        page = f.read(pageSize);
    edit(page);
    if (page.size() != pageSize || !f.seek((root - 1) * pageSize) || f.write(page) != pageSize)
        throw std::runtime_error("cannot change the root page of " + name.toStdString());
}

void invertByte(const QString& path, qint64 offset)
{
    QFile f(path);
    char byte = 0;
    if (!f.open(QIODevice::ReadWrite) || !f.seek(offset) || !f.getChar(&byte) || !f.seek(offset) || !f.putChar(char(~byte)))
        throw std::runtime_error("cannot change " + path.toStdString());
}

void cutInHalf(const QString& path)
{
    QFile f(path);
    if (!f.resize((f.size() / 2) & ~qint64(4095)))
        throw std::runtime_error("cannot cut " + path.toStdString());
}

std::map<QString, QByteArray> checksums(const QString& path)
{
    std::map<QString, QByteArray> sums;
    for (const QString& suffix : { QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal") })
        if (QFile::exists(path + suffix))
            sums[suffix] = QCryptographicHash::hash(readAll(path + suffix), QCryptographicHash::Sha256).toHex();
    return sums;
}

} // namespace StoreDamage
