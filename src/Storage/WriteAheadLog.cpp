#include "Storage/WriteAheadLog.h"

#include <QByteArray>
#include <QFile>
#include <QtEndian>

#include <cstring>

namespace {

constexpr qint64 headerSize = 32;
constexpr qint64 frameHeaderSize = 24;
constexpr quint32 magicNumber = 0x377f0682; // the low bit tells the byte order of the checksums
constexpr quint32 formatVersion = 3007000;

quint32 u32(const char* at)
{
    return qFromBigEndian<quint32>(at);
}

struct Checksum {
    quint32 first = 0;
    quint32 second = 0;
    bool operator==(const Checksum&) const = default;
};

Checksum stored(const char* at)
{
    return { u32(at), u32(at + 4) };
}

// SQLite's running checksum of the log, continued over size bytes (a multiple of 8).
Checksum continued(Checksum sum, const char* data, qint64 size, bool bigEndian)
{
    for (qint64 i = 0; i + 8 <= size; i += 8) {
        const quint32 a = bigEndian ? qFromBigEndian<quint32>(data + i) : qFromLittleEndian<quint32>(data + i);
        const quint32 b = bigEndian ? qFromBigEndian<quint32>(data + i + 4) : qFromLittleEndian<quint32>(data + i + 4);
        sum.first += a + sum.second;
        sum.second += b + sum.first;
    }
    return sum;
}

// A frame's checksum: its header's page number and commit size, then its page.
Checksum ofFrame(Checksum previous, const QByteArray& frame, bool bigEndian)
{
    const Checksum head = continued(previous, frame.constData(), 8, bigEndian);
    return continued(head, frame.constData() + frameHeaderSize, frame.size() - frameHeaderSize, bigEndian);
}

} // namespace

std::optional<QString> WriteAheadLog::findUnreadCommits(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() <= headerSize)
        return std::nullopt;
    const QByteArray header = file.read(headerSize);
    if (header.size() < headerSize)
        return std::nullopt;
    const quint32 magic = u32(header.constData());
    const quint32 pageSize = u32(header.constData() + 8);
    const bool bigEndian = magic & 1;
    if ((magic & ~1u) != magicNumber || pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1))
        || continued({}, header.constData(), 24, bigEndian) != stored(header.constData() + 24)
        || u32(header.constData() + 4) != formatVersion)
        return QStringLiteral("the log beside it cannot be read");

    const auto belongs = [&](const QByteArray& frame) {
        return std::memcmp(frame.constData() + 8, header.constData() + 16, 8) == 0 && u32(frame.constData()) != 0;
    };
    QByteArray frame(frameHeaderSize + qint64(pageSize), Qt::Uninitialized);
    // SQLite's run of frames, then, past the frame it stops at, each frame checked against the
    // checksum its predecessor holds: a commit of this log that checks so was written whole.
    Checksum running = stored(header.constData() + 24);
    Checksum previous = running;
    bool inRun = true;
    while (file.read(frame.data(), frame.size()) == frame.size()) {
        const Checksum own = stored(frame.constData() + 16);
        if (inRun) {
            running = ofFrame(running, frame, bigEndian);
            inRun = belongs(frame) && running == own;
        } else if (belongs(frame) && u32(frame.constData() + 4) != 0 && ofFrame(previous, frame, bigEndian) == own) {
            return QStringLiteral("the log beside it holds committed changes that SQLite cannot read");
        }
        previous = own;
    }
    return std::nullopt;
}
