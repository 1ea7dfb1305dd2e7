#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <map>

// The files beside a store that a program killed while writing to it leaves, made by SQLite
// itself, and ways to damage the store and to tell its files apart.
namespace StoreDamage {

// Commits `rows` more rows to the clips table of the store at path (or, with everyPage, rewrites
// the whole file) and leaves the write-ahead log and its index as a killed program does: what
// was committed is in the log only.
void leaveCommittedLog(const QString& path, int rows, bool everyPage = false);

// Writes beside the store at path the hot rollback journal that a program killed in the middle of
// a transaction leaves: the transaction (deleting rows) runs on a copy of the file in
// rollback-journal mode, and its journal is taken while it is open. The file stays as it is.
void leaveHotJournal(const QString& path);

// Leaves at path the empty store and the journal that a first launch killed at its first write
// leaves: the journal of a transaction on a file of no pages.
void leaveFirstWriteJournal(const QString& path);

// Leaves after what the log holds a transaction of the store at path that did not commit, its
// pages in the log as a program killed in the middle of it leaves them.
void leaveUnfinishedTransaction(const QString& path);

// Commits `rows` rows, folds the log back into the file, then commits `more` rows over the start
// of the log, whose older frames stay behind them, and leaves the log as a killed program does.
void leaveRestartedLog(const QString& path, int rows, int more);

// Switches the closed store at path to a rollback journal, as SQLite keeps a file without a log.
void useRollbackJournal(const QString& path);

// Changes, by edit, the page of the closed store at path that holds the root of the table or index
// named name.
void editRootPage(const QString& path, const QString& name, const std::function<void(QByteArray& page)>& edit);

// Inverts the byte at offset of the file at path.
void invertByte(const QString& path, qint64 offset);

// Cuts the file to half its length (whole pages).
void cutInHalf(const QString& path);

// SHA-256 of the file (under "") and of each of its side files there is, by suffix.
std::map<QString, QByteArray> checksums(const QString& path);

} // namespace StoreDamage
