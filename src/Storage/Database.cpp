/*
 * Runs SQL on one raw SQLite connection. The private run method splits a text into statements and
 * prepares each one, reusing a per-connection cache for texts that are a single statement. It
 * binds positional arguments from one list shared by all the statements and steps each statement
 * to the end, handing rows to an optional visitor. execute, fetchAll and fetchOne are thin
 * visitors over run, and inTransaction brackets a callback with BEGIN and COMMIT, or ROLLBACK when
 * it throws. Every SQLite failure goes through fail, which throws DatabaseError.
 */
#include "Storage/Database.h"

#include "Storage/DatabaseError.h"

#include <sqlite3.h>

#include <cctype>
#include <cerrno>
#include <memory>

namespace {

// Binds one DatabaseValue by visiting its variant. The SQLite result code comes back through rc,
// so the caller can pass a failure to fail.
void bind(sqlite3_stmt* stmt, int index, const DatabaseValue& value, int& rc)
{
    struct Binder {
        sqlite3_stmt* stmt;
        int index;
        int operator()(std::monostate) const { return sqlite3_bind_null(stmt, index); }
        int operator()(qint64 v) const { return sqlite3_bind_int64(stmt, index, v); }
        int operator()(double v) const { return sqlite3_bind_double(stmt, index, v); }
        int operator()(const QString& v) const
        {
            const QByteArray utf8 = v.toUtf8();
            // SQLITE_TRANSIENT makes SQLite copy the bytes. This is required because utf8 is
            // destroyed when this operator returns.
            return sqlite3_bind_text64(stmt, index, utf8.constData(), sqlite3_uint64(utf8.size()),
                SQLITE_TRANSIENT, SQLITE_UTF8);
        }
        int operator()(const QByteArray& v) const
        {
            return sqlite3_bind_blob64(stmt, index, v.constData(), sqlite3_uint64(v.size()), SQLITE_TRANSIENT);
        }
    };
    rc = std::visit(Binder { stmt, index }, value.storage());
}

// Decodes column i by the value's storage type in the current row, not the declared column type.
// NULL and any other type give an empty DatabaseValue.
DatabaseValue columnValue(sqlite3_stmt* stmt, int i)
{
    switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER: return DatabaseValue(qint64(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT: return DatabaseValue(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
        // The byte count is read after sqlite3_column_text, so the text is decoded with its exact
        // length rather than up to a terminator.
        return DatabaseValue(QString::fromUtf8(text, sqlite3_column_bytes(stmt, i)));
    }
    case SQLITE_BLOB: {
        const auto* data = static_cast<const char*>(sqlite3_column_blob(stmt, i));
        return DatabaseValue(QByteArray(data, sqlite3_column_bytes(stmt, i)));
    }
    default: return DatabaseValue();
    }
}

// Built once per statement and shared by every Row that the statement yields.
std::shared_ptr<const QStringList> columnNames(sqlite3_stmt* stmt)
{
    auto names = std::make_shared<QStringList>();
    const int n = sqlite3_column_count(stmt);
    for (int i = 0; i < n; ++i)
        names->append(QString::fromUtf8(sqlite3_column_name(stmt, i)));
    return names;
}

// True when the rest holds only whitespace and semicolons, such as "; \n" after the last
// statement. A comment is not blank here; the null-statement check in run handles that case.
bool isBlank(const char* text)
{
    for (; *text; ++text)
        if (!isspace(static_cast<unsigned char>(*text)) && *text != ';')
            return false;
    return true;
}

} // namespace

// Takes the handle as given; it neither opens nor closes it.
Database::Database(sqlite3* handle)
    : m_handle(handle)
{
}

Database::~Database()
{
    // Only cached statements are finalized here; run finalizes the uncached ones itself.
    for (sqlite3_stmt* stmt : std::as_const(m_cache))
        sqlite3_finalize(stmt);
}

void Database::fail(int code, const QString& sql) const
{
    // SQLite keeps the system error of a failed commit nowhere; the thread's errno still holds it.
    const int systemErrno = ((code & 0xff) == SQLITE_IOERR || (code & 0xff) == SQLITE_FULL) ? errno : 0;
    const int extended = m_handle ? sqlite3_extended_errcode(m_handle) : code;
    const QString message = m_handle ? QString::fromUtf8(sqlite3_errmsg(m_handle)) : QString::fromUtf8(sqlite3_errstr(code));
    // The extended code is reported only when its primary part matches the code that failed. For
    // example, a leftover extended code from an earlier error on the handle gives way to code.
    throw DatabaseError((extended & 0xff) == (code & 0xff) ? extended : code, message, sql, systemErrno);
}

void Database::run(const QString& sql, const StatementArguments& arguments,
    const std::function<bool(sqlite3_stmt*, const std::shared_ptr<const QStringList>&)>& onRow)
{
    // This index runs across all statements, so "UPDATE a SET x = ?; UPDATE b SET y = ?" with {1,
    // 2} binds 1 in the first statement and 2 in the second.
    size_t nextArgument = 0;
    const QByteArray utf8 = sql.toUtf8();
    const char* cursor = utf8.constData();
    const char* const end = cursor + utf8.size();
    bool first = true;

    while (cursor < end && !isBlank(cursor)) {
        sqlite3_stmt* stmt = nullptr;
        bool cached = false;
        const char* tail = end;
        // The cache is keyed by the whole text and consulted only for its first statement. A hit
        // means the text is a single statement: tail stays at end, so the loop stops after it.
        if (first && (stmt = m_cache.value(sql))) {
            cached = true;
        } else {
            const int rc = sqlite3_prepare_v3(m_handle, cursor, int(end - cursor), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
            if (rc != SQLITE_OK)
                fail(rc, sql);
            if (!stmt) // only a comment or whitespace
                break;
            // A statement is cached only when nothing but blanks follows it. Texts with several
            // statements are prepared and finalized on every call.
            if (first && isBlank(tail)) {
                m_cache.insert(sql, stmt);
                cached = true;
            }
        }
        first = false;
        // An uncached statement is finalized when this iteration ends, even when fail throws.
        std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owned(cached ? nullptr : stmt, sqlite3_finalize);
        // Declared after owned, so it is destroyed first: the statement is reset and unbound
        // before any finalize. A cached statement is therefore reusable even after an exception.
        struct Reset {
            sqlite3_stmt* s;
            ~Reset()
            {
                sqlite3_reset(s);
                sqlite3_clear_bindings(s);
            }
        } reset { stmt };

        const int parameters = sqlite3_bind_parameter_count(stmt);
        for (int p = 1; p <= parameters; ++p) {
            // When there are more placeholders than arguments, this throws before the statement is
            // stepped.
            if (nextArgument >= arguments.size())
                throw DatabaseError(SQLITE_RANGE, QStringLiteral("missing statement argument %1").arg(p), sql);
            int rc = SQLITE_OK;
            bind(stmt, p, arguments[nextArgument++], rc);
            if (rc != SQLITE_OK)
                fail(rc, sql);
        }

        std::shared_ptr<const QStringList> names;
        bool keepGoing = true;
        // Steps until SQLITE_DONE, so a statement without a visitor, such as an UPDATE, runs
        // completely.
        for (;;) {
            const int rc = sqlite3_step(stmt);
            if (rc == SQLITE_DONE)
                break;
            if (rc != SQLITE_ROW)
                fail(rc, sql);
            if (keepGoing && onRow) {
                if (!names)
                    names = columnNames(stmt);
                keepGoing = onRow(stmt, names);
                // When the visitor declines, stepping stops. run then returns without running
                // later statements or checking the argument count.
                if (!keepGoing)
                    break;
            }
        }
        cursor = tail;
        if (!keepGoing)
            return;
    }
    // Extra arguments are found only after every statement has run. Changes they made stay unless
    // an enclosing transaction rolls back.
    if (nextArgument != arguments.size())
        throw DatabaseError(SQLITE_RANGE,
            QStringLiteral("%1 statement arguments given, %2 used").arg(arguments.size()).arg(nextArgument), sql);
}

void Database::execute(const QString& sql, const StatementArguments& arguments)
{
    run(sql, arguments, {});
}

std::vector<Row> Database::fetchAll(const QString& sql, const StatementArguments& arguments)
{
    std::vector<Row> rows;
    // Copies every column of every row and always asks for more.
    run(sql, arguments, [&](sqlite3_stmt* stmt, const std::shared_ptr<const QStringList>& names) {
        std::vector<DatabaseValue> values;
        values.reserve(size_t(names->size()));
        for (int i = 0; i < names->size(); ++i)
            values.push_back(columnValue(stmt, i));
        rows.emplace_back(names, std::move(values));
        return true;
    });
    return rows;
}

std::optional<Row> Database::fetchOne(const QString& sql, const StatementArguments& arguments)
{
    std::optional<Row> row;
    run(sql, arguments, [&](sqlite3_stmt* stmt, const std::shared_ptr<const QStringList>& names) {
        std::vector<DatabaseValue> values;
        for (int i = 0; i < names->size(); ++i)
            values.push_back(columnValue(stmt, i));
        row.emplace(names, std::move(values));
        // Stops after the first row. With several statements, the ones after that row never run.
        return false;
    });
    return row;
}

qint64 Database::lastInsertedRowID() const
{
    return sqlite3_last_insert_rowid(m_handle);
}

int Database::changesCount() const
{
    // Counts the rows changed by the connection's most recent completed INSERT, UPDATE or DELETE.
    return sqlite3_changes(m_handle);
}

bool Database::isInsideTransaction() const
{
    // Autocommit is off exactly while a BEGIN is open.
    return !sqlite3_get_autocommit(m_handle);
}

// Cannot nest: SQLite refuses a BEGIN inside an open transaction, so execute throws before fn
// runs.
void Database::inTransaction(TransactionKind kind, const std::function<void()>& fn)
{
    // Immediate takes the write lock at BEGIN; deferred waits until the first write.
    execute(kind == TransactionKind::immediate ? QStringLiteral("BEGIN IMMEDIATE TRANSACTION")
                                               : QStringLiteral("BEGIN DEFERRED TRANSACTION"));
    try {
        fn();
        execute(QStringLiteral("COMMIT TRANSACTION"));
    } catch (...) {
        // SQLite may already have rolled back (for example after SQLITE_FULL).
        if (isInsideTransaction())
            sqlite3_exec(m_handle, "ROLLBACK TRANSACTION", nullptr, nullptr, nullptr);
        throw;
    }
}
