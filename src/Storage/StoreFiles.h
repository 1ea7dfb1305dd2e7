#pragma once

#include <QString>

#include <array>
#include <functional>
#include <optional>

class Database;

// A database file with the files SQLite keeps beside it: its write-ahead log ("-wal") and the
// log's index ("-shm"), or a rollback journal ("-journal"). They belong together: a log or a
// journal holds pages of that file only, and SQLite folds them into it (or deletes them) when it
// opens or closes it.
class StoreFiles {
public:
    static constexpr std::array<const char*, 3> sideSuffixes { "-wal", "-shm", "-journal" };

    // What a connection that reads the store finds wrong with it, or nothing.
    using Judge = std::function<std::optional<QString>(Database&)>;

    // Why the store at path is damaged, as SQLite reads it with its log or journal; nothing when it
    // is whole, absent, or cannot be judged (the reason is logged). A log SQLite would leave
    // committed changes of unread is damage. SQLite checks the store whole where opening it writes
    // it (a log to fold back, a journal to roll back, a file in rollback mode), and judge, when
    // given, reads what a launch reads of it. Writes to none of the files, nor makes one beside
    // them: SQLite reads them through a connection that can neither fold a log back nor roll a
    // journal back, or reads a copy of them where it would have to.
    static std::optional<QString> findDamage(const QString& path, const Judge& judge = {});

    // SQLite's integrity check of the database db reads: why it is damaged, or nothing.
    static std::optional<QString> integrityCheck(Database& db);

    // Renames the file and each side file there is, as they are, to one free
    // "<file>.damaged-<time>[-<n>]" name, all or none; returns the new path of the file. Throws
    // std::runtime_error (naming why) when they cannot be moved.
    static QString moveAside(const QString& path, const QString& why);
};
