#pragma once

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>

// Reads a recording's audio back from its spool while the spool is still being written, so that
// a realtime client can send again what it no longer holds in memory. It reads through a handle
// of its own, opened read-only when it is made: it reads on once the spool was finished, moved
// to the recordings or deleted. Thread-safe.
class SpoolAudioReader {
public:
    // Nothing (logged) when the spool cannot be opened.
    static std::shared_ptr<SpoolAudioReader> open(const QString& spoolPath);
    ~SpoolAudioReader();

    SpoolAudioReader(const SpoolAudioReader&) = delete;
    SpoolAudioReader& operator=(const SpoolAudioReader&) = delete;

    // size sample bytes from byte offset of the spool's data on; nothing when not all of them
    // can be read (a write that failed, a disk error).
    std::optional<QByteArray> read(qint64 offset, qsizetype size) const;

private:
    explicit SpoolAudioReader(int fd);

    const int m_fd;
};
