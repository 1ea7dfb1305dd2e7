/*
 * Wraps Qt's JSON parsing and lookups so that every failure becomes an empty std::optional rather
 * than a default value. Serialization always writes the compact form.
 */
#include "Foundation/Json.h"

#include <QJsonDocument>

#include <cmath>

namespace Json {

std::optional<QJsonObject> parseObject(const QByteArray& bytes)
{
    QJsonParseError error {};
    const auto doc = QJsonDocument::fromJson(bytes, &error);
    // A parse error and a valid document of the wrong top-level kind both give nothing: "[1]"
    // gives nothing here and an array in parseArray.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

std::optional<QJsonArray> parseArray(const QByteArray& bytes)
{
    QJsonParseError error {};
    const auto doc = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray())
        return std::nullopt;
    return doc.array();
}

std::optional<QString> string(const QJsonObject& o, const QString& key)
{
    const auto v = o.value(key);
    // A missing key yields an undefined value and JSON null is not a string, so both give nothing.
    if (!v.isString())
        return std::nullopt;
    return v.toString();
}

std::optional<double> number(const QJsonObject& o, const QString& key)
{
    const auto v = o.value(key);
    if (!v.isDouble())
        return std::nullopt;
    return v.toDouble();
}

std::optional<qint64> integer(const QJsonObject& o, const QString& key)
{
    const auto v = o.value(key);
    // A JSON number is always a double in Qt, so integers are checked from it.
    if (!v.isDouble())
        return std::nullopt;
    const double d = v.toDouble();
    // Rejects NaN, infinity, fractions (3.5 truncates to 3, which is not equal to 3.5) and
    // magnitudes beyond the bound, before the cast to qint64.
    if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.007199254740992e15)
        return std::nullopt;
    return qint64(d);
}

std::optional<bool> boolean(const QJsonObject& o, const QString& key)
{
    const auto v = o.value(key);
    if (!v.isBool())
        return std::nullopt;
    return v.toBool();
}

std::optional<QJsonObject> object(const QJsonObject& o, const QString& key)
{
    const auto v = o.value(key);
    if (!v.isObject())
        return std::nullopt;
    return v.toObject();
}

std::optional<QJsonArray> array(const QJsonObject& o, const QString& key)
{
    const auto v = o.value(key);
    if (!v.isArray())
        return std::nullopt;
    return v.toArray();
}

QByteArray serialize(const QJsonObject& o)
{
    return QJsonDocument(o).toJson(QJsonDocument::Compact);
}

QByteArray serialize(const QJsonArray& a)
{
    return QJsonDocument(a).toJson(QJsonDocument::Compact);
}

} // namespace Json
