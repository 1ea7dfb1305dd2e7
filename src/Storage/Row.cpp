/*
 * Decodes a row's DatabaseValues into QString, QByteArray, qint64, double and bool. Each Decode
 * specialization has a kind name for error messages and a from() that gives nothing for a value of
 * another kind; required() turns that into a SQLITE_MISMATCH DatabaseError, and optionalOf() first
 * maps NULL to nothing. The macro at the end defines, for every type, the by-name and by-index
 * value() and the by-name optional() in terms of these. Rows keep their column names through a
 * shared pointer.
 */
#include "Storage/Row.h"

#include "Storage/DatabaseError.h"

#include <sqlite3.h>

#include <cmath>

namespace {

// The message names the column, v's kind and the wanted kind, as in: could not read column "age":
// found text, expected integer.
[[noreturn]] void mismatch(const QString& column, const DatabaseValue& v, const char* wanted)
{
    throw DatabaseError(SQLITE_MISMATCH,
        QStringLiteral("could not read column \"%1\": found %2, expected %3").arg(column, v.typeName(), wanted));
}

template <class T>
struct Decode;

template <>
struct Decode<QString> {
    static constexpr const char* name = "text";
    static std::optional<QString> from(const DatabaseValue& v)
    {
        // Only an exact QString matches; numbers and blobs are not converted to text.
        if (auto s = std::get_if<QString>(&v.storage()))
            return *s;
        return std::nullopt;
    }
};

template <>
struct Decode<QByteArray> {
    static constexpr const char* name = "blob";
    static std::optional<QByteArray> from(const DatabaseValue& v)
    {
        if (auto b = std::get_if<QByteArray>(&v.storage()))
            return *b;
        return std::nullopt;
    }
};

template <>
struct Decode<qint64> {
    static constexpr const char* name = "integer";
    static std::optional<qint64> from(const DatabaseValue& v)
    {
        if (auto i = std::get_if<qint64>(&v.storage()))
            return *i;
        // REAL affinity may hand back an integral value as a double.
        if (auto d = std::get_if<double>(&v.storage());
            d && std::trunc(*d) == *d && std::abs(*d) < 9.0e18)
            return qint64(*d);
        return std::nullopt;
    }
};

template <>
struct Decode<double> {
    static constexpr const char* name = "real";
    static std::optional<double> from(const DatabaseValue& v)
    {
        if (auto d = std::get_if<double>(&v.storage()))
            return *d;
        // Integers are widened to double; above 2^53 this can round.
        if (auto i = std::get_if<qint64>(&v.storage()))
            return double(*i);
        return std::nullopt;
    }
};

template <>
struct Decode<bool> {
    static constexpr const char* name = "boolean";
    static std::optional<bool> from(const DatabaseValue& v)
    {
        // Going through the qint64 decoder makes any nonzero integer, or integral double such as
        // 2.0, true; text such as "true" is a mismatch.
        if (auto i = Decode<qint64>::from(v))
            return *i != 0;
        return std::nullopt;
    }
};

template <class T>
T required(const QString& column, const DatabaseValue& v)
{
    if (auto decoded = Decode<T>::from(v))
        return *decoded;
    // mismatch never returns, so no return statement follows it.
    mismatch(column, v, Decode<T>::name);
}

template <class T>
std::optional<T> optionalOf(const QString& column, const DatabaseValue& v)
{
    // Only this path turns NULL into nothing; value<T>() passes NULL to required(), where decoding
    // refuses it.
    if (v.isNull())
        return std::nullopt;
    return required<T>(column, v);
}

} // namespace

Row::Row(std::shared_ptr<const QStringList> columns, std::vector<DatabaseValue> values)
    : m_columns(std::move(columns))
    , m_values(std::move(values))
{
}

// Names compare case-insensitively and the first match wins when a result has duplicate column
// names.
int Row::indexOf(const QString& name) const
{
    for (int i = 0; i < m_columns->size(); ++i)
        if (m_columns->at(i).compare(name, Qt::CaseInsensitive) == 0)
            return i;
    return -1;
}

DatabaseValue Row::operator[](const QString& name) const
{
    const int i = indexOf(name);
    // A missing column reads as a default DatabaseValue instead of throwing.
    return i < 0 ? DatabaseValue() : m_values[size_t(i)];
}

// By name, a missing column throws SQLITE_MISMATCH; by index, an out-of-range one throws
// SQLITE_RANGE and the column's name comes from m_columns at that index; optional() gives nothing
// for a missing column.
#define BRINVO_ROW_ACCESSORS(T)                                                                   \
    template <>                                                                                   \
    T Row::value<T>(const QString& column) const                                                  \
    {                                                                                             \
        const int i = indexOf(column);                                                            \
        if (i < 0)                                                                                \
            throw DatabaseError(SQLITE_MISMATCH,                                                  \
                QStringLiteral("could not read column \"%1\": no such column").arg(column));      \
        return required<T>(column, m_values[size_t(i)]);                                          \
    }                                                                                             \
    template <>                                                                                   \
    T Row::value<T>(int index) const                                                              \
    {                                                                                             \
        if (index < 0 || index >= columnCount())                                                  \
            throw DatabaseError(SQLITE_RANGE,                                                     \
                QStringLiteral("could not read column %1: no such column").arg(index));           \
        return required<T>(m_columns->at(index), m_values[size_t(index)]);                        \
    }                                                                                             \
    template <>                                                                                   \
    std::optional<T> Row::optional<T>(const QString& column) const                                \
    {                                                                                             \
        const int i = indexOf(column);                                                            \
        return i < 0 ? std::nullopt : optionalOf<T>(column, m_values[size_t(i)]);                 \
    }

// Each type here matches a specialization declared in the header; a declared one left out would
// fail to link.
BRINVO_ROW_ACCESSORS(QString)
BRINVO_ROW_ACCESSORS(QByteArray)
BRINVO_ROW_ACCESSORS(qint64)
BRINVO_ROW_ACCESSORS(double)
BRINVO_ROW_ACCESSORS(bool)

#undef BRINVO_ROW_ACCESSORS
