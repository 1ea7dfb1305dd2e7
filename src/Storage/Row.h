#pragma once

#include "Storage/DatabaseValue.h"

#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

// One result row, read by column name (or index). value<T>() throws a DatabaseError for a missing
// column, NULL or a value of another kind; optional<T>() gives nothing for a missing column or
// NULL and throws for a value of another kind. T is QString, QByteArray, qint64, double or bool.
class Row {
public:
    Row(std::shared_ptr<const QStringList> columns, std::vector<DatabaseValue> values);

    int columnCount() const { return int(m_values.size()); }
    const QStringList& columnNames() const { return *m_columns; }
    bool hasColumn(const QString& name) const { return indexOf(name) >= 0; }
    // NULL for a missing column.
    DatabaseValue operator[](const QString& name) const;
    const DatabaseValue& at(int index) const { return m_values.at(size_t(index)); }

    template <class T>
    T value(const QString& column) const;
    template <class T>
    T value(int index) const;
    template <class T>
    std::optional<T> optional(const QString& column) const;

private:
    int indexOf(const QString& name) const;

    std::shared_ptr<const QStringList> m_columns;
    std::vector<DatabaseValue> m_values;
};

template <> QString Row::value<QString>(const QString&) const;
template <> QByteArray Row::value<QByteArray>(const QString&) const;
template <> qint64 Row::value<qint64>(const QString&) const;
template <> double Row::value<double>(const QString&) const;
template <> bool Row::value<bool>(const QString&) const;
template <> QString Row::value<QString>(int) const;
template <> QByteArray Row::value<QByteArray>(int) const;
template <> qint64 Row::value<qint64>(int) const;
template <> double Row::value<double>(int) const;
template <> bool Row::value<bool>(int) const;
template <> std::optional<QString> Row::optional<QString>(const QString&) const;
template <> std::optional<QByteArray> Row::optional<QByteArray>(const QString&) const;
template <> std::optional<qint64> Row::optional<qint64>(const QString&) const;
template <> std::optional<double> Row::optional<double>(const QString&) const;
template <> std::optional<bool> Row::optional<bool>(const QString&) const;
