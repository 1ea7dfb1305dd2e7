#pragma once

#include <QString>

// Where the program keeps its files on a Linux desktop.
namespace AppPaths {

// $XDG_CONFIG_HOME, else ~/.config.
QString configHome();

// A private folder for temporary files: $XDG_RUNTIME_DIR/brinvo, else a folder under the system
// temporary path owned by this user. Created with mode 0700; an existing folder that another user
// owns, or that others can enter, is refused. Empty when no such folder can be had.
QString privateTempFolder();

// Recording spools, mixes and their compressed copies: $XDG_CACHE_HOME (else ~/.cache) plus the data
// folder name plus "spool". Created with mode 0700 under the same rules as privateTempFolder(); a
// symbolic link is refused. Empty when no such folder can be had.
QString spoolFolder();

// Creates path and its missing parents; path itself, when it is ours, ends with mode 0700 (an
// existing folder is tightened). False when it cannot be made or is no folder.
bool makePrivateFolder(const QString& path);

// Takes group and other permissions off an existing file of ours; missing files are left alone.
void tightenFile(const QString& path);

} // namespace AppPaths
