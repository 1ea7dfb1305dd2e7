#pragma once

#include "Storage/DatabaseValue.h"
#include "Storage/Row.h"

#include <QHash>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

// One open SQLite connection, handed to the blocks of a DatabaseQueue. Not thread-safe by itself:
// only the queue that owns it uses it, one block at a time. Every failure throws DatabaseError.
class Database {
public:
    enum class TransactionKind { deferred, immediate };

    explicit Database(sqlite3* handle);
    ~Database(); // finalizes cached statements; the queue closes the handle
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs the statement(s) with positional arguments, consumed in order across statements.
    void execute(const QString& sql, const StatementArguments& arguments = {});
    std::vector<Row> fetchAll(const QString& sql, const StatementArguments& arguments = {});
    std::optional<Row> fetchOne(const QString& sql, const StatementArguments& arguments = {});

    qint64 lastInsertedRowID() const;
    int changesCount() const;
    bool isInsideTransaction() const;

    // Runs fn in one transaction: committed when it returns, rolled back when it throws.
    void inTransaction(TransactionKind kind, const std::function<void()>& fn);

    sqlite3* handle() const { return m_handle; }

private:
    class Statement;
    // Visits the result rows of every statement in sql; the visitor returns false to stop.
    void run(const QString& sql, const StatementArguments& arguments,
        const std::function<bool(sqlite3_stmt*, const std::shared_ptr<const QStringList>&)>& onRow);
    [[noreturn]] void fail(int code, const QString& sql) const;

    sqlite3* m_handle;
    QHash<QString, sqlite3_stmt*> m_cache; // single-statement texts only
};
