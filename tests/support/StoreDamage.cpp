#include "StoreDamage.h"

#include "Storage/Database.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <sqlite3.h>

#include <optional>
#include <stdexcept>

namespace StoreDamage {

namespace {

// A plain connection, closed as a killed program leaves it: no log folded back, none deleted.
class Connection {
public:
    explicit Connection(const QString& path)
    {
        if (sqlite3_open_v2(QFile::encodeName(path).constData(), &m_handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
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
