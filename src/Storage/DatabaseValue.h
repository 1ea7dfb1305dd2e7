#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <optional>
#include <variant>
#include <vector>

// One SQLite value: NULL, a 64-bit integer, a double, text or a blob. Booleans are stored as 0
// and 1; an absent optional is NULL.
class DatabaseValue {
public:
    using Storage = std::variant<std::monostate, qint64, double, QString, QByteArray>;

    DatabaseValue() = default;
    DatabaseValue(std::nullptr_t) { }
    DatabaseValue(int v) : m_value(qint64(v)) { }
    DatabaseValue(qint64 v) : m_value(v) { }
    DatabaseValue(bool v) : m_value(qint64(v ? 1 : 0)) { }
    DatabaseValue(double v) : m_value(v) { }
    DatabaseValue(const QString& v) : m_value(v) { }
    DatabaseValue(const char* v) : m_value(QString::fromUtf8(v)) { }
    DatabaseValue(const QByteArray& v) : m_value(v) { }
    template <class T>
    DatabaseValue(const std::optional<T>& v)
    {
        if (v)
            *this = DatabaseValue(*v);
    }

    bool isNull() const { return std::holds_alternative<std::monostate>(m_value); }
    const Storage& storage() const { return m_value; }
    // "NULL", "integer", "real", "text" or "blob".
    const char* typeName() const;

    bool operator==(const DatabaseValue&) const = default;

private:
    Storage m_value;
};

// Positional arguments of one statement, bound to its "?" placeholders in order.
using StatementArguments = std::vector<DatabaseValue>;
