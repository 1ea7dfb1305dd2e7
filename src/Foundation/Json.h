#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>

#include <optional>

// Small helpers for reading service replies without throwing: each getter answers nothing when
// the key is missing or holds another type.
namespace Json {

// The top-level object of a document, or nothing when the bytes are not a JSON object.
std::optional<QJsonObject> parseObject(const QByteArray& bytes);
std::optional<QJsonArray> parseArray(const QByteArray& bytes);

std::optional<QString> string(const QJsonObject& o, const QString& key);
std::optional<double> number(const QJsonObject& o, const QString& key);
// An integral number (a JSON number without a fractional part that fits in 64 bits).
std::optional<qint64> integer(const QJsonObject& o, const QString& key);
std::optional<bool> boolean(const QJsonObject& o, const QString& key);
std::optional<QJsonObject> object(const QJsonObject& o, const QString& key);
std::optional<QJsonArray> array(const QJsonObject& o, const QString& key);

QByteArray serialize(const QJsonObject& o);
QByteArray serialize(const QJsonArray& a);

} // namespace Json
