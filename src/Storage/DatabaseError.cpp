/*
 * Builds DatabaseError's what() text from the code, the message and the failing SQL, and
 * classifies damage by the primary result code.
 */
#include "Storage/DatabaseError.h"

#include <sqlite3.h>

namespace {

std::string describe(int code, const QString& message, const QString& sql)
{
    QString text = QStringLiteral("SQLite error %1: %2").arg(code).arg(message);
    if (!sql.isEmpty())
        text += QStringLiteral(" - while executing `%1`").arg(sql.simplified());
    return text.toStdString();
}

} // namespace

DatabaseError::DatabaseError(int resultCode, const QString& message, const QString& sql, int systemErrno)
    : std::runtime_error(describe(resultCode, message, sql))
    , m_resultCode(resultCode)
    , m_message(message)
    , m_sql(sql)
    , m_systemErrno(systemErrno)
{
}

bool DatabaseError::isDamage() const
{
    // Comparing primary codes makes every extended variant of SQLITE_CORRUPT count as damage as
    // well.
    return primaryResultCode() == SQLITE_CORRUPT || primaryResultCode() == SQLITE_NOTADB;
}
