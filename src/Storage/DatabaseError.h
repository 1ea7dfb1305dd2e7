#pragma once

#include <QString>

#include <stdexcept>

// A failure of the SQLite access layer: SQLite's (extended) result code, its message and the
// statement that failed. Row decoding failures use SQLITE_MISMATCH.
class DatabaseError : public std::runtime_error {
public:
    DatabaseError(int resultCode, const QString& message, const QString& sql = {});

    int resultCode() const { return m_resultCode; }
    int primaryResultCode() const { return m_resultCode & 0xff; }
    const QString& message() const { return m_message; }
    const QString& sql() const { return m_sql; }

private:
    int m_resultCode;
    QString m_message;
    QString m_sql;
};
