#pragma once

#include <QByteArray>
#include <QString>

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

// Cuts the file to half its length (whole pages).
void cutInHalf(const QString& path);

// SHA-256 of the file (under "") and of each of its side files there is, by suffix.
std::map<QString, QByteArray> checksums(const QString& path);

} // namespace StoreDamage
