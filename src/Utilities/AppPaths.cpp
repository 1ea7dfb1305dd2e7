/*
 * Resolves the program's folders from XDG variables, with home-folder fallbacks, and makes them
 * owner-only. envPath filters the variables. ensurePrivateDir creates or checks one folder level
 * without following links. privateTempFolder and spoolFolder chain the two, while
 * makePrivateFolder and tightenFile tighten paths that may already exist.
 */
#include "Utilities/AppPaths.h"

#include "Utilities/BuildVariant.h"

#include <QDir>
#include <QStandardPaths>

#include <sys/stat.h>
#include <unistd.h>

namespace AppPaths {
namespace {

// Unset or relative values count as absent, and a trailing slash is cleaned away, so
// "/home/u/cache/" gives "/home/u/cache".
QString envPath(const char* name)
{
    const QString value = qEnvironmentVariable(name);
    return QDir::isAbsolutePath(value) ? QDir::cleanPath(value) : QString();
}

// Creates path with 0700, or accepts it when it already is a directory of ours that nobody else
// can enter.
bool ensurePrivateDir(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (::mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat st {};
    // lstat does not follow links, so a link to a folder fails S_ISDIR and is refused, as is a
    // folder owned by another uid.
    if (::lstat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
        return false;
    // Group or other bits, e.g. 0755, are reset to 0700; a failing chmod refuses the folder.
    if ((st.st_mode & 077) != 0 && ::chmod(native.constData(), 0700) != 0)
        return false;
    return true;
}

} // namespace

QString configHome()
{
    const QString base = envPath("XDG_CONFIG_HOME");
    return base.isEmpty() ? QDir::homePath() + QStringLiteral("/.config") : base;
}

bool makePrivateFolder(const QString& path)
{
    if (path.isEmpty() || !QDir().mkpath(path))
        return false;
    // Followed when it is a link: a data folder moved elsewhere and linked back stays usable.
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    if (::stat(native.constData(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    // Only our own folder is tightened and its owner bits are kept, so 0755 becomes 0700; another
    // user's folder is accepted unchanged, and a failing chmod is ignored.
    if (st.st_uid == ::getuid() && (st.st_mode & 077) != 0)
        ::chmod(native.constData(), st.st_mode & 0700);
    return true;
}

void tightenFile(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // Links, non-regular files and other users' files are skipped; a file of mode 0644 ends at
    // 0600.
    if (::lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid())
        return;
    if ((st.st_mode & 077) != 0)
        ::chmod(native.constData(), st.st_mode & 0700);
}

QString privateTempFolder()
{
    const QString runtime = envPath("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty()) {
        const QString path = runtime + QStringLiteral("/brinvo");
        if (ensurePrivateDir(path))
            return path;
    }
    // The fallback name ends in the uid, e.g. "-1000", so users sharing the temporary path get
    // separate folders.
    const QString path = QDir::tempPath() + QStringLiteral("/brinvo-") + QString::number(::getuid());
    return ensurePrivateDir(path) ? path : QString();
}

QString spoolFolder()
{
    QString base = envPath("XDG_CACHE_HOME");
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.cache");
    const QString parent = base + QLatin1Char('/') + BuildVariant::dataFolderName();
    // base is made with default modes; only the data folder and the spool folder below it are
    // checked and kept at 0700.
    if (!QDir().mkpath(base) || !ensurePrivateDir(parent))
        return {};
    const QString path = parent + QStringLiteral("/spool");
    return ensurePrivateDir(path) ? path : QString();
}

} // namespace AppPaths
