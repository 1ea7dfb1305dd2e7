#pragma once

#include <QByteArray>
#include <QString>

namespace Hashing {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
QString sha256(const QByteArray& data);

} // namespace Hashing
