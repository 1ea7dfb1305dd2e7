#pragma once

#include <QString>

#include <array>
#include <optional>

// A database file with the files SQLite keeps beside it: its write-ahead log ("-wal") and the
// log's index ("-shm"), or a rollback journal ("-journal"). They belong together: a log or a
// journal holds pages of that file only, and SQLite folds them into it (or deletes them) when it
// opens or closes it.
class StoreFiles {
public:
    static constexpr std::array<const char*, 3> sideSuffixes { "-wal", "-shm", "-journal" };

    // Why the store at path is damaged, as SQLite reads it with its log or journal; nothing when it
    // is whole, absent, or cannot be judged (the reason is logged). Writes to none of the files:
    // SQLite reads them through a connection that can neither fold a log back nor roll a journal
    // back, or reads a copy of them where it would have to roll back.
    static std::optional<QString> findDamage(const QString& path);

    // Renames the file and each side file there is, as they are, to one free
    // "<file>.damaged-<time>[-<n>]" name, all or none; returns the new path of the file. Throws
    // std::runtime_error (naming why) when they cannot be moved.
    static QString moveAside(const QString& path, const QString& why);
};
