#pragma once

#include <QString>

#include <optional>

// A store's write-ahead log ("-wal") as SQLite reads it when it opens the store: a header, then
// frames of one page each, a transaction's last frame marked as its commit. SQLite takes the
// frames in order while each carries the header's salts and continues the running checksum, up to
// the last commit among them; it ignores the whole log when the header is not whole, and drops
// every frame from the first one that fails on, committed or not.
class WriteAheadLog {
public:
    // Why SQLite would leave a committed transaction of the log at path unread (the header is not
    // whole, or a committed frame lies past one that fails); nothing when it reads every one, or
    // when the log holds no frame. What a program killed in the middle of a transaction leaves
    // after its last commit is not committed and counts as read.
    static std::optional<QString> findUnreadCommits(const QString& path);
};
