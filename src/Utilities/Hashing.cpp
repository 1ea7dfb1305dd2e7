/*
 * Hashes the bytes with SHA-256 and returns the digest as lower-case hex text.
 */
#include "Utilities/Hashing.h"

#include <QCryptographicHash>

namespace Hashing {

QString sha256(const QByteArray& data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

} // namespace Hashing
