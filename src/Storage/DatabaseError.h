#pragma once

#include <QString>

#include <stdexcept>

// A failure of the SQLite access layer: SQLite's (extended) result code, its message and the
// statement that failed. Row decoding failures use SQLITE_MISMATCH.
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(int resultCode, const QString& message, const QString& sql = {}, int systemErrno = 0);

    int resultCode() const { return m_resultCode; }
    int primaryResultCode() const { return m_resultCode & 0xff; }
    // SQLite found the file damaged (SQLITE_CORRUPT, SQLITE_NOTADB).
    bool isDamage() const;
    const QString& message() const { return m_message; }
    const QString& sql() const { return m_sql; }
    // The operating system's error number behind an I/O failure (ENOSPC, EFBIG ...), else 0.
    int systemErrno() const { return m_systemErrno; }

private:
    int m_resultCode;
    QString m_message;
    QString m_sql;
    int m_systemErrno = 0;
};
